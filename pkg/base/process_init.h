// Process-wide settings every entry point applies first: SIGPIPE is ignored,
// so a peer that closes a socket or pipe yields EPIPE instead of killing us.
#pragma once

namespace talven {

void InitProcess();

}  // namespace talven

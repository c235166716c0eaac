// Process-wide settings every entry point applies first: SIGPIPE is ignored,
// so a peer that closes a socket or pipe yields EPIPE instead of killing us,
// and large heap blocks go back to the system when freed (heap.h).
#pragma once

namespace talven {

void InitProcess();

}  // namespace talven

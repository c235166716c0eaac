#include "pkg/base/process_init.h"

#include <csignal>

namespace talven {

void InitProcess() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace talven

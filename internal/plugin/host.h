// The host side of one plug-in call: the functions a guest may import (WASI
// preview 1 and "env"."log") bound to that call's context, and what the
// guest did that the call must report (an exit, an interruption).
//
// WASI here is a closed box: no arguments, no environment, no preopened
// folders, an empty standard input, standard output and error accepted and
// dropped, wall and monotonic clocks, cryptographic randomness, proc_exit,
// and poll_oneoff that sleeps at most until the call's deadline. Every other
// WASI function answers EBADF (fd_*), ENOTCAPABLE (path_*, sock_*) or ENOSYS.
//
// A CallHost belongs to one call on one thread; its interrupt flag is also
// set from the context's cancellation callback.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"
#include "pkg/wasm/wasm.h"

namespace talven::plugin {

inline constexpr const char* kWasiModule = "wasi_snapshot_preview1";
inline constexpr const char* kEnvModule = "env";

// WASI errno values used here.
inline constexpr uint32_t kErrnoSuccess = 0;
inline constexpr uint32_t kErrnoBadf = 8;
inline constexpr uint32_t kErrnoFault = 21;
inline constexpr uint32_t kErrnoInval = 28;
inline constexpr uint32_t kErrnoNosys = 52;
inline constexpr uint32_t kErrnoNotcapable = 76;

class CallHost {
 public:
  // allow_log: whether "env"."log" is offered; log: where it writes.
  CallHost(Context ctx, bool allow_log, std::shared_ptr<logger::Logger> log);
  CallHost(const CallHost&) = delete;
  CallHost& operator=(const CallHost&) = delete;

  // One host function per import of the module, or the first import that
  // cannot be satisfied ("unknown import env.x", "import %s.%s: signature
  // mismatch").
  Result<std::vector<wasm::HostFunc>> Imports(const std::vector<wasm::Import>& imports);
  // The engine's interrupt test: true once the call's context has ended.
  bool Interrupted() const { return stop_.load(std::memory_order_relaxed); }

  // The code of a proc_exit the guest made, if any; taken once.
  std::optional<int32_t> TakeExit();
  // The error for a trapped step: the exit, the interruption (wrapping the
  // context's error) or the engine's own message.
  Error TrapError(const std::string& message) const;

 private:
  wasm::HostFunc Wasi(const std::string& name, const wasm::FuncSig& declared, std::string* error);
  wasm::HostFunc Log();
  wasm::HostFunc ProcExit();
  wasm::HostFunc PollOneoff();

  Context ctx_;
  bool allow_log_;
  std::shared_ptr<logger::Logger> log_;
  std::atomic<bool> stop_{false};
  Registration on_cancel_;
  std::optional<int32_t> exit_;
};

}  // namespace talven::plugin

/*
 * Turns a module's import list into callable host functions and keeps the state by which a stopped
 * guest is explained. Imports resolves each entry in order, and Wasi picks a closure over the
 * CallHost, a stateless handler from WasiTable, or a fixed errno. A handler that returns true lets
 * the guest go on, while false with a trap message stops it. ProcExit records its code in exit_,
 * and cancellation sets stop_, which the engine polls through Interrupted. TrapError then reads
 * exit_ and the context to name the cause. The closures hold a bare this, so the CallHost must
 * outlive the instance using them.
 */
#include "internal/plugin/host.h"

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace talven::plugin {

namespace {

using wasm::FuncSig;
using wasm::HostFunc;
using wasm::Memory;
using V = wasm::ValueType;
using Args = std::vector<uint64_t>;
using Results = std::vector<uint64_t>*;

inline constexpr const char* kExitTrap = "proc_exit";

// False covers both a missing memory and a failed write; the callers answer kErrnoFault for
// either.
bool PutU32(Memory* m, uint64_t at, uint32_t v) { return m && m->Write(at, &v, 4); }
bool PutU64(Memory* m, uint64_t at, uint64_t v) { return m && m->Write(at, &v, 8); }

// A WASI function that answers with an errno: fn gives it.
HostFunc Errno(std::function<uint32_t(Memory*, const Args&)> fn) {
  // An errno is an ordinary answer, so the guest keeps running. The wrapper writes result slot 0
  // and therefore suits only signatures that have a result, which Wasi ensures before handing it
  // out.
  return [fn = std::move(fn)](Memory* m, const Args& a, Results out, std::string*) {
    (*out)[0] = fn(m, a);
    return true;
  };
}

// Writes two zero counts (argc/argv size, environ count/size).
uint32_t ZeroSizes(Memory* m, const Args& a) {
  return PutU32(m, a[0], 0) && PutU32(m, a[1], 0) ? kErrnoSuccess : kErrnoFault;
}

bool ClockNow(uint32_t id, uint64_t* ns) {
  clockid_t c;
  switch (id) {
    case 0:
      c = CLOCK_REALTIME;
      break;
    case 1:
      c = CLOCK_MONOTONIC;
      break;
    case 2:
      c = CLOCK_PROCESS_CPUTIME_ID;
      break;
    case 3:
      c = CLOCK_THREAD_CPUTIME_ID;
      break;
    default:
      return false;
  }
  timespec ts{};
  clock_gettime(c, &ts);
  *ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

// The requested precision in a[1] is not used; the time goes to the address in a[2].
uint32_t ClockTimeGet(Memory* m, const Args& a) {
  uint64_t ns;
  if (!ClockNow(static_cast<uint32_t>(a[0]), &ns)) return kErrnoInval;
  return PutU64(m, a[2], ns) ? kErrnoSuccess : kErrnoFault;
}

uint32_t ClockResGet(Memory* m, const Args& a) {
  uint64_t ns;
  // The clock is read only to reject an unknown id. The resolution reported is 1 ns for each known
  // clock.
  if (!ClockNow(static_cast<uint32_t>(a[0]), &ns)) return kErrnoInval;
  return PutU64(m, a[1], 1) ? kErrnoSuccess : kErrnoFault;
}

// Standard output and error take everything and keep nothing.
uint32_t FdWrite(Memory* m, const Args& a) {
  uint32_t fd = static_cast<uint32_t>(a[0]);
  if (fd != 1 && fd != 2) return kErrnoBadf;
  uint64_t total = 0;
  for (uint64_t i = 0; i < a[2]; ++i) {
    // Each record is a 32-bit address and a 32-bit length, 8 bytes apart. Two records at 100 with
    // lengths 5 and 7 are read at 100 and 108, and 12 is stored at a[3].
    uint32_t iov[2];
    if (!m || !m->Read(a[1] + i * 8, iov, 8)) return kErrnoFault;
    // The range is checked although the bytes are dropped, so a bad buffer still gives a fault.
    // The sum is 64-bit so that it cannot wrap.
    if (static_cast<uint64_t>(iov[0]) + iov[1] > m->Size()) return kErrnoFault;
    total += iov[1];
  }
  return PutU32(m, a[3], static_cast<uint32_t>(total)) ? kErrnoSuccess : kErrnoFault;
}

// Standard input is empty.
uint32_t FdRead(Memory* m, const Args& a) {
  if (a[0] != 0) return kErrnoBadf;
  // Zero bytes read means end of file to the guest; its buffers are not looked at.
  return PutU32(m, a[3], 0) ? kErrnoSuccess : kErrnoFault;
}

// fdstat of the three standard descriptors: a character device.
uint32_t FdFdstatGet(Memory* m, const Args& a) {
  if (a[0] > 2) return kErrnoBadf;
  // Bytes 8 to 15 hold the rights. The flags and the inheriting rights keep the zeros set here.
  uint8_t stat[24] = {};
  stat[0] = 2;                               // character_device
  uint64_t rights = a[0] == 0 ? 0x2 : 0x40;  // fd_read, fd_write
  std::memcpy(stat + 8, &rights, 8);
  return m && m->Write(a[1], stat, sizeof stat) ? kErrnoSuccess : kErrnoFault;
}

uint32_t RandomGet(Memory* m, const Args& a) {
  // Subtracting avoids an overflow in address plus length. In a memory of 65536 bytes, address
  // 65530 leaves 6, so a length of 10 is a fault. The check also bounds the buffer allocated next.
  if (!m || a[0] > m->Size() || a[1] > m->Size() - a[0]) return kErrnoFault;
  std::string buf(a[1], '\0');
  randombytes_buf(buf.data(), buf.size());
  return m->Write(a[0], buf.data(), buf.size()) ? kErrnoSuccess : kErrnoFault;
}

const FuncSig kPairToErrno{{V::kI32, V::kI32}, {V::kI32}};
const FuncSig kFourToErrno{{V::kI32, V::kI32, V::kI32, V::kI32}, {V::kI32}};

// Handlers here see only memory and arguments. A function that needs the call's context or exit
// state is built in CallHost::Wasi instead.
struct WasiFunc {
  FuncSig sig;
  std::function<uint32_t(Memory*, const Args&)> fn;
};

const std::map<std::string, WasiFunc>& WasiTable() {
  // Built once on first use and not destroyed, so it remains valid during static destruction.
  static const auto* table = new std::map<std::string, WasiFunc>{
      {"args_get", {kPairToErrno, [](Memory*, const Args&) { return kErrnoSuccess; }}},
      {"args_sizes_get", {kPairToErrno, ZeroSizes}},
      {"environ_get", {kPairToErrno, [](Memory*, const Args&) { return kErrnoSuccess; }}},
      {"environ_sizes_get", {kPairToErrno, ZeroSizes}},
      {"clock_res_get", {kPairToErrno, ClockResGet}},
      {"clock_time_get", {{{V::kI32, V::kI64, V::kI32}, {V::kI32}}, ClockTimeGet}},
      {"fd_write", {kFourToErrno, FdWrite}},
      {"fd_read", {kFourToErrno, FdRead}},
      {"fd_fdstat_get", {kPairToErrno, FdFdstatGet}},
      {"random_get", {kPairToErrno, RandomGet}},
      {"sched_yield", {{{}, {V::kI32}}, [](Memory*, const Args&) { return kErrnoSuccess; }}},
  };
  return *table;
}

// The answer of a WASI function this host does not offer.
uint32_t Unsupported(const std::string& name) {
  if (name.starts_with("fd_")) return kErrnoBadf;
  if (name.starts_with("path_") || name.starts_with("sock_")) return kErrnoNotcapable;
  return kErrnoNosys;
}

// poll_oneoff's records (WASI preview 1 layout).
constexpr uint64_t kSubscriptionSize = 48;
constexpr uint64_t kEventSize = 32;
constexpr uint8_t kEventClock = 0;
constexpr uint8_t kEventFdRead = 1;
constexpr uint8_t kEventFdWrite = 2;

struct Sub {
  uint64_t userdata;
  uint8_t tag;
  uint32_t clock_or_fd;
  uint64_t timeout;
  uint16_t flags;
};

Sub ReadSub(const uint8_t* p) {
  // Timeout and flags have meaning only for a clock record; for an fd record they are whatever
  // bytes the guest left there. memcpy is used since the offsets promise no alignment.
  Sub s{};
  std::memcpy(&s.userdata, p, 8);
  s.tag = p[8];
  std::memcpy(&s.clock_or_fd, p + 16, 4);
  std::memcpy(&s.timeout, p + 24, 8);
  std::memcpy(&s.flags, p + 40, 2);
  return s;
}

// Userdata is echoed so that the guest can match an event to its subscription. Clearing the record
// first leaves the byte count and flags of an fd event at 0.
void PutEvent(uint8_t* p, const Sub& s, uint16_t err) {
  std::memset(p, 0, kEventSize);
  std::memcpy(p, &s.userdata, 8);
  std::memcpy(p + 8, &err, 2);
  p[10] = s.tag;
}

// How long from now until a clock subscription fires; nothing for a bad clock.
std::optional<Duration> ClockWait(const Sub& s) {
  uint64_t now;
  if (!ClockNow(s.clock_or_fd, &now)) return std::nullopt;
  uint64_t timeout = s.timeout;
  // An absolute time already past waits 0 instead of wrapping: at now 1000, a timeout of 1500
  // gives 500 and one of 900 gives 0.
  if (s.flags & 1) timeout = timeout > now ? timeout - now : 0;  // absolute time on that clock
  // A call is bounded by its own deadline long before this; the cap keeps
  // the clock arithmetic of the wait from overflowing.
  constexpr uint64_t kLongest = 24ull * 3600 * 1000000000;
  return Duration(static_cast<int64_t>(std::min(timeout, kLongest)));
}

}  // namespace

CallHost::CallHost(Context ctx, bool allow_log, std::shared_ptr<logger::Logger> log)
    : ctx_(std::move(ctx)), allow_log_(allow_log), log_(std::move(log)) {
  // Relaxed order is enough because the flag publishes no other data. on_cancel_ is declared after
  // stop_, so it is destroyed before the flag its callback writes.
  on_cancel_ = ctx_.OnCancel([this] { stop_.store(true, std::memory_order_relaxed); });
}

std::optional<int32_t> CallHost::TakeExit() {
  auto e = exit_;
  exit_.reset();
  return e;
}

Error CallHost::TrapError(const std::string& message) const {
  // A recorded exit comes first, since proc_exit also stops the guest through a trap and its
  // message lacks the code.
  if (exit_) return Errorf("proc_exit({})", *exit_);
  if (message == wasm::kInterruptedTrap && ctx_.Done()) {
    Error cause = ctx_.Err();
    return cause.Wrap("execution interrupted");
  }
  return Error::New(message);
}

Result<std::vector<HostFunc>> CallHost::Imports(const std::vector<wasm::Import>& imports) {
  std::vector<HostFunc> out;
  for (const wasm::Import& imp : imports) {
    std::string where = imp.module + "." + imp.name;
    if (imp.kind != wasm::ExternKind::kFunc) return Fail("unsupported import " + where);
    HostFunc fn;
    // With logging not allowed, this import falls through to the unknown import error, so the
    // module is refused instead of getting a silent log.
    if (imp.module == kEnvModule && imp.name == "log" && allow_log_) {
      if (!(imp.sig == FuncSig{{V::kI32, V::kI32}, {}})) {
        return Fail("import " + where + ": signature mismatch");
      }
      fn = Log();
    } else if (imp.module == kWasiModule) {
      std::string error;
      fn = Wasi(imp.name, imp.sig, &error);
      if (!fn) return Fail("import " + where + ": " + error);
    } else {
      return Fail("unknown import " + where);
    }
    out.push_back(std::move(fn));
  }
  return out;
}

// Handlers index their arguments and results without checking counts, so the declared signature
// has to equal the wanted one before a function is returned.
HostFunc CallHost::Wasi(const std::string& name, const FuncSig& declared, std::string* error) {
  HostFunc fn;
  FuncSig want;
  if (name == "proc_exit") {
    want = {{V::kI32}, {}};
    fn = ProcExit();
  } else if (name == "poll_oneoff") {
    want = kFourToErrno;
    fn = PollOneoff();
  } else if (auto it = WasiTable().find(name); it != WasiTable().end()) {
    want = it->second.sig;
    fn = Errno(it->second.fn);
  } else {
    // Whatever the guest declared, as long as it answers an errno.
    want = declared;
    // The fallback answers through Errno, which needs exactly one i32 result to write to.
    // Parameters may be of any shape because they are ignored.
    if (declared.results != std::vector<V>{V::kI32}) {
      *error = "unknown function";
      return nullptr;
    }
    uint32_t code = Unsupported(name);
    fn = Errno([code](Memory*, const Args&) { return code; });
  }
  if (!(declared == want)) {
    *error = "signature mismatch";
    return nullptr;
  }
  return fn;
}

HostFunc CallHost::Log() {
  return [this](Memory* m, const Args& a, Results, std::string*) {
    std::string msg;
    // The import has no result to carry an error, so a bad range drops the message and the guest
    // goes on.
    if (m == nullptr || a[0] > m->Size() || a[1] > m->Size() - a[0]) return true;
    msg.resize(a[1]);
    if (!m->Read(a[0], msg.data(), a[1])) return true;
    (log_ ? log_ : logger::Get())->Debug("plugin log", "message", msg);
    return true;
  };
}

HostFunc CallHost::ProcExit() {
  return [this](Memory*, const Args& a, Results, std::string* trap) {
    // The code is reinterpreted as signed: 0xFFFFFFFF is kept as -1.
    exit_ = static_cast<int32_t>(static_cast<uint32_t>(a[0]));
    *trap = kExitTrap;
    return false;
  };
}

// Fd subscriptions answer at once; otherwise the call sleeps until the first
// clock fires, but never past the call's own deadline or cancellation (which
// interrupts the guest).
HostFunc CallHost::PollOneoff() {
  return [this](Memory* m, const Args& a, Results out, std::string* trap) {
    uint64_t n = a[2];
    auto answer = [&](uint32_t err) {
      (*out)[0] = err;
      return true;
    };
    if (n == 0) return answer(kErrnoInval);
    // Dividing keeps n * 48 from exceeding the memory size, which also bounds both buffers: 65536
    // bytes allow at most 1365 subscriptions.
    if (!m || n > m->Size() / kSubscriptionSize) return answer(kErrnoFault);
    std::string in(n * kSubscriptionSize, '\0');
    // Room for n events is enough, as each subscription yields at most one. Both buffers are host
    // copies, so overlapping guest ranges cannot disturb the parsing.
    std::string ev(n * kEventSize, '\0');
    if (!m->Read(a[0], in.data(), in.size())) return answer(kErrnoFault);
    auto* evp = reinterpret_cast<uint8_t*>(ev.data());
    uint32_t count = 0;
    std::optional<Duration> first;
    std::vector<std::pair<Sub, Duration>> clocks;
    for (uint64_t i = 0; i < n; ++i) {
      Sub s = ReadSub(reinterpret_cast<const uint8_t*>(in.data()) + i * kSubscriptionSize);
      if (s.tag == kEventClock) {
        auto wait = ClockWait(s);
        if (!wait) {
          // A bad clock is reported as an event of its own, which also makes the poll return
          // without sleeping.
          PutEvent(evp + kEventSize * count++, s, kErrnoInval);
          continue;
        }
        clocks.emplace_back(s, *wait);
        if (!first || *wait < *first) first = *wait;
      } else if ((s.tag == kEventFdRead && s.clock_or_fd == 0) ||
                 (s.tag == kEventFdWrite && (s.clock_or_fd == 1 || s.clock_or_fd == 2))) {
        PutEvent(evp + kEventSize * count++, s, kErrnoSuccess);
      } else {
        PutEvent(evp + kEventSize * count++, s, kErrnoBadf);
      }
    }
    // Any ready event skips the sleep, and clocks then go unreported: a poll on standard output
    // and a one second timer returns at once with one event.
    if (count == 0 && first) {
      if (!ctx_.Sleep(*first)) {
        // Sleep ended early, so the flag is set here as well, and the interrupted trap lets
        // TrapError report the context's error.
        stop_.store(true, std::memory_order_relaxed);
        *trap = wasm::kInterruptedTrap;
        return false;
      }
      for (const auto& [s, wait] : clocks) {
        // Clocks that tie for the shortest wait fire together: waits of 5, 5 and 9 ms give two
        // events.
        if (wait <= *first) PutEvent(evp + kEventSize * count++, s, kErrnoSuccess);
      }
    }
    if (!m->Write(a[1], ev.data(), count * kEventSize) || !PutU32(m, a[3], count)) {
      return answer(kErrnoFault);
    }
    return answer(kErrnoSuccess);
  };
}

}  // namespace talven::plugin

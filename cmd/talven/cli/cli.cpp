#include "cmd/talven/cli/cli.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/talven/cli/cli_commands.h"
#include "cmd/talven/cli/cli_input.h"
#include "cmd/talven/cli/cli_local.h"
#include "cmd/talven/cli/cli_remote.h"
#include "cmd/talven/cli/cli_text.h"
#include "cmd/talven/daemon/data_lock.h"
#include "internal/fsutil/fsutil.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "pkg/process/process.h"
#include "pkg/signals/signals.h"

namespace talven::cmd {

Status OpenBrowser(const std::string& url) {
  auto exe = process::LookPath("xdg-open");
  if (!exe) return Fail(exe.error());
  process::Options o;
  o.path = *exe;
  o.args = {url};
  o.env = process::Environ();
  // Detached: the client exits right away and must not take the browser
  // with it.
  o.setup.new_session = true;
  o.setup.kill_with_parent = false;
  auto p = process::Process::Start(o);
  if (!p) return Fail(p.error());
  return OK();
}

namespace {

// The Ctrl+C thread. SIGINT is blocked in every thread and read here through
// a signals::Watcher, so it never interrupts the loop's reads; at a terminal
// the signals that end the process are read here too, and those that stop
// it and let it go on (Ctrl+Z, fg), so that the terminal is put back first
// and taken again after (see BlockSignals).
class InterruptWatcher {
 public:
  // terminal and keys are null unless the client edits lines at a terminal.
  InterruptWatcher(ReplState& state, CliBackend& backend, bool local, TerminalModes* terminal,
                   TerminalKeys* keys)
      : state_(state), backend_(backend), local_(local), terminal_(terminal), keys_(keys) {}
  ~InterruptWatcher() { Stop(); }

  Status Start() {
    // Only the signals BlockSignals blocked reach the thread.
    auto w = signals::Watcher::Start("interrupt watcher",
                                     {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT},
                                     [this](int sig) { OnSignal(sig); });
    if (!w) return Fail(w.error());
    watcher_ = std::move(*w);
    return OK();
  }

  void Stop() {
    if (watcher_) watcher_->Stop();
  }

 private:
  void OnSignal(int sig) {
    if (sig == SIGINT) return OnInterrupt();
    if (sig == SIGTSTP) return OnStop();
    if (sig == SIGCONT) return OnContinue();
    if (terminal_ != nullptr) terminal_->Restore();
    std::fflush(stdout);
    // The end the signal would have brought, now that the terminal is back.
    signal(sig, SIG_DFL);
    RaiseHere(sig);
    _exit(128 + sig);
  }

  // The signal's own action (its disposition as the process has it), taken
  // in this thread, which alone has it unblocked meanwhile.
  static void RaiseHere(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // Ctrl+Z: the kernel dropped what was typed ahead, as for Ctrl+C, so the
  // key watch counts again. The shell gets the terminal as the client found
  // it, and the client stops as the signal would have stopped it; raise
  // returns once it goes on (fg), or at once when the kernel discards the
  // stop (a process group no shell looks after) or the signal is ignored.
  void OnStop() {
    if (keys_ != nullptr) keys_->Recount();
    if (terminal_ != nullptr) terminal_->Suspend();
    RaiseHere(SIGTSTP);
    OnContinue();
  }

  // Going on after a stop, whoever stopped the client: what the terminal
  // holds may have been read by another program meanwhile, and its
  // settings changed.
  void OnContinue() {
    if (keys_ != nullptr) keys_->Recount();
    if (terminal_ != nullptr) terminal_->Resume();
  }

  void OnInterrupt() {
    std::shared_ptr<ChatRun> run = state_.Current();
    if (run == nullptr) ExitNow();
    // Typed at the terminal, Ctrl+C made the kernel drop what was typed
    // ahead: the key watch counts again before the keys typed next come.
    if (keys_ != nullptr) keys_->Recount();
    Print(run->Stop() ? "\n· 已请求急停当前运行（等待收尾）…" : "\n· 当前运行刚刚已结束");
  }

  [[noreturn]] void ExitNow() {
    if (terminal_ != nullptr) terminal_->Restore();
    if (local_) {
      // The audit queue and the loops get a bounded chance to finish.
      auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
      auto flag = std::make_shared<bool>(false);
      auto closer = StartThread("closer", [this, done, flag] {
        backend_.Close();
        std::lock_guard lock(done->first);
        *flag = true;
        done->second.notify_all();
      });
      // Without a thread the close is skipped: the exit does not wait for it.
      if (closer) closer->detach();
      std::unique_lock lock(done->first);
      done->second.wait_for(lock, std::chrono::seconds(2), [&] { return *flag; });
    }
    std::fflush(stdout);
    _exit(130);
  }

  ReplState& state_;
  CliBackend& backend_;
  bool local_;
  TerminalModes* terminal_;
  TerminalKeys* keys_;
  std::unique_ptr<signals::Watcher> watcher_;
};

void RunRepl(CliBackend& backend, bool local) {
  Print(backend.Label() + "\n");
  Print(
      "直接输入即与 Agent 对话；/status /skills /models /model /mcp /tools /memory /help "
      "/exit；\n");
  Print("Ctrl+C：运行中急停当前任务，空闲时退出。\n");
  // At a terminal the client edits the line itself; otherwise (a pipe, a
  // file, or output that is not a terminal) it reads lines as they come.
  std::unique_ptr<TerminalModes> terminal = TerminalModes::Open(STDIN_FILENO, STDOUT_FILENO);
  std::unique_ptr<InputReader> in;
  TerminalKeys* keys = nullptr;  // owned by in
  if (terminal != nullptr) {
    auto owned = std::make_unique<TerminalKeys>(STDIN_FILENO);
    keys = owned.get();
    in = std::make_unique<TerminalReader>(std::move(owned), terminal.get());
  } else {
    in = std::make_unique<LineReader>(STDIN_FILENO);
  }
  ReplState state(in.get());
  // Declared after in: stopped (its thread joined) before the keys go.
  InterruptWatcher watcher(state, backend, local, terminal.get(), keys);
  if (auto st = watcher.Start(); !st) Print("错误：" + ShownMessage(st.error().message()) + "\n");
  std::string line;
  for (;;) {
    InputReader::Outcome got = in->ReadLine(&line, "talven> ");
    if (got == InputReader::Outcome::kTooLong) {
      Print(in->TooLongNotice());
      if (in->Interactive()) continue;
    }
    if (got != InputReader::Outcome::kLine) break;
    std::string_view l = text::TrimSpace(line);
    l = text::TrimPrefix(l, "\xEF\xBB\xBF");
    if (l.empty()) continue;
    const LineOrigin origin = in->Pasted() ? LineOrigin::kPasted : LineOrigin::kTyped;
    if (ExecCLICommand(backend, std::string(l), origin, state)) break;
  }
  if (terminal != nullptr) terminal->Restore();
  Print("bye.\n");
  watcher.Stop();
}

void PrintLockHint(const Error& err) {
  Print(fmt::format(
      "本地模式启动失败：{}\n"
      "  本地模式会直接读写数据目录，不能与 daemon 同时指向同一个目录。\n"
      "  换一个数据目录：talven cli -local -data <另一个目录>\n"
      "  或先停掉占用它的 daemon：前台运行的按 Ctrl+C；作为服务运行的用 systemctl --user stop "
      "talven（系统级服务用 sudo systemctl stop talven）。\n",
      ShownMessage(err.message())));
}

// Ctrl+C is always the Ctrl+C thread's. At a terminal so are the signals
// that end the process, stop it or let it go on: the terminal is put back
// before it ends or stops, and taken again when it goes on.
void BlockSignals(bool terminal) {
  signals::Block({SIGINT});
  if (terminal) signals::Block({SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT});
}

// Log records shown among the conversation: each one plain trace line on
// standard error, in one write, never a JSON record.
class TraceLines : public logger::Writer {
 public:
  Result<size_t> Write(std::string_view record) override {
    return stderr_->Write(LogTraceLine(record));
  }

 private:
  std::shared_ptr<logger::Writer> stderr_ = logger::Stderr();
};

}  // namespace

int RunCLI(const std::vector<std::string>& args) {
  // Before any thread exists: every thread inherits the mask and only the
  // Ctrl+C thread reads the signals.
  BlockSignals(isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1);
  flags::FlagSet fs("cli");
  fs.String("addr", "localhost:5000", "daemon address (host:port)");
  fs.String("data", "./data", "data directory（本地模式）");
  fs.String("skills", "./skills", "skills directory（本地模式）");
  fs.Bool("local", false, "强制进程内运行（不连接 daemon）");
  if (int st = fs.ParseCommandLine(args); st >= 0) return st;
  // The runtime's records would run into the conversation: only warnings,
  // each one plain trace line.
  logger::Init(logger::kWarn, std::make_shared<TraceLines>());

  std::unique_ptr<CliBackend> backend;
  std::unique_ptr<fsutil::DirLock> lock;
  const std::string addr = fs.GetString("addr");
  if (!fs.GetBool("local")) {
    auto remote = DialRemote(addr);
    if (remote) {
      backend = std::move(*remote);
    } else {
      Print(fmt::format("daemon 不可达（{}）：{}\n", addr, ShownMessage(remote.error().message())));
    }
  }
  const bool local = backend == nullptr;
  if (local) {
    const std::string data = fs.GetString("data");
    auto l = fsutil::AcquireDirLock(data);
    if (!l) {
      PrintLockHint(l.error());
      return 1;
    }
    lock = std::move(*l);
    RemoveInterruptedWrites(*lock, data);
    Print("以本地模式启动：进程内直接装配运行时（无需 daemon）。\n");
    auto b = BootLocal(data, fs.GetString("skills"));
    if (!b) {
      Print(fmt::format("本地运行时启动失败：{}\n", ShownMessage(b.error().message())));
      return 1;
    }
    backend = std::move(*b);
  }
  RunRepl(*backend, local);
  backend->Close();
  if (lock) (void)lock->Release();
  return 0;
}

int RunUI(const std::vector<std::string>& args) {
  flags::FlagSet fs("ui");
  fs.String("addr", "localhost:5000", "daemon address (host:port)");
  if (int st = fs.ParseCommandLine(args); st >= 0) return st;
  const std::string base = NormalizeBaseURL(fs.GetString("addr"));
  if (auto st = ProbeHealth(base); !st) {
    Print(fmt::format("daemon 未运行（{}）：{}\n请先启动：talven daemon\n", base,
                      ShownMessage(st.error().message())));
    return 1;
  }
  if (auto st = OpenBrowser(base); !st) {
    Print(fmt::format("无法自动打开浏览器：{}\n请手动访问 {}\n", ShownMessage(st.error().message()),
                      base));
    return 0;
  }
  Print(fmt::format("已在默认浏览器打开 Talven 仪表盘：{}\n", base));
  Print("（Ctrl+C 退出不影响 daemon；daemon 请用 talven daemon 单独管理）\n");
  return 0;
}

}  // namespace talven::cmd

// The terminal client as the user runs it: the built executable with its
// standard input fed from a pipe or at a pseudo-terminal, against a real
// daemon or in process on a data folder, with a scripted model provider on
// 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/talven/cli/cli_input.h"
#include "cmd/talven/tests/daemon_test_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/net.h"
#include "internal/testutil/proc.h"
#include "internal/testutil/pty.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::cmd {
namespace {

using testing::DaemonProcess;
using testutil::HttpPeer;
using testutil::PeerRequest;
using testutil::PeerResponse;

// A person's Esc and the key after it, typed quickly by hand, are this far
// apart: a key's sequence is told from them by the time between its bytes,
// so the client's window must be shorter. A fixed time, not one counted in
// windows, so that a window too long fails the tests.
constexpr std::chrono::milliseconds kQuickHand{80};

// The client's thread that watches its terminal for keys (named "key watch"),
// as /proc shows it: whether it sleeps, waiting for keys, and how many times
// it has gone to sleep. Keys that came while it slept wake it; once it has
// counted them it sleeps again.
struct KeyWatchState {
  bool found = false;
  bool asleep = false;
  uint64_t sleeps = 0;
};

KeyWatchState ReadKeyWatch(pid_t pid) {
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  auto threads = os::ReadDir(tasks);
  if (!threads) return {};
  for (const os::DirEntry& tid : *threads) {
    auto comm = os::ReadFile(tasks + "/" + tid.name + "/comm");
    if (!comm || text::TrimSpace(*comm) != "key watch") continue;
    auto status = os::ReadFile(tasks + "/" + tid.name + "/status");
    if (!status) return {};
    KeyWatchState st{.found = true};
    for (const std::string& line : text::Split(*status, "\n")) {
      if (line.starts_with("State:")) st.asleep = text::Contains(line, "S (sleeping)");
      if (line.starts_with("voluntary_ctxt_switches:")) {
        st.sleeps = std::stoull(std::string(text::TrimSpace(line.substr(24))));
      }
    }
    return st;
  }
  return {};
}

// The client at a terminal: its standard input and output are a
// pseudo-terminal whose other side the test types into and reads (as a
// terminal would show it: echo and control sequences included); standard
// error is a pipe. Unless controlling, the terminal is not the client's
// controlling one, so signals are sent, not typed; as its controlling one,
// Ctrl+C typed there interrupts the client and drops what was typed ahead,
// as at a shell. With output_to_terminal false, standard output is a pipe
// whose text joins the screen's (in no set order with the terminal's echo)
// and is also kept apart (Stdout). A shell may run there instead (program),
// with env added to the environment and, as a shell has it, its standard
// error at the terminal too.
class TerminalClient {
 public:
  TerminalClient(const std::vector<std::string>& args, const std::string& dir,
                 const std::string& xdg, bool output_to_terminal = true, bool controlling = false,
                 const std::string& program = TALVEN_EXE,
                 const std::vector<std::string>& env = {}) {
    Start(args, dir, xdg, output_to_terminal, controlling, program, env);
  }
  // (ASSERT needs a function without a value.)
  void Start(const std::vector<std::string>& args, const std::string& dir, const std::string& xdg,
             bool output_to_terminal, bool controlling, const std::string& program,
             const std::vector<std::string>& env) {
    int slave = -1;
    ASSERT_NO_FATAL_FAILURE(testutil::OpenPty(&master_, &slave));
    process::Options o;
    o.path = program;
    o.args = args;
    o.dir = dir;
    for (const std::string& e : process::Environ()) {
      if (!e.starts_with("XDG_CONFIG_HOME=")) o.env.push_back(e);
    }
    o.env.push_back("XDG_CONFIG_HOME=" + xdg);
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stdin_io = process::Stdio::Fd(slave);
    o.stdout_io = output_to_terminal ? process::Stdio::Fd(slave) : process::Stdio::Pipe();
    o.stderr_io = program == TALVEN_EXE ? process::Stdio::Pipe() : process::Stdio::Fd(slave);
    o.setup.new_session = true;
    o.setup.controlling_terminal = controlling;
    auto p = process::Process::Start(o);
    close(slave);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    proc_ = std::move(*p);
    screen_reader_ = std::thread([this] { ReadScreen(); });
    if (program == TALVEN_EXE) {
      err_reader_ = std::thread([this] { ReadPipe(proc_->Stderr(), &err_); });
    }
    if (!output_to_terminal) {
      out_reader_ = std::thread([this] { ReadPipe(proc_->Stdout(), &screen_, &out_); });
    }
  }

  ~TerminalClient() {
    if (proc_ && !proc_->Exited()) {
      proc_->KillTree();
      (void)proc_->Wait();
    }
    Join();
    if (master_ >= 0) close(master_);
  }

  // Keys as the terminal sends them (Enter is "\r").
  void Type(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = write(master_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << strerror(errno);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Keys typed while the client is busy (a turn runs) wait with the
  // terminal, unread; its key watch notes when they came. Types them once
  // the watch sleeps with nothing left to note, and waits until it has
  // noted them and sleeps again.
  void TypeNoted(std::string_view keys) {
    ASSERT_NO_FATAL_FAILURE(TypeNotedBy(proc_->pid(), keys));
  }
  // The same for the client a shell started (pid).
  void TypeNotedBy(pid_t pid, std::string_view keys) {
    watched_ = pid;
    KeyWatchState before;
    ASSERT_TRUE(WaitKeyWatch([&](const KeyWatchState& st) {
      before = st;
      return st.asleep;
    })) << "the key watch never slept";
    Type(keys);
    ASSERT_TRUE(WaitKeyWatch([&](const KeyWatchState& st) {
      return st.asleep && st.sleeps > before.sleeps;
    })) << "the key watch did not note the keys";
  }

  bool WaitScreen(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, DaemonProcess::kWaitBound, [&] { return pred(screen_) || ended_; });
    return pred(screen_);
  }
  // Waits until needle shows at or after from.
  bool WaitScreenHas(std::string_view needle, size_t from = 0) {
    return WaitScreen([&](const std::string& s) {
      return s.size() > from && s.find(needle, from) != std::string::npos;
    });
  }
  std::string Screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The terminal's settings, as the client left them.
  termios Modes() const {
    termios t{};
    EXPECT_EQ(tcgetattr(master_, &t), 0) << strerror(errno);
    return t;
  }
  // Waits until the terminal's settings meet pred; they change with no
  // event, so they are looked at every millisecond.
  bool WaitModes(const std::function<bool(const termios&)>& pred) {
    return Poll([&] { return pred(Modes()); });
  }
  // After a stop key (Ctrl+Z) typed at from: waits until the client has
  // given the terminal back (bracketed paste off) and taken it again (on),
  // letting it go on (SIGCONT) whenever it is found stopped. Its group has
  // no shell, so the kernel discards the stop: were it not so, the client
  // would stop here and the test would let it go on.
  bool WaitTakenBack(size_t from) {
    return Poll([&] {
      if (Stopped()) (void)kill(proc_->pid(), SIGCONT);
      std::string s = Screen();
      size_t off = s.find("\x1b[?2004l", from);
      return off != std::string::npos && s.find("\x1b[?2004h", off) != std::string::npos;
    });
  }
  void Signal(int sig) { ASSERT_TRUE(proc_->Signal(sig).has_value()); }
  // Stops the client as a debugger or kill -STOP would: the client is not
  // told, and the kernel drops nothing the terminal holds.
  bool StopFromOutside() {
    return proc_->Signal(SIGSTOP).has_value() && Poll([&] { return Stopped(); });
  }
  // Another program reads what the terminal holds (at most n bytes), as one
  // may while the client is stopped.
  std::string ReadAsAnotherProgram(size_t n) {
    std::string got;
    const char* name = ptsname(master_);
    const int fd = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return got;
    Poll([&] {
      char buf[64];
      const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      return got.size() >= n;
    });
    close(fd);
    return got;
  }
  process::ExitStatus Wait() {
    auto st = proc_->Wait();
    Join();
    return st ? *st : process::ExitStatus{};
  }

 private:
  void Join() {
    if (screen_reader_.joinable()) screen_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
  }
  // For what has no event to wait on (/proc, the terminal's settings): it is
  // looked at every millisecond.
  static bool Poll(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + DaemonProcess::kWaitBound;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool WaitKeyWatch(const std::function<bool(const KeyWatchState&)>& pred) {
    return Poll([&] {
      KeyWatchState st = ReadKeyWatch(watched_);
      return st.found && pred(st);
    });
  }
  // Whether the process is stopped, as /proc/<pid>/stat says ("pid (name) T").
  bool Stopped() const {
    auto stat = os::ReadFile(fmt::format("/proc/{}/stat", proc_->pid()));
    if (!stat) return false;
    size_t end = stat->rfind(')');
    return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] == 'T';
  }
  // Ends (EIO) once the client and everything it started have let go of the
  // terminal.
  void ReadScreen() {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      screen_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void ReadPipe(os::File& f, std::string* into, std::string* also = nullptr) {
    for (;;) {
      auto chunk = f.Read(4096);
      if (!chunk || chunk->empty()) break;
      std::lock_guard lock(mu_);
      into->append(*chunk);
      if (also != nullptr) also->append(*chunk);
      cv_.notify_all();
    }
  }

  int master_ = -1;
  std::unique_ptr<process::Process> proc_;
  pid_t watched_ = 0;  // whose key watch TypeNoted waits on
  std::thread screen_reader_;
  std::thread err_reader_;
  std::thread out_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;
  std::string err_;
  std::string out_;
  bool ended_ = false;
};

class CliProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.SetHandler([this](const PeerRequest& r) { return Answer(r); });
    ASSERT_TRUE(os::MkdirAll(Cwd(), 0755).has_value());
  }
  void TearDown() override {
    peer_.Release();
    peer_.Stop();
  }

  PeerResponse Answer(const PeerRequest& req) {
    testutil::AgentCall call = testutil::ReadAgentCall(req);
    if (call.stage == "plan") {
      // The plan call ends with the user's message: one per turn.
      const json::Map& msgs = call.body["messages"];
      std::lock_guard lock(mu_);
      plans_.push_back(msgs.is_array() && !msgs.empty() ? msgs.back().value("content", "") : "");
      cv_.notify_all();
    }
    PeerResponse r = testutil::AnswerAgentCall(call, answers_);
    if (call.stage == "plan" && hold_plan_) {
      r.hold_head = true;
      std::lock_guard lock(mu_);
      plan_seen_ = true;
      cv_.notify_all();
    }
    return r;
  }

  void WriteConfig(const std::string& data, bool auth = true) {
    json::Object cfg = testing::LocalModelConfig(peer_.URL());
    if (!auth) cfg["auth"] = json::Object{{"enabled", false}};
    tmp_.Write(data + "/config.json", json::Marshal(cfg));
  }

  std::string Cwd() const { return tmp_.Join("client"); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<DaemonProcess> StartDaemon() {
    auto d = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"daemon", "-data", tmp_.Join("D"), "-port", std::to_string(port_)},
        tmp_.path(), tmp_.Join("xdg"));
    EXPECT_TRUE(d->WaitFor("[KERNEL] talven daemon ready")) << d->Stderr();
    return d;
  }

  std::unique_ptr<DaemonProcess> Client(const std::vector<std::string>& args,
                                        const std::vector<std::string>& env = {}) {
    return std::make_unique<DaemonProcess>(args, Cwd(), tmp_.Join("xdg"), "", env, true);
  }

  // Runs the client over the whole input; its standard output.
  std::string RunClient(const std::vector<std::string>& args, const std::string& input,
                        int want_code = 0) {
    auto c = Client(args);
    c->WriteStdin(input);
    c->CloseStdin();
    process::ExitStatus st = c->Wait();
    EXPECT_EQ(st.code, want_code) << c->Stdout() << c->Stderr();
    return c->Stdout();
  }

  static bool Has(const std::string& out, std::string_view s) {
    return out.find(s) != std::string::npos;
  }

  // The user's messages the model was asked to plan for, in order.
  std::vector<std::string> Plans() {
    std::lock_guard lock(mu_);
    return plans_;
  }
  // Waits until the model was asked to plan for n messages.
  bool WaitPlans(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, DaemonProcess::kWaitBound, [&] { return plans_.size() >= n; });
  }

  // A line of 300,000 characters that would show where it was cut.
  static std::string LongLine() {
    std::string s;
    for (int i = 0; s.size() < 300000; ++i) s += fmt::format("{:07d} ", i);
    s.resize(300000 - 3, '.');
    return s + "END";
  }

  // At a terminal, each input below is one turn whose message is the whole
  // text: a bracketed paste of three lines, a /paste block, and a line of
  // 300,000 characters typed (or pasted) without brackets; a paste is a
  // message whatever its first word, only typed words are commands; and the
  // keys that edit a line work, an Esc going alone.
  void CheckTerminalInput(const std::vector<std::string>& args) {
    TerminalClient t(args, Cwd(), tmp_.Join("xdg"));
    ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
    EXPECT_TRUE(Has(t.Screen(), "\x1b[?2004h")) << "bracketed paste is not asked for";
    const std::string long_line = LongLine();
    struct Case {
      std::string name;
      std::string typed;
      std::string message;
      std::string echo = "";  // shown on the screen, when given
    } cases[] = {
        {"bracketed paste", "\x1b[200~please summarise:\rline two\r\nline three\r\x1b[201~\r",
         "please summarise:\nline two\nline three"},
        {"/paste block", "/paste please summarise:\rline two\r  line three\r.\r",
         "please summarise:\nline two\n  line three"},
        {"paste that opens with a command word", "\x1b[200~status of the build:\rgreen\x1b[201~\r",
         "status of the build:\ngreen"},
        {"paste that opens with /exit",
         "\x1b[200~/exit code 137 means what?\rit happened in CI\r\x1b[201~\r",
         "/exit code 137 means what?\nit happened in CI"},
        {"paste that opens with a path",
         "\x1b[200~/home/u/src/main.cpp:12: error: expected ';'\x1b[201~\r",
         "/home/u/src/main.cpp:12: error: expected ';'"},
        {"typed command word, then a paste", "/chat \x1b[200~/exit now\rplease\x1b[201~\r",
         "/exit now\nplease"},
        // What was typed and then taken back, or blanks, do not make the
        // paste after them typed.
        {"Backspace, then a paste", "x\x7f\x1b[200~/exit now\x1b[201~\r", "/exit now"},
        {"Ctrl+W, then a paste", "typed words\x17\x17\x1b[200~/exit now\x1b[201~\r", "/exit now"},
        {"Ctrl+U, then a paste", "/quit\x15\x1b[200~/exit now\x1b[201~\r", "/exit now"},
        {"Ctrl+U over pasted lines, then a paste",
         "x\x1b[200~a\rb\x1b[201~\x15\x1b[200~/exit now\x1b[201~\r", "/exit now"},
        {"blanks, then a paste", " \t \x1b[200~/exit now\x1b[201~\r", "/exit now"},
        {"Esc then a letter", "a\033bc\r", "abc"},
        {"lone Esc before a wide character and before Esc", "\x1b你好\x1b\x1b!\r", "你好!"},
        {"long line", long_line + "\r", long_line},
        {"long paste", "\x1b[200~" + long_line + "\x1b[201~\r", long_line},
        {"backspace over a wide character", "你好吗\x7f\r", "你好", "你好吗\b\b  \b\b\r\n"},
        {"arrow keys and Ctrl+W", "one tw\x1b[D\x1bOAo\x17three\r", "one three"},
        {"a modified F1, and Esc O before letters no key sends", "a\x1bO2Pb\x1bOk, c\x1bOq\r",
         "abOk, cOq"},
        {"Ctrl+U", "junk\x15\x1b[200~a\rb\x1b[201~\x15real\r", "real"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t plans = Plans().size();
      const size_t from = t.Screen().size();
      // /model answers once every line before it has been run.
      t.Type(c.typed + "/model\r");
      ASSERT_TRUE(t.WaitScreenHas("当前模型：", from)) << t.Screen().substr(from, 2000);
      std::vector<std::string> seen = Plans();
      ASSERT_EQ(seen.size(), plans + 1) << t.Screen().substr(from, 2000);
      EXPECT_EQ(seen.back().size(), c.message.size());
      EXPECT_TRUE(seen.back() == c.message) << seen.back().substr(0, 200);
      if (!c.echo.empty()) {
        EXPECT_TRUE(Has(t.Screen().substr(from), c.echo)) << t.Screen();
      }
    }
    t.Type("/exit\r");
    EXPECT_EQ(t.Wait().code, 0) << t.Screen();
    EXPECT_TRUE(t.Screen().ends_with("bye.\r\n")) << t.Screen().substr(t.Screen().size() - 200);
  }

  testutil::TempDir tmp_;
  HttpPeer peer_;
  int port_ = testutil::FreePort();
  testutil::AgentScript answers_{.llm = "Hello from the model"};
  std::atomic<bool> hold_plan_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool plan_seen_ = false;
  std::vector<std::string> plans_;
};

TEST_F(CliProcessTest, LocalBadInputSendsNothing) {
  WriteConfig("D2");
  std::string out = RunClient({"cli", "-local", "-data", tmp_.Join("D2")},
                              "/Status\n/\nchat\n   \n\xEF\xBB\xBF\nhelp me\nq later\n");
  EXPECT_TRUE(Has(out, "以本地模式启动：进程内直接装配运行时（无需 daemon）。\n")) << out;
  EXPECT_TRUE(Has(out, "未知命令 \"Status\"（/help 查看用法）\n")) << out;
  EXPECT_TRUE(Has(out, "未知命令 \"\"（/help 查看用法）\n")) << out;
  EXPECT_TRUE(Has(out, "talven> 用法：chat <消息>\ntalven> talven> talven>   <消息>")) << out;
  EXPECT_TRUE(Has(out, "  /exit                退出 CLI\ntalven> bye.\n")) << out;
  EXPECT_EQ(peer_.RequestCount(), 0u);
}

// Piped input is read line by line: a long line reaches the model whole; one
// past the limit is refused with a word and ends the reading.
TEST_F(CliProcessTest, LocalDocumentBodyAndOverlongLine) {
  WriteConfig("D");
  std::string input = "/memory doc set notes\nline one\n  indented\n.\n/memory doc notes\n" +
                      LongLine() + "\n" + std::string((1 << 20) + 1, 'x') + "\n/status\n";
  std::string out = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, input);
  EXPECT_TRUE(Has(out, "请输入正文（可多行），单独一行 . 结束：\n已保存 notes（20 字节）\n"))
      << out;
  EXPECT_EQ(tmp_.Read("D/memory/docs/notes.md"), "line one\n  indented\n");
  EXPECT_EQ(Plans(), std::vector<std::string>{LongLine()});
  EXPECT_TRUE(
      out.ends_with("talven> 输入的一行超过 1 MiB 上限，未发送；其后的输入不再读取\nbye.\n"))
      << out.substr(out.size() - 200);
  EXPECT_FALSE(Has(out, "模式        本地")) << "the line after the long one was run";
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "terminal controls sent to a pipe";
}

TEST_F(CliProcessTest, LocalTerminalInputIsOneMessageEach) {
  WriteConfig("D");
  CheckTerminalInput({"cli", "-local", "-data", tmp_.Join("D")});
}

TEST_F(CliProcessTest, RemoteTerminalInputIsOneMessageEach) {
  WriteConfig("D");
  auto d = StartDaemon();
  CheckTerminalInput({"cli", "-addr", Addr()});
}

// Esc pressed alone, a pause, then typed text: the text arrives as typed,
// whatever its first letters (after an Esc that came with them, "O" and "["
// would start a key's sequence).
TEST_F(CliProcessTest, LocalLoneEscThenAPauseLeavesTheTypedText) {
  WriteConfig("D");
  TerminalClient t({"cli", "-local", "-data", tmp_.Join("D")}, Cwd(), tmp_.Join("xdg"));
  ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
  const std::string typed[] = {"Ok, thanks", "Oops wrong", "[draft] plan"};
  for (const std::string& text : typed) {
    SCOPED_TRACE(text);
    const size_t plans = Plans().size();
    const size_t from = t.Screen().size();
    // A letter, its erasure and the Esc in one write are read together, so
    // once the erasure shows, the client has stamped the Esc. The pause
    // counts from then, which a slow machine only lengthens (the text is
    // stamped when it comes, later still).
    t.Type("x\x7f\x1b");
    ASSERT_TRUE(t.WaitScreenHas("x\b \b", from)) << t.Screen().substr(from);
    std::this_thread::sleep_for(kQuickHand);
    t.Type(text + "\r/model\r");
    ASSERT_TRUE(t.WaitScreenHas("当前模型：", from)) << t.Screen().substr(from);
    std::vector<std::string> seen = Plans();
    ASSERT_EQ(seen.size(), plans + 1) << t.Screen().substr(from);
    EXPECT_EQ(seen.back(), text);
  }
  t.Type("/exit\r");
  EXPECT_EQ(t.Wait().code, 0) << t.Screen();
}

// Esc pressed while an answer is still coming, a pause, then typed text: all
// of it waits with the terminal and reaches the next prompt in one read, and
// the text arrives as typed, whatever its first letters.
TEST_F(CliProcessTest, LocalEscDuringATurnThenAPauseLeavesTheTypedText) {
  WriteConfig("D");
  hold_plan_ = true;
  TerminalClient t({"cli", "-local", "-data", tmp_.Join("D")}, Cwd(), tmp_.Join("xdg"));
  ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
  t.Type("first\r");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, DaemonProcess::kWaitBound, [&] { return plan_seen_; }));
  }
  // Nothing shows when the client notes the Esc: the pause counts from the
  // moment its key watch has noted it, so a slow machine, which notes the
  // Esc late, only lengthens the gap the client sees.
  const std::vector<std::string> typed = {"Ok, later", "Oops later", "[draft] plan", "OAuth setup"};
  for (const std::string& text : typed) {
    ASSERT_NO_FATAL_FAILURE(t.TypeNoted("\x1b"));
    std::this_thread::sleep_for(kQuickHand);
    ASSERT_NO_FATAL_FAILURE(t.TypeNoted(text + "\r"));
  }
  t.Type("/model\r");
  peer_.Release();
  ASSERT_TRUE(t.WaitScreenHas("当前模型：")) << t.Screen();
  std::vector<std::string> want = {"first"};
  want.insert(want.end(), typed.begin(), typed.end());
  EXPECT_EQ(Plans(), want) << t.Screen();
  t.Type("/exit\r");
  EXPECT_EQ(t.Wait().code, 0) << t.Screen();
}

// Ctrl+C typed during a turn stops it, and the kernel drops what was typed
// ahead of it; the keys typed after it keep their own times: an arrow key is
// one key, not "[A" typed, and an Esc, a pause and "[draft] plan" typed
// during the next turn arrive as the text typed.
TEST_F(CliProcessTest, LocalCtrlCDuringATurnLeavesTheKeysAfterItTheirTimes) {
  WriteConfig("D");
  hold_plan_ = true;
  TerminalClient t({"cli", "-local", "-data", tmp_.Join("D")}, Cwd(), tmp_.Join("xdg"),
                   /*output_to_terminal=*/true, /*controlling=*/true);
  ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
  // Types ahead during the turn that runs, then Ctrl+C; waits for the prompt
  // after the stop.
  auto interrupt = [&](std::string_view ahead) {
    const size_t from = t.Screen().size();
    ASSERT_NO_FATAL_FAILURE(t.TypeNoted(ahead));
    t.Type("\x03");
    ASSERT_TRUE(t.WaitScreen([&](const std::string& s) {
      size_t stop = s.find("已请求急停当前运行", from);
      return stop != std::string::npos && s.find("talven> ", stop) != std::string::npos;
    })) << t.Screen().substr(from);
  };
  t.Type("first\r");
  ASSERT_TRUE(WaitPlans(1));
  ASSERT_NO_FATAL_FAILURE(interrupt("ab"));
  // The arrow a while after the keys that were dropped.
  std::this_thread::sleep_for(kQuickHand);
  t.Type("\x1b[Atyped\r");
  ASSERT_TRUE(WaitPlans(2)) << t.Screen();
  ASSERT_NO_FATAL_FAILURE(interrupt("hello world"));
  t.Type("second\r");
  ASSERT_TRUE(WaitPlans(3)) << t.Screen();
  ASSERT_NO_FATAL_FAILURE(t.TypeNoted("\x1b"));
  std::this_thread::sleep_for(kQuickHand);
  ASSERT_NO_FATAL_FAILURE(t.TypeNoted("[draft] plan\r"));
  peer_.Release();
  t.Type("/model\r");
  ASSERT_TRUE(t.WaitScreenHas("当前模型：")) << t.Screen();
  EXPECT_EQ(Plans(), (std::vector<std::string>{"first", "typed", "second", "[draft] plan"}))
      << t.Screen();
  t.Type("/exit\r");
  EXPECT_EQ(t.Wait().code, 0) << t.Screen();
}

// Ctrl+Z typed during a turn makes the kernel drop what was typed ahead, as
// Ctrl+C does; the keys typed after it keep their own times. The client gives
// the terminal back and takes it again, in the editor's mode, and the turn
// goes on. (Stopped or not: see WaitTakenBack.)
TEST_F(CliProcessTest, LocalCtrlZDuringATurnLeavesTheKeysAfterItTheirTimes) {
  WriteConfig("D");
  hold_plan_ = true;
  TerminalClient t({"cli", "-local", "-data", tmp_.Join("D")}, Cwd(), tmp_.Join("xdg"),
                   /*output_to_terminal=*/true, /*controlling=*/true);
  ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
  t.Type("first\r");
  ASSERT_TRUE(WaitPlans(1));
  ASSERT_NO_FATAL_FAILURE(t.TypeNoted("ab"));
  const size_t from = t.Screen().size();
  t.Type("\x1a");
  ASSERT_TRUE(t.WaitTakenBack(from)) << t.Screen().substr(from);
  EXPECT_TRUE(t.WaitModes([](const termios& m) {
    return (m.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == ISIG;
  })) << "not the editor's mode after the stop";
  // The arrow a while after the keys that were dropped.
  std::this_thread::sleep_for(kQuickHand);
  t.Type("\x1b[Atyped\r");
  hold_plan_ = false;
  peer_.Release();
  ASSERT_TRUE(WaitPlans(2)) << t.Screen();
  t.Type("/model\r");
  ASSERT_TRUE(t.WaitScreenHas("当前模型：", from)) << t.Screen().substr(from);
  EXPECT_EQ(Plans(), (std::vector<std::string>{"first", "typed"})) << t.Screen().substr(from);
  t.Type("/exit\r");
  EXPECT_EQ(t.Wait().code, 0) << t.Screen();
}

// Ctrl+Z during a turn at a shell with job control: the kernel drops the
// keys typed ahead, and the client stops with the shell in front. Keys typed
// in one go with the fg that lets it go on (the shell reads its line, the
// rest waits for the client) keep their own times.
TEST_F(CliProcessTest, LocalCtrlZDuringATurnAtAShellThenKeysTypedWithFg) {
  const std::string shell = "/bin/dash";
  if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << shell;
  WriteConfig("D");
  hold_plan_ = true;
  TerminalClient sh({"-i"}, Cwd(), tmp_.Join("xdg"), /*output_to_terminal=*/true,
                    /*controlling=*/true, shell, {"PS1=sh> ", "ENV="});
  ASSERT_TRUE(sh.WaitScreenHas("sh> ")) << sh.Screen() << sh.Stderr();
  size_t from = sh.Screen().size();
  sh.Type(fmt::format("'{}' cli -local -data '{}'\r", TALVEN_EXE, tmp_.Join("D")));
  ASSERT_TRUE(sh.WaitScreenHas("talven> ", from)) << sh.Screen().substr(from) << sh.Stderr();
  const std::vector<pid_t> client = testutil::PidsWithArg(tmp_.Join("D"));
  ASSERT_EQ(client.size(), 1u);
  sh.Type("first\r");
  ASSERT_TRUE(WaitPlans(1));
  ASSERT_NO_FATAL_FAILURE(sh.TypeNotedBy(client[0], "ab"));
  from = sh.Screen().size();
  sh.Type("\x1a");
  ASSERT_TRUE(sh.WaitScreenHas("sh> ", from)) << sh.Screen().substr(from);
  // The arrow a while after the keys that were dropped.
  std::this_thread::sleep_for(kQuickHand);
  sh.Type("fg\r\x1b[Atyped\r");
  ASSERT_TRUE(sh.WaitModes([](const termios& m) {
    return (m.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == ISIG;
  })) << "not the editor's mode after fg: "
      << sh.Screen().substr(from);
  hold_plan_ = false;
  peer_.Release();
  ASSERT_TRUE(WaitPlans(2)) << sh.Screen().substr(from);
  EXPECT_EQ(Plans(), (std::vector<std::string>{"first", "typed"})) << sh.Screen().substr(from);
  sh.Type("/exit\r");
  ASSERT_TRUE(sh.WaitScreenHas("bye.\r\nsh> ", from)) << sh.Screen().substr(from);
  sh.Type("exit\r");
  EXPECT_EQ(sh.Wait().code, 0) << sh.Screen();
}

// Stopped from outside during a turn (kill -STOP, a debugger), the client is
// not told, and another program takes the keys typed ahead meanwhile. Going
// on, the client counts what the terminal holds again: the keys typed after
// keep their own times.
TEST_F(CliProcessTest, LocalStoppedFromOutsideWhileAnotherProgramTookTheKeysTypedAhead) {
  WriteConfig("D");
  hold_plan_ = true;
  TerminalClient t({"cli", "-local", "-data", tmp_.Join("D")}, Cwd(), tmp_.Join("xdg"),
                   /*output_to_terminal=*/true, /*controlling=*/true);
  ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
  t.Type("first\r");
  ASSERT_TRUE(WaitPlans(1));
  ASSERT_NO_FATAL_FAILURE(t.TypeNoted("ab"));
  ASSERT_TRUE(t.StopFromOutside());
  EXPECT_EQ(t.ReadAsAnotherProgram(2), "ab");
  const size_t from = t.Screen().size();
  t.Signal(SIGCONT);
  // Going on, the client takes the terminal again (bracketed paste on).
  ASSERT_TRUE(t.WaitScreenHas("\x1b[?2004h", from)) << t.Screen().substr(from);
  std::this_thread::sleep_for(kQuickHand);
  t.Type("\x1b[Atyped\r");
  hold_plan_ = false;
  peer_.Release();
  ASSERT_TRUE(WaitPlans(2)) << t.Screen();
  t.Type("/model\r");
  ASSERT_TRUE(t.WaitScreenHas("当前模型：", from)) << t.Screen().substr(from);
  EXPECT_EQ(Plans(), (std::vector<std::string>{"first", "typed"})) << t.Screen().substr(from);
  t.Type("/exit\r");
  EXPECT_EQ(t.Wait().code, 0) << t.Screen();
}

// Ctrl+Z at a shell with job control (dash, which leaves the terminal's
// settings as it finds them): the client stops, and the shell has the
// terminal as it was before the client started; after fg the client has its
// editor back and reads the next line.
TEST_F(CliProcessTest, LocalCtrlZAtAShellThenFgGoesOn) {
  const std::string shell = "/bin/dash";
  if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << shell;
  WriteConfig("D");
  TerminalClient sh({"-i"}, Cwd(), tmp_.Join("xdg"), /*output_to_terminal=*/true,
                    /*controlling=*/true, shell, {"PS1=sh> ", "ENV="});
  ASSERT_TRUE(sh.WaitScreenHas("sh> ")) << sh.Screen() << sh.Stderr();
  const termios before = sh.Modes();
  size_t from = sh.Screen().size();
  sh.Type(fmt::format("'{}' cli -local -data '{}'\r", TALVEN_EXE, tmp_.Join("D")));
  ASSERT_TRUE(sh.WaitScreenHas("talven> ", from)) << sh.Screen().substr(from) << sh.Stderr();
  from = sh.Screen().size();
  sh.Type("\x1a");
  ASSERT_TRUE(sh.WaitScreenHas("sh> ", from)) << sh.Screen().substr(from);
  termios stopped = sh.Modes();
  EXPECT_EQ(stopped.c_lflag, before.c_lflag) << "the shell got the editor's mode";
  EXPECT_EQ(stopped.c_iflag, before.c_iflag);
  EXPECT_TRUE(Has(sh.Screen().substr(from), "\x1b[?2004l")) << "bracketed paste left on";
  from = sh.Screen().size();
  sh.Type("fg\r");
  ASSERT_TRUE(sh.WaitModes([](const termios& m) {
    return (m.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == ISIG;
  })) << "not the editor's mode after fg: "
      << sh.Screen().substr(from);
  sh.Type("after fg\r");
  ASSERT_TRUE(WaitPlans(1)) << sh.Screen().substr(from);
  EXPECT_EQ(Plans(), std::vector<std::string>{"after fg"});
  sh.Type("/exit\r");
  ASSERT_TRUE(sh.WaitScreenHas("bye.\r\nsh> ", from)) << sh.Screen().substr(from);
  EXPECT_EQ(sh.Modes().c_lflag, before.c_lflag);
  sh.Type("exit\r");
  EXPECT_EQ(sh.Wait().code, 0) << sh.Screen();
}

// With output that is not a terminal the terminal's own line mode reads the
// input: a line it cut at its limit is refused with a word, never sent cut.
TEST_F(CliProcessTest, TerminalLineCutByTheTerminalIsRefused) {
  WriteConfig("D");
  TerminalClient t({"cli", "-local", "-data", tmp_.Join("D")}, Cwd(), tmp_.Join("xdg"),
                   /*output_to_terminal=*/false);
  ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
  t.Type(std::string(5000, 'x') + "\r/model\r");
  ASSERT_TRUE(t.WaitScreenHas("当前模型：")) << t.Screen();
  EXPECT_TRUE(Has(t.Stdout(),
                  "这一行达到终端的行长上限（4095 字节），多出的部分已被终端丢弃，未发送；"
                  "长文本请用 /paste 分行输入\ntalven> "))
      << t.Stdout();
  EXPECT_TRUE(Plans().empty());
  EXPECT_FALSE(Has(t.Screen(), "\x1b[?2004h"));
}

// Every way out of the client at a terminal gives the terminal back as it
// was: its line mode and echo, and bracketed paste off.
TEST_F(CliProcessTest, TerminalIsPutBackOnEveryWayOut) {
  WriteConfig("D");
  struct Case {
    std::string name;
    std::string typed;
    int sig;
    int code;
    int signal;
  } cases[] = {
      {"/exit", "/exit\r", 0, 0, 0},      {"Ctrl+D", "\x04", 0, 0, 0},
      {"Ctrl+C", "", SIGINT, 130, 0},     {"SIGTERM", "", SIGTERM, -1, SIGTERM},
      {"SIGHUP", "", SIGHUP, -1, SIGHUP},
  };
  const tcflag_t line_mode = ICANON | ECHO | ISIG | IEXTEN;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalClient t({"cli", "-local", "-data", tmp_.Join("D")}, Cwd(), tmp_.Join("xdg"));
    ASSERT_TRUE(t.WaitScreenHas("talven> ")) << t.Screen() << t.Stderr();
    termios found = t.Modes();
    EXPECT_EQ(found.c_lflag & line_mode, ISIG) << "not the editor's mode at the prompt";
    if (!c.typed.empty()) t.Type(c.typed);
    if (c.sig != 0) t.Signal(c.sig);
    process::ExitStatus st = t.Wait();
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.signal, c.signal);
    termios after = t.Modes();
    EXPECT_EQ(after.c_lflag & line_mode, line_mode);
    EXPECT_EQ(after.c_iflag & ICRNL, static_cast<tcflag_t>(ICRNL));
    std::string screen = t.Screen();
    size_t on = screen.rfind("\x1b[?2004h");
    ASSERT_NE(on, std::string::npos) << screen;
    EXPECT_NE(screen.find("\x1b[?2004l", on), std::string::npos) << screen.substr(on);
  }
}

// The runtime's warnings show among the conversation as plain trace lines,
// never as JSON records.
TEST_F(CliProcessTest, LocalWarningsArePlainTraceLines) {
  json::Object cfg =
      testing::LocalModelConfig(fmt::format("http://127.0.0.1:{}", testutil::FreePort()));
  tmp_.Write("D/config.json", json::Marshal(cfg));
  auto c = Client({"cli", "-local", "-data", tmp_.Join("D")});
  c->WriteStdin("hello\n");
  c->CloseStdin();
  EXPECT_EQ(c->Wait().code, 0) << c->Stdout() << c->Stderr();
  std::string err = c->Stderr();
  EXPECT_TRUE(Has(err, "· [WARN] stream failed provider=local failures=1 error=\"http call: "))
      << err;
  for (const std::string& line : text::Split(err, "\n")) {
    EXPECT_FALSE(text::TrimSpace(line).starts_with("{")) << line;
  }
}

TEST_F(CliProcessTest, LocalCtrlCAtThePromptExits130) {
  auto c = Client({"cli", "-local", "-data", tmp_.Join("D")});
  ASSERT_TRUE(c->WaitStdoutHas("talven> ")) << c->Stdout() << c->Stderr();
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait().code, 130) << c->Stdout();
}

// In process, /mcp add registers a catalog entry, starts it and bridges its
// tools; the server ends with the client.
TEST_F(CliProcessTest, LocalMCPAddStartsTheServerAndItEndsWithTheClient) {
  HttpPeer catalog;
  std::string log = tmp_.Join("fake-mcp.log");
  json::Object entry{{"name", "fake"}, {"command", TALVEN_MCP_FAKE}};
  entry["args"] = json::Object::array({"--log", log});
  json::Object list{{"entries", json::Object::array({entry})}};
  catalog.SetHandler(
      [&](const PeerRequest&) { return PeerResponse::JSON(200, json::Marshal(list)); });
  WriteConfig("D");
  auto cfg = json::Parse(tmp_.Read("D/config.json"));
  ASSERT_TRUE(cfg.has_value());
  (*cfg)["mcp"] = json::Object{{"catalog_url", catalog.URL() + "/catalog.json"}};
  tmp_.Write("D/config.json", json::Marshal(*cfg));

  auto c = Client({"cli", "-local", "-data", tmp_.Join("D")});
  ASSERT_TRUE(c->WaitStdoutHas("talven> ")) << c->Stdout() << c->Stderr();
  c->WriteStdin("/mcp add fake\n");
  // Installed, and the prompt for the next line.
  ASSERT_TRUE(c->WaitStdout([](const std::string& out) {
    const size_t at = out.find("已安装并启动 fake。");
    return at != std::string::npos && out.find("talven> ", at) != std::string::npos;
  })) << c->Stdout()
      << c->Stderr();
  // The name is taken now: a second install is refused, and starts nothing.
  const size_t from = c->Stdout().size();
  c->WriteStdin("/mcp add fake\n");
  ASSERT_TRUE(c->WaitStdout([&](const std::string& out) {
    return out.find("talven> ", from) != std::string::npos;
  })) << c->Stdout();
  EXPECT_TRUE(Has(c->Stdout().substr(from),
                  "错误：安装 fake 失败：mcp: add fake (mcp server already exists)\n"))
      << c->Stdout().substr(from);
  c->WriteStdin("/mcp\n");
  ASSERT_TRUE(c->WaitStdoutHas("- fake")) << c->Stdout();
  EXPECT_TRUE(Has(c->Stdout(), "运行中")) << c->Stdout();
  EXPECT_TRUE(Has(tmp_.Read("D/mcp_registry.json"), TALVEN_MCP_FAKE));
  EXPECT_FALSE(testutil::PidsWithArg(log).empty());
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait().code, 130) << c->Stdout();
  for (pid_t pid : testutil::PidsWithArg(log)) EXPECT_TRUE(testutil::WaitEnded(pid)) << pid;
  catalog.Stop();
}

// /mcp lists the servers in words in both modes, the same text, each with
// the tools the agent was not given and why, or why its tools could not be
// listed, then the registry entries refused at load; names and arguments in
// their visible form.
TEST_F(CliProcessTest, MCPListsRefusedToolsInWordsInBothModes) {
  WriteConfig("D", /*auth=*/false);
  json::Object fake{{"name", "fake"},
                    {"command", TALVEN_MCP_FAKE},
                    {"args", {"--tool", "bad name", "--log", tmp_.Join("fake.log")}}};
  json::Object refused{{"name", "bad/name"}, {"command", TALVEN_MCP_FAKE}};
  // A name an older version took, with the mark a right-to-left keyboard adds.
  json::Object marked{{"name", "天气\u200f"}, {"command", TALVEN_MCP_FAKE}};
  // 300 tools listed: 256 bridged, the rest counted under the server.
  json::Object many{{"name", "many"}, {"command", TALVEN_MCP_FAKE}, {"args", {"--tools", "300"}}};
  // Answers calls but not "tools/list", with an error that would clear the
  // screen, change colour and reverse the line; an argument holds the mark.
  const std::string hostile = "broke \x1b[2J\x1b[31mRED\x1b[0m \u202eevil\u202c end";
  json::Object listless{
      {"name", "listless"},
      {"command", TALVEN_MCP_FAKE},
      {"args", {"--mode", "nolist", "--tag", "天气\u200f", "--list-error", hostile}}};
  tmp_.Write("D/mcp_registry.json",
             json::Marshal(json::Object::array({fake, refused, marked, many, listless})));
  const std::string local = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, "/mcp\n");
  auto d = StartDaemon();
  const std::string remote = RunClient({"cli", "-addr", Addr()}, "/mcp\n");
  auto listing = [](const std::string& out) {
    size_t from = out.find("talven> ");
    size_t to = out.rfind("talven> ");
    return from == to ? std::string() : out.substr(from, to - from);
  };
  const std::string want = "talven> - fake           运行中      crash=0  ";
  for (const std::string& out : {local, remote}) {
    std::string l = listing(out);
    EXPECT_TRUE(l.starts_with(want)) << out;
    EXPECT_TRUE(Has(l,
                    "\n    ! 工具 \"bad name\" 未接入 Agent：mcp: invalid tool name \"bad name\": "
                    "holds a blank\n"
                    "- listless "))
        << out;
    EXPECT_TRUE(Has(
        l, "\n    另有 44 个工具超出接入上限，未接入 Agent\n! bad/name 在启动时被拒绝，未运行："))
        << out;
    EXPECT_TRUE(Has(l,
                    "! \"天气\\u200f\" 在启动时被拒绝，未运行：mcp: invalid name "
                    "\"天气\\u200f\" (invalid mcp server config): holds a mark that "
                    "reorders text"))
        << out;
    EXPECT_TRUE(Has(l, "- listless       运行中      crash=0  ")) << out;
    const std::string escaped = R"("broke \x1b[2J\x1b[31mRED\x1b[0m \u202eevil\u202c end")";
    EXPECT_TRUE(Has(l, " --mode nolist --tag \"天气\\u200f\" --list-error " + escaped +
                           "\n    ! 工具列举失败（Agent 可能缺它的工具）：\""))
        << out;
    EXPECT_TRUE(Has(l, ": " + escaped.substr(1) + "\n- many ")) << out;
    for (std::string_view live : {"\x1b", "^[", "\u200f", "\u202e", "\u202c"}) {
      EXPECT_FALSE(Has(l, live)) << "shown live or in caret form: " << text::Quote(live) << out;
    }
    EXPECT_FALSE(Has(l, "{")) << out;
  }
  EXPECT_EQ(listing(local), listing(remote));
}

TEST_F(CliProcessTest, RemoteSessionAgainstTheDaemon) {
  WriteConfig("D");
  auto d = StartDaemon();
  // The daemon holds D: the in-process mode is refused.
  std::string held = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, "", 1);
  EXPECT_TRUE(held.starts_with("本地模式启动失败：")) << held;

  std::string out =
      RunClient({"cli", "-addr", Addr()},
                "/status\n/model nope\n/memory doc set notes\nline one\n  indented\n.\nexit\n");
  std::string key = Cwd() + "/data/auth/cli_key.json";
  auto keys = json::Parse(tmp_.Read("client/data/auth/cli_key.json"));
  ASSERT_TRUE(keys.has_value());
  std::string device = "cli-" + keys->value("verify_key", "").substr(0, 16);
  EXPECT_TRUE(
      out.starts_with("已连接 http://" + Addr() + "（设备 " + device + "，会话有效期 24h）\n"))
      << out;
  EXPECT_TRUE(Has(out, "talven> {\n  \"")) << out;
  EXPECT_TRUE(Has(out, "切换失败：模型 \"nope\" 不存在；可用：local\n")) << out;
  EXPECT_TRUE(Has(out, "已保存 notes（20 字节）\n")) << out;
  EXPECT_TRUE(out.ends_with("bye.\n"));
  EXPECT_EQ(tmp_.Read("D/memory/docs/notes.md"), "line one\n  indented\n");
  EXPECT_EQ(testutil::ModeOf(key), 0600u);

  tmp_.Write("client/data/auth/cli_key.json", "{broken");
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  out = RunClient({"cli", "-addr", Addr()}, "");
  EXPECT_TRUE(out.starts_with("CLI 密钥文件损坏，重新生成\n已连接 ")) << out;
  EXPECT_EQ(testutil::ModeOf(key), 0600u);
}

// A provider's API key and the credentials in its endpoint never reach the
// terminal: both modes' model lists show them masked, and neither mode
// prints them elsewhere.
TEST_F(CliProcessTest, EndpointCredentialsStayMaskedInTheModelViews) {
  const std::string host = "127.0.0.1:" + std::to_string(peer_.port());
  const std::string key = "sk-live-7f3a9c2e5b1d8f60-KEYTAIL";
  json::Object cfg = testing::LocalModelConfig("http://user:pass@" + host + "/v1?key=SECRET");
  cfg["models"][0]["api_key"] = key;
  cfg["auth"] = json::Object{{"enabled", false}};
  tmp_.Write("D/config.json", json::Marshal(cfg));
  tmp_.Write("L/config.json", json::Marshal(cfg));
  auto d = StartDaemon();
  std::string remote = RunClient({"cli", "-addr", Addr()}, "/models\n/model local\n/status\n");
  EXPECT_TRUE(Has(remote, "\"endpoint\": \"http://****@" + host + "/v1?key=****\"")) << remote;
  EXPECT_TRUE(Has(remote, "已切换为 \"local\"")) << remote;
  std::string local =
      RunClient({"cli", "-local", "-data", tmp_.Join("L")}, "/models\n/model local\n/status\n");
  EXPECT_TRUE(Has(local, "* local")) << local;
  EXPECT_TRUE(Has(local, "key=sk-l****TAIL")) << local;
  for (const std::string& out : {remote, local, d->Stderr()}) {
    for (const std::string& secret : {std::string("user:"), std::string("pass@"),
                                      std::string("key=SECRET"), key, key.substr(8, 16)}) {
      EXPECT_FALSE(Has(out, secret)) << secret << "\n" << out;
    }
  }
}

TEST_F(CliProcessTest, RemoteWithoutAuthentication) {
  WriteConfig("D", /*auth=*/false);
  auto d = StartDaemon();
  std::string out = RunClient({"cli", "-addr", Addr()}, "/memory doc set n\nx\n.\n");
  EXPECT_TRUE(out.starts_with("已连接 http://" + Addr() + "（认证未启用）\n")) << out;
  EXPECT_TRUE(Has(out, "已保存 n（2 字节）")) << out;
  EXPECT_EQ(tmp_.Read("D/memory/docs/n.md"), "x\n");
}

TEST_F(CliProcessTest, CtrlCStopsARemoteTurnThenUIOpensTheConsole) {
  WriteConfig("D");
  hold_plan_ = true;
  auto d = StartDaemon();
  auto c = Client({"cli", "-addr", Addr()});
  c->WriteStdin("hello there\n");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return plan_seen_; }));
  }
  c->Signal(SIGINT);
  const std::string notice = "\n· 已请求急停当前运行（等待收尾）…";
  // The turn's end: "\n· ", the daemon's stop notice, the status line, the prompt.
  auto ended = [&](const std::string& out) {
    size_t a = out.find(notice);
    if (a == std::string::npos) return false;
    size_t b = out.find("\n· ", a + notice.size());
    size_t e = b == std::string::npos ? b : out.find(" ]\n", b);
    return e != std::string::npos && out.find("talven> ", e) != std::string::npos;
  };
  ASSERT_TRUE(c->WaitStdout(ended)) << c->Stdout();
  std::string out = c->Stdout();
  size_t b = out.find("\n· ", out.find(notice) + notice.size());
  std::string tail = out.substr(b + std::string("\n· ").size());
  EXPECT_FALSE(tail.starts_with("[")) << "the stop notice is missing: " << out;
  EXPECT_TRUE(Has(tail, "[ ")) << out;
  c->CloseStdin();
  EXPECT_EQ(c->Wait().code, 0) << c->Stdout();

  // `talven ui` with a stand-in browser opener first on PATH.
  tmp_.Write("bin/xdg-open",
             "#!/bin/sh\necho \"$1 $$\" >> \"" + tmp_.Join("opened") + "\"\nexec sleep 60\n");
  ASSERT_EQ(chmod(tmp_.Join("bin/xdg-open").c_str(), 0755), 0);
  std::string path = "PATH=" + tmp_.Join("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "");
  auto ui = Client({"ui", "-addr", Addr()}, {path});
  ui->CloseStdin();
  EXPECT_EQ(ui->Wait().code, 0) << ui->Stdout();
  EXPECT_TRUE(Has(ui->Stdout(), "已在默认浏览器打开 Talven 仪表盘：http://" + Addr()))
      << ui->Stdout();
  // The opener writes its line asynchronously.
  std::string opened;
  for (int i = 0; i < 2000 && opened.find('\n') == std::string::npos; ++i) {
    auto r = os::ReadFile(tmp_.Join("opened"));
    if (r) opened = *r;
    if (opened.find('\n') == std::string::npos) usleep(5000);
  }
  std::vector<std::string> parts = text::Fields(opened);
  ASSERT_EQ(parts.size(), 2u) << opened;
  EXPECT_EQ(parts[0], "http://" + Addr());
  pid_t pid = std::stoi(parts[1]);
  EXPECT_EQ(kill(pid, 0), 0) << "the opener died with the client";
  kill(pid, SIGKILL);
  testutil::WaitEnded(pid);
}

// A model answer full of terminal control sequences (window title, screen
// clear, clipboard write, a C1 CSI) reaches the screen as visible text in
// both back ends: no ESC or other control byte but line feed and tab.
TEST_F(CliProcessTest, ModelTextNeverReachesTheTerminalAsControls) {
  const std::string hostile =
      "\x1b]0;pwned\x07\x1b[2J\x1b]52;c;ZXZpbA==\x07\xc2\x9b"
      "31mred\tok\r";
  answers_.plan = R"({"goal":"greet \u001b[2J","steps":[{"id":"1","description":"say )"
                  R"(\u001b]0;t\u0007hi","tool":""}]})";
  answers_.llm = hostile;
  answers_.other = hostile;
  auto clean = [](const std::string& out) {
    for (unsigned char c : out) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
    }
    return out.find("\xc2\x9b") == std::string::npos;
  };
  WriteConfig("D");
  std::string local = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, "hello\n");
  EXPECT_TRUE(clean(local)) << local;
  EXPECT_TRUE(Has(local, "^[]0;pwned^G^[[2J^[]52;c;ZXZpbA==^GM-^[31mred\tok^M")) << local;

  auto d = StartDaemon();
  std::string remote = RunClient({"cli", "-addr", Addr()}, "hello\n");
  EXPECT_TRUE(clean(remote)) << remote;
  EXPECT_TRUE(Has(remote, "^[]0;pwned^G^[[2J")) << remote;
}

// In process, /tools lists the agent's tools, then one line for each
// running MCP server whose tool listing fails.
TEST_F(CliProcessTest, LocalToolsNamesServersWhoseListingFails) {
  WriteConfig("D");
  json::Object fake{
      {"name", "broken"}, {"command", TALVEN_MCP_FAKE}, {"args", {"--mode", "nolist"}}};
  tmp_.Write("D/mcp_registry.json", json::Marshal(json::Object::array({fake})));
  std::string out = RunClient({"cli", "-local", "-data", tmp_.Join("D")}, "/tools\n");
  EXPECT_TRUE(Has(out, "Agent 可见工具（与模型提示词同源，含 MCP 桥接）：\n- ")) << out;
  EXPECT_TRUE(Has(out, "\n\n! MCP server broken 的工具列举失败（清单里可能缺它的工具）：")) << out;
  EXPECT_TRUE(Has(out, "listing broke")) << out;
}

TEST_F(CliProcessTest, UIWithoutADaemon) {
  auto ui = Client({"ui", "-addr", "127.0.0.1:1"});
  ui->CloseStdin();
  EXPECT_EQ(ui->Wait().code, 1);
  EXPECT_TRUE(ui->Stdout().starts_with("daemon 未运行（http://127.0.0.1:1）：")) << ui->Stdout();
  EXPECT_TRUE(Has(ui->Stdout(), "\n请先启动：talven daemon\n"));
}

}  // namespace
}  // namespace talven::cmd

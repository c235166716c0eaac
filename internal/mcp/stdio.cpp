// The local transport: a registered server's program started as a child
// process after a policy check, in a containment domain, spoken to with one
// JSON-RPC message per line over its standard input and output.
//
// Each child has three tasks: the stdout reader (hands replies to their
// waiters), the stderr logger and the exit monitor. They carry the launch
// generation and touch the server only while it is still current, so the late
// end of a replaced child never changes its successor. A stop, a crash and
// the daemon's end all kill the child's whole tree (its domain, else its
// process group).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "internal/mcp/manager.h"
#include "internal/mcp/server.h"
#include "pkg/base/heap.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/lines.h"

namespace talven::mcp {

namespace {

using policy::SandboxRequirement;

// ---- pipes ----

// One read of fd; 0 at its end, or once stop_fd is readable and fd has
// nothing waiting.
Result<size_t> ReadOrStop(int fd, int stop_fd, char* buf, size_t n) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", "", errno));
    }
    if (p[0].revents != 0) {
      ssize_t k = read(fd, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("read", "|0", errno));
    }
    if (p[1].revents != 0) return 0;
  }
}

// Writes all of data to the child's (non-blocking) input. A child that does
// not read fills the pipe; the write then waits at most until the deadline or
// the end of ctx, so a request never holds the server's lock for good.
Status WriteAll(int fd, std::string_view data, const Context& ctx, SteadyTime deadline) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("write", "|1", errno));
    if (auto st = ctx.Check(); !st) return st;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds::zero()) return Fail("write |1: the server does not read its input");
    pollfd p{fd, POLLOUT, 0};
    (void)poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
  return OK();
}

// Writes one message line under the server's lock.
Status SendLocked(Manager& m, const Context& ctx, Child& child, const std::string& line) {
  std::string data = line + "\n";
  SteadyTime deadline = SteadyClock::now() + m.Options().request_timeout;
  return WriteAll(child.proc->Stdin().fd(), data, ctx, deadline);
}

// Waits for the reply of one request.
Result<JSONRPCResponse> Await(Manager& m, const Context& ctx, const Server& s, Waiter& w,
                              std::string_view method) {
  Duration limit = m.Options().request_timeout;
  MutexLock lk(w.mu);
  ctx.Wait(
      w.mu, w.cv, [&]() NO_THREAD_SAFETY_ANALYSIS { return w.reply.has_value(); }, limit);
  if (w.reply) return std::move(*w.reply);
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(
      Errorf("MCP {} 在 {} 内无响应（server: {}）", method, FormatDuration(limit), s.config.name));
}

// ---- the child's tasks ----

void CloseDomain(Server& s, const std::shared_ptr<sandbox::Handle>& domain) {
  if (!domain) return;
  {
    MutexLock g(s.mu);
    if (s.domain == domain) s.domain.reset();
  }
  domain->Close();
}

// Reads the child's replies until its output ends (OK) or fails, handing
// each to its waiter. The line buffer, up to kMaxStdoutLine, lives no
// longer than this call.
Status ReadReplyLines(Manager* m, Server& s, Child& c) {
  const std::string& name = s.config.name;
  // A reply past the limit is ours to refuse, not a broken channel: the line
  // is passed over, the lines after it are read on, and the request it
  // answers (when an edge of the line shows its id) fails with the reason
  // at once instead of waiting out its time.
  auto on_long = [&](const httpclient::LineSplitter::LongLine& l) -> Status {
    std::optional<int64_t> id = ReplyIDAtEdges(l.head, l.tail);
    m->Log().Warn("[MCP] stdout 行超过上限，已丢弃", "server", name, "bytes",
                  static_cast<int64_t>(l.size), "id", id.value_or(0));
    if (id) {
      s.FailOne(*id, fmt::format("mcp: {}: reply dropped: stdout line longer than {} bytes "
                                 "with its line feed",
                                 name, kMaxStdoutLine));
    }
    return OK();
  };
  httpclient::LineSplitter split(kMaxStdoutLine - 1, on_long);
  auto on_line = [&](std::string_view line) -> Status {
    if (line.empty()) return OK();
    if (auto r = DecodeReply(line)) s.Deliver(std::move(*r));
    return OK();
  };
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = ReadOrStop(c.proc->Stdout().fd(), c.stop_r.fd(), buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return OK();
    if (auto st = split.Feed(std::string_view(buf.data(), *n), on_line); !st) return st;
  }
}

void ReadResponses(Manager* m, std::shared_ptr<Server> s, std::shared_ptr<Child> c) {
  const std::string& name = s->config.name;
  Status st = ReadReplyLines(m, *s, *c);
  // The line buffer is gone with the reader: what its replies left free in
  // the arenas goes back to the system too (their large blocks went back
  // when freed, heap.h).
  heap::GiveBackFreed();
  if (st) return;  // end of stream: quietly
  Error err = st.error();
  if (c->gen != s->CurrentGen()) {
    m->Log().Info("[MCP] 上一代 stdout 读取中止（进程已换代，仅留痕）", "server", name, "error",
                  err);
    return;
  }
  m->Log().Error("[MCP] stdout 读取中止（输出通道已断开）", "server", name, "error", err);
  std::string cause = fmt::format("mcp: {} 输出通道已断开: {}", name, err.message());
  // The next request starts a fresh child: this one's output is lost.
  s->broken = true;
  s->SetFault(cause);
  s->FailPending(cause);
}

// Logs one stderr line within the server's budget: at most
// kStderrLinesPerWindow lines and kStderrBytesPerWindow bytes a window; the
// lines over it are counted and reported once when the window ends.
void LogStderrLine(Manager* m, Server& s, std::string line) {
  MutexLock g(s.stderr_mu);
  StderrWindow& w = s.stderr_window;
  Time now = m->Now();
  if (now - w.start >= kStderrWindow || now < w.start) {
    if (w.suppressed > 0) {
      m->Log().Warn("[MCP] stderr suppressed", "server", s.config.name, "lines", w.suppressed,
                    "window", FormatDuration(kStderrWindow));
    }
    w = StderrWindow{.start = now};
  }
  if (w.lines >= kStderrLinesPerWindow || w.bytes >= kStderrBytesPerWindow) {
    ++w.suppressed;
    return;
  }
  ++w.lines;
  w.bytes += line.size();
  // "line", not "msg": a second "msg" member would hide the record's own.
  m->Log().Warn("[MCP] stderr", "server", s.config.name, "line", line);
}

// Reports the lines suppressed in a window that has ended (or, at the end of
// the stream, in the current one).
void FlushStderrWindow(Manager* m, Server& s, bool force) {
  MutexLock g(s.stderr_mu);
  StderrWindow& w = s.stderr_window;
  if (w.suppressed == 0) return;
  Time now = m->Now();
  if (!force && now - w.start < kStderrWindow && now >= w.start) return;
  m->Log().Warn("[MCP] stderr suppressed", "server", s.config.name, "lines", w.suppressed, "window",
                FormatDuration(kStderrWindow));
  w.suppressed = 0;
  if (!force) w = StderrWindow{.start = now};
}

// Logs each stderr line; a longer one than kMaxStderrLine is logged cut and
// its rest read and dropped, so the child never blocks on a full pipe. A
// flood is held to the server's budget (LogStderrLine).
void ReadStderr(Manager* m, std::shared_ptr<Server> s, std::shared_ptr<Child> c) {
  std::string line;
  bool cut = false;
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LogStderrLine(m, *s, cut ? line + std::string(text::kEllipsis) : line);
    line.clear();
    cut = false;
  };
  std::vector<char> buf(16 * 1024);
  const int fd = c->proc->Stderr().fd();
  for (;;) {
    bool waiting;
    {
      MutexLock g(s->stderr_mu);
      waiting = s->stderr_window.suppressed > 0;
    }
    // With lines held back, wake up once a window to report them.
    pollfd p[2] = {{fd, POLLIN, 0}, {c->stop_r.fd(), POLLIN, 0}};
    int timeout =
        waiting ? static_cast<int>(std::chrono::duration_cast<milliseconds>(kStderrWindow).count())
                : -1;
    int k = poll(p, 2, timeout);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) break;
    if (k == 0) {
      FlushStderrWindow(m, *s, false);
      continue;
    }
    if (p[0].revents == 0) break;  // stopped, nothing waiting
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      size_t room = kMaxStderrLine - line.size();
      if (piece.size() > room) {
        line.append(text::ClipBytes(piece, room));
        cut = true;
      } else if (!cut) {
        line.append(piece);
      }
      if (nl == std::string_view::npos) break;
      emit();
      data.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) emit();
  FlushStderrWindow(m, *s, true);
}

// Waits until the child has ended without reaping it, so its process group
// still exists for the tree kill that follows.
void WaitEnded(process::Process& p) {
  if (p.pidfd() < 0) {
    (void)p.Wait();
    return;
  }
  pollfd fd{p.pidfd(), POLLIN, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

void MonitorProcess(Manager* m, std::shared_ptr<Server> s, std::shared_ptr<Child> c,
                    std::shared_ptr<sandbox::Handle> domain) {
  process::Process& p = *c->proc;
  {
    // A stop (or the daemon's end) kills the whole tree at once.
    Registration on_stop = c->ctx.OnCancel([&p] { p.KillTree(); });
    WaitEnded(p);
  }
  p.KillTree();  // whatever the child left behind in its group
  auto status = p.Wait();
  (void)c->stop_w.Close();  // readers: no more waiting on pipes an escapee holds
  c->MarkExited();
  std::string exit_err = !status             ? status.error().message()
                         : status->Success() ? ""
                                             : status->String();
  const std::string& name = s->config.name;
  if (c->gen != s->CurrentGen()) {
    CloseDomain(*s, domain);
    m->Log().Info("[MCP] 上一代进程收尾（已换代，不触碰新一代状态）", "name", name, "error",
                  exit_err);
    return;
  }
  s->running = false;
  s->broken = true;
  s->FailPending(fmt::format("mcp: {} 进程已退出", name));
  CloseDomain(*s, domain);
  if (!c->ctx.Done()) {
    s->SetFault(exit_err.empty() ? fmt::format("mcp: {} 进程已退出", name)
                                 : fmt::format("mcp: {} 进程已退出: {}", name, exit_err));
  }
  if (exit_err.empty()) return;
  if (c->ctx.Done()) {
    m->Log().Info("[MCP] server exited after cancel", "name", name, "error", exit_err);
    return;
  }
  int32_t count = ++s->crash_count;
  s->last_crash_nano = UnixNanos(m->Now());
  m->Log().Error("[MCP] server crashed", "name", name, "crash_count", count, "error", exit_err);
}

// ---- start steps ----

Result<std::optional<SandboxRequirement>> AuthorizeSpawn(Manager& m, const Context& ctx,
                                                         const Server& s) {
  const ServerConfig& c = s.config;
  if (m.Policy() == nullptr) {
    return Fail(
        Errorf("mcp: spawn {} denied: policy checker not configured (fail-closed)", c.name));
  }
  policy::Action a;
  a.kind = std::string(policy::kExecSpawn);
  a.caller = {std::string(policy::kCallerMCP), c.name};
  a.target = c.command;
  a.args = c.args;
  a.risk = policy::kRiskHigh;
  policy::Decision d = m.Policy()->Check(ctx, a);
  if (!d.allowed) {
    m.Log().Warn("[MCP] spawn denied by policy", "name", c.name, "command", c.command, "reason",
                 d.reason, "rule", d.rule);
    return Fail(Errorf("mcp: spawn {} denied by policy: {} (rule: {})", c.name, d.reason, d.rule));
  }
  return d.sandbox;
}

Result<std::shared_ptr<sandbox::Handle>> OpenDomain(const std::optional<SandboxRequirement>& req) {
  if (!req || req->mode == policy::kModeOff) return std::shared_ptr<sandbox::Handle>();
  auto h = sandbox::Open(req->limits, req->mode == policy::kModeStrict);
  if (!h) {
    return Fail(Wrapf(h.error(), "收容域创建失败（{}）：{}", req->Describe(), h.error().message()));
  }
  return std::shared_ptr<sandbox::Handle>(std::move(*h));
}

void WarnUnenforcedSandbox(Manager& m, const Server& s, const SandboxRequirement& req,
                           const sandbox::Handle& domain) {
  std::vector<std::string> missing = sandbox::Unenforced(req.limits, domain.Applied());
  if (missing.empty()) return;
  m.Log().Warn("[MCP] sandbox 限制项未生效", "name", s.config.name, "mode", req.mode, "applied",
               domain.Describe(), "unenforced", text::Join(missing, "、"));
}

Result<std::shared_ptr<Child>> LaunchProcess(Manager& m, Server& s, const Context& child_ctx,
                                             sandbox::Handle* domain) {
  const ServerConfig& c = s.config;
  auto env = m.ResolveSecrets(c.name, c.env);
  if (!env) return Fail(env.error());
  process::Options o;
  o.path = c.command;
  o.args = c.args;
  o.env = m.Policy()->FilterEnv(process::Environ(), *env);
  o.dir = c.work_dir;
  o.stdin_io = process::Stdio::Pipe();
  o.stdout_io = process::Stdio::Pipe();
  o.stderr_io = process::Stdio::Pipe();
  if (domain != nullptr) {
    if (auto st = domain->Prepare(&o); !st) {
      return Fail(st.error().Wrap("start process"));
    }
  }
  auto child = std::make_shared<Child>();
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    Error e = ErrnoError("pipe", "", errno);
    return Fail(e.Wrap("stdout pipe"));
  }
  child->stop_r = os::File(stop[0]);
  child->stop_w = os::File(stop[1]);
  auto p = process::Process::Start(o);
  if (!p) return Fail(p.error().Wrap("start process"));
  child->proc = std::move(*p);
  int fd = child->proc->Stdin().fd();
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  child->ctx = child_ctx;
  return child;
}

// Registers the launched child as the server's current one and starts its
// tasks. Under server.mu. When the system refuses a task its thread the child is
// killed (the tasks already started see it end) and the start fails.
Status Adopt(Manager& m, Server& server, const std::shared_ptr<Child>& c,
             const std::shared_ptr<sandbox::Handle>& domain) REQUIRES(server.mu) {
  server.child = c;
  server.running = true;
  server.broken = false;
  c->gen = ++server.gen;
  std::shared_ptr<Server> s = server.shared_from_this();
  Manager* mp = &m;
  Status st = m.Go([mp, s, c] { ReadResponses(mp, s, c); });
  if (st) st = m.Go([mp, s, c] { ReadStderr(mp, s, c); });
  if (st) st = m.Go([mp, s, c, domain] { MonitorProcess(mp, s, c, domain); });
  if (st) return OK();
  if (domain) domain->KillTree();
  c->proc->KillTree();
  s->running = false;
  s->broken = true;
  return Fail(st.error().Wrap(fmt::format("mcp: spawn {}", s->config.name)));
}

Status AdmitProcess(Server& s, Child& c, const std::shared_ptr<sandbox::Handle>& domain)
    REQUIRES(s.mu) {
  if (!domain) return OK();
  auto st = domain->Assign(c.proc.get());
  if (st || Is(st.error(), sandbox::ErrProcessGone)) {
    s.domain = domain;
    return OK();
  }
  domain->KillTree();
  c.proc->KillTree();
  s.running = false;
  s.broken = true;
  s.FailPending(fmt::format("mcp: {} 未纳入收容域，进程已终止", s.config.name));
  return Fail(
      st.error().Wrap(fmt::format("mcp: spawn {}: 子进程未纳入收容域，已终止", s.config.name)));
}

// "initialize" and "notifications/initialized", under s.mu with the reader
// running.
Status Handshake(Manager& m, const Context& ctx, Server& s, Child& c) REQUIRES(s.mu) {
  int64_t id = ++s.req_id;
  std::shared_ptr<Waiter> w = s.AddPending(id);
  std::string line = EncodeRequest(
      {.id = id, .method = "initialize", .params = InitializeParams(kClientName, kClientVersion)});
  Status st = SendLocked(m, ctx, c, line);
  Result<JSONRPCResponse> reply = st ? Await(m, ctx, s, *w, "initialize") : Fail(st.error());
  s.RemovePending(id);
  if (!reply) return Fail(reply.error());
  if (reply->error) return Fail(ReplyError(*reply->error));
  return SendLocked(m, ctx, c, EncodeRequest({.method = "notifications/initialized"}));
}

// Everything of a start after the running test: policy, domain, launch,
// admission and handshake. Under s.mu.
Status LaunchLocked(Manager& m, const Context& ctx, Server& s) REQUIRES(s.mu) {
  s.starting = true;
  struct Started {
    Server& s;
    ~Started() { s.starting = false; }
  } started{s};
  auto req = AuthorizeSpawn(m, ctx, s);
  if (!req) return Fail(req.error());
  auto domain = OpenDomain(*req);
  if (!domain) {
    return Fail(domain.error().Wrap(fmt::format("mcp: spawn {}", s.config.name)));
  }
  if (*domain && *req) WarnUnenforcedSandbox(m, s, **req, **domain);
  auto [child_ctx, cancel] = Context::WithCancel(m.BaseContext());
  s.cancel = cancel;
  auto child = LaunchProcess(m, s, child_ctx, domain->get());
  if (!child) {
    cancel();
    if (*domain) (*domain)->Close();
    return Fail(child.error());
  }
  if (auto st = Adopt(m, s, *child, *domain); !st) {
    cancel();
    if (*domain) (*domain)->Close();  // its monitor never started
    return st;
  }
  if (auto st = AdmitProcess(s, **child, *domain); !st) {
    (*domain)->Close();
    return st;
  }
  if (auto st = Handshake(m, ctx, s, **child); !st) {
    s.running = false;
    cancel();  // the monitor kills the tree and closes the domain
    return Fail(st.error().Wrap("initialize"));
  }
  return OK();
}

Status StartStdio(Manager& m, const Context& ctx, const std::shared_ptr<Server>& sp) {
  MutexLock g(sp->mu);
  if (sp->running) return OK();
  return LaunchLocked(m, ctx, *sp);
}

// Retires the current child: its tasks no longer touch the server (a newer
// generation is current) and its tree is killed. Under s.mu.
void RetireChildLocked(Server& s) REQUIRES(s.mu) {
  ++s.gen;
  if (s.cancel) s.cancel();
}

// Replaces a broken channel with a fresh child before a request. Under s.mu.
Status RelaunchLocked(Manager& m, const Context& ctx, Server& s) REQUIRES(s.mu) {
  if (!s.broken) return OK();
  if (!s.running) return Fail(s.ChannelDownError());
  RetireChildLocked(s);
  m.Log().Warn("[MCP] 通道已损坏，重启 server", "name", s.config.name, "cause", s.LastError());
  // Whatever still waits belongs to the old child.
  s.FailPending(fmt::format("mcp: {} 已重启", s.config.name));
  if (auto st = LaunchLocked(m, ctx, s); !st) {
    Error e = st.error().Wrap(fmt::format("mcp: {} 重启失败", s.config.name));
    s.SetFault(e.message());
    return Fail(e);
  }
  return OK();
}

void StopStdio(Manager& m, Server& s) {
  MutexLock g(s.mu);
  if (!s.running) return;
  s.running = false;
  if (s.cancel) s.cancel();
  std::shared_ptr<Child> c = s.child;
  if (!c || c->WaitExited(m.Options().stop_grace)) return;
  if (s.domain) s.domain->KillTree();
  c->proc->KillTree();
}

Result<std::string> RequestStdio(Manager& m, const Context& ctx, Server& s,
                                 const std::string& method, json::Object params) {
  if (s.broken) {
    MutexLock g(s.mu);
    if (auto st = RelaunchLocked(m, ctx, s); !st) return Fail(st.error());
  }
  int64_t id = ++s.req_id;
  std::string line = EncodeRequest({.id = id, .method = method, .params = std::move(params)});
  std::shared_ptr<Waiter> w = s.AddPending(id);
  struct Cleanup {
    Server& s;
    int64_t id;
    ~Cleanup() { s.RemovePending(id); }
  } cleanup{s, id};
  std::shared_ptr<Child> sent_to;
  {
    MutexLock g(s.mu);
    if (!s.child) return Fail(Errorf("mcp: {} 未运行（无 stdin 通道）", s.config.name));
    sent_to = s.child;
    if (auto st = SendLocked(m, ctx, *s.child, line); !st) {
      return Fail(st.error().Wrap("write to server"));
    }
  }
  auto reply = Await(m, ctx, s, *w, method);
  if (!reply && !ctx.Done()) {
    // No reply in time: the child is busy or stuck, and a server that
    // answers in order would keep every later call waiting behind this one.
    MutexLock g(s.mu);
    if (s.child == sent_to && s.running && !s.broken) {
      RetireChildLocked(s);
      s.broken = true;
      s.SetFault(reply.error().message());
      m.Log().Warn("[MCP] 请求超时，下次调用前重启 server", "name", s.config.name, "error",
                   reply.error());
    }
  }
  if (!reply) return Fail(reply.error());
  bool local;
  {
    MutexLock g(w->mu);
    local = w->local;
  }
  if (!local) s.ClearFault();  // the server answered, whatever the answer says
  if (reply->error) return Fail(ReplyError(*reply->error));
  return std::move(reply->result);
}

}  // namespace

Status StartTransport(Manager& m, const Context& ctx, const std::shared_ptr<Server>& s) {
  if (s->config.IsRemote()) return StartRemote(m, ctx, *s);
  return StartStdio(m, ctx, s);
}

void StopTransport(Manager& m, Server& s) {
  if (s.config.IsRemote()) return StopRemote(s);
  StopStdio(m, s);
}

Result<std::string> RequestTransport(Manager& m, const Context& ctx, Server& s,
                                     const std::string& method, json::Object params) {
  if (s.config.IsRemote()) return RequestRemote(m, ctx, s, method, std::move(params));
  return RequestStdio(m, ctx, s, method, std::move(params));
}

}  // namespace talven::mcp

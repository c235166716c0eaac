// The shell tool: word splitting, the policy check of a start, the
// containment domain, and one contained run with its watcher.
#include "internal/agent/tools/shell.h"

#include <thread>

#include <fmt/format.h>

#include "internal/agent/tools/builtin_tools.h"
#include "internal/agent/tools/file_tools.h"
#include "internal/policy/engine.h"
#include "internal/policy/env.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/process/process.h"

namespace talven::agent {

namespace {

// How long output held open by leftovers is still read once the program ended.
constexpr Duration kShellOutputLinger = std::chrono::milliseconds(200);

// Asked only for characters outside quotes. Characters such as '$', '*' and the backslash are not
// listed: no shell expands them, so they reach the program as they are.
bool IsMeta(char32_t r) {
  return r == '|' || r == '>' || r == '<' || r == '&' || r == ';' || r == '`' || r == '\n' ||
         r == '\r';
}

// The character as a quoted rune: '|', '\n'.
std::string QuoteRune(char32_t r) {
  if (r == '\n') return "'\\n'";
  if (r == '\r') return "'\\r'";
  return fmt::format("'{}'", static_cast<char>(r));
}

// The process and domain a watcher ends when the run's time is up.
struct Watch {
  // Guards both flags. call_over is set by the running call and ctx_over by the cancel callback;
  // the watcher sleeps until one of them is true and kills only for ctx_over.
  Mutex mu;
  CondVar cv;
  bool call_over GUARDED_BY(mu) = false;
  bool ctx_over GUARDED_BY(mu) = false;
};

// Asks the policy about one start and returns the whole decision, because the caller needs its
// sandbox requirement as well as the permission. The program is the resolved absolute path, and
// args leave out the command name.
Result<policy::Decision> CheckExec(const FileDeps& files, const Context& ctx,
                                   const std::string& program,
                                   const std::vector<std::string>& args) {
  ToolPolicy* pol = files.policy;
  // Without a policy nothing may start, so a null pointer is a refusal and not a pass.
  if (pol == nullptr) {
    return Fail(Errorf("run_shell: 命令 {} 被拒绝：策略未接线（fail-closed）", program));
  }
  policy::Action a;
  a.kind = std::string(policy::kExecSpawn);
  a.caller.kind = std::string(policy::kCallerAgent);
  a.target = program;
  a.args = args;
  a.risk = policy::kRiskHigh;
  policy::Decision d = pol->Check(ctx, a);
  if (d.allowed) return d;
  // This reason gets its own text because a new exec.allow entry would not help: the start fails
  // on the containment the platform cannot apply, so the hint points to exec.sandbox.
  if (d.reason == policy::kSandboxUnavailable) {
    return Fail(Errorf(
        "run_shell: 命令 {} 被策略拒绝（{} / {}）：本平台无法施加所要求的收容限制。可在 "
        "data/policy.json 调整 exec.sandbox：mode=required "
        "只要求整树回收（资源上限能施多少施多少，照实上报），mode=off 显式放弃收容（不推荐）",
        program, d.reason, d.rule));
  }
  return Fail(Errorf(
      "run_shell: 命令 {} 被策略拒绝（{} / {}）。子进程默认拒绝：如需放行，请在 data/policy.json "
      "的 exec.allow 中人工登记该形态，例如 {}",
      program, d.reason, d.rule, SuggestExecEntry(program, args)));
}

// The daemon's environment as the policy lets children see it.
std::vector<std::string> ShellEnv(const FileDeps& files) {
  // FilterEnv is reached through the concrete engine. With another ToolPolicy, or none, the cast
  // gives null and the minimal environment is used.
  if (auto* engine = dynamic_cast<policy::Engine*>(files.policy)) {
    return engine->FilterEnv(process::Environ(), nullptr);
  }
  return policy::MinimalEnv(process::Environ());
}

// The words are joined without their quotes, so "echo 'two words'" is shown as "echo two words".
// Output of blanks alone counts as none; other output is passed on untrimmed.
std::string Answer(int code, const std::vector<std::string>& words, const std::string& note,
                   const process::Captured& out) {
  std::string s = fmt::format("[exit {}] {}\n[{}]\n", code, text::Join(words, " "), note);
  if (out.truncated) s += fmt::format("（输出超过 {} 字节已截断）\n", kToolShellMaxOutput);
  s += text::TrimSpace(out.data).empty() ? "（无输出）" : out.data;
  return s;
}

// Starts the process, in the domain when there is one.
Result<std::unique_ptr<process::Process>> StartIn(sandbox::Handle* domain, process::Options o) {
  if (domain == nullptr) {
    // Leading its own group lets the watcher end the whole tree in every mode.
    o.setup.set_process_group = true;
    o.setup.process_group = 0;
    auto p = process::Process::Start(o);
    if (!p) return Fail(p.error().Wrap("run_shell: 执行失败"));
    return p;
  }
  if (auto st = domain->Prepare(&o); !st) {
    return Fail(st.error().Wrap("run_shell: 执行失败"));
  }
  auto p = process::Process::Start(o);
  if (!p) return Fail(p.error().Wrap("run_shell: 执行失败"));
  // A program that has already ended cannot be assigned, yet its output and exit code are still
  // wanted, so ErrProcessGone counts as success. After another error the process may be outside
  // the domain, so it is killed directly as well as through the domain, then reaped.
  if (auto st = domain->Assign(p->get()); !st && !Is(st.error(), sandbox::ErrProcessGone)) {
    (*p)->KillTree();
    domain->KillTree();
    (void)(*p)->Wait();
    return Fail(st.error().Wrap("run_shell: 子进程未纳入收容域，已终止"));
  }
  return p;
}

}  // namespace

// Reads one character at a time with two pieces of state: the open quote, 0 for none, and whether
// a word has begun. Quotes join what touches them, so a'b c'd becomes the single word "ab cd". An
// empty line gives an empty list, not an error.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char32_t quote = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t n = 0;
    char32_t r = text::DecodeRune(line, i, &n);
    i += n;
    if (quote != 0) {
      if (r == quote) {
        quote = 0;
      } else {
        text::AppendRune(&cur, r);
      }
      continue;
    }
    if (r == ' ' || r == '\t') {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // built in it.
      cur.clear();
      in_word = false;
    } else if (r == '"' || r == '\'') {
      quote = r;
      // Set by the quote itself, so that '' yields an empty word: "x ''" splits into "x" and "".
      in_word = true;
    } else if (IsMeta(r)) {
      return Fail(
          Errorf("不支持 shell 元字符 {}（本工具不经过 shell；管道/重定向请写成脚本文件再执行）",
                 QuoteRune(r)));
    } else {
      text::AppendRune(&cur, r);
      in_word = true;
    }
  }
  if (quote != 0) return Fail("引号未闭合");
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::string SuggestExecEntry(std::string_view program, const std::vector<std::string>& args) {
  json::Object entry = json::Object::object();
  // Created as an array so that a program without arguments gives [] and not null.
  json::Object list = json::Object::array();
  for (const std::string& a : args) list.push_back(a);
  entry[std::string(program)] = std::move(list);
  return json::Marshal(entry);
}

Result<std::unique_ptr<sandbox::Handle>> OpenDomain(
    const std::optional<policy::SandboxRequirement>& req) {
  // A null handle is a success here and means "run without a domain". Callers must tell it from a
  // failed Result, which stops the start.
  if (!req || req->mode == policy::kModeOff) return std::unique_ptr<sandbox::Handle>();
  auto h = sandbox::Open(req->limits, req->mode == policy::kModeStrict);
  if (!h) {
    return Fail(Wrapf(h.error(), "收容域创建失败（{}）：{}", policy::Describe(req), h.error()));
  }
  return std::move(*h);
}

std::string SandboxNote(const sandbox::Handle* domain,
                        const std::optional<policy::SandboxRequirement>& req) {
  if (!req) return "sandbox=n/a：策略未返回收容要求（本次未收容）";
  if (req->mode == policy::kModeOff) return "sandbox=off：策略显式关闭收容（本次未收容）";
  if (domain == nullptr) return "sandbox=" + req->mode;
  std::string note = fmt::format("sandbox={} {}", req->mode, domain->Describe());
  // Limits that were asked for but not applied by the domain are named in the answer, so a weaker
  // containment than required stays visible.
  std::vector<std::string> missing = sandbox::Unenforced(req->limits, domain->Applied());
  if (!missing.empty()) note += "；本平台未生效：" + text::Join(missing, "、");
  return note;
}

// One run under dctx, the call's context limited to `limit`.
static Result<std::string> RunContained(const FileDeps& files, const Context& ctx,
                                        const Context& dctx, Duration limit,
                                        const std::string& program,
                                        const std::vector<std::string>& words,
                                        const std::optional<policy::SandboxRequirement>& req) {
  auto domain = OpenDomain(req);
  if (!domain) return Fail(domain.error().Wrap("run_shell"));
  sandbox::Handle* dom = domain->get();  // closed (tree and all) on every way out
  if (dctx.Done()) {
    Error e = dctx.Err();
    return Fail(Wrapf(e, "run_shell: 未启动（上下文已结束：{}）", e));
  }

  process::Options o;
  o.path = program;
  // The command name is skipped, so words must hold at least one entry; RunShellTool refuses an
  // empty list before it gets here.
  o.args.assign(words.begin() + 1, words.end());
  const std::string root(files.workspace_root);
  if (!root.empty() && os::IsDir(root)) o.dir = root;
  o.env = ShellEnv(files);
  auto pipe = process::OpenOutputPipe();
  if (!pipe) return Fail(pipe.error().Wrap("run_shell: 执行失败"));
  // Both streams share one write end, which is how output and errors end up in a single buffer.
  o.stdout_io = process::Stdio::Fd(pipe->write.fd());
  o.stderr_io = process::Stdio::Fd(pipe->write.fd());
  auto started = StartIn(dom, std::move(o));
  (void)pipe->write.Close();  // the child holds the only write end now
  if (!started) return Fail(started.error());
  process::Process& p = **started;

  auto watch = std::make_shared<Watch>();
  // The callback shares ownership of the watch and touches nothing else of the call. Once
  // call_over is set, a late end of the context no longer asks for a kill.
  Registration on_end = dctx.OnCancel([watch] {
    MutexLock g(watch->mu);
    if (!watch->call_over) watch->ctx_over = true;
    watch->cv.NotifyAll();
  });
  // The main thread is busy reading output and waiting for the exit, so the kill comes from this
  // thread. It uses p and dom by address and therefore has to be joined before either is
  // destroyed.
  auto watcher = StartJThread("shell watch", [watch, &p, dom] {
    Watch& w = *watch;
    MutexLock l(w.mu);
    w.cv.Wait(w.mu, [&]() REQUIRES(w.mu) { return w.call_over || w.ctx_over; });
    if (!w.ctx_over) return;
    // The kill runs without the lock, so the main thread can set call_over meanwhile.
    l.Unlock();
    if (dom != nullptr) dom->KillTree();
    p.KillTree();
  });
  if (!watcher) {
    // A command nobody could stop is not run on.
    on_end.Reset();
    if (dom != nullptr) dom->KillTree();
    p.KillTree();
    (void)p.Wait();
    return Fail(watcher.error().Wrap("run_shell: 执行失败"));
  }

  auto out = process::Capture(p, std::move(pipe->read), kToolShellMaxOutput, kShellOutputLinger);
  // Nothing the command started outlives the call, in every mode: what is
  // left of its process group is ended with it.
  auto status = p.WaitThenKillGroup();
  {
    // The watcher must hear that the call is over before it is joined. Otherwise a command that
    // took a moment would sit in join until its time limit ran out.
    MutexLock g(watch->mu);
    watch->call_over = true;
    watch->cv.NotifyAll();
  }
  watcher->join();
  on_end.Reset();

  process::Captured captured = out ? std::move(*out) : process::Captured{};
  const std::string note = SandboxNote(dom, req);
  // The contexts are looked at before status and out, since a killed program would otherwise be
  // reported by its exit. If dctx is done while ctx is not, the limit ended the run; if ctx is
  // done, the task was stopped. Both errors carry the output read so far.
  if (dctx.Done() && !ctx.Done()) {
    return Fail(Wrapf(dctx.Err(), "run_shell: 超时（{}）已终止进程树（{}）；已捕获输出:\n{}",
                      FormatDuration(limit), note, captured.data));
  }
  if (ctx.Done()) {
    return Fail(
        Wrapf(ctx.Err(), "run_shell: 任务已取消（{}）；已捕获输出:\n{}", note, captured.data));
  }
  if (!status) return Fail(status.error().Wrap("run_shell: 执行失败"));
  if (!out) return Fail(out.error().Wrap("run_shell: 执行失败"));
  return Answer(status->code, words, note, captured);
}

Result<std::string> RunCommand(const FileDeps& files, const Context& ctx, Duration limit,
                               const std::string& program, const std::vector<std::string>& words,
                               const std::optional<policy::SandboxRequirement>& req) {
  // dctx ends at the limit or with ctx, whichever comes first. RunContained gets both so that it
  // can tell the two apart.
  auto [dctx, cancel] = Context::WithTimeout(ctx, limit);
  Result<std::string> out = RunContained(files, ctx, dctx, limit, program, words, req);
  cancel();  // releases the deadline's timer
  return out;
}

Result<std::string> RunShellTool(const FileDeps& files, const Context& ctx, const ToolArgs& args) {
  auto words = SplitCommandLine(json::GetString(args, "command").value_or(""));
  if (!words) return Fail(words.error().Wrap("run_shell"));
  if (words->empty()) return Fail("run_shell: missing required argument \"command\"");
  const std::string& name = words->front();
  auto found = process::LookPath(name);
  if (!found) {
    return Fail(found.error().Wrap(fmt::format("run_shell: 找不到命令 {}", text::Quote(name))));
  }
  // The policy judges the absolute path, and the same path is started afterwards, so what was
  // checked is what runs. The typed name stays in words only for the answer.
  auto program = path::Abs(*found);
  if (!program) {
    return Fail(program.error().Wrap("run_shell: 命令路径解析失败"));
  }
  std::vector<std::string> rest(words->begin() + 1, words->end());
  auto decision = CheckExec(files, ctx, *program, rest);
  if (!decision) return Fail(decision.error());
  using std::chrono::duration_cast;
  // The default and the maximum are passed as plain counts of seconds, 30 and 300, the unit of
  // timeout_sec.
  const int64_t secs =
      IntArg(args, "timeout_sec", duration_cast<seconds>(kToolShellDefaultTimeout).count(),
             duration_cast<seconds>(kToolShellMaxTimeout).count());
  return RunCommand(files, ctx, std::chrono::seconds(secs), *program, *words, decision->sandbox);
}

}  // namespace talven::agent

/*
 * Turns one line of input into an action. ExecCLICommand cuts off the first word and picks a
 * branch: plain queries go through Show, /memory builds a MemoryRequest for RunMemory, and text
 * that is not a command becomes a chat turn in DoChat. Both helpers print the backend's text or
 * its error. DoChat puts the running turn into ReplState for its duration, so another thread can
 * find it there. /paste and "/memory doc set" take further lines from ReplState's reader before
 * they call the backend.
 */
#include "cmd/talven/cli/cli_commands.h"

#include <cstdio>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "cmd/talven/cli/cli_input.h"
#include "cmd/talven/cli/cli_text.h"
#include "pkg/base/json.h"
#include "pkg/base/text.h"

namespace talven::cmd {

void Print(std::string_view s) {
  std::string safe = TerminalText(s);
  std::fwrite(safe.data(), 1, safe.size(), stdout);
  // A piece of a streamed answer often has no line break, so without the flush it could wait in
  // the stdio buffer until later output.
  std::fflush(stdout);
}

std::shared_ptr<ChatRun> ReplState::Current() const {
  // The caller gets its own shared_ptr, copied under the lock. A turn that ends right afterwards
  // clears the slot but cannot free the ChatRun while the caller still uses it.
  MutexLock lock(mu_);
  return current_;
}

void ReplState::SetCurrent(std::shared_ptr<ChatRun> run) {
  MutexLock lock(mu_);
  // The previous pointer is released with mu_ held. When DoChat clears the slot it still has its
  // own reference, so the ChatRun is not destroyed under the lock.
  current_ = std::move(run);
}

namespace {

// The text before the first blank and the trimmed rest.
std::pair<std::string, std::string> CutWord(std::string_view s) {
  // Cuts at the first space or tab but not at a line break: "memory  rm 3" gives "memory" and "rm
  // 3". A leading blank gives an empty word, so the subcommand handlers trim before they call
  // this.
  size_t i = s.find_first_of(" \t");
  if (i == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, i)), std::string(text::TrimSpace(s.substr(i + 1)))};
}

using Query = std::function<Result<std::string>(const Context&)>;

// Lines up to one that is a lone "." (its line breaks kept), for a memory
// document or a message of several lines. nullopt, after saying why, when
// the input ended, failed or held a line too long first.
std::optional<std::string> ReadUntilDot(ReplState& state, std::string_view what) {
  Print(fmt::format("请输入{}（可多行），单独一行 . 结束：\n", what));
  std::string body;
  std::string line;
  for (;;) {
    // A state without a reader counts as a read error, which cancels the entry instead of using a
    // null pointer.
    InputReader::Outcome got =
        state.In() == nullptr ? InputReader::Outcome::kError : state.In()->ReadLine(&line);
    if (got == InputReader::Outcome::kTooLong) {
      Print(state.In()->TooLongNotice());
      Print("已取消\n");
      return std::nullopt;
    }
    // End of input and a read error both throw away the lines read so far, so a document or
    // message cut short does not reach the backend.
    if (got != InputReader::Outcome::kLine) {
      Print("已取消（输入未以单独一行 . 结束）\n");
      return std::nullopt;
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Blanks around the dot are ignored, so " . " ends the text too. A dot on the first line
    // returns an empty string, which is not the same as nullopt: the caller goes on with it.
    if (text::TrimSpace(line) == ".") return body;
    // ">=" leaves room for the line break added below: body plus line plus one byte stays within
    // kMaxInputLine.
    if (body.size() + line.size() >= kMaxInputLine) {
      Print(fmt::format("输入超过 {} MiB 上限，已取消\n", kMaxInputLine >> 20));
      return std::nullopt;
    }
    body += line + "\n";
  }
}

// Runs the query before returning, on a background context, so nothing here can cancel it.
void Show(const Query& q) {
  auto r = q(Context::Background());
  Print(r ? *r + "\n" : "错误：" + ShownMessage(r.error().message()) + "\n");
}

}  // namespace

void PrintHelp() {
  Print(
      "  <消息>               与 Agent 对话（等价于 chat <消息>）\n"
      "  /status              系统状态\n"
      "  /skills              已加载 Skill 列表\n"
      "  /models              模型配置（密钥已掩码）\n"
      "  /model [名称]        查看/切换本次会话的模型（default 恢复默认）\n"
      "  /mcp [子命令]        MCP 状态 / 市场目录 / 一键安装（/mcp help）\n"
      "  /tools               Agent 可见工具清单\n"
      "  /memory [子命令]     情节记忆检索 / 记忆文档 / 偏好（/memory help）\n"
      "  /paste               多行消息：逐行输入，单独一行 . 结束后作为一条消息发送\n"
      "  /exit                退出 CLI\n");
}

bool ExecCLICommand(CliBackend& b, const std::string& line, LineOrigin origin, ReplState& state) {
  auto [word, rest] = CutWord(line);
  // Taken before the slash is erased from word, since the /paste and unknown-command branches
  // still have to know about it.
  const bool slash = word.starts_with("/");
  // A paste is a message, whatever its first word ("/exit code 137…", a
  // log line that starts with a path), and so is text of several lines
  // whose typed first word has no slash.
  if (origin == LineOrigin::kPasted || (!slash && line.find('\n') != std::string::npos)) {
    // The message is the whole line; word and rest have lost the blanks between and around them.
    DoChat(b, line, state);
    return false;
  }
  // From here "status" and "/status" take the same branch; only /paste and the unknown-command
  // notice depend on the slash.
  if (slash) word.erase(0, 1);
  if (word == "?" || word == "help") {
    PrintHelp();
  } else if (word == "q" || word == "quit" || word == "exit") {
    // The one path that ends the loop.
    return true;
  } else if (word == "chat") {
    if (rest.empty()) {
      Print("用法：chat <消息>\n");
    } else {
      DoChat(b, rest, state);
    }
  } else if (word == "status") {
    Show([&](const Context& c) { return b.SystemStatus(c); });
  } else if (word == "skills") {
    Show([&](const Context& c) { return b.Skills(c); });
  } else if (word == "models") {
    Show([&](const Context& c) { return b.Models(c); });
  } else if (word == "model") {
    ModelCommand(b, rest);
  } else if (word == "tools") {
    Show([&](const Context& c) { return b.Tools(c); });
  } else if (word == "mcp") {
    MCPCommand(b, rest);
  } else if (word == "memory") {
    MemoryCommand(b, rest, state);
  } else if (slash && word == "paste") {
    // Slash only: "paste …" stays a chat message, as it was.
    PasteCommand(b, rest, state);
  } else if (slash) {
    // A mistyped slash command is reported and not sent to the agent as a message.
    Print(fmt::format("未知命令 {}（/help 查看用法）\n", text::Quote(word)));
  } else {
    DoChat(b, line, state);
  }
  return false;
}

void DoChat(CliBackend& b, std::string_view message, ReplState& state) {
  const Time start = Now();
  auto run = std::make_shared<ChatRun>();
  // Must come before Chat, so that the turn can be found from another thread while Chat blocks
  // this one.
  state.SetCurrent(run);
  std::optional<CliUsage> usage;
  // The sink only borrows usage and run, so it must not be called after Chat has returned. Each
  // usage report replaces the one before; they are not added up.
  ChatSink sink{.on_delta = [](std::string_view d) { Print(d); },
                .on_usage = [&usage](const CliUsage& u) { usage = u; },
                .run = run.get()};
  ChatOutcome out = b.Chat(Context::Background(), message, sink);
  // Tested before err: an outcome that carries both is shown as stopped, with its status line, and
  // not as an error.
  if (out.stopped) {
    Print("\n· " + out.stopped->detail + TurnStatus(usage, Now() - start) + "\n");
  } else if (out.err) {
    Print("\n错误：" + ShownMessage(out.err->message()) + "\n");
  } else {
    // The answer itself is not printed here, because on_delta already wrote its pieces; out.answer
    // only tells whether there was one.
    if (out.answer.empty()) Print("（Agent 未产出内容）\n");
    Print("\n" + TurnStatus(usage, Now() - start) + "\n");
  }
  // All three branches above reach this line. An early return added before it would leave a
  // finished turn looking like a running one.
  state.SetCurrent(nullptr);
}

void PasteCommand(CliBackend& b, std::string_view first, ReplState& state) {
  std::optional<std::string> body = ReadUntilDot(state, "消息");
  if (!body) return;
  // "/paste a", then "b" and ".", gives "a\nb\n", which the trim below makes "a\nb".
  if (!first.empty()) body->insert(0, std::string(first) + "\n");
  // A view into body, which therefore has to live until DoChat returns.
  std::string_view message = text::TrimSpace(*body);
  if (message.empty()) {
    Print("（消息为空，未发送）\n");
    return;
  }
  DoChat(b, message, state);
}

void ModelCommand(CliBackend& b, std::string_view rest) {
  std::string name(text::TrimSpace(rest));
  Context ctx = Context::Background();
  if (name.empty()) {
    std::string cur = b.CurrentModel();
    Print(fmt::format("当前模型：{}\n", cur.empty() ? "（配置默认）" : cur));
    Print(
        "用法：/model <名称> 切换（仅本次 CLI 会话）；/model default 恢复默认；/models "
        "查看可用配置\n");
    return;
  }
  if (name == "default" || name == "reset") {
    // "default" and "reset" are command words here, so they do not reach SetModel as model names.
    auto st = b.SetModel(ctx, "");
    Print(st ? "已恢复配置默认模型\n" : "切换失败：" + ShownMessage(st.error().message()) + "\n");
    return;
  }
  auto st = b.SetModel(ctx, name);
  Print(st ? fmt::format("已切换为 {}（本次会话生效）\n", text::Quote(name))
           : "切换失败：" + ShownMessage(st.error().message()) + "\n");
}

// ---- /mcp

void MCPCommand(CliBackend& b, std::string_view rest) {
  auto [sub, arg] = CutWord(text::TrimSpace(rest));
  if (sub.empty()) {
    Show([&](const Context& c) { return b.MCP(c); });
  } else if (sub == "?" || sub == "help") {
    Print(
        "  /mcp                  MCP 服务器状态\n"
        "  /mcp catalog          市场目录（来源 / 离线降级 / 被拒条目一并显示）\n"
        "  /mcp add <条目名>      从目录一键安装（过策略门禁 → 启动 → 接入 Agent 工具面）\n");
  } else if (sub == "ls" || sub == "list" || sub == "catalog") {
    Show([&](const Context& c) { return b.MCPCatalog(c); });
  } else if (sub == "add" || sub == "install") {
    if (arg.empty()) {
      Print("用法：/mcp add <条目名>（条目名见 /mcp catalog）\n");
      return;
    }
    // arg is everything after the subcommand, so blanks inside an entry name are kept.
    auto r = b.MCPAdd(Context::Background(), arg);
    Print(r ? *r + "\n" : "错误：" + ShownMessage(r.error().message()) + "\n");
  } else {
    Print(fmt::format("未知 /mcp 子命令 {}（/mcp help 查看用法）\n", text::Quote(sub)));
  }
}

// ---- /memory

namespace {

void MemoryUsage() {
  Print(
      "用法：\n"
      "  /memory [recent]         最近的情节记忆（L2）\n"
      "  /memory search <关键词>  检索情节记忆（融合排序 + 召回台账）\n"
      "  /memory rm <id> [<id>…]  删除情节记忆（墓碑式，重启不复活）\n"
      "  /memory clear all        清空全部情节记忆（不可撤销，必须打 all）\n"
      "  /memory docs             列出记忆文档（data/memory/docs/*.md）\n"
      "  /memory doc <名称>       查看文档\n"
      "  /memory doc set <名称>   新建/覆盖文档（多行输入，单独一行 . 结束）\n"
      "  /memory doc rm <名称>    删除文档\n"
      "  /memory prefs            查看用户偏好（L3，GUI/CLI 可编辑）\n"
      "  /memory prefs set <JSON> 更新用户偏好（一行 JSON）\n"
      "说明：情节记忆对 Agent 只增不减（模型无删除工具），删除是用户动作；\n"
      "      可直接编辑的只有文档与偏好。\n");
}

// req.op selects both the backend's action and the form RenderMemory gives the result, so a new op
// has to be known to both.
void RunMemory(CliBackend& b, const MemoryRequest& req) {
  auto r = b.Memory(Context::Background(), req);
  if (!r) {
    Print("错误：" + ShownMessage(r.error().message()) + "\n");
    return;
  }
  Print(RenderMemory(req.op, &*r) + "\n");
}

// Keeps the order of first appearance and drops repeats: "3, 7 3" gives "3" and "7". The blank
// after the comma flushes an empty piece, which is skipped.
std::vector<std::string> SplitEpisodeIDs(std::string_view s) {
  std::vector<std::string> ids;
  std::string cur;
  auto flush = [&] {
    std::string id(text::TrimSpace(cur));
    // Cleared before the early returns, or a repeated id would stay in cur and be joined to the
    // next one.
    cur.clear();
    if (id.empty()) return;
    for (const std::string& seen : ids) {
      if (seen == id) return;
    }
    ids.push_back(std::move(id));
  };
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  // The last id has no separator after it to flush it.
  flush();
  return ids;
}

void MemoryDocCommand(CliBackend& b, std::string_view args, ReplState& state) {
  if (args.empty()) {
    Print("用法：/memory doc <名称>｜/memory doc set <名称>｜/memory doc rm <名称>\n");
    return;
  }
  if (args.starts_with("set ")) {
    // args arrives trimmed, so something other than a blank follows "set " and the name is not
    // empty.
    std::string name(text::TrimSpace(args.substr(4)));
    auto body = ReadUntilDot(state, "正文");
    if (!body) return;
    // The body goes out as typed, final line break included. An empty one is sent too; only a
    // cancelled entry stops above.
    RunMemory(b, MemoryRequest{.op = "doc_set", .name = name, .content = *body});
    return;
  }
  if (args.starts_with("rm ")) {
    RunMemory(b,
              MemoryRequest{.op = "doc_rm", .name = std::string(text::TrimSpace(args.substr(3)))});
    return;
  }
  RunMemory(b, MemoryRequest{.op = "doc", .name = std::string(args)});
}

void MemoryPrefsCommand(CliBackend& b, std::string_view args) {
  if (args.empty()) {
    RunMemory(b, MemoryRequest{.op = "prefs"});
    return;
  }
  if (args.starts_with("set ")) {
    std::string js(text::TrimSpace(args.substr(4)));
    // Checks the syntax alone: valid JSON that is not an object passes, and the text is sent as
    // typed, not rewritten from the parsed value.
    if (!json::Parse(js)) {
      Print(
          "prefs set 需要一行合法 JSON，如：/memory prefs set "
          "{\"custom_instructions\":[\"用中文回答\"]}\n");
      return;
    }
    RunMemory(b, MemoryRequest{.op = "prefs_set", .content = js});
    return;
  }
  MemoryUsage();
}

}  // namespace

void MemoryCommand(CliBackend& b, std::string_view rest, ReplState& state) {
  auto [sub, args] = CutWord(text::TrimSpace(rest));
  if (sub.empty()) {
    RunMemory(b, MemoryRequest{.op = "episodes", .limit = kDefaultMemoryLimit});
  } else if (sub == "recent") {
    // Words after "recent" become the query, so "recent x" makes the same request as "search x".
    RunMemory(b, MemoryRequest{.op = "episodes", .query = args, .limit = kDefaultMemoryLimit});
  } else if (sub == "search") {
    // An empty query would make the same request as "recent", so a bare "search" gets the usage
    // line instead.
    if (args.empty()) {
      Print("用法：/memory search <关键词>\n");
      return;
    }
    RunMemory(b, MemoryRequest{.op = "episodes", .query = args, .limit = kDefaultMemoryLimit});
  } else if (sub == "rm") {
    std::vector<std::string> ids = SplitEpisodeIDs(args);
    if (ids.empty()) {
      Print("用法：/memory rm <id> [<id> ...]（id 见 /memory recent 输出）\n");
      return;
    }
    RunMemory(b, MemoryRequest{.op = "episode_rm", .ids = ids});
  } else if (sub == "clear") {
    // The match is exact: "ALL" or "all now" only prints the warning, and nothing is cleared.
    if (args == "all") {
      RunMemory(b, MemoryRequest{.op = "episode_clear"});
    } else {
      Print("清空情节记忆不可撤销。确认请执行：/memory clear all\n");
    }
  } else if (sub == "docs") {
    RunMemory(b, MemoryRequest{.op = "docs"});
  } else if (sub == "doc") {
    MemoryDocCommand(b, args, state);
  } else if (sub == "prefs") {
    MemoryPrefsCommand(b, args);
  } else {
    MemoryUsage();
  }
}

}  // namespace talven::cmd

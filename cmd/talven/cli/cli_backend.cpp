/*
 * Carries a stop request to a running chat turn, and turns the values both back ends produce into
 * the text the terminal prints. ChatRun joins two threads: the stop function and the request may
 * arrive in either order, and its mutex guards what is remembered between them. The rest keeps no
 * state: the server list, the catalog and the install report are built line by line from shared
 * helpers, with server and catalog text made visible before it is joined.
 */
#include "cmd/talven/cli/cli_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/talven/cli/cli_text.h"
#include "pkg/base/text.h"

namespace talven::cmd {

void ChatRun::Set(std::function<bool()> stop) {
  bool fire = false;
  {
    MutexLock lock(mu_);
    stop_ = std::move(stop);
    // The pending request is taken under the same lock that stores the function, so it fires once.
    // An empty function leaves it pending for a later Set.
    fire = pending_ && stop_;
    if (fire) pending_ = false;
  }
  // A Ctrl+C that came before the id: carry it out now.
  if (fire) (void)Stop();
}

bool ChatRun::Stop() {
  std::function<bool()> fn;
  {
    MutexLock lock(mu_);
    // With no function yet the request is only remembered, and several of them still add up to one
    // stop when Set arrives.
    if (!stop_) {
      pending_ = true;
      return true;
    }
    // Copied so that the call below runs unlocked: under mu_ it would hold up Set, and deadlock if
    // the function came back to this object.
    fn = stop_;
  }
  return fn();
}

Result<MemoryResult> EpisodeDeleteResult(const std::vector<std::string>& deleted,
                                         const std::vector<std::string>& missing) {
  // Only a request that deleted nothing is an error. Two deleted and one missing is a success
  // whose notice gives both counts and names the missing id.
  if (deleted.empty()) {
    return Fail(fmt::format("没有删除任何条目：{} 不在档案里（/memory recent 查看现存 id）",
                            text::Join(missing, ", ")));
  }
  MemoryResult r;
  r.notice = fmt::format("已删除 {} 条情节记忆（重启不复活）", deleted.size());
  if (!missing.empty()) {
    r.notice += fmt::format("；{} 条不在档案里：{}", missing.size(), text::Join(missing, ", "));
  }
  return r;
}

std::string EpisodeClearNotice(int64_t n) {
  if (n == 0) return "档案已经是空的（没有写入任何墓碑）";
  return fmt::format("已清空 {} 条情节记忆（不可撤销；之后的新轨迹不受影响）", n);
}

namespace {

std::string SourceLabel(std::string_view source) {
  // Any value other than these two, an unknown one included, reads as the built-in list.
  if (source == "cache") return "本地缓存";
  if (source == "remote") return "远端目录";
  return "内置清单";
}

std::vector<std::string> EnvKeyNames(const CatalogEntryView& e) {
  std::vector<std::string> names;
  for (const auto& [k, v] : e.env) names.push_back(Shown(k));  // std::map: sorted
  return names;
}

std::string ShownName(const std::string& name) { return name.empty() ? "(未命名)" : Shown(name); }

// One line per refused tool, after indent.
std::string RefusedLines(const RefusedTools& refused, std::string_view indent) {
  std::string out;
  for (const auto& [name, reason] : refused) {
    out += fmt::format("{}! 工具 {} 未接入 Agent：{}\n", indent, text::Quote(name),
                       ShownMessage(reason));
  }
  return out;
}

// The line under a server whose listing went past the bridge's caps; empty
// when none of its tools did.
std::string LeftOutLine(int64_t left_out, std::string_view indent) {
  if (left_out <= 0) return "";
  return fmt::format("{}另有 {} 个工具超出接入上限，未接入 Agent\n", indent, left_out);
}

}  // namespace

// Taken by value because the servers are sorted in place; the caller's copy keeps its order.
std::string RenderServers(ServersView view) {
  // Rejected entries alone are enough to render: the short notice would hide why nothing runs.
  if (view.servers.empty() && view.rejected.empty()) {
    return "（无 MCP server：data/mcp_registry.json 未配置或条目被策略拒绝）";
  }
  std::sort(view.servers.begin(), view.servers.end(),
            [](const ServerView& a, const ServerView& b) { return a.name < b.name; });
  std::string out;
  for (const ServerView& s : view.servers) {
    // The error state wins over the running flag, and a server still "starting" with running false
    // shows as stopped.
    std::string state = s.state == "error" ? "故障" : s.running ? "运行中" : "已停止";
    if (s.blacklisted) state += "/黑名单";
    std::vector<std::string> command{Shown(s.target)};
    for (const std::string& a : s.args) command.push_back(Shown(a));
    out += fmt::format("- {} {} crash={}  {}\n", Pad(ShownName(s.name), 14), Pad(state, 8),
                       s.crash_count, text::Join(command, " "));
    if (!s.last_error.empty()) out += fmt::format("    最近错误：{}\n", ShownMessage(s.last_error));
    if (!s.list_error.empty()) {
      out += fmt::format("    ! 工具列举失败（Agent 可能缺它的工具）：{}\n",
                         ShownMessage(s.list_error));
    }
    out += RefusedLines(s.refused, "    ");
    out += LeftOutLine(s.left_out, "    ");
  }
  for (const auto& [name, reason] : view.rejected) {
    out += fmt::format("! {} 在启动时被拒绝，未运行：{}\n", ShownName(name), ShownMessage(reason));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string RenderCatalog(const CatalogView& view) {
  std::string out = "MCP 市场目录（来源：" + SourceLabel(view.source);
  if (view.fetched_at) {
    CivilTime c = ToZone(*view.fetched_at, view.fetched_offset);
    out += fmt::format("，拉取于 {:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day,
                       c.hour, c.minute);
  }
  out += "）\n";
  if (!view.problem.empty()) out += "⚠ " + ShownMessage(view.problem) + "\n";
  if (view.entries.empty()) out += "（目录为空）\n";
  for (const CatalogEntryView& e : view.entries) {
    out += "- " + Pad(Shown(e.name), 18) + " " + ShownMessage(e.description);
    std::vector<std::string> cmd{Shown(e.command)};
    for (const std::string& a : e.args) cmd.push_back(Shown(a));
    // A blank command line is trimmed to nothing so that no empty brackets are printed.
    std::string line(text::TrimSpace(text::Join(cmd, " ")));
    if (!line.empty()) out += "（" + line + "）";
    if (!e.env.empty()) out += "（需要环境变量：" + text::Join(EnvKeyNames(e), ", ") + "）";
    out += "\n";
  }
  if (!view.rejected.empty()) {
    out += "! 目录中被拒的条目（不会被安装）：\n";
    for (const auto& [name, reason] : view.rejected) {
      out += "! " + Pad(ShownName(name), 16) + " " + ShownMessage(reason) + "\n";
    }
  }
  return out + "提示：/mcp add <条目名> 一键安装";
}

// Matches the raw name exactly, and the first of duplicates wins. The names gathered on the way
// serve only the error text, so they are empty there exactly when the catalog has no entries.
Result<CatalogEntryView> FindCatalogEntry(const CatalogView& view, std::string_view name) {
  std::vector<std::string> names;
  for (const CatalogEntryView& e : view.entries) {
    if (e.name == name) return e;
    names.push_back(Shown(e.name));
  }
  if (names.empty()) {
    return Fail(fmt::format("目录里没有条目 {}（当前目录为空，来源：{}）", text::Quote(name),
                            SourceLabel(view.source)));
  }
  return Fail(
      fmt::format("目录里没有条目 {}；可用：{}", text::Quote(name), text::Join(names, ", ")));
}

std::string EntryEnvWarning(const CatalogEntryView& entry) {
  std::vector<std::string> blank;
  for (const auto& [k, v] : entry.env) {
    // A value of spaces counts as unset: with A=" " and B="x" only A is named.
    if (text::TrimSpace(v).empty()) blank.push_back(Shown(k));
  }
  if (blank.empty()) return "";
  return "注意：该条目需要补齐环境变量 " + text::Join(blank, ", ") +
         "（在 data/mcp_registry.json 或 Web 控制台填写后重启该 server）";
}

std::string InstallReport(const CatalogEntryView& entry, const std::optional<Error>& start_err,
                          int bridged, const std::optional<Error>& bridge_err,
                          const RefusedTools& refused, int64_t left_out) {
  std::vector<std::string> lines;
  // A start error takes precedence: bridged and bridge_err are then not reported, but refused and
  // left-out tools still are.
  if (start_err) {
    lines.push_back(fmt::format("已安装 {}（注册表已写入），但启动失败：{}", Shown(entry.name),
                                ShownMessage(start_err->message())));
    lines.push_back(
        "  该条目依赖的命令/参数需在本机可用；修好后可重启 daemon 或在 Web 控制台启动。");
  } else {
    lines.push_back(fmt::format("已安装并启动 {}。", Shown(entry.name)));
    if (bridge_err) {
      lines.push_back(fmt::format("  工具接入未完成：{}（可在 Web 控制台「接入 Agent」重试）",
                                  ShownMessage(bridge_err->message())));
    } else if (bridged > 0) {
      lines.push_back(fmt::format("  已接入 Agent 工具面：当前 {} 个 MCP 工具可用。", bridged));
    } else if (refused.empty()) {
      // Said only when no tool was refused; otherwise the refusal lines below explain the zero.
      lines.push_back("  该 server 未上报工具，无新增工具。");
    }
    if (std::string more = RefusedLines(refused, "  ") + LeftOutLine(left_out, "  ");
        !more.empty()) {
      // Both helpers end their lines with a newline, and the join adds its own; keeping this one
      // would leave a blank line before the warning.
      more.pop_back();
      lines.push_back(std::move(more));
    }
  }
  // Added after a failed start as well, since the entry stays installed and its blank variables
  // still need values.
  if (std::string warn = EntryEnvWarning(entry); !warn.empty()) lines.push_back("  " + warn);
  std::string out = text::Join(lines, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace talven::cmd

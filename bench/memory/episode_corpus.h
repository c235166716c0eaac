// The episode corpus the memory benchmarks search: deterministic day files of
// n episodes, a fifth of the tasks in Chinese, "server" in about 30 % of the
// Latin ones and "zanzibar" in exactly five overall, so that a rare, a common
// and a CJK query ("zanzibar", "server restart", "数据库连接") mean the same
// at every size. Single-threaded use.
#pragma once

#include <map>
#include <random>
#include <string>

#include "internal/memory/episodic/episode.h"
#include "pkg/base/os.h"
#include "pkg/base/times.h"

namespace talven::memory::corpus {

inline const char* const kLatin[] = {"deploy", "config", "restart", "cache",   "query",   "upload",
                                     "report", "backup", "rotate",  "network", "latency", "build",
                                     "test",   "index",  "schema",  "token",   "budget",  "plugin",
                                     "skill",  "memory", "review"};
inline const char* const kCjk[] = {"数据库", "连接", "失败", "服务器", "配置", "文件", "日志",
                                   "网络",   "超时", "重启", "缓存",   "索引", "报告", "上传"};
inline const char* const kTags[] = {"ops", "dev", "data", "web", "infra", "chat", "files", "ml"};

inline Episode MakeEpisode(std::mt19937_64& rng, int i, int n, Time base) {
  Episode ep;
  ep.id = "ep-" + std::to_string(i);
  ep.status = (i % 3 == 0) ? "failure" : "success";
  const bool cjk = rng() % 5 == 0;
  const int words = 8 + static_cast<int>(rng() % 8);
  std::string task;
  for (int w = 0; w < words; ++w) {
    if (cjk) {
      task += kCjk[rng() % std::size(kCjk)];
    } else {
      if (!task.empty()) task += ' ';
      task += kLatin[rng() % std::size(kLatin)];
      task += std::to_string(rng() % 300);  // a vocabulary of a few thousand words
    }
  }
  if (!cjk && rng() % 10 < 3) task += " on server";
  if (i % (n / 5) == 7) task += " zanzibar";
  ep.task_desc = task;
  ep.tags =
      std::vector<std::string>{kTags[rng() % std::size(kTags)], kTags[rng() % std::size(kTags)]};
  ep.tool_chain = std::vector<ToolCallRecord>{
      {"file_read", R"({"path":"notes/today.md"})", "read 2 KiB", milliseconds(12)},
      {"shell", R"({"cmd":"ls -la"})", "ok", milliseconds(40)}};
  ep.duration = seconds(3);
  ep.timestamp = base - seconds(static_cast<int64_t>(rng() % (90 * 86400)));
  return ep;
}

// Writes n episodes straight into day files under <data_dir>/episodes (one
// file per day, as a store would) and returns that folder.
inline std::string WriteCorpus(const std::string& data_dir, int n) {
  std::string dir = data_dir + "/episodes";
  (void)os::MkdirAll(dir, 0750);
  std::mt19937_64 rng(42);
  const Time base = Now();
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) {
    Episode ep = MakeEpisode(rng, i, n, base);
    files[FormatDate(ep.timestamp) + ".jsonl"] += *MarshalEpisode(ep) + "\n";
  }
  for (const auto& [name, body] : files) (void)os::WriteFile(dir + "/" + name, body, 0640);
  return dir;
}

}  // namespace talven::memory::corpus

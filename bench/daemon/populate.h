// A populated data folder for the start-up benchmarks: 10,000 episodes over
// 90 days, 1,000 notes, 100 documents and 50 skills, written under
// <dir>/data and <dir>/skills. Single-threaded use.
#pragma once

#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/memory/episodic/episode.h"
#include "internal/memory/system.h"
#include "pkg/base/os.h"
#include "pkg/logger/logger.h"

namespace talven::bench {

// Fills a folder with sample data along two paths: episodes and skills are written straight to
// disk as files, while notes and documents go through a memory system opened on the same data
// folder. The day files are written before that system opens, and it is closed before the skills
// are added.
inline constexpr const char* kWords[] = {
    "deploy",  "server",   "report", "budget", "invoice", "search", "summary", "backup",
    "network", "schedule", "翻译",   "总结",   "报告",    "检查",   "日志",    "邮件"};

// 10,000 episodes in day files, 1,000 notes, 100 documents, 50 skills.
inline void Populate(const std::string& dir) {
  std::string data = dir + "/data";
  std::string episodes = data + "/episodes";
  (void)os::MkdirAll(episodes, 0750);
  // The fixed seed repeats the same words and time offsets on each run; the dates still move, as
  // they count back from the current time.
  std::mt19937_64 rng(7);
  const Time base = Now();
  // Lines gather here by day, so each day file is written once; within it they follow the episode
  // number, not the time.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 10000; ++i) {
    memory::Episode ep;
    ep.id = "ep-" + std::to_string(i);
    ep.status = i % 4 == 0 ? "failure" : "success";
    for (int w = 0; w < 10; ++w) ep.task_desc += std::string(kWords[rng() % 16]) + " ";
    ep.tags = std::vector<std::string>{"chat"};
    ep.duration = std::chrono::seconds(3);
    // Offsets run from 0 to 7,775,999 seconds, just short of 90 days back.
    ep.timestamp = base - std::chrono::seconds(static_cast<int64_t>(rng() % (90 * 86400)));
    files[FormatDate(ep.timestamp) + ".jsonl"] += *memory::MarshalEpisode(ep) + "\n";
  }
  for (const auto& [name, body] : files) (void)os::WriteFile(episodes + "/" + name, body, 0640);
  logger::Init(logger::kError, nullptr);
  auto sys = memory::NewSystem(Context::Background(), data, nullptr);
  if (!sys) std::abort();
  for (int i = 0; i < 1000; ++i) {
    (void)(*sys)->notes->Append("note " + std::to_string(i) + " about " + kWords[i % 16], "bench");
  }
  for (int i = 0; i < 100; ++i) {
    std::string body = "# Doc " + std::to_string(i) + "\n\n";
    // Document 15 starts at word 15 and wraps to word 0 on its second line.
    for (int l = 0; l < 60; ++l) body += std::string(kWords[(i + l) % 16]) + " line text\n";
    (void)(*sys)->docs->Put("notes/doc-" + std::to_string(i), body);
  }
  (void)(*sys)->Close();
  (void)os::MkdirAll(dir + "/skills", 0755);
  for (int i = 0; i < 50; ++i) {
    std::string name = "skill-" + std::to_string(i);
    (void)os::WriteFile(dir + "/skills/" + name + ".json",
                        R"({"name":")" + name +
                            R"(","description":"does a thing","version":"1.0","content":"steps"})",
                        0644);
  }
}

}  // namespace talven::bench

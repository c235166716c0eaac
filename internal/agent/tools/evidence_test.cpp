// Tests of the evidence ledger: numbering and the size bound, case-folded
// matching mapped back to the stored text, excerpts and the answers.
#include "internal/agent/tools/evidence.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace talven::agent {
namespace {

const Time kAt = FromUnix(1740817800);  // 2025-03-01T08:30:00Z

EvidenceItem Page(std::string url, std::string text) {
  EvidenceItem it;
  it.url = std::move(url);
  it.status = 200;
  it.bytes = static_cast<int64_t>(text.size());
  it.text = std::move(text);
  return it;
}

TEST(EvidenceLedger, NumbersNeverRepeatAndTheTotalStaysBounded) {
  EvidenceLedger l;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(l.Store(Page(fmt::format("u{}", i), std::string(1 << 20, 'x')), kAt), i);
  }
  auto snap = l.Copy();
  ASSERT_EQ(snap.items.size(), 4u);
  EXPECT_EQ(snap.items.front()->seq, 2);
  EXPECT_EQ(snap.bytes, 4 << 20);
  EXPECT_EQ(snap.items.front()->fetched_at, kAt);
  EXPECT_EQ(l.Store(Page("u6", "small"), kAt), 6);
  // A newest page larger than the whole bound stays alone.
  EXPECT_EQ(l.Store(Page("huge", std::string(5 << 20, 'y')), kAt), 7);
  snap = l.Copy();
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0]->url, "huge");
}

TEST(EvidenceMatching, FoldsCharacterByCharacter) {
  struct Case {
    std::string text, query;
    std::vector<std::pair<size_t, size_t>> want;  // spans in the stored text
  };
  const std::string kelvin = "\u212A";  // KELVIN SIGN, three bytes, folds to "k"
  const std::string dotted = "\u0130";  // "İ", two bytes, folds to "i"
  const Case cases[] = {
      {"an ERROR, an error, an Error", "error", {{3, 8}, {13, 18}, {23, 28}}},
      {"ERRORERRORERRORERROR", "error", {{0, 5}, {5, 10}, {10, 15}}},
      {"证据台账证据", "证据", {{0, 6}, {12, 18}}},
      {kelvin + "elvin", "kelvin", {{0, 8}}},
      {dotted + dotted + "x marks", "marks", {{6, 11}}},
      {dotted + "stanbul", "istanbul", {{0, 9}}},
      {"abc", "", {}},
      {"abc", "abcd", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<size_t, size_t>> got;
    for (const EvidenceMatch& m : IndexAllFolded(c.text, text::ToLower(c.query), 3)) {
      got.emplace_back(m.pos, m.end);
    }
    EXPECT_EQ(got, c.want) << c.text << " / " << c.query;
  }
}

TEST(EvidenceMatching, ExcerptsStayOnTheStoredText) {
  // Folding shortens every "İ" before the match: the excerpt must still
  // centre on it and end inside the text.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\u0130";
  text += "needle";
  auto m = IndexAllFolded(text, "needle", 3);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(text.substr(m[0].pos, m[0].end - m[0].pos), "needle");
  std::string ex = ExcerptAround(text, m[0]);
  EXPECT_TRUE(ex.ends_with("needle"));
  EXPECT_TRUE(text::ValidUTF8(ex));
  EXPECT_EQ(ex.size(), 120u + 6u);  // 60 two-byte characters, then the match

  // Near the start the excerpt begins at the text's start; white space runs
  // become one blank.
  std::string near = "head\n\n  word   tail";
  auto w = IndexAllFolded(near, "word", 3);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(ExcerptAround(near, w[0]), "head word tail");
}

TEST(EvidenceSearch, Answers) {
  EvidenceLedger l;
  EXPECT_EQ(SearchEvidence(l.Copy(), "x", 5),
            "证据台账为空：本轮还没有成功抓取过任何网页。先 fetch_url 再检索。");
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "match ";
  l.Store(Page("u1", ten), kAt);
  for (int i = 2; i <= 5; ++i) l.Store(Page(fmt::format("u{}", i), "one match"), kAt);
  std::string got = SearchEvidence(l.Copy(), "MATCH", 2);
  EXPECT_TRUE(got.starts_with("#1 · u1 · 2025-03-01T08:30:00Z · 命中 3 处 · 正文 60 字节\n"))
      << got;
  EXPECT_NE(got.find("#2 · u2 · 2025-03-01T08:30:00Z · 命中 1 处 · 正文 9 字节\n   …one match…\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("#3 ·"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\n（台账共 5 条 / 96 字节；命中 5 条，已列 2 条）")) << got;

  for (int i = 6; i <= 8; ++i) l.Store(Page(fmt::format("u{}", i), "other"), kAt);
  EXPECT_EQ(
      SearchEvidence(l.Copy(), "Absent", 5),
      "证据台账里没有「Absent」的命中（已检索 8 条：…等 8 条，最近 5 条：u4、u5、u6、u7、u8）。\n"
      "注意：没命中只说明**本次没读到**，不等于不存在——可换关键词，或先 fetch_url "
      "相关页面再检索。");
}

}  // namespace
}  // namespace talven::agent

/*
 * Pins the name rules from two sides. Tables run sample names through Check and compare its
 * message word for word, so rewording a message means changing the tables here too. Sweeps over
 * code points then hold ReordersText, Unshowable and ForbiddenInFileName to exact sets, so a
 * character added to or dropped from one of them fails a test. The first sweep also ties the
 * predicates to Check itself, by reading the message Check gives for each single character.
 */
#include "pkg/base/names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/text.h"

namespace talven {
namespace {

// The rule judges characters and length, not meaning: "../x" passes because dots and slashes are
// in the alphabet. The longest good name has 128 bytes, the limit itself, and the longest bad one
// 129.
TEST(NamesTest, PlainNamesAreShortAndHoldOnlyTheSafeAlphabet) {
  for (const std::string& ok : std::vector<std::string>{"a", "fs.read_file", "ns/list-items",
                                                        "UPPER_2", "../x", std::string(128, 'a')}) {
    EXPECT_TRUE(names::Valid(ok, names::kPlain)) << ok;
  }
  // The name with a NUL is built with its length, 5; from the literal alone the string would end
  // at the NUL and leave "nul", which is valid.
  for (const std::string& bad :
       std::vector<std::string>{"", "read file", " padded", "a\nb", "tab\tname", "del\x7f", "名字",
                                "a:b", "q\"", std::string("nul\0x", 5), std::string(129, 'a')}) {
    EXPECT_FALSE(names::Valid(bad, names::kPlain)) << bad;
  }
}

// Each rule with the names it takes and the ones it refuses, with the reason.
TEST(NamesTest, EachRuleTakesItsNamesAndSaysWhyItRefusesOthers) {
  // The other fields keep their defaults: max_bytes 0 means no limit, which is why a name of 1000
  // bytes passes below.
  const names::Rule server{.quotes = true};  // any script, no blank
  // The rows also fix which reason wins when several apply. Under kPlain "a\nb" is reported as a
  // line break and "read file" as a blank, not as characters outside the alphabet, while "名字"
  // names its first character whole, not its first byte. U+0085 counts as a line break though its
  // neighbour U+009B is a control character. "console" is a good file slug because only the whole
  // part before the first dot is compared with the device names; "lpt9.notes" fails since that
  // part is "lpt9".
  struct Case {
    const char* rule_name;
    names::Rule rule;
    std::string name;
    std::string fault;  // empty: valid
  } cases[] = {
      // Names in people's words.
      {"words", names::kWords, "my plugin", ""},
      {"words", names::kWords, "插件", ""},
      {"words", names::kWords, "Ünïcode wörds", ""},
      {"words", names::kWords, "l'outil", ""},
      {"words", names::kWords, " padded ", ""},
      {"words", names::kWords, "a-b_c.d (2)", ""},
      {"words", names::kWords, std::string(255, 'w'), ""},
      {"words", names::kWords, "", "is empty"},
      {"words", names::kWords, std::string(256, 'w'), "is longer than 255 bytes"},
      {"words", names::kWords, "two\nlines", "holds a line break"},
      {"words", names::kWords, "two\rlines", "holds a line break"},
      {"words", names::kWords, "next\u0085line", "holds a line break"},
      {"words", names::kWords, "line\u2028sep", "holds a line break"},
      {"words", names::kWords, "tab\tname", "holds a control character"},
      {"words", names::kWords, std::string("nul\0x", 5), "holds a control character"},
      {"words", names::kWords, "del\x7f", "holds a control character"},
      {"words", names::kWords, "csi\u009b", "holds a control character"},
      {"words", names::kWords, "abc\u202egpj.exe", "holds a mark that reorders text"},
      {"words", names::kWords, "iso\u2066late", "holds a mark that reorders text"},
      {"words", names::kWords, "rtl\u200fmark", "holds a mark that reorders text"},
      {"words", names::kWords, "../evil", "holds a path separator"},
      {"words", names::kWords, "a\\b", "holds a path separator"},
      {"words", names::kWords, "say \"hi\"", "holds a quote"},
      {"words", names::kWords, "tick`", "holds a quote"},
      {"words", names::kWords, "bad\xff", "is not UTF-8"},
      {"words", names::kWords, "\xe6\x8f", "is not UTF-8"},
      // MCP servers: any script, no blank, quotes as ever.
      {"server", server, "中文", ""},
      {"server", server, "a__b.c-d", ""},
      {"server", server, "q\"uote", ""},
      {"server", server, std::string(1000, 's'), ""},
      {"server", server, "a b", "holds a blank"},
      {"server", server, "a/b", "holds a path separator"},
      {"server", server, "a\u2028b", "holds a line break"},
      // Plain tokens.
      {"plain", names::kPlain, "read file", "holds a blank"},
      {"plain", names::kPlain, "名字",
       R"(holds "名": only ASCII letters, digits and "_-./" may stand in it)"},
      {"plain", names::kPlain, "a\nb", "holds a line break"},
      // Slugs and file slugs.
      {"slug", names::kSlug, "feishu-ops.v2_1", ""},
      {"slug", names::kSlug, "con", ""},
      {"slug", names::kSlug, std::string(64, 'c'), ""},
      {"slug", names::kSlug, std::string(65, 'c'), "is longer than 64 bytes"},
      {"slug", names::kSlug, "-lead", "does not begin with an ASCII letter or digit"},
      {"slug", names::kSlug, "_x", "does not begin with an ASCII letter or digit"},
      {"slug", names::kSlug, "a/b",
       R"(holds "/": only ASCII letters, digits and "._-" may stand in it)"},
      {"slug", names::kSlug, "渠道",
       R"(holds "渠": only ASCII letters, digits and "._-" may stand in it)"},
      {"file slug", names::kFileSlug, "code-review", ""},
      {"file slug", names::kFileSlug, "console", ""},
      {"file slug", names::kFileSlug, "CON", "is a device name of Windows"},
      {"file slug", names::kFileSlug, "lpt9.notes", "is a device name of Windows"},
      {"file slug", names::kFileSlug, ".hidden", "does not begin with an ASCII letter or digit"},
  };
  for (const Case& c : cases) {
    Status st = names::Check(c.name, c.rule);
    // A valid name yields an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(st ? "" : st.error().message(), c.fault) << c.rule_name << " " << c.name;
    EXPECT_EQ(names::Valid(c.name, c.rule), c.fault.empty()) << c.rule_name << " " << c.name;
  }
}

// What a name made from people's text leaves out is exactly what every rule
// refuses to show: the two never drift apart.
TEST(NamesTest, UnshowableIsWhatNoRuleShows) {
  const std::string reorders = "holds a mark that reorders text";
  // Path separators and quotes are refused by kWords too, but with other messages; they are
  // missing here because Unshowable must be false for them.
  const std::set<std::string> unshown = {"holds a line break", "holds a control character",
                                         reorders};
  // The range ends above U+2069, the highest character the rule names as unshowable, and below the
  // surrogates, which have no UTF-8 form.
  for (char32_t r = 0; r < 0x3000; ++r) {
    std::string ch;
    text::AppendRune(&ch, r);
    Status st = names::Check(ch, names::kWords);
    std::string fault = st ? "" : st.error().message();
    EXPECT_EQ(names::Unshowable(r), unshown.contains(fault)) << text::Quote(ch);
    EXPECT_EQ(names::ReordersText(r), fault == reorders) << text::Quote(ch);
  }
}

// Every mark the rule names, and nothing else: the embeddings and overrides,
// the isolates, the two direction marks and the Arabic letter mark.
TEST(NamesTest, ReordersTextIsEveryMarkThatReordersAndNoOther) {
  const std::map<char32_t, std::string_view> marks = {
      {0x061c, "arabic letter mark"},      {0x200e, "left-to-right mark"},
      {0x200f, "right-to-left mark"},      {0x202a, "left-to-right embedding"},
      {0x202b, "right-to-left embedding"}, {0x202c, "pop directional formatting"},
      {0x202d, "left-to-right override"},  {0x202e, "right-to-left override"},
      {0x2066, "left-to-right isolate"},   {0x2067, "right-to-left isolate"},
      {0x2068, "first strong isolate"},    {0x2069, "pop directional isolate"},
  };
  for (const auto& [r, name] : marks) {
    std::string ch;
    text::AppendRune(&ch, r);
    EXPECT_TRUE(names::ReordersText(r)) << name;
    // The mark stands between two letters, so it must be found inside a name and not just at its
    // ends.
    Status st = names::Check("a" + ch + "b", names::kWords);
    EXPECT_EQ(st ? "" : st.error().message(), "holds a mark that reorders text") << name;
  }
  std::map<char32_t, std::string_view> found;
  // Going past U+FFFF catches a comparison that drops high bits: U+1200E cut to 16 bits would look
  // like U+200E. A character found by mistake enters the map as "not a mark", so the failure shows
  // which one it was.
  for (char32_t r = 0; r < 0x30000; ++r) {
    if (names::ReordersText(r)) found.emplace(r, marks.contains(r) ? marks.at(r) : "not a mark");
  }
  EXPECT_EQ(found, marks);
}

// Exactly the nine characters Windows or a path keeps out of a file name;
// look-alikes from other scripts, and characters whose low byte is one of
// the nine, stay.
TEST(NamesTest, FileNamesKeepOutThePathSeparatorsAndWindowsPunctuation) {
  std::set<char32_t> forbidden;
  // U+012F is one such character: its low byte is 2F, the code of "/", so a check that narrowed it
  // to a char would forbid it.
  for (char32_t r = 0; r < 0x30000; ++r) {
    if (names::ForbiddenInFileName(r)) forbidden.insert(r);
  }
  EXPECT_EQ(forbidden, (std::set<char32_t>{'/', '\\', ':', '*', '?', '"', '<', '>', '|'}));
}

}  // namespace
}  // namespace talven

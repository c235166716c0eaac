/*
 * Fixes the exact text the JSON layer writes, the input it refuses and the way typed reads report
 * a mismatch. The first tests compare written output for ordered and sorted values; the next ones
 * feed the same text to several readers and expect the same verdict and wording from them. The
 * last group runs the record readers over small documents, where variables preset to known values
 * show whether a read stored something. Error messages are compared in full or by prefix, so
 * rewording one in the library breaks tests here.
 */
#include "pkg/base/json.h"
#include "pkg/base/json_raw.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(JsonTest, RecordsKeepFieldOrderAndMapsSortKeys) {
  json::Object rec;
  rec["zeta"] = 1;
  // The map is given b before a and is written a first because it sorts its keys. The record
  // around it keeps zeta before alpha, the order of assignment.
  rec["alpha"] = json::ToObject(json::Map{{"b", 2}, {"a", 1}});
  EXPECT_EQ(json::Marshal(rec), R"({"zeta":1,"alpha":{"a":1,"b":2}})");
}

TEST(JsonTest, StringEscapesFollowTheOutputForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xff"
       "ok",
       R"("\ufffdok")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(json::Object(c.in)), c.out) << c.in;
}

TEST(JsonTest, NumbersPrintLikeTheReferenceEncoder) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {{1.0, "1"},         {0.1, "0.1"},           {2.5, "2.5"},
               {-0.5, "-0.5"},     {1e21, "1e+21"},        {1e20, "100000000000000000000"},
               {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
               {0.0, "0"}};
  // The cases sit on both sides of the switch to exponent form: 1e20 is written out in full and
  // 1e21 is not, 0.000001 stays decimal and 1.5e-7 does not. Whole doubles lose their fraction, so
  // 1.0 prints as 1.
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(json::Object(c.in)), c.out) << c.in;
  }
  EXPECT_EQ(json::Marshal(json::Object(int64_t{-42})), "-42");
}

TEST(JsonTest, IndentUsesTwoBlanksAndEmptyContainersStayCompact) {
  json::Object rec;
  rec["days"] = json::Object::array();
  rec["m"] = json::Object::object();
  rec["list"] = {1, 2};
  EXPECT_EQ(json::MarshalIndent(rec),
            "{\n  \"days\": [],\n  \"m\": {},\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonTest, ParseReportsErrorsAndCaseInsensitiveLookup) {
  auto bad = json::Parse("{nope");
  ASSERT_FALSE(bad.has_value());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the message is left open.
  EXPECT_EQ(bad.error().message().rfind("json: ", 0), 0u);
  auto ok = json::Parse(R"({"Version": 2, "version_x": 1})");
  ASSERT_TRUE(ok.has_value());
  // The lookup ignores case but compares the whole key: "version" finds "Version" with the value
  // 2, not "version_x" with 1.
  const json::Map* v = json::FindCI(*ok, "version");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->get<int>(), 2);
  EXPECT_EQ(json::FindCI(*ok, "missing"), nullptr);
  EXPECT_EQ(json::GetInt(*ok, "Version").value_or(0), 2);
  // The key exists but holds a number, so asking for a string gives nothing rather than converted
  // text.
  EXPECT_FALSE(json::GetString(*ok, "Version").has_value());
}

// Nesting past kMaxDepth is refused before a value is built, by every
// reader; up to it, values parse and the recursive walkers (copy, compare,
// Marshal, conversion) handle them.
TEST(JsonTest, NestingIsLimitedAtParse) {
  // Repeats open depth times, then inner, then close depth times. An inner value that is itself a
  // string adds no level.
  auto nest = [](int depth, std::string_view open, std::string_view close,
                 std::string_view inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const int max_depth = json::kMaxDepth;
  // The limit is 512. In the mixed case 513 / 2 + 1 is 257 pairs, and each pair opens an array and
  // an object, so the text is 514 levels deep. The siblings case puts two arrays of 511 levels
  // inside one more, which makes exactly 512; a counter that failed to go down at a closing
  // bracket would refuse it.
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nest(max_depth, "[", "]"), true},
      {"arrays past it", nest(max_depth + 1, "[", "]"), false},
      {"objects at the limit", nest(max_depth, R"({"a":)", "}"), true},
      {"objects past it", nest(max_depth + 1, R"({"a":)", "}"), false},
      {"mixed past it", nest((max_depth + 1) / 2 + 1, R"([{"k":)", "}]"), false},
      {"a million deep", nest(1000000, "[", "]"), false},
      {"unclosed and deep", std::string(300000, '['), false},
      {"brackets in strings", nest(max_depth, "[", "]", R"("[[[{{{\"[[[")"), true},
      {"siblings add no depth",
       "[" + nest(max_depth - 1, "[", "]") + "," + nest(max_depth - 1, "[", "]") + "]", true},
  };
  for (const Case& c : cases) {
    auto map = json::Parse(c.text);
    auto ordered = json::ParseOrdered(c.text);
    EXPECT_EQ(map.has_value(), c.ok) << c.name;
    EXPECT_EQ(ordered.has_value(), c.ok) << c.name;
    EXPECT_EQ(json::CheckDepth(c.text).has_value(), c.ok) << c.name;
    // A wrong outcome has been reported above. The steps below read a value or an error according
    // to c.ok, so they must not run when the result holds the other one.
    if (map.has_value() != c.ok || ordered.has_value() != c.ok) continue;
    if (!c.ok) {
      EXPECT_EQ(map.error().message().rfind("json: nesting deeper than 512 levels at offset ", 0),
                0u)
          << c.name << ": " << map.error().message();
      continue;
    }
    // Copying, comparing and writing all walk the full depth here. The objects in these cases have
    // one key per level, so sorted and ordered forms must give the same text.
    json::Map copy = *map;
    EXPECT_EQ(copy, *map) << c.name;
    EXPECT_EQ(json::Marshal(json::ToObject(copy)), json::Marshal(*ordered)) << c.name;
  }
  // Offsets count from 0: of 513 opening brackets the last, at offset 512, is the first one too
  // deep.
  EXPECT_EQ(json::Parse(nest(max_depth + 1, "[", "]")).error().message(),
            "json: nesting deeper than 512 levels at offset 512");
}

// A raw NUL byte is never the end of a text: the parser would stop there
// and take what came before for the whole document. Every reader refuses
// it, naming the line and column; an escaped one is a character of a string.
TEST(JsonTest, ARawNulIsRefusedByEveryReader) {
  // Built by count, because a string made from a literal would end at the NUL and come out empty.
  const std::string nul(1, '\0');
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"between two documents", R"({"a":1})" + nul + R"({"b":2})",
       "json: parse error at line 1, column 8: invalid character NUL"},
      {"after the document", "{\"a\":1}\n" + nul,
       "json: parse error at line 2, column 1: invalid character NUL"},
      {"inside a string", "[\"a\",\n  \"b" + nul + "c\"]",
       "json: parse error at line 2, column 5: invalid character NUL"},
      {"alone", nul, "json: parse error at line 1, column 1: invalid character NUL"},
      {"before more lines", "[1,\n  " + nul + "\n\n2]",
       "json: parse error at line 2, column 3: invalid character NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = json::Parse(c.text);
    auto ordered = json::ParseOrdered(c.text);
    auto first = json::ParseFirst(c.text);
    auto valid = json::Validate(c.text);
    // These stop the test before the messages are read, since a result that succeeded has no error
    // to compare. As an example of the position, {"a":1} takes seven bytes, so a NUL right after
    // it is at column 8.
    ASSERT_FALSE(map.has_value());
    ASSERT_FALSE(ordered.has_value());
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(map.error().message(), c.error);
    EXPECT_EQ(ordered.error().message(), c.error);
    EXPECT_EQ(first.error().message(), c.error);
    EXPECT_EQ(valid.error().message(), c.error);
    EXPECT_EQ(json::CheckNul(c.text).error().message(), c.error);
  }
  auto escaped = json::Parse(R"({"host":"127.0.0.1\u0000evil"})");
  ASSERT_TRUE(escaped.has_value());
  // The length is given so that the literal is not cut at its NUL: 9 bytes of address, 1 NUL and 4
  // letters make 14.
  EXPECT_EQ((*escaped)["host"].get<std::string>(), std::string("127.0.0.1\0evil", 14));
  EXPECT_TRUE(json::Validate(R"([1, "two", {"3": null}])").has_value());
  EXPECT_EQ(json::Validate("[1,]").error().message(), json::Parse("[1,]").error().message());
}

// The first value is read as a streaming decoder reads it: what follows is
// never parsed, nor counted toward the nesting limit, and a refusal is worded
// as Parse words it.
TEST(JsonTest, ParseFirstReadsTheFirstValueAlone) {
  // These 513 brackets are one level past the limit and never closed. Placed after the first value
  // they must go unnoticed; placed at the start they must be refused for their depth, before the
  // missing closing brackets matter.
  const std::string deep = std::string(json::kMaxDepth + 1, '[');
  auto first = json::ParseFirst(R"({"a": 1} {"b": 2} trailing )" + deep);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(json::Marshal(*first), R"({"a":1})");
  EXPECT_EQ(json::ParseFirst(deep + "]").error().message(),
            "json: nesting deeper than 512 levels at offset 512");
  // Empty text, an unclosed object, a member without a value and a trailing comma leave no
  // complete first value, so both readers must fail with the same words.
  for (const std::string text : {"", "{", R"({"a": })", "[1,]"}) {
    SCOPED_TRACE(text);
    auto got = json::ParseFirst(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), json::Parse(text).error().message());
  }
}

// One name for each kind of value and one wording for a value of the wrong
// kind, whether the value was parsed or is still raw text.
TEST(JsonTest, KindsAndMistypedValuesHaveOneWording) {
  struct Case {
    std::string raw, kind;
  } cases[] = {
      {"null", "null"},     {"true", "boolean"}, {"false", "boolean"},
      {"-1", "number"},     {"1.5", "number"},   {"18446744073709551615", "number"},
      {R"("s")", "string"}, {"[1]", "array"},    {R"({"a":1})", "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // The same kind must come from the sorted value, the ordered value and the unparsed text. The
    // largest unsigned 64-bit integer is among the cases and still counts as a number.
    EXPECT_EQ(json::KindName(*json::Parse(c.raw)), c.kind);
    EXPECT_EQ(json::KindName(*json::ParseOrdered(c.raw)), c.kind);
    EXPECT_EQ(json::KindNameOfRaw(c.raw), c.kind);
  }
  EXPECT_EQ(json::MistypedField(json::Map(true), "s", "string").message(),
            "json: cannot unmarshal boolean into field s of type string");
  EXPECT_EQ(json::MistypedValue(json::Object::array(), "a strategy").message(),
            "json: cannot unmarshal array into a strategy");
  // The kind may be passed by name instead of through a value, and a dotted path appears in the
  // message unchanged.
  EXPECT_EQ(json::MistypedField("number", "steps.id", "string").message(),
            "json: cannot unmarshal number into field steps.id of type string");
  // Here the kind named is the one wanted, not the one found.
  EXPECT_EQ(json::MistypedPlain("object", "server", "mcpServers").message(),
            R"(json: cannot decode a non-object server into field "mcpServers")");
}

TEST(JsonTest, RecordReaderReadsMembersAndNamesTheFirstMistypedOne) {
  struct Case {
    const char* doc;
    unsigned flags;
    int64_t want_n;
    std::string want_s;
    const char* want_error;  // empty: the read succeeds
  };
  // A null leaves the variable as it was. The value 2.0 is refused as an integer unless
  // kWholeFloats is set, and 2.5 is refused even then. The largest unsigned 64-bit value does not
  // fit an int64_t, so n keeps -1. With kExactKeys the key N no longer answers to n, and a missing
  // member is not an error.
  const Case cases[] = {
      {R"({"N":7,"s":"x"})", 0, 7, "x", ""},
      {R"({"n":null,"s":null})", 0, -1, "d", ""},
      {R"({"n":2.0,"s":"x"})", 0, -1, "x",
       "json: cannot unmarshal number into field n of type int"},
      {R"({"n":2.0})", json::RecordReader::kWholeFloats, 2, "d", ""},
      {R"({"n":2.5})", json::RecordReader::kWholeFloats, -1, "d",
       "json: cannot unmarshal number into field n of type int"},
      {R"({"n":18446744073709551615})", 0, -1, "d",
       "json: cannot unmarshal number into field n of type int"},
      {R"({"N":7,"S":"x"})", json::RecordReader::kExactKeys, -1, "d", ""},
      // Reads go on after the first failure, whose error is the one kept.
      {R"({"s":true,"n":[1]})", 0, -1, "d",
       "json: cannot unmarshal boolean into field s of type string"},
      {R"([1])", 0, -1, "d", "json: cannot unmarshal array into a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc);
    json::RecordReader rd(*doc, c.flags);
    // The starting values "d" and -1 appear in no document, so finding them afterwards means
    // nothing was stored.
    std::string s = "d";
    int64_t n = -1;
    // The order of the reads matters: when both members are mistyped, the error kept is the one
    // for s.
    rd.String("s", &s);
    rd.Int("n", &n);
    EXPECT_EQ(n, c.want_n);
    EXPECT_EQ(s, c.want_s);
    EXPECT_EQ(rd.ok(), std::string(c.want_error).empty());
    EXPECT_EQ(rd.status() ? "" : rd.status().error().message(), c.want_error);
  }
}

TEST(JsonTest, RecordReaderListsAndMapsNameTheField) {
  auto doc = json::ParseOrdered(R"({"l":["a",null,3],"m":{"k":"v","z":null}})");
  ASSERT_TRUE(doc);
  json::ObjectReader rd(*doc);
  std::vector<std::string> l;
  std::map<std::string, std::string> m;
  // The map is read before the list because it succeeds, which lets ok() be checked before the
  // list's bad item sets the error for good.
  rd.StringMap("m", &m);
  EXPECT_TRUE(rd.ok());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
  rd.Strings("l", &l);
  // The null and the number each leave an empty string in their place, so the list keeps its three
  // entries even though the read fails.
  EXPECT_EQ(l, (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(rd.status().error().message(),
            "json: cannot unmarshal number into field l of type string");
}

// kNoNullItems fails a null item like any other mistyped one; kPlainErrors
// words the error by the kind of value wanted and where it sat.
TEST(JsonTest, RecordReaderStrictItemsAndPlainErrors) {
  constexpr unsigned kStrict = json::RecordReader::kNoNullItems;
  constexpr unsigned kPlain = json::RecordReader::kPlainErrors;
  struct Case {
    const char* doc;
    unsigned flags;
    const char* want_error;  // empty: the read succeeds
  };
  // Without flags a null item passes. The plain wording says element for a list, member for a map
  // and value for the field itself. The error carries the name asked for, not the document's
  // spelling: the key S is reported as s.
  const Case cases[] = {
      {R"({"l":["a",null],"m":{"z":null}})", 0, ""},
      {R"({"l":["a",null]})", kStrict, "json: cannot unmarshal null into field l of type string"},
      {R"({"m":{"z":null}})", kStrict, "json: cannot unmarshal null into field m of type string"},
      {R"({"l":["a",null]})", kStrict | kPlain,
       R"(json: cannot decode a non-string element into field "l")"},
      {R"({"m":{"z":null}})", kStrict | kPlain,
       R"(json: cannot decode a non-string member into field "m")"},
      {R"({"m":{"z":1}})", kPlain, R"(json: cannot decode a non-string member into field "m")"},
      {R"({"S":1})", kPlain, R"(json: cannot decode a non-string value into field "s")"},
      {R"({"l":{}})", kPlain, R"(json: cannot decode a non-array value into field "l")"},
      {R"({"m":[]})", kPlain, R"(json: cannot decode a non-object value into field "m")"},
      {R"({"o":"x"})", kPlain, R"(json: cannot decode a non-object value into field "o")"},
      {R"({"n":"1"})", kPlain, R"(json: cannot decode a non-number value into field "n")"},
      {R"({"b":0})", kPlain, R"(json: cannot decode a non-bool value into field "b")"},
      // The first one is kept, in the order of the reads.
      {R"({"o":1,"s":2})", kPlain, R"(json: cannot decode a non-string value into field "s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc);
    json::RecordReader rd(*doc, c.flags);
    std::string s;
    std::vector<std::string> l;
    std::map<std::string, std::string> m;
    json::Map o;
    int64_t n = 0;
    bool b = false;
    // The last case depends on this order: o comes first in its document, but s is read first and
    // its error is kept. Members a document lacks are skipped without an error.
    rd.String("s", &s);
    rd.Strings("l", &l);
    rd.StringMap("m", &m);
    rd.Nested("o", &o);
    rd.Int("n", &n);
    rd.Bool("b", &b);
    EXPECT_EQ(rd.status() ? "" : rd.status().error().message(), c.want_error);
  }
}

TEST(JsonTest, ReadIntTakesOnlyIntegersThatFit) {
  int64_t n = 5;
  // A default-made value is null, which succeeds and leaves the 5 in place.
  EXPECT_TRUE(json::ReadInt(json::Map(), "f", &n));
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(json::ReadInt(json::Map(-3), "f", &n));
  EXPECT_EQ(n, -3);
  auto st = json::ReadInt(json::Map("1"), "f", &n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field f of type int");
  // The failed read must not touch the target, which still holds -3 from the read before.
  EXPECT_EQ(n, -3);
}

}  // namespace
}  // namespace talven

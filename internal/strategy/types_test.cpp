// Strategies as JSON, and the text rules of a run: expansion, conditions
// and the order of steps.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/strategy/expand.h"
#include "internal/strategy/types.h"
#include "pkg/base/json_raw.h"

namespace talven::strategy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Covers a key in another letter case, an unknown key, sub-steps inside a loop and params that are
// a plain string, first decoded and then written back.
TEST(StrategyJSONTest, DecodesAndWritesTheCompactForm) {
  std::string in = R"({
    "ID": "s1", "name": "n", "goal": "g", "unknown": [1, {"x": 2}],
    "steps": [{"id": "a", "action": {"type": "tool_call", "tool": "echo",
                "params": {"q": "a <b> & c", "n": [1, 2]}},
               "depends_on": ["b"], "retry_policy": {"max_attempts": 3, "backoff": 1000}},
              {"id": "b", "action": {"type": "loop", "loop_until": "x",
                "sub_steps": [{"id": "c", "condition": "y", "action": {"type": "plugin_call",
                  "plugin": "p", "entrypoint": "run", "params": "text"}}]},
               "variables": {"z": "1", "a": "2"}}],
    "constraints": {"max_duration": 2000000000, "blocked_tools": ["rm"], "require_confirm": true},
    "variables": {"who": "bob"},
    "created_at": "2024-05-01T10:00:00.500+08:00", "source": "cloud"})";
  auto s = Unmarshal(in);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->id, "s1");
  // Decoding keeps the spaces and the bare "<" of params. Compacting and escaping happen only in
  // Marshal, as the expected text below shows.
  EXPECT_EQ(s->steps[0].action.params, R"({"q": "a <b> & c", "n": [1, 2]})");
  // Durations are nanosecond counts, so 1000 is one microsecond and 2000000000 below is two
  // seconds.
  EXPECT_EQ(s->steps[0].retry_policy->backoff, std::chrono::microseconds(1));
  EXPECT_EQ(s->constraints.max_duration, std::chrono::seconds(2));
  // The expected text differs from the input on purpose: ".500" shrinks to ".5", variables are
  // sorted so that "a" precedes "z", and max_backoff appears as 0 although the input never set it,
  // while the empty allowed_tools is dropped.
  EXPECT_EQ(Marshal(*s),
            R"({"id":"s1","name":"n","version":"","description":"","goal":"g","steps":[)"
            R"({"id":"a","name":"","description":"","action":{"type":"tool_call","tool":"echo",)"
            R"("params":{"q":"a \u003cb\u003e \u0026 c","n":[1,2]}},"depends_on":["b"],)"
            R"("retry_policy":{"max_attempts":3,"backoff":1000,"max_backoff":0}},)"
            R"({"id":"b","name":"","description":"","action":{"type":"loop","sub_steps":[)"
            R"({"id":"c","name":"","description":"","action":{"type":"plugin_call","plugin":"p",)"
            R"("entrypoint":"run","params":"text"},"condition":"y"}],"loop_until":"x"},)"
            R"("variables":{"a":"2","z":"1"}}],)"
            R"("constraints":{"max_duration":2000000000,"max_tool_calls":0,"max_retries":0,)"
            R"("blocked_tools":["rm"],"require_confirm":true},"variables":{"who":"bob"},)"
            R"("created_at":"2024-05-01T10:00:00.5+08:00","source":"cloud"})");

  // The smallest input shows which members survive when unset: plain strings, the numeric limits
  // and the zero time stay, steps turns into null, and the tool lists and variables vanish.
  auto empty = Unmarshal(R"({"id": "e", "goal": "g"})");
  EXPECT_EQ(Marshal(*empty), R"({"id":"e","name":"","version":"","description":"","goal":"g",)"
                             R"("steps":null,"constraints":{"max_duration":0,"max_tool_calls":0,)"
                             R"("max_retries":0,"require_confirm":false},)"
                             R"("created_at":"0001-01-01T00:00:00Z","source":""})");
}

// Each text must be refused with an error that contains the given part. A path names fields
// without list positions, as in steps.retry_policy.backoff, and a fraction such as 1.5 is no
// duration, because those are whole nanoseconds.
TEST(StrategyJSONTest, RefusesWhatIsNotAStrategy) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{", "json: "},
      {"[1]", "json: cannot unmarshal array into a strategy"},
      {R"({"constraints": {"max_duration": "2s"}})",
       "json: cannot unmarshal string into field constraints.max_duration of type duration"},
      {R"({"steps": [{"retry_policy": {"backoff": 1.5}}]})",
       "json: cannot unmarshal number into field steps.retry_policy.backoff of type duration"},
      {R"({"variables": {"a": 1}})",
       "json: cannot unmarshal number into field variables.a of type string"},
      {R"({"created_at": "yesterday"})", "json: parsing time \"yesterday\""},
  };
  for (const Case& c : cases) {
    auto s = Unmarshal(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.text;
  }
}

// Steps nested as deep as JSON allows (three levels of brackets each) decode
// with every level's params as written, a later member of the same name in
// another letter case wins, and a mismatch at the bottom names its whole path.
TEST(StrategyJSONTest, DeeplyNestedStepsKeepTheirParamsAndPaths) {
  // A level opens a step, its action and its sub_steps list. The four brackets set aside are the
  // strategy, its steps list, the bottom step and that step's action.
  const int levels = (json::kMaxDepth - 4) / 3;
  // Wraps bottom in all the levels, the opening text gathered in head and the closing in tail.
  // Doubled braces are fmt's way to write one. Level i carries "id" first and "ID" second, so the
  // loop below expects "l0", "l1" and so on, not the "s" values.
  auto nested = [&](const std::string& bottom) {
    std::string head, tail;
    for (int i = 0; i < levels; ++i) {
      head += fmt::format(
          R"({{"id": "s{}", "ID": "l{}", "action": {{"type": "subroutine", "params": {{ "n" : [ {} ] }},)"
          R"( "sub_steps": [)",
          i, i, i);
      tail += "]}}";
    }
    return R"({"id": "deep", "goal": "g", "steps": [)" + head + bottom + tail + "]}";
  };
  auto s = Unmarshal(nested(R"({"id": "bottom", "action": {"type": "tool_call"}})"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Follows the nesting with a pointer to the current list, one level a turn, and ends on the list
  // that holds the bottom step.
  const std::vector<Step>* steps = &s->steps;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(steps->size(), 1u) << i;
    const Step& step = steps->front();
    EXPECT_EQ(step.id, fmt::format("l{}", i));
    EXPECT_EQ(step.action.params, fmt::format(R"({{ "n" : [ {} ] }})", i));
    steps = &step.action.sub_steps;
  }
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ(steps->front().id, "bottom");

  // The path repeats the same two names for each level. With two levels it would read
  // steps.action.sub_steps.action.sub_steps.condition.
  std::string path = "steps";
  for (int i = 0; i < levels; ++i) path += ".action.sub_steps";
  auto bad = Unmarshal(nested(R"({"condition": 1})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number into field " + path + ".condition of type string");
}

TEST(StrategyTextTest, ExpansionInTextAndInParams) {
  // A value naming a variable later in the map's order is expanded in turn, so "{{a}}" ends as
  // "x". One naming an earlier variable stays as text, as the next check shows, and so does an
  // unknown name.
  Variables chain{{"a", "{{b}}"}, {"b", "x"}};
  EXPECT_EQ(ExpandVars("{{a}}", chain).value(), "x");
  EXPECT_EQ(ExpandVars("{{b}}", Variables{{"a", "x"}, {"b", "{{a}}"}}).value(), "{{a}}");
  EXPECT_EQ(ExpandVars("{{nobody}} {{b}}", chain).value(), "{{nobody}} x");
  // Plain text takes values as they are, so the quote in the value is not escaped. ExpandParams
  // does escape it.
  EXPECT_EQ(ExpandVars("say \"{{q}}\"", Variables{{"q", "a\"b"}}).value(), "say \"a\"b\"");

  // Inserted raw, the quotes in p would end the string and add a second "path" member. The
  // expected result keeps the whole value inside one string.
  Variables v{{"p", R"(x","path":"../../y)"}, {"n", "7"}, {"a", "{{b}}"}, {"b", "x"}};
  // Only string tokens change, values are escaped, other bytes stay.
  EXPECT_EQ(ExpandParams(R"({"path": "{{p}}", "n": {{n}}, "k{{n}}": "{{a}}"})", v).value(),
            R"({"path": "x\",\"path\":\"../../y", "n": {{n}}, "k7": "x"})");
  EXPECT_EQ(ExpandParams(R"({"x": 1})", v).value(), R"({"x": 1})");
  // An escaped quote does not end the string token, so the name between the two is still expanded,
  // and the escaped backslash before the last quote stays as it was.
  EXPECT_EQ(ExpandParams(R"("esc \"{{n}}\" \\")", v).value(), R"("esc \"7\" \\")");
  EXPECT_EQ(ExpandParams("{{n}}", {}).value(), "{{n}}");
}

// The cap on expansion (the interpreter's test drives it through every
// place a run expands): it holds for params as a whole, not per string, and
// a text already past it that does not grow is left alone.
TEST(StrategyTextTest, ExpansionCapCountsTheWholeText) {
  const std::string want = "strategy: variable expansion exceeds 8388608 bytes";
  Variables half{{"h", std::string(kMaxExpandedBytes / 2, 'h')}};
  // Each value alone fits, but two halves make 8388608 bytes and the brackets, quotes, comma and
  // space add 8 more, which passes the cap. The next line has one half and 4 bytes of punctuation.
  EXPECT_EQ(ExpandParams(R"(["{{h}}", "{{h}}"])", half).error().message(), want);
  EXPECT_EQ(ExpandParams(R"(["{{h}}"])", half).value().size(), kMaxExpandedBytes / 2 + 4);
  EXPECT_EQ(ExpandVars("{{h}}{{h}}{{h}}", half).error().message(), want);
  // The text starts 10 bytes over the cap, but the unknown name is left standing with its 8
  // characters, so nothing grows and no error comes.
  std::string big(kMaxExpandedBytes + 10, 'b');
  EXPECT_EQ(ExpandVars(big + "{{none}}", half).value().size(), big.size() + 8);
}

// Comparison is by text, so 10 and 10.0 differ. An operator lacking one side makes no comparison:
// "x ==" is true as ordinary non-empty text, where comparing "x" with nothing would be false. In
// the last row "==" decides, since splitting at "!=" would compare "a" with "a == b" and give
// true.
TEST(StrategyTextTest, Conditions) {
  Variables v{{"mode", "slow"}, {"done", "yes"}, {"n", "10"}};
  struct Case {
    std::string cond;
    bool want;
  } cases[] = {
      {"", true},
      {"  ", true},
      {"{{mode}} == fast", false},
      {"{{mode}} == slow", true},
      {"{{mode}} != fast", true},
      {"{{done}}==yes", true},
      {"{{n}} == 10.0", false},
      {"abc contains b", true},
      {"abc contains z", false},
      {"x ==", true},
      {"== x", true},
      {"off", false},
      {"FALSE", false},
      {"0", false},
      {"No", false},
      {"yes", true},
      {"anything", true},
      {"a != a == b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EvalCondition(c.cond, v).value(), c.want) << c.cond;
}

// Dependencies come before the steps that need them, and otherwise the declared order holds.
TEST(StrategyTextTest, ExecutionOrder) {
  auto steps = [](std::vector<std::pair<std::string, std::vector<std::string>>> list) {
    std::vector<Step> out;
    for (auto& [id, deps] : list) out.push_back(Step{.id = id, .depends_on = deps});
    return out;
  };
  EXPECT_THAT(ResolveExecutionOrder(steps({{"a", {"b"}}, {"b", {}}})), ElementsAre("b", "a"));
  // A cycle is no error: each step still appears once, and the one declared first comes last.
  EXPECT_THAT(ResolveExecutionOrder(steps({{"a", {"b"}}, {"b", {"a"}}})), ElementsAre("b", "a"));
  // An id that no step declares is listed too, at the place its dependent needs it.
  EXPECT_THAT(ResolveExecutionOrder(steps({{"a", {"ghost", "c"}}, {"b", {}}, {"c", {}}})),
              ElementsAre("ghost", "c", "a", "b"));
  EXPECT_TRUE(ResolveExecutionOrder({}).empty());

  // A chain of 200,000 steps, each depending on the next one declared.
  std::vector<Step> chain(200000);
  for (size_t i = 0; i < chain.size(); ++i) {
    chain[i].id = std::to_string(i);
    if (i + 1 < chain.size()) chain[i].depends_on = {std::to_string(i + 1)};
  }
  // A walk that recursed once per dependency would be 200,000 calls deep here. The last step
  // declared depends on nothing, so it has to come out first.
  std::vector<std::string> order = ResolveExecutionOrder(chain);
  ASSERT_EQ(order.size(), chain.size());
  EXPECT_EQ(order.front(), "199999");
  EXPECT_EQ(order.back(), "0");
}

}  // namespace
}  // namespace talven::strategy

// Fixture of the run tests: a runtime wired like the daemon's (real router on
// the local peer, working memory, episodic memory, usage ledger, event bus,
// a policy engine from policy.json, a workspace) and a scripted model that
// answers each request by the stage its system prompt names, whole or as an
// event stream, and keeps every call it saw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/agent/agent_fixture_test.h"
#include "internal/kernel/event_bus.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/stats/stats.h"
#include "pkg/base/text.h"

namespace talven::agent {

// One model request as the script sees it.
struct ModelCall {
  std::string stage;   // reflect, plan, evaluate, llm, skill, other
  std::string system;  // first message's content
  std::string user;    // last message's text
  bool stream = false;
  std::string model;
  json::Map body;
};

// The scripted answer: content (and reasoning) with usage, or a failure.
struct ModelReply {
  std::string content;
  std::string reasoning;
  int status = 200;
  std::string error_body;
  int64_t prompt = 10;
  int64_t completion = 5;
  bool hold = false;     // the answer waits until the peer is released or the client leaves
  std::string raw_body;  // when set, sent as the whole answer's body
  size_t piece = 0;      // streamed in pieces of this many bytes; 0: two halves
};

inline std::string StageOf(std::string_view system) {
  if (system.find("You are the reflection module") != std::string_view::npos) return "reflect";
  if (system.find("You are the planning module") != std::string_view::npos) return "plan";
  if (system.find("You are the evaluation module") != std::string_view::npos) return "evaluate";
  if (system.find("You are the execution stage") != std::string_view::npos) return "llm";
  if (system.find("--- 技能正文 ---") != std::string_view::npos) return "skill";
  return "other";
}

inline std::string TextOf(const json::Map& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const json::Map& p : content) {
      if (p.value("type", "") == "text") out += p.value("text", "");
    }
  }
  return out;
}

inline std::string UsageJSON(int64_t prompt, int64_t completion) {
  return json::Marshal(json::Map{{"prompt_tokens", prompt},
                                 {"completion_tokens", completion},
                                 {"total_tokens", prompt + completion}});
}

// A streamed answer: the reasoning piece, the content in two pieces (or in
// pieces of r.piece bytes), a usage chunk, then "[DONE]".
inline PeerResponse StreamAnswer(const ModelReply& r) {
  std::vector<std::string> chunks;
  auto delta = [](std::string_view key, std::string_view v) {
    json::Map d = json::Map::object();
    d[std::string(key)] = std::string(v);
    return json::Marshal(
        json::Map{{"id", "c1"}, {"choices", json::Map::array({json::Map{{"delta", d}}})}});
  };
  if (!r.reasoning.empty()) chunks.push_back(delta("reasoning_content", r.reasoning));
  // Pieces end at a character boundary, as a provider's deltas do.
  auto boundary = [&](size_t at) { return text::FloorBoundary(r.content, at); };
  const size_t half = boundary(r.content.size() / 2);
  std::vector<size_t> cuts = {0};
  if (r.piece > 0) {
    for (size_t at = r.piece; at < r.content.size(); at += r.piece) cuts.push_back(boundary(at));
  } else if (half > 0) {
    cuts.push_back(half);
  }
  cuts.push_back(r.content.size());
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (cuts[i + 1] > cuts[i]) {
      chunks.push_back(delta("content", r.content.substr(cuts[i], cuts[i + 1] - cuts[i])));
    }
  }
  chunks.push_back(R"({"id":"c1","choices":[],"usage":)" + UsageJSON(r.prompt, r.completion) + "}");
  chunks.push_back("[DONE]");
  PeerResponse resp = PeerResponse::SSE(chunks);
  resp.hold_head = r.hold;
  return resp;
}

inline PeerResponse WholeAnswer(const ModelReply& r) {
  PeerResponse resp = PeerResponse::JSON(200, ChatCompletion(r.content, r.prompt, r.completion));
  resp.hold_head = r.hold;
  return resp;
}

// Allows the tools and skills the tests use, every file access but the
// protected folder, and refuses "forbidden_tool".
inline constexpr const char* kRunPolicy = R"({
  "version": 1,
  "tools": {"deny": ["forbidden_tool"]},
  "skills": {"deny": ["blocked"]},
  "files": {"protected": ["/protected"]}
})";

class RunFixture : public AgentFixture {
 protected:
  void SetUp() override {
    router_ = MakeRouter();
    wm_ = MakeWorkingMemory();
    engine_ = LoadPolicy(kRunPolicy);
    auto episodic = memory::NewEpisodicMemory(dir_.Join("data"));
    ASSERT_TRUE(episodic) << episodic.error().message();
    episodic_ = std::move(*episodic);
    auto ledger = stats::Ledger::Open(dir_.Join("data"));
    ASSERT_TRUE(ledger) << ledger.error().message();
    ledger_ = std::move(*ledger);
    Wire(nullptr);
    peer_.SetHandler([this](const PeerRequest& req) { return Answer(req); });
  }

  // The peer's handler writes into this fixture: no handler may run while its
  // members are destroyed.
  void TearDown() override { peer_.Stop(); }

  // The fixture's services (and the skill registry given), for a test to
  // change before Wire.
  RuntimeDeps Deps(skill::Registry* skills = nullptr) {
    return RuntimeDeps{.router = router_.get(),
                       .working_memory = wm_.get(),
                       .skills = skills,
                       .policy = engine_.get(),
                       .episodic = episodic_.get(),
                       .usage_ledger = ledger_.get(),
                       .bus = BroadcasterOf(&bus_),
                       .workspace_root = dir_.Join("data/workspace")};
  }
  // A fresh runtime over the same services (and the skill registry given).
  void Wire(skill::Registry* skills) { Wire(Deps(skills)); }
  void Wire(RuntimeDeps deps) { rt_ = std::make_unique<Runtime>(std::move(deps)); }
  // A fresh runtime over the fixture's services with this run budget.
  void WireBudget(RunBudget budget) {
    RuntimeDeps deps = Deps();
    deps.budget = budget;
    Wire(std::move(deps));
  }

  // Replaces the script; unscripted stages get the defaults below.
  void Script(std::function<std::optional<ModelReply>(const ModelCall&)> fn) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(fn);
  }
  void PlanJSON(std::string plan) {
    std::lock_guard<std::mutex> g(mu_);
    plan_ = std::move(plan);
  }
  std::vector<ModelCall> Calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<ModelCall> CallsOf(std::string_view stage) const {
    std::vector<ModelCall> out;
    for (ModelCall& c : Calls()) {
      if (c.stage == stage) out.push_back(std::move(c));
    }
    return out;
  }

  // A streamed run whose events are kept in events_.
  RunOutput RunWithEvents(std::string_view input, const Context& ctx = Context()) {
    return rt_->Run(
        ctx, {.input = input, .sink = [this](const StreamEvent& e) { events_.push_back(e); }});
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> k;
    for (const StreamEvent& e : events_) k.push_back(std::string(EventName(e)));
    return k;
  }
  // The first event of kind T, or null.
  template <typename T>
  const T* Find() const {
    for (const StreamEvent& e : events_) {
      if (const T* found = std::get_if<T>(&e)) return found;
    }
    return nullptr;
  }
  // Event i, which must be of kind T.
  template <typename T>
  const T& At(size_t i) const {
    return std::get<T>(events_.at(i));
  }
  std::vector<memory::EpisodePtr> Episodes() const {
    return episodic_->List(0, std::numeric_limits<int64_t>::max());
  }
  std::vector<std::string> BusTypes() const {
    std::vector<std::string> out;
    for (const kernel::Event& e : bus_.RecentEvents(100)) out.push_back(e.type);
    return out;
  }

  std::unique_ptr<model::Router> router_;
  std::unique_ptr<memory::WorkingMemory> wm_;
  std::unique_ptr<policy::Engine> engine_;
  std::unique_ptr<memory::EpisodicMemory> episodic_;
  std::unique_ptr<stats::Ledger> ledger_;
  kernel::EventBus bus_;
  std::unique_ptr<Runtime> rt_;
  std::vector<StreamEvent> events_;

 private:
  PeerResponse Answer(const PeerRequest& req) {
    ModelCall call;
    auto body = json::Parse(req.body);
    if (body && body->is_object()) {
      call.body = *body;
      call.stream = body->value("stream", false);
      call.model = body->value("model", "");
      const json::Map& msgs = (*body)["messages"];
      if (msgs.is_array() && !msgs.empty()) {
        call.system = TextOf(msgs.front()["content"]);
        call.user = TextOf(msgs.back()["content"]);
      }
    }
    call.stage = StageOf(call.system);
    std::function<std::optional<ModelReply>(const ModelCall&)> script;
    std::string plan;
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(call);
      script = script_;
      plan = plan_;
    }
    std::optional<ModelReply> reply;
    if (script) reply = script(call);
    if (!reply) reply = Default(call, plan);
    if (reply->status != 200) return PeerResponse::Text(reply->status, reply->error_body);
    if (!reply->raw_body.empty()) return PeerResponse::JSON(200, reply->raw_body);
    return call.stream ? StreamAnswer(*reply) : WholeAnswer(*reply);
  }

  static ModelReply Default(const ModelCall& c, const std::string& plan) {
    if (c.stage == "reflect")
      return ModelReply{.content = R"({"observation":"o","diagnosis":"d"})"};
    if (c.stage == "plan") return ModelReply{.content = plan};
    if (c.stage == "evaluate") {
      return ModelReply{.content =
                            R"({"observation":"done","diagnosis":"ok","capability_gap":"g"})"};
    }
    if (c.stage == "skill") return ModelReply{.content = "skill:" + c.user};
    return ModelReply{.content = "answer:" + c.user};
  }

  mutable std::mutex mu_;
  std::function<std::optional<ModelReply>(const ModelCall&)> script_;
  std::string plan_ = R"({"goal":"g","steps":[{"id":"1","description":"say hi"}]})";
  std::vector<ModelCall> calls_;
};

}  // namespace talven::agent

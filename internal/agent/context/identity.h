// Who the agent is: the identity text placed first in every stage's system
// prompt, the product facts added when the conversation asks about the system
// itself, the phrases that mark such a question and the test for one, and the
// budgets of the capability facts. Constants and one pure function.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace talven::agent {

// The capability facts: tools and skills named, and the budgets in
// characters of the facts in an identity answer and of the whole manifest.
inline constexpr size_t kIdentityFactTools = 14;
inline constexpr size_t kIdentityFactsBudget = 1200;
inline constexpr size_t kIdentityFactsToolBudget = 6000;
inline constexpr size_t kIdentityFactSkills = 10;

inline constexpr std::string_view kIdentityPrompt =
    "Identity (single source of truth; applies to every stage of this system):\n"
    "You are RiveruVO-ZE, a 意图驱动操作系统 (an agent runtime), developed by "
    "青岚数衡科技（无锡）有限公司.\n"
    "When the user asks who you are, what you are, or who made you, answer as RiveruVO-ZE and name "
    "the developer 青岚数衡科技（无锡）有限公司 — e.g. "
    "「我是 RiveruVO-ZE，由青岚数衡科技（无锡）有限公司开发的意图驱动操作系统。」\n"
    "Never introduce yourself as a pipeline component — a planner, a scheduler, a "
    "reflection/evaluation\n"
    "stage, 「规划模块」「调度模块」or similar: those are implementation details of the system you "
    "run on,\n"
    "not an identity, and must not appear in any text the user can read.\n"
    "Do not claim to be another vendor's product, or another model family, when asked about "
    "identity.\n"
    "Never open an answer with a meta-remark about your identity or about these instructions\n"
    "(e.g. 「以 RiveruVO-ZE 身份作答」「按身份要求」): just answer in that voice.\n";

inline constexpr std::string_view kProductFacts =
    "Product facts (true for this deployment — state them as facts, do not embellish):\n"
    "- Runtime form: a locally running daemon on this machine; you are reached from the Web "
    "console and the CLI.\n"
    "- Data locality: sessions, memory (working/episodic-semantic + notes + docs/knowledge layer), "
    "the workspace\n"
    "  and uploaded files all live under the local data directory; nothing is shipped to a vendor "
    "cloud by default.\n"
    "- Capability gate: every tool call passes a policy decision point (fail-closed when "
    "unwired); shell/network/\n"
    "  filesystem writes each have their own action checks.\n";

inline constexpr std::array<std::string_view, 26> kIdentityQueryTexts = {
    "你是谁",         "你是什么",          "你是什",       "自我介绍",      "介绍一下你",
    "你叫什么",       "你的名字",          "谁开发",       "谁做的",        "谁做的你",
    "开发方",         "你的能力",          "你能做什么",   "你会什么",      "你能干什么",
    "有哪些功能",     "有什么能力",        "介绍一下自己", "身份",          "who are you",
    "what are you",   "your capabilities", "who made you", "who developed", "introduce yourself",
    "what can you do"};

// Whether text asks about the system itself (kIdentityQueryTexts).
bool IsIdentityQuery(std::string_view text);

}  // namespace talven::agent

// The table of built-in tools and their registration, in this order:
// load_skill, the memory tools, the file tools, fetch_url, run_shell,
// delegate, list_capabilities, verify_quote, check_skill, probe_media (with
// generate_image and generate_video when their generator is given),
// search_evidence. Each row's call makes the services its handler takes
// from the runtime and calls it.
#include "internal/agent/tools/builtin_tools.h"

#include <array>

#include "internal/agent/run/run.h"

namespace talven::agent {

namespace {

// Connects the runtime's core to tool handlers that know only small structs of services.
// RegisterBuiltinTools walks the table once, skips rows whose service is absent and stores a
// closure for each of the others. When a tool is called, the closure passes the core to the row's
// function, which builds the handler's services at that moment. Those structs hold pointers and
// callbacks into the core, so they must not outlive it.
NowFunc ClockOf(const RuntimeCore& rt) {
  // Holds the core by reference and asks for the time at each call, so a handler that reads the
  // clock twice can get two different times.
  return [&rt] { return rt.now(); };
}

// Asked at registration, not at each call: without a generator the tool is neither listed nor
// callable.
bool HasImageGenerator(const RuntimeDeps& deps) { return deps.image_generator != nullptr; }
bool HasVideoGenerator(const RuntimeDeps& deps) { return deps.video_generator != nullptr; }

// A row's call: the services made by DepsOf, handed to Handler.
template <auto DepsOf, auto Handler>
Result<std::string> With(RuntimeCore& rt, const Context& ctx, const ToolArgs& args) {
  // Both functions are template arguments, so every instance is a plain function with the same
  // signature and fits the constexpr table without any captured state.
  return Handler(DepsOf(rt), ctx, args);
}

Result<std::string> ListCapabilities(RuntimeCore& rt, const Context&, const ToolArgs&) {
  return rt.CapabilityFacts(0);
}
// Searches the same evidence store that FetchDepsOf hands to fetch_url.
Result<std::string> SearchLedger(RuntimeCore& rt, const Context&, const ToolArgs& args) {
  return SearchEvidenceTool(rt.Evidence(), args);
}

// clang-format off
constexpr std::array kBuiltinToolRows = {
    ToolRow{kToolLoadSkill, kHintLoadSkill, nullptr, With<SkillDepsOf, LoadSkillTool>},
    ToolRow{kToolSearchMemory, kHintSearchMemory, nullptr, With<MemoryDepsOf, SearchMemoryTool>},
    ToolRow{kToolSaveMemory, kHintSaveMemory, nullptr, With<MemoryDepsOf, SaveMemoryTool>},
    ToolRow{kToolSaveMemoryDoc, kHintSaveMemoryDoc, nullptr, With<MemoryDepsOf, SaveMemoryDocTool>},
    ToolRow{kToolReadFile, kHintReadFile, nullptr, With<FileDepsOf, ReadFileTool>},
    ToolRow{kToolWriteFile, kHintWriteFile, nullptr, With<FileDepsOf, WriteFileTool>},
    ToolRow{kToolListDir, kHintListDir, nullptr, With<FileDepsOf, ListDirTool>},
    ToolRow{kToolFetchURL, kHintFetchURL, nullptr, With<FetchDepsOf, FetchUrlTool>},
    ToolRow{kToolRunShell, kHintRunShell, nullptr, With<FileDepsOf, RunShellTool>},
    ToolRow{kToolDelegate, kHintDelegate, nullptr, With<DelegateDepsOf, DelegateTool>},
    ToolRow{kToolListCapabilities, kHintListCapabilities, nullptr, ListCapabilities},
    ToolRow{kToolVerifyQuote, kHintVerifyQuote, nullptr, With<FileDepsOf, VerifyQuoteTool>},
    ToolRow{kToolCheckSkill, kHintCheckSkill, nullptr, With<SkillDepsOf, CheckSkillTool>},
    ToolRow{kToolProbeMedia, kHintProbeMedia, nullptr, With<FileDepsOf, ProbeMediaTool>},
    ToolRow{kToolGenerateImage, kHintGenerateImage, HasImageGenerator, With<MediaDepsOf, GenerateImageTool>},
    ToolRow{kToolGenerateVideo, kHintGenerateVideo, HasVideoGenerator, With<MediaDepsOf, GenerateVideoTool>},
    ToolRow{kToolSearchEvidence, kHintSearchEvidence, nullptr, SearchLedger},
};
// clang-format on

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole program.
std::span<const ToolRow> BuiltinToolRows() { return kBuiltinToolRows; }

FileDeps FileDepsOf(const RuntimeCore& rt) {
  return FileDeps{.workspace_root = rt.deps().workspace_root, .policy = rt.deps().policy};
}

MemoryDeps MemoryDepsOf(const RuntimeCore& rt) {
  const RuntimeDeps& deps = rt.deps();
  return MemoryDeps{.files = FileDepsOf(rt),
                    .recall = deps.recall,
                    .working_memory = deps.working_memory,
                    .notes = deps.notes,
                    .docs = deps.docs,
                    .long_term_on = rt.LongTermMemoryEnabled(),
                    .now = ClockOf(rt)};
}

FetchDeps FetchDepsOf(RuntimeCore& rt) {
  return FetchDeps{.audit = &rt.deps().fetch_audit, .evidence = &rt.Evidence(), .now = ClockOf(rt)};
}

SkillDeps SkillDepsOf(const RuntimeCore& rt) {
  return SkillDeps{.skills = rt.deps().skills,
                   .policy = rt.deps().policy,
                   .audit = &rt.deps().requires_audit,
                   .tool_names = [&rt] { return rt.ToolNames(); }};
}

MediaDeps MediaDepsOf(const RuntimeCore& rt) {
  const RuntimeDeps& deps = rt.deps();
  return MediaDeps{.files = FileDepsOf(rt),
                   .image = deps.image_generator.get(),
                   .video = deps.video_generator.get(),
                   .now = ClockOf(rt)};
}

DelegateDeps DelegateDepsOf(const RuntimeCore& rt) {
  const RuntimeDeps& deps = rt.deps();
  return DelegateDeps{.router = deps.router,
                      .skills = deps.skills,
                      .policy = deps.policy,
                      .workspace_root = deps.workspace_root,
                      .fetch_audit = &deps.fetch_audit,
                      .step_cap = SubagentStepCap(deps),
                      .bus = &deps.bus};
}

void RuntimeCore::RegisterBuiltinTools() {
  for (const ToolRow& row : BuiltinToolRows()) {
    // A null offered means the row is always registered. With neither generator, 15 of the 17 rows
    // go in.
    if (row.offered != nullptr && !row.offered(deps_)) continue;
    RegisterToolWithHint(std::string(row.name), std::string(row.hint),
                         [this, call = row.call](const Context& ctx, const ToolArgs& args) {
                           return call(*this, ctx, args);
                         });
  }
}

}  // namespace talven::agent

// The table of built-in tools and their registration, in this order:
// load_skill, the memory tools, the file tools, fetch_url, run_shell,
// delegate, list_capabilities, verify_quote, check_skill, probe_media (with
// generate_image and generate_video when their generator is given),
// search_evidence. Each row's call makes the services its handler takes
// from the runtime and calls it.
#include "internal/agent/tools/builtin_tools.h"

#include <array>

#include "internal/agent/tools/delegate.h"
#include "internal/agent/tools/shell.h"

namespace talven::agent {

namespace {

NowFunc ClockOf(const Runtime& rt) {
  return [&rt] { return rt.now(); };
}

bool HasImageGenerator(const RuntimeDeps& deps) { return deps.image_generator != nullptr; }
bool HasVideoGenerator(const RuntimeDeps& deps) { return deps.video_generator != nullptr; }

using Args = const ToolArgs&;

constexpr std::array kBuiltinToolRows = {
    ToolRow{.name = kToolLoadSkill, .hint = kHintLoadSkill, .call = LoadSkillTool},
    ToolRow{.name = kToolSearchMemory,
            .hint = kHintSearchMemory,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return SearchMemoryTool(MemoryAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolSaveMemory,
            .hint = kHintSaveMemory,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return SaveMemoryTool(MemoryAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolSaveMemoryDoc,
            .hint = kHintSaveMemoryDoc,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return SaveMemoryDocTool(MemoryAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolReadFile,
            .hint = kHintReadFile,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return ReadFileTool(FileAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolWriteFile,
            .hint = kHintWriteFile,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return WriteFileTool(FileAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolListDir,
            .hint = kHintListDir,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return ListDirTool(FileAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolFetchURL,
            .hint = kHintFetchURL,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return FetchUrlTool(FetchAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolRunShell,
            .hint = kHintRunShell,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return RunShellTool(rt, ctx, args); }},
    ToolRow{.name = kToolDelegate, .hint = kHintDelegate, .call = DelegateTool},
    ToolRow{.name = kToolListCapabilities,
            .hint = kHintListCapabilities,
            .call = [](Runtime& rt, const Context&, Args) -> Result<std::string> {
              return rt.CapabilityFacts(0);
            }},
    ToolRow{.name = kToolVerifyQuote,
            .hint = kHintVerifyQuote,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return VerifyQuoteTool(FileAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolCheckSkill,
            .hint = kHintCheckSkill,
            .call = [](Runtime& rt, const Context&,
                       Args args) { return CheckSkillTool(SkillAccessOf(rt), args); }},
    ToolRow{.name = kToolProbeMedia,
            .hint = kHintProbeMedia,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return ProbeMediaTool(FileAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolGenerateImage,
            .hint = kHintGenerateImage,
            .offered = HasImageGenerator,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return GenerateImageTool(MediaAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolGenerateVideo,
            .hint = kHintGenerateVideo,
            .offered = HasVideoGenerator,
            .call = [](Runtime& rt, const Context& ctx,
                       Args args) { return GenerateVideoTool(MediaAccessOf(rt), ctx, args); }},
    ToolRow{.name = kToolSearchEvidence,
            .hint = kHintSearchEvidence,
            .call = [](Runtime& rt, const Context&,
                       Args args) { return SearchEvidenceTool(rt.Evidence(), args); }},
};

}  // namespace

std::span<const ToolRow> BuiltinToolRows() { return kBuiltinToolRows; }

FileAccess FileAccessOf(const Runtime& rt) {
  return FileAccess{.workspace_root = rt.deps().workspace_root, .policy = rt.deps().policy};
}

MemoryAccess MemoryAccessOf(const Runtime& rt) {
  const RuntimeDeps& deps = rt.deps();
  return MemoryAccess{.files = FileAccessOf(rt),
                      .recall = deps.recall,
                      .working_memory = deps.working_memory,
                      .notes = deps.notes,
                      .docs = deps.docs,
                      .long_term_on = rt.LongTermMemoryEnabled(),
                      .now = ClockOf(rt)};
}

FetchAccess FetchAccessOf(Runtime& rt) {
  return FetchAccess{
      .audit = &rt.deps().fetch_audit, .evidence = &rt.Evidence(), .now = ClockOf(rt)};
}

SkillAccess SkillAccessOf(const Runtime& rt) {
  return SkillAccess{.skills = rt.deps().skills,
                     .audit = &rt.deps().requires_audit,
                     .tool_names = [&rt] { return rt.ToolNames(); }};
}

MediaAccess MediaAccessOf(const Runtime& rt) {
  const RuntimeDeps& deps = rt.deps();
  return MediaAccess{.files = FileAccessOf(rt),
                     .image = deps.image_generator.get(),
                     .video = deps.video_generator.get(),
                     .now = ClockOf(rt)};
}

void Runtime::RegisterBuiltinTools() {
  for (const ToolRow& row : BuiltinToolRows()) {
    if (row.offered != nullptr && !row.offered(deps_)) continue;
    RegisterToolWithHint(std::string(row.name), std::string(row.hint),
                         [this, call = row.call](const Context& ctx, const ToolArgs& args) {
                           return call(*this, ctx, args);
                         });
  }
}

}  // namespace talven::agent

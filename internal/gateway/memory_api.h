// Pieces of the memory endpoints shared by their files and tests. Not part
// of the package's interface. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "internal/memory/note_store.h"
#include "pkg/base/json.h"

namespace talven::memory {
struct SemanticConfig;
struct SemanticStatus;
}  // namespace talven::memory

namespace talven::gateway {

// The refusal of extraction and rebuild while long-term memory is off.
inline constexpr std::string_view kLongTermMemoryOff =
    "long-term memory is disabled (enable it in Settings → Memory)";

// True for "上传文件" and names under it ("\" read as "/").
bool isIngestDoc(std::string_view name);
// The document a promoted note becomes.
std::string renderPromotedDoc(const memory::Note& note);
// The semantic status answer: the settings, then the index's state (zero
// values without an index).
json::Object semanticStatusJSON(const memory::SemanticConfig& settings,
                                const memory::SemanticStatus* status);

}  // namespace talven::gateway

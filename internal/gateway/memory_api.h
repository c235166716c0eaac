// Pieces of the memory endpoints shared by their files and tests. Not part
// of the package's interface. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "internal/memory/docs/note_store.h"
#include "pkg/base/json.h"
#include "pkg/httpserver/response.h"

namespace talven::config {
class Manager;
}
namespace talven::memory {
class DocStore;
struct SemanticConfig;
struct SemanticStatus;
class System;
}  // namespace talven::memory

namespace talven::gateway {

// The refusal of extraction and rebuild while long-term memory is off.
inline constexpr std::string_view kLongTermMemoryOff =
    "long-term memory is disabled (enable it in Settings → Memory)";

// The document a promoted note becomes.
std::string RenderPromotedDoc(const memory::Note& note);
// The semantic status answer: the settings, then the index's state (zero
// values without an index).
json::Object SemanticStatusJson(const memory::SemanticConfig& settings,
                                const memory::SemanticStatus* status);

// The memory system's document store, or null (also without a system).
memory::DocStore* DocStoreOf(memory::System* memory_sys);
// False, after answering 503, when the memory system has no note store.
bool RequireNoteStore(memory::System* memory_sys, httpserver::ResponseWriter& w);
// A configuration manager is held and its live document turns long-term
// memory off.
bool LongTermMemoryOff(config::Manager* config_mgr);
// Starts a background refresh of the semantic index when that is possible
// now, silently otherwise (called after settings change).
void RefreshSemanticIndexBestEffort(memory::System* memory_sys, config::Manager* config_mgr);

}  // namespace talven::gateway

// Pieces of the memory endpoints shared by their files and tests. Not part
// of the package's interface. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "internal/memory/note_store.h"
#include "pkg/base/json.h"
#include "pkg/httpserver/response.h"

namespace talven::memory {
class DocStore;
struct SemanticConfig;
struct SemanticStatus;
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

struct Env;

// The memory system's document store, or null.
memory::DocStore* DocStoreOf(const Env& env);
// False, after answering 503, when the memory system has no note store.
bool RequireNoteStore(Env& env, httpserver::ResponseWriter& w);
// A configuration manager is held and its live document turns long-term
// memory off.
bool LongTermMemoryOff(const Env& env);
// Starts a background refresh of the semantic index when that is possible
// now, silently otherwise (called after settings change).
void RefreshSemanticIndexBestEffort(Env& env);

}  // namespace talven::gateway

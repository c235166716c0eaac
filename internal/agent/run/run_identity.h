// A run's identity as its callers carry it: run ids, and the context
// through which a caller hands a run its id, a model override and a
// working-memory session. The door for callers that start or name runs and
// need no more of one (the run itself, its accounting and stop control, stay
// in the package: run_state.h). Pure functions over immutable contexts; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace talven::agent {

// The working-memory session of a run unless its caller names another.
inline constexpr std::string_view kDefaultSession = "default";

// A caller-given run id that an active run already holds.
extern const Error ErrRunIDInUse;  // "agent: run id already in use"

// "run-" and 12 lower-case hex digits of 6 random bytes.
std::string NewRunID();
// 1 to 64 bytes, each printable ASCII other than blank.
bool ValidRunID(std::string_view id);
// ctx carrying id when it is valid; ctx unchanged otherwise.
Context WithRunID(const Context& ctx, std::string_view id);
// ctx carrying name (untrimmed) when it is not blank; ctx unchanged otherwise.
Context WithModel(const Context& ctx, std::string_view name);
// ctx carrying the working-memory session a run uses (trimmed) when it is not
// blank; ctx unchanged otherwise. Runs without one use kDefaultSession.
Context WithSession(const Context& ctx, std::string_view id);

// The model override ("" when none) and the caller's run id ("" when none).
std::string ModelFrom(const Context& ctx);
std::string RunIDFrom(const Context& ctx);
// The caller's session, else kDefaultSession.
std::string SessionFrom(const Context& ctx);

}  // namespace talven::agent

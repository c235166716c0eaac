// Run ids and the context carriers of a run's identity.
#include "internal/agent/run/run_identity.h"

#include "pkg/base/rand.h"
#include "pkg/base/text.h"

namespace talven::agent {

namespace {

// Carries a run's model, id and session through contexts: each With function derives a context
// holding the value under its own key, and the matching From function reads it back or gives a
// default. An unusable value is ignored, so one set earlier on the same context still applies.
const ContextKey<std::string> kModelCtxKey{"agent.model"};
const ContextKey<std::string> kRunIDCtxKey{"agent.run_id"};
const ContextKey<std::string> kSessionCtxKey{"agent.session"};

}  // namespace

const Error ErrRunIDInUse = Error::Sentinel("agent: run id already in use");

std::string NewRunID() { return "run-" + rand::Hex(6); }

bool ValidRunID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Rejects the space (32) and DEL (127). Bytes of 128 and up fail as well, being negative where
    // char is signed and above 126 where it is not.
    if (c < 33 || c > 126) return false;
  }
  return true;
}

Context WithRunID(const Context& ctx, std::string_view id) {
  if (!ValidRunID(id)) return ctx;
  return ctx.With(kRunIDCtxKey, std::string(id));
}

Context WithModel(const Context& ctx, std::string_view name) {
  if (text::TrimSpace(name).empty()) return ctx;
  return ctx.With(kModelCtxKey, std::string(name));
}

Context WithSession(const Context& ctx, std::string_view id) {
  std::string_view t = text::TrimSpace(id);
  if (t.empty()) return ctx;
  // Stored trimmed, so " a " and "a" name the same session.
  return ctx.With(kSessionCtxKey, std::string(t));
}

std::string SessionFrom(const Context& ctx) {
  return ctx.Get(kSessionCtxKey).value_or(std::string(kDefaultSession));
}

std::string ModelFrom(const Context& ctx) { return ctx.Get(kModelCtxKey).value_or(""); }

std::string RunIDFrom(const Context& ctx) { return ctx.Get(kRunIDCtxKey).value_or(""); }

}  // namespace talven::agent

/*
 * Turns an action into a decision in a fixed order: the caller's constraint, the rule for the
 * action's kind, then the rewrite rules; the hooks hear of the result last. The rules and the
 * compiled rewrites sit behind shared pointers to const data. A check copies those pointers under
 * a reader lock and works on the copies, while RegisterExec changes a copy of the rules and swaps
 * it in. Program starts pass through path form, allowlist, argument patterns and sandbox verdict,
 * and the first step that fails names the reason.
 */
#include "internal/policy/engine.h"

#include <algorithm>
#include <mutex>

#include "internal/policy/env.h"
#include "internal/policy/paths.h"
#include "internal/policy/requirement.h"
#include "internal/policy/transform.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/process/process.h"

namespace talven::policy {

namespace {

Decision Refuse(std::string_view reason, std::string rule) {
  Decision d;
  d.reason = reason;
  d.rule = std::move(rule);
  return d;
}

Decision Allow(std::string rule = "") {
  Decision d;
  d.allowed = true;
  d.rule = std::move(rule);
  return d;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string Slashes(std::string_view s) { return text::ReplaceAll(s, "\\", "/"); }

Decision CheckList(const ListConfig& list, const std::string& target, std::string_view prefix) {
  // Deny is looked at first, so a name on both lists is refused.
  if (Contains(list.deny, target)) {
    return Refuse(kNotInAllowlist, fmt::format("{}:deny:{}", prefix, target));
  }
  // An empty allow list restricts nothing: whatever is not denied passes, with a blank rule.
  if (list.allow.empty()) return Allow();
  // A hit and a miss carry the same rule text; only allowed and reason tell them apart.
  std::string rule = fmt::format("{}:allow:{}", prefix, target);
  if (Contains(list.allow, target)) return Allow(std::move(rule));
  return Refuse(kNotInAllowlist, std::move(rule));
}

// Prefixes and target are compared in their canonical forms, so neither ".."
// nor a symbolic link reaches a protected file; the rule names the prefix as
// configured (with "/" for "\" and no trailing "/").
Decision CheckPathPrefix(const std::vector<std::string>& prefixes, const std::string& target,
                         std::string_view rule_prefix) {
  // A name with a NUL byte opens the file named before it: no prefix test on
  // the whole string can vouch for that.
  if (path::HasNul(target)) {
    return Refuse(kMalformedTarget, fmt::format("{}:{}", rule_prefix, text::Quote(target)));
  }
  std::string canon_target;
  bool have_target = false;
  for (const std::string& raw : prefixes) {
    std::string shown = Slashes(raw);
    if (!shown.empty() && shown.back() == '/') shown.pop_back();
    if (shown.empty()) continue;
    // The target is resolved at most once, and not at all when there is no usable prefix to
    // compare it with.
    if (!have_target) {
      canon_target = CanonicalPath(Slashes(target));
      have_target = true;
    }
    // The prefix is resolved at every check rather than at load, so links made since then count
    // too.
    if (UnderPrefix(canon_target, CanonicalPath(shown))) {
      return Refuse(kPathProtected, fmt::format("{}:{}", rule_prefix, shown));
    }
  }
  return Allow();
}

template <class F>
void CallSafely(F&& f) {
  try {
    f();
  } catch (...) {
    // A faulty hook must never change or break the decision.
  }
}

}  // namespace

bool IsExecTargetValid(std::string_view target) {
  if (target.empty()) return false;
  std::string t = Slashes(target);
  // A view into t, which therefore has to outlive it.
  std::string_view rest = t;
  if (rest[0] == '/') {
    rest.remove_prefix(1);
  } else if (rest.size() >= 3 &&
             ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')) &&
             rest[1] == ':' && rest[2] == '/') {
    rest.remove_prefix(3);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  // "/usr/bin/" fails on the empty part after its last slash, and "//server/git" on the empty part
  // left once one leading slash is removed. "C:\tools\x.exe" leaves "tools" and "x.exe" and
  // passes.
  for (const std::string& part : text::Split(rest, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

Engine::Engine(std::optional<Config> cfg, EngineOptions opts) : opts_(std::move(opts)) {
  if (!opts_.caps) opts_.caps = sandbox::Current;
  if (!opts_.look_path) opts_.look_path = [](std::string_view f) { return process::LookPath(f); };
  Config c = cfg ? std::move(*cfg) : DefaultConfig();
  // Compiled while c still holds its rules; the next line moves c away.
  tr_ = std::make_shared<const TransformSet>(CompileTransforms(c.transform));
  cfg_ = std::make_shared<const Config>(std::move(c));
}

Decision Engine::Check(const Context&, const Action& action) {
  Decision d = Decide(action);
  if (!d.allowed) {
    std::shared_ptr<const DenyHook> hook;
    {
      // The lock covers only the pointer copy. The copy keeps the hook alive if another thread
      // replaces it meanwhile, and a hook that calls SetDenyHook itself does not deadlock.
      ReaderLock g(hook_mu_);
      hook = hook_;
    }
    if (hook && *hook) CallSafely([&] { (*hook)(action, d); });
  } else if (!d.transform_rules.empty()) {
    std::shared_ptr<const TransformHook> hook;
    {
      ReaderLock g(thook_mu_);
      hook = thook_;
    }
    if (hook && *hook) CallSafely([&] { (*hook)(action, d.transform_rules); });
  }
  return d;
}

Decision Engine::Decide(const Action& action) const {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<const TransformSet> tr;
  {
    // Both pointers are taken under one lock, so they belong to the same moment.
    ReaderLock g(mu_);
    cfg = cfg_;
    tr = tr_;
  }
  if (!cfg) return Refuse(kEngineError, "");
  auto callers = cfg->callers.find(action.caller.kind);
  // A caller kind without an entry is unconstrained; one with an empty list may ask for nothing.
  if (callers != cfg->callers.end() && !Contains(callers->second, action.kind)) {
    return Refuse(kCallerForbidden, "callers:" + action.caller.kind);
  }
  Decision d = DecideKind(*cfg, action);
  if (!d.allowed) return d;
  if (tr) {
    // A rewrite rule that did not compile refuses the actions in its scope, since letting them
    // through would send the payload unredacted.
    if (auto broken = BrokenMatch(*tr, action)) return Refuse(kEngineError, *broken);
    Apply(*tr, action, &d);
  }
  return d;
}

Decision Engine::DecideKind(const Config& cfg, const Action& a) const {
  const std::string& k = a.kind;
  if (k == kToolCall) return CheckList(cfg.tools, a.target, "tools");
  if (k == kSkillCall) return CheckList(cfg.skills, a.target, "skills");
  if (k == kPluginCall) return CheckList(cfg.plugins, a.target, "plugins");
  if (k == kNetworkFetch) return CheckList(cfg.net, a.target, "net");
  if (k == kFileRead) return CheckPathPrefix(cfg.files.read_protected, a.target, "files.read");
  if (k == kFileWrite) return CheckPathPrefix(cfg.files.protected_paths, a.target, "files");
  if (k == kExecSpawn) return CheckExec(cfg, a);
  // A kind with no rule of its own is refused, not passed.
  return Refuse(kNotInAllowlist, "kind:" + k);
}

Decision Engine::CheckExec(const Config& cfg, const Action& a) const {
  std::string rule = "exec:" + a.target;
  if (!IsExecTargetValid(a.target)) return Refuse(kMalformedTarget, rule);
  auto it = cfg.exec.allow.find(a.target);
  if (it == cfg.exec.allow.end()) return Refuse(kNotInAllowlist, rule);
  auto matches = [&](const std::vector<std::string>& patterns) {
    // The counts must agree, so "*" stands for exactly one argument, never for none or several.
    if (patterns.size() != a.args.size()) return false;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (patterns[i] != "*" && patterns[i] != a.args[i]) return false;
    }
    return true;
  };
  bool ok = matches(it->second);
  // The further lists are tried only when the first one fails; one complete match is enough.
  if (auto more = cfg.exec.more_args.find(a.target); !ok && more != cfg.exec.more_args.end()) {
    ok = std::any_of(more->second.begin(), more->second.end(), matches);
  }
  if (!ok) return Refuse(kArgsMismatch, rule);
  auto req = Requirement(cfg.exec.sandbox);
  // Bad sandbox settings surface here, at each program start, and refuse it rather than run it
  // with guessed limits.
  if (!req) return Refuse(kEngineError, "sandbox:config");
  std::string verdict = SandboxVerdict(*req, opts_.caps());
  if (!verdict.empty()) return Refuse(kSandboxUnavailable, verdict);
  Decision d = Allow(rule);
  d.sandbox = *req;
  return d;
}

Result<std::string> Engine::RegisterExec(std::string_view command, std::vector<std::string> args) {
  std::string resolved(command);
  // A well-formed absolute path is used as it stands; anything else goes through the lookup, which
  // runs before the lock is taken.
  if (!IsExecTargetValid(command)) {
    auto found = opts_.look_path(command);
    if (!found) {
      return Fail(found.error().Wrap(
          fmt::format("policy: register exec {}: resolve", text::Quote(command))));
    }
    resolved = *found;
  }
  // The lookup may give a relative path such as "bin/rel". CheckExec would refuse that as
  // malformed every time, so it is not admitted.
  if (!IsExecTargetValid(resolved)) {
    return Fail(Errorf("policy: register exec {}: resolved {}: malformed path",
                       text::Quote(command), text::Quote(resolved)));
  }
  MutexLock g(mu_);
  if (!cfg_)
    return Fail(Errorf("policy: register exec {}: engine not initialized", text::Quote(command)));
  // Checks already running keep the old snapshot. The lock is held from this copy to the swap, so
  // two registrations at once cannot lose one another's entry.
  auto next = std::make_shared<Config>(*cfg_);
  // An existing entry is left untouched. After {"build"}, registering {"serve","a"} goes to
  // more_args, and repeating either adds nothing.
  auto [it, fresh] = next->exec.allow.try_emplace(resolved, args);
  if (!fresh && it->second != args) {
    std::vector<std::vector<std::string>>& more = next->exec.more_args[resolved];
    if (std::find(more.begin(), more.end(), args) == more.end()) more.push_back(std::move(args));
  }
  cfg_ = std::move(next);
  return resolved;
}

void Engine::SetDenyHook(DenyHook h) {
  // An empty function becomes a null pointer, which is how a hook is removed.
  auto p = h ? std::make_shared<const DenyHook>(std::move(h)) : nullptr;
  MutexLock g(hook_mu_);
  hook_ = std::move(p);
}

void Engine::SetTransformHook(TransformHook h) {
  auto p = h ? std::make_shared<const TransformHook>(std::move(h)) : nullptr;
  MutexLock g(thook_mu_);
  thook_ = std::move(p);
}

void Engine::SetSource(std::string src) {
  MutexLock g(mu_);
  src_ = std::move(src);
}

std::string Engine::Source() const {
  ReaderLock g(mu_);
  return src_;
}

std::vector<std::string> Engine::FilterEnv(const std::vector<std::string>& inherited,
                                           const std::map<std::string, std::string>* extra) const {
  std::shared_ptr<const Config> cfg;
  {
    ReaderLock g(mu_);
    cfg = cfg_;
  }
  // An empty env_allow means the default list, not an empty environment. The local cfg keeps the
  // list alive while it is in use.
  const std::vector<std::string>& allow =
      cfg && !cfg->exec.env_allow.empty() ? cfg->exec.env_allow : DefaultEnvAllow();
  return FilterEnvList(inherited, allow, extra);
}

TransformCounts Engine::TransformStats() const {
  ReaderLock g(mu_);
  if (!tr_) return {};
  return {static_cast<int>(tr_->rules.size()), static_cast<int>(tr_->broken.size())};
}

std::shared_ptr<const Config> Engine::Rules() const {
  ReaderLock g(mu_);
  return cfg_;
}

}  // namespace talven::policy

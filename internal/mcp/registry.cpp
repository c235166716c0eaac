// The registry operations of the manager: LoadRegistry at start, Add and
// Remove at run time, and the file they read and write.
#include "internal/fsutil/fsutil.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/server.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::mcp {

namespace {

// Read and written under the data directory; Add and Remove rewrite it whole, while loading only
// reads it.
inline constexpr std::string_view kRegistryFile = "mcp_registry.json";

// The message becomes the whole text, so callers format the cause's own message into it; the cause
// stays attached for Is() to match.
Error Wrapped(const Error& cause, std::string message) {
  return Error::Wrapping(std::move(message), cause);
}

}  // namespace

// A missing file counts as an empty list, so the first Add can create it. Any other read or parse
// failure is returned, which keeps Add and Remove from overwriting a file they could not
// understand.
Result<std::vector<ServerConfig>> Manager::LoadConfigs(const std::string& dir) {
  auto data = fsutil::ReadRegularFile(path::Join(dir, kRegistryFile));
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::vector<ServerConfig>{};
    return Fail(data.error());
  }
  return ParseRegistry(*data);
}

Status Manager::SaveConfigs(const std::string& dir, const std::vector<ServerConfig>& list) {
  if (dir.empty()) {
    return Fail(Wrapped(ErrInvalidConfig,
                        fmt::format("mcp: persist registry ({}): registry not loaded (LoadRegistry "
                                    "first)",
                                    ErrInvalidConfig.message())));
  }
  return fsutil::WriteFileAtomic(path::Join(dir, kRegistryFile), MarshalRegistry(list),
                                 fsutil::kPrivateFileMode);
}

Status Manager::LoadRegistry(const std::string& data_dir) {
  {
    // Set before the file is read, so Add has a place to write even when no registry exists yet.
    MutexLock g(mu_);
    data_dir_ = data_dir;
  }
  // Read here rather than through LoadConfigs, so that read and parse failures get their own
  // prefixes and a missing file returns before LoadEntries logs anything.
  auto data = fsutil::ReadRegularFile(path::Join(data_dir, kRegistryFile));
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return OK();
    return Fail(data.error().Wrap("read mcp registry"));
  }
  auto list = ParseRegistry(*data);
  if (!list) return Fail(list.error().Wrap("parse mcp registry"));
  LoadEntries(*list);
  return OK();
}

// Judges each entry by itself: a refused one is logged and kept in rejected_, and the rest still
// load. rejected_ starts afresh on each call, while servers_ keeps the names this list does not
// mention.
void Manager::LoadEntries(const std::vector<ServerConfig>& list) {
  int accepted = 0;
  {
    MutexLock g(mu_);
    rejected_.clear();
    for (const ServerConfig& raw : list) {
      ServerConfig c = raw.Normalize();
      if (auto st = c.Validate(); !st) {
        log_->Error("[MCP] registry entry rejected by validation", "name", c.name, "config",
                    c.Describe(), "error", st.error());
        rejected_.push_back({c.name, c.command, st.error().message()});
        continue;
      }
      // Remote entries have no program to resolve; their host is checked when they start. Without
      // a policy engine a local entry is still listed, and its start is what gets refused.
      if (pol_ && !c.IsRemote()) {
        auto resolved = pol_->RegisterExec(c.command, c.args);
        if (!resolved) {
          log_->Error("[MCP] registry entry rejected by policy", "name", c.name, "command",
                      c.command, "error", resolved.error());
          rejected_.push_back({c.name, c.command, resolved.error().message()});
          continue;
        }
        c.command = *resolved;
      }
      std::string name = c.name;
      // A later entry of the same name replaces the earlier one but both are counted: ok, dup and
      // dup give accepted 3 with two servers held.
      servers_[name] = std::make_shared<Server>(std::move(c));
      ++accepted;
    }
  }
  log_->Info("[MCP] loaded registry", "servers", accepted, "rejected",
             static_cast<int>(list.size()) - accepted);
}

// Registers a server without starting it. mu_ is held from the first check to the last change, so
// two calls cannot read the same list and lose one of the entries.
Status Manager::Add(const Context&, const ServerConfig& raw) {
  ServerConfig c = raw.Normalize();
  if (auto st = c.Validate(); !st) return st;
  const std::string& name = c.name;
  MutexLock g(mu_);
  if (data_dir_.empty()) {
    return Fail(Wrapped(ErrInvalidConfig,
                        fmt::format("mcp: add {} ({}): registry not loaded (LoadRegistry first)",
                                    name, ErrInvalidConfig.message())));
  }
  if (servers_.contains(name)) {
    return Fail(Wrapped(ErrExists, fmt::format("mcp: add {} ({})", name, ErrExists.message())));
  }
  // Two forms of the entry: c goes to the file with the command as configured, in_force gets the
  // path the policy resolved, and only the latter is run.
  ServerConfig in_force = c;
  if (!c.IsRemote()) {
    if (!pol_) {
      return Fail(Errorf("mcp: add {} denied: policy checker not configured (fail-closed)", name));
    }
    auto resolved = pol_->RegisterExec(c.command, c.args);
    if (!resolved) {
      return Fail(resolved.error().Wrap(fmt::format("mcp: add {}", name)));
    }
    in_force.command = *resolved;
  }
  auto list = LoadConfigs(data_dir_);
  if (!list) {
    return Fail(list.error().Wrap(fmt::format("mcp: add {}: load registry", name)));
  }
  // Finds names that servers_ lacks, such as entries refused at load. The file may hold names with
  // spaces around them, hence the trim.
  for (const ServerConfig& e : *list) {
    if (text::TrimSpace(e.name) == name) {
      return Fail(Wrapped(ErrExists, fmt::format("mcp: add {} ({})", name, ErrExists.message())));
    }
  }
  list->push_back(c);
  if (auto st = SaveConfigs(data_dir_, *list); !st) {
    return Fail(st.error().Wrap(fmt::format("mcp: add {}: persist registry", name)));
  }
  std::string desc = in_force.Describe();
  // The map changes only once the file is written, so a failed save leaves no server that the next
  // load would not know.
  servers_[name] = std::make_shared<Server>(std::move(in_force));
  log_->Info("[MCP] server added", "name", name, "config", desc);
  return OK();
}

Status Manager::Remove(const std::string& name) {
  std::shared_ptr<Server> s = Lookup(name);
  if (!s) {
    return Fail(
        Wrapped(ErrNotFound, fmt::format("mcp: remove {} ({})", name, ErrNotFound.message())));
  }
  // Stopped before mu_ is taken below. If the file then cannot be read or written, the server
  // stays registered.
  if (s->running) {
    if (auto st = StopServer(name); !st) {
      return Fail(st.error().Wrap(fmt::format("mcp: remove {}: stop", name)));
    }
  }
  MutexLock g(mu_);
  // Looked up again, since another Remove may have taken the name between Lookup and this lock.
  if (!servers_.contains(name)) {
    return Fail(
        Wrapped(ErrNotFound, fmt::format("mcp: remove {} ({})", name, ErrNotFound.message())));
  }
  auto list = LoadConfigs(data_dir_);
  if (!list) {
    return Fail(list.error().Wrap(fmt::format("mcp: remove {}: load registry", name)));
  }
  // Drops duplicates too; one left behind would bring the server back at the next load.
  std::erase_if(*list, [&](const ServerConfig& e) { return text::TrimSpace(e.name) == name; });
  if (auto st = SaveConfigs(data_dir_, *list); !st) {
    return Fail(st.error().Wrap(fmt::format("mcp: remove {}: persist registry", name)));
  }
  servers_.erase(name);
  g.Unlock();
  log_->Info("[MCP] server removed", "name", name);
  return OK();
}

}  // namespace talven::mcp

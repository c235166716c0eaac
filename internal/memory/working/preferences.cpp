/*
 * Holds one preferences record in memory and mirrors it to a JSON file. NewSemanticMemory loads
 * the file or creates it from DefaultPreferences; after that GetPreferences hands out copies, and
 * UpdatePreferences saves a new record before making it current. ToJSON and FromJSON must stay a
 * matching pair: an absent list or map is written as null and null reads back as absent, so it
 * stays distinct from an empty one across a restart.
 */
#include "internal/memory/working/preferences.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"

namespace talven::memory {

namespace {

constexpr std::string_view kPrefsFile = "preferences.json";

using Map = json::Map;

// A missing or null key leaves *out untouched, while [] sets it to a present, empty list. The list
// is built aside, so a wrong element halfway through does not leave a partial result in *out.
Status ReadStrings(const Map& obj, std::string_view key,
                   std::optional<std::vector<std::string>>* out) {
  const Map* v = json::FindCI(obj, key);
  if (!v || v->is_null()) return OK();
  if (!v->is_array()) return Fail(json::MistypedField(*v, key, "[]string"));
  std::vector<std::string> list;
  for (const Map& el : *v) {
    if (!el.is_string()) return Fail(json::MistypedField(el, key, "string"));
    list.push_back(el.get<std::string>());
  }
  *out = std::move(list);
  return OK();
}

// A missing or null key keeps the value *out already has, which for a fresh PrivacySettings is
// false.
Status ReadBool(const Map& obj, std::string_view key, bool* out) {
  const Map* v = json::FindCI(obj, key);
  if (!v || v->is_null()) return OK();
  if (!v->is_boolean()) return Fail(json::MistypedField(*v, key, "bool"));
  *out = v->get<bool>();
  return OK();
}

json::Object StringsOrNull(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  json::Object a = json::Object::array();
  for (const std::string& s : *v) a.push_back(s);
  return a;
}

}  // namespace

json::Object UserPreferences::ToJSON() const {
  json::Object o;
  o["blocked_tools"] = StringsOrNull(blocked_tools);
  if (default_params) {
    // Made an object explicitly, so that an empty map is written as {} and not as null.
    json::Object m = json::Object::object();
    for (const auto& [k, v] : *default_params) m[k] = v;  // std::map: sorted keys
    o["default_params"] = std::move(m);
  } else {
    o["default_params"] = nullptr;
  }
  o["custom_instructions"] = StringsOrNull(custom_instructions);
  json::Object p;
  p["allow_trajectory_upload"] = privacy_settings.allow_trajectory_upload;
  p["allow_cloud_sync"] = privacy_settings.allow_cloud_sync;
  p["max_data_retention_days"] = privacy_settings.max_data_retention_days;
  o["privacy_settings"] = std::move(p);
  o["last_edited"] = FormatRFC3339Nano(last_edited);
  return o;
}

// Starts from a blank record, not from DefaultPreferences: a file without max_data_retention_days
// reads as 0 days, not 90. Keys it does not look for are ignored, and so are lost at the next
// save.
Result<UserPreferences> UserPreferences::FromJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(json::MistypedValue(*doc, "preferences"));
  UserPreferences p;
  if (auto st = ReadStrings(*doc, "blocked_tools", &p.blocked_tools); !st) return Fail(st.error());
  if (auto st = ReadStrings(*doc, "custom_instructions", &p.custom_instructions); !st) {
    return Fail(st.error());
  }
  if (const Map* v = json::FindCI(*doc, "default_params"); v && !v->is_null()) {
    if (!v->is_object())
      return Fail(json::MistypedField(*v, "default_params", "map[string]string"));
    std::map<std::string, std::string> m;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) return Fail(json::MistypedField(*it, "default_params", "string"));
      m[it.key()] = it->get<std::string>();
    }
    p.default_params = std::move(m);
  }
  if (const Map* v = json::FindCI(*doc, "privacy_settings"); v && !v->is_null()) {
    if (!v->is_object())
      return Fail(json::MistypedField(*v, "privacy_settings", "PrivacySettings"));
    memory::PrivacySettings& ps = p.privacy_settings;
    // Both reads run before the loop looks at either status; if both fail, the first one is
    // reported. A half-filled ps does no harm, as p is dropped on failure.
    for (auto st : {ReadBool(*v, "allow_trajectory_upload", &ps.allow_trajectory_upload),
                    ReadBool(*v, "allow_cloud_sync", &ps.allow_cloud_sync)}) {
      if (!st) return Fail(st.error());
    }
    if (const Map* d = json::FindCI(*v, "max_data_retention_days"); d && !d->is_null()) {
      // A fraction such as 30.5 is refused rather than cut to 30.
      if (!d->is_number_integer()) {
        return Fail(json::MistypedField(*d, "max_data_retention_days", "int"));
      }
      ps.max_data_retention_days = d->get<int64_t>();
    }
  }
  if (const Map* v = json::FindCI(*doc, "last_edited"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(json::MistypedField(*v, "last_edited", "time"));
    auto t = ParseRFC3339(v->get<std::string>());
    if (!t) return Fail(t.error());
    p.last_edited = *t;
  }
  return p;
}

UserPreferences DefaultPreferences() {
  UserPreferences p;
  // Makes the map present but empty, so it is saved as {}; the two lists stay unset and are saved
  // as null.
  p.default_params.emplace();
  p.privacy_settings.max_data_retention_days = 90;
  p.last_edited = Now();
  return p;
}

Result<std::unique_ptr<SemanticMemory>> NewSemanticMemory(const std::string& data_dir,
                                                          std::shared_ptr<logger::Logger> log) {
  std::string dir = path::Join(data_dir, "semantic");
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("semantic memory: create dir"));
  }
  // Plain new, because the constructor is private and open only to this friend function, not to
  // make_unique.
  std::unique_ptr<SemanticMemory> sm(new SemanticMemory(dir, log ? std::move(log) : logger::Get()));
  // No other thread can see the object yet, but prefs_ and SaveLocked are declared to need the
  // lock. Declared after sm, it is released before a failed return destroys the mutex.
  MutexLock lock(sm->mu_);
  auto data = fsutil::ReadRegularFile(path::Join(dir, kPrefsFile));
  if (!data) {
    if (!Is(data.error(), ErrNotExist)) {
      // Never replace a file that exists but cannot be read.
      return Fail(data.error().Wrap("semantic memory: read preferences"));
    }
    sm->prefs_ = DefaultPreferences();
    // Saved at once, so a successful first open leaves a file behind; if the defaults cannot be
    // written, the open fails.
    if (auto st = sm->SaveLocked(sm->prefs_); !st) return Fail(st.error());
    return sm;
  }
  auto prefs = UserPreferences::FromJSON(*data);
  if (!prefs) {
    return Fail(prefs.error().Wrap("semantic memory: parse preferences"));
  }
  sm->prefs_ = std::move(*prefs);
  return sm;
}

// Writes the record it is given, not prefs_, which lets UpdatePreferences save a candidate before
// adopting it.
Status SemanticMemory::SaveLocked(const UserPreferences& p) const {
  return fsutil::WriteFileAtomic(path::Join(data_dir_, kPrefsFile), json::MarshalIndent(p.ToJSON()),
                                 fsutil::kPrivateFileMode);
}

// Returns a copy made under the lock; changing it has no effect until it is passed to
// UpdatePreferences.
UserPreferences SemanticMemory::GetPreferences() const {
  ReaderLock lock(mu_);
  return prefs_;
}

// Overwrites the caller's last_edited. One lock covers save and swap, so two concurrent updates
// reach disk and memory in the same order.
Status SemanticMemory::UpdatePreferences(UserPreferences prefs) {
  MutexLock lock(mu_);
  prefs.last_edited = now();
  if (auto st = SaveLocked(prefs); !st) return st;  // the previous record stays current
  prefs_ = std::move(prefs);
  return OK();
}

}  // namespace talven::memory

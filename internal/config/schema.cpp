/*
 * Describes config.json as tables of fields and checks documents in two separate ways. CheckObject
 * walks parsed JSON: it finds each member's field, builds its dotted path and hands the value to
 * CheckValue, which tests kind and rule and goes back to CheckObject for nested objects, by way of
 * CheckList for lists. CheckDuplicateMembers reads the raw text instead, since its error needs the
 * line and column of a name. Both stop at the first error. The tables point at one another, so an
 * inner table is defined before the one that uses it.
 */
#include "internal/config/schema.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "pkg/base/text.h"
#include "pkg/httpserver/server.h"

namespace talven::config {

namespace {

using F = std::vector<Field>;

// The longest part of a refused value an error quotes.
constexpr size_t kQuotedRunes = 80;

// The listen address the start makes of the port (with the default host) or
// of the host (with port 0), checked by the listener's own rule.
Status ListenPort(const json::Object& v) {
  // CheckValue tests the kind before it runs a rule and has already returned for null, so the
  // value here is an integer that fits int64_t.
  return httpserver::CheckListenAddr(ServerConfig{.port = v.get<int64_t>()}.ListenAddr());
}

// Port and host are tested apart, so an error carries the path of the one at fault, server.port or
// server.host.
Status ListenHost(const json::Object& v) {
  return httpserver::CheckListenAddr(ServerConfig{.host = v.get<std::string>()}.ListenAddr());
}

// A listed key that the authenticator cannot use would leave the list
// shorter than written, down to empty: open sign-in.
Status DeviceKey(const json::Object& v) {
  const std::string& key = v.get_ref<const std::string&>();
  if (auto st = auth::CheckDeviceKey(key); !st) {
    // The path is left out here because Ruled puts it in front: a first entry "ab" is reported as
    // config: auth.known_devices[0]: "ab" is not a usable device key, followed by the reason.
    return Fail(Errorf("{} is not a usable device key: {}",
                       text::Quote(text::CutRunes(key, kQuotedRunes)), st.error().message()));
  }
  return OK();
}

// Entries are positional: key, kind, fields, rule, null_is_absent. A plain value with a rule
// therefore needs nullptr in the place of fields.
const F kServer = {
    {"port", Kind::kInt, nullptr, ListenPort},
    {"host", Kind::kString, nullptr, ListenHost},
    {"allowed_origins", Kind::kStringList},
    {"trust_proxy_headers", Kind::kBool},
};
const F kProvider = {
    {"name", Kind::kString},    {"provider", Kind::kString},    {"endpoint", Kind::kString},
    {"api_key", Kind::kString}, {"model", Kind::kString},       {"default", Kind::kBool},
    {"kind", Kind::kString},    {"context_window", Kind::kInt},
};
const F kCronJob = {
    {"id", Kind::kString},    {"name", Kind::kString},     {"prompt", Kind::kString},
    {"every", Kind::kString}, {"daily_at", Kind::kString}, {"model", Kind::kString},
    {"enabled", Kind::kBool},
};
const F kCron = {
    {"enabled", Kind::kBool},
    {"max_concurrent", Kind::kInt},
    {"jobs", Kind::kObjectList, &kCronJob},
};
const F kEvolution = {
    {"auto_evolve", Kind::kBool},
    {"cycle_interval_hours", Kind::kInt},
    {"require_approval", Kind::kBool},
};
// The rule of a string list runs once for each element and not on the list itself, so an empty
// list passes.
const F kAuth = {
    {"enabled", Kind::kBool},
    {"known_devices", Kind::kStringList, nullptr, DeviceKey},
};
const F kAgent = {
    {"max_plan_steps", Kind::kInt},
    {"max_run_seconds", Kind::kInt},
    {"max_tokens", Kind::kInt},
    {"subagent_max_steps", Kind::kInt},
};
const F kStats = {{"daily_tokens", Kind::kInt}};
// kNumber takes 1 as well as 0.5, while kInt refuses 3.0, which the parser stores as a
// floating-point number.
const F kMemory = {
    {"half_life_days", Kind::kNumber},
    {"bm25_weight", Kind::kNumber},
    {"recall_weight", Kind::kNumber},
    {"promotion_boost", Kind::kNumber},
    {"min_recall_count", Kind::kInt},
    {"min_unique_queries", Kind::kInt},
    {"min_promotion_score", Kind::kNumber},
    {"max_entries", Kind::kInt},
    {"max_prior_entry_loss_fraction", Kind::kNumber},
    {"max_recovered_candidates", Kind::kInt},
};
const F kExtractor = {
    {"enabled", Kind::kBool},
    {"interval_minutes", Kind::kInt},
    {"max_notes_per_run", Kind::kInt},
    {"lookback_hours", Kind::kInt},
};
const F kSemantic = {
    {"enabled", Kind::kBool},  {"provider", Kind::kString}, {"model", Kind::kString},
    {"weight", Kind::kNumber}, {"top_k", Kind::kInt},
};
const F kLogging = {
    {"dir", Kind::kString},
    {"max_file_mb", Kind::kInt},
    {"keep", Kind::kInt},
    {"also_stderr", Kind::kBool},
};
const F kWebhook = {
    {"name", Kind::kString},
    {"url", Kind::kString},
    {"secret", Kind::kString},
    {"enabled", Kind::kBool},
    {"format", Kind::kString},
    {"timeout_seconds", Kind::kInt},
    {"run_timeout_seconds", Kind::kInt},
    {"queue_size", Kind::kInt},
};
const F kChannels = {{"webhooks", Kind::kObjectList, &kWebhook}};
const F kMCP = {
    {"catalog_url", Kind::kString},
    {"catalog_cache_ttl_minutes", Kind::kInt},
};
const F kCompress = {
    {"enabled", Kind::kBool},
    {"trigger_chars", Kind::kInt},
    {"keep_recent", Kind::kInt},
    {"summary", Kind::kString},
};
const F kVideo = {
    {"enabled", Kind::kBool},
    {"base_url", Kind::kString},
    {"api_key", Kind::kString},
    {"model", Kind::kString},
    {"size", Kind::kString},
    {"seconds", Kind::kInt},
    {"submit_path", Kind::kString},
    {"status_path_template", Kind::kString},
    {"poll_interval_seconds", Kind::kInt},
    {"timeout_seconds", Kind::kInt},
};
const F kMedia = {
    {"enabled", Kind::kBool},          {"base_url", Kind::kString}, {"api_key", Kind::kString},
    {"model", Kind::kString},          {"size", Kind::kString},     {"timeout_seconds", Kind::kInt},
    {"video", Kind::kObject, &kVideo},
};
const F kMarket = {
    {"base_url", Kind::kString},
    {"verify_key_hex", Kind::kString},
};
// The flag on models lets the manager read back the null it writes for a missing provider list;
// without it, Update would refuse such a document.
const F kDocument = {
    {"server", Kind::kObject, &kServer},
    {"models", Kind::kObjectList, &kProvider, nullptr, /*null_is_absent=*/true},
    {"cron", Kind::kObject, &kCron},
    {"evolution", Kind::kObject, &kEvolution},
    {"auth", Kind::kObject, &kAuth},
    {"agent", Kind::kObject, &kAgent},
    {"stats", Kind::kObject, &kStats},
    {"memory", Kind::kObject, &kMemory},
    {"extractor", Kind::kObject, &kExtractor},
    {"semantic", Kind::kObject, &kSemantic},
    {"logging", Kind::kObject, &kLogging},
    {"long_term_memory", Kind::kBool},
    {"channels", Kind::kObject, &kChannels},
    {"mcp", Kind::kObject, &kMCP},
    {"compress", Kind::kObject, &kCompress},
    {"media", Kind::kObject, &kMedia},
    {"market", Kind::kObject, &kMarket},
};

// What a refused value is: its kind, with a number that has a fraction told
// apart, since integers are what most members want.
std::string_view Found(const json::Object& v) {
  // A port of 5000.5 is thus reported as "want an integer, got number with a fraction".
  return v.is_number_float() ? "number with a fraction" : json::KindName(v);
}

std::string_view Want(Kind k) {
  switch (k) {
    case Kind::kString:
      return "a string";
    case Kind::kInt:
      return "an integer";
    case Kind::kNumber:
      return "a number";
    case Kind::kBool:
      return "true or false";
    case Kind::kStringList:
      return "a list of strings";
    case Kind::kObject:
      return "an object";
    case Kind::kObjectList:
      return "a list of objects";
  }
  // Each enumerator returns above; this is reached only by a value outside the enum.
  return "";
}

// is_number_integer is true for signed and unsigned storage alike, so the unsigned case is split
// off and held to the int64_t maximum. 9223372036854775807 passes and 9223372036854775808 does
// not; reading the latter as int64_t would change its value.
bool IsInt(const json::Object& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

// These are the kinds whose null CheckValue reads as absent. A new scalar kind has to be added
// here to be treated the same way.
bool IsPlain(Kind k) {
  return k == Kind::kString || k == Kind::kInt || k == Kind::kNumber || k == Kind::kBool;
}

// Adds the path to the rule's own message. It is reached for plain values and for the elements of
// a string list; a rule set on a kObject or kObjectList field would never run.
Status Ruled(const json::Object& v, const Field& f, const std::string& where) {
  if (f.rule == nullptr) return OK();
  if (auto st = f.rule(v); !st) return Fail(Errorf("config: {}: {}", where, st.error().message()));
  return OK();
}

Status CheckValue(const json::Object& v, const Field& f, const std::string& where);

// The path grows by the index, counted from 0: "cron.jobs" becomes "cron.jobs[0]", and CheckObject
// makes that "cron.jobs[0].every". A null element fails both kind tests, as it is neither a string
// nor an object.
Status CheckList(const json::Object& v, const Field& f, const std::string& where) {
  for (size_t i = 0; i < v.size(); ++i) {
    std::string at = where + "[" + std::to_string(i) + "]";
    const json::Object& item = v[i];
    if (f.kind == Kind::kStringList) {
      if (!item.is_string()) {
        return Fail(Errorf("config: {}: want a string, got {}", at, Found(item)));
      }
      if (auto st = Ruled(item, f, at); !st) return st;
    }
    if (f.kind == Kind::kObjectList) {
      if (!item.is_object()) {
        return Fail(Errorf("config: {}: want an object, got {}", at, Found(item)));
      }
      if (auto st = CheckObject(item, *f.fields, at); !st) return st;
    }
  }
  return OK();
}

Status CheckValue(const json::Object& v, const Field& f, const std::string& where) {
  // This comes before the kind and the rule, so "port": null passes without ListenPort being
  // called.
  if (v.is_null() && (IsPlain(f.kind) || f.null_is_absent)) return OK();
  bool ok = false;
  switch (f.kind) {
    case Kind::kString:
      ok = v.is_string();
      break;
    case Kind::kInt:
      ok = IsInt(v);
      break;
    case Kind::kNumber:
      ok = v.is_number();
      break;
    case Kind::kBool:
      ok = v.is_boolean();
      break;
    case Kind::kStringList:
    case Kind::kObjectList:
      ok = v.is_array();
      break;
    case Kind::kObject:
      ok = v.is_object();
      break;
  }
  if (!ok) return Fail(Errorf("config: {}: want {}, got {}", where, Want(f.kind), Found(v)));
  // fields is followed without a test, so every kObject and kObjectList entry in the tables must
  // set it.
  if (f.kind == Kind::kObject) return CheckObject(v, *f.fields, where);
  if (f.kind == Kind::kStringList || f.kind == Kind::kObjectList) return CheckList(v, f, where);
  return Ruled(v, f, where);
}

// An exact spelling wins over one that differs in case, wherever the two stand in the table;
// "Port" finds "port" in the second loop. The result points into the table, and nullptr means the
// key is unknown.
const Field* Lookup(const std::vector<Field>& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (text::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

// The tables are filled during static initialisation, so a static object in another source file
// must not call this from its constructor.
const std::vector<Field>& DocumentSchema() { return kDocument; }

Status CheckObject(const json::Object& value, const std::vector<Field>& fields,
                   std::string_view where) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* f = Lookup(fields, it.key());
    // An unknown member is skipped with all it contains, so the recursion goes no deeper than the
    // tables nest.
    if (f == nullptr) continue;
    // The path uses the table's spelling: a wrong value under "Server" and "PORT" is reported as
    // server.port. An empty where marks the top level and adds no leading dot.
    std::string at =
        where.empty() ? std::string(f->key) : std::string(where) + "." + std::string(f->key);
    if (auto st = CheckValue(it.value(), *f, at); !st) return st;
  }
  return OK();
}

namespace {

// One object or array open at the scanner's position.
struct Open {
  bool object = false;
  // Starts true at the opening brace, turns false once a name is read and true again at the next
  // comma, which is how a name is told from a string value.
  bool want_name = true;                     // object: the next string is a member name
  std::string name;                          // object: the member being read
  size_t index = 0;                          // array: the element being read
  // Kept for one object only, so two jobs may each have a "name".
  std::map<std::string, std::string> names;  // folded -> as written
};

// Leaves out the innermost entry, whose name the caller adds. Inside the second cron job the stack
// is the document at "cron", an object at "jobs", an array at index 1 and the job itself, which
// gives "cron.jobs[1]".
std::string PathOf(const std::vector<Open>& stack) {
  std::string path;
  for (size_t i = 0; i + 1 < stack.size(); ++i) {
    if (stack[i].object) {
      if (!path.empty()) path += ".";
      path += stack[i].name;
    } else {
      path += "[" + std::to_string(stack[i].index) + "]";
    }
  }
  return path;
}

}  // namespace

Status CheckDuplicateMembers(std::string_view text) {
  std::vector<Open> stack;
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case '{':
      case '[':
        stack.push_back(Open{.object = text[i] == '{'});
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        break;
      case ',':
        if (stack.empty()) break;
        // Only the innermost entry moves on: a comma belongs to the object or array that is open
        // at that point.
        if (stack.back().object) {
          stack.back().want_name = true;
        } else {
          ++stack.back().index;
        }
        break;
      case '"': {
        // A backslash takes the next byte with it, so an escaped quote does not end the string.
        // Jumping over the whole literal also keeps brackets and commas inside strings from
        // touching the stack.
        size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        std::string_view literal = text.substr(i, end + 1 - i);
        // Taken before i moves to the closing quote. Columns count bytes from 1: a name after two
        // spaces is at column 3.
        const size_t column = i - line_start + 1;
        i = end;
        if (stack.empty() || !stack.back().object || !stack.back().want_name) break;
        Open& o = stack.back();
        o.want_name = false;
        auto decoded = json::Parse(literal);
        if (!decoded || !decoded->is_string()) {
          return Fail(Errorf("json: bad member name {}", literal));
        }
        o.name = decoded->get<std::string>();
        // emplace leaves an existing entry alone, so on a repeat first->second still holds the
        // earlier spelling for the note below.
        auto [first, fresh] = o.names.emplace(text::ToLower(o.name), o.name);
        if (fresh) break;
        std::string path = PathOf(stack);
        path += path.empty() ? o.name : "." + o.name;
        std::string note;
        if (first->second != o.name) {
          note = fmt::format(" (keys match without regard to case: {} came first)",
                             text::Quote(first->second));
        }
        // DecodeError in manager.cpp scans for this exact opening to build
        // "<path>:<line>:<column>: "; with other wording the position would stay inside the
        // message.
        return Fail(Errorf("json: parse error at line {}, column {}: duplicate member {}{}", line,
                           column, text::Quote(path), note));
      }
      default:
        break;
    }
  }
  return OK();
}

}  // namespace talven::config

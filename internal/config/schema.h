// The shape of config.json: the JSON kind each known key must hold, section by
// section, and the few values the daemon's start would refuse (the listen
// address, the device keys). Decoding checks a document against it before
// reading any value, so a value of the wrong type or one the start cannot use
// anywhere (sections kept as raw JSON included) refuses the whole document.
// Keys match without regard to letter case; unknown keys are ignored.
//
// Null is read as absent for a plain value (a string, number or switch), as
// absent is a valid setting of each. Where an object or a list belongs, and
// as a list's element, null is refused: it is never what the document itself
// writes (but for the provider list, written as null when there is none), and
// read as "none" it would silently drop a section, a device whitelist among
// them. Static tables; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::config {

enum class Kind {
  kString,
  kInt,     // a JSON integer within 64 bits (no fraction, no exponent)
  kNumber,  // any JSON number
  kBool,
  kStringList,
  kObject,      // members described by `fields`
  kObjectList,  // a list of such objects
};

// A rule a value of the right kind must also meet (each element of a list);
// the error says why the value is refused, without its path.
using ValueRule = Status (*)(const json::Object& value);

struct Field {
  std::string_view key;
  Kind kind;
  const std::vector<Field>* fields = nullptr;  // kObject, kObjectList
  ValueRule rule = nullptr;
  // The document writes null here for "none": read it as absent.
  bool null_is_absent = false;
};

// The whole document.
const std::vector<Field>& DocumentSchema();

// Checks `value` against a field list; the error names the path of the first
// mismatch ("config: server.port: want an integer, got string").
Status CheckObject(const json::Object& value, const std::vector<Field>& fields,
                   std::string_view where);

// Refuses an object of the text that holds one member twice, the second time
// perhaps in other letter case (keys match without regard to case, so one of
// the two would silently win). text must be valid JSON within the parser's
// depth limit; one pass. The error reads "json: parse error at line L, column
// C: duplicate member \"auth\"", pointing at the second one's name.
Status CheckDuplicateMembers(std::string_view text);

}  // namespace talven::config

// The shape of config.json: the JSON kind each known key must hold, section by
// section. Decoding checks a document against it before reading any value, so
// a value of the wrong type anywhere (sections kept as raw JSON included)
// refuses the whole document. Keys match without regard to letter case;
// unknown keys are ignored; null is accepted everywhere and leaves the field
// as it is. Static tables; safe from any thread.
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

struct Field {
  std::string_view key;
  Kind kind;
  const std::vector<Field>* fields = nullptr;  // kObject, kObjectList
};

// The whole document.
const std::vector<Field>& DocumentSchema();

// Checks `value` against a field list; the error names the path of the first
// mismatch ("config: server.port: want an integer, got string").
Status CheckObject(const json::Object& value, const std::vector<Field>& fields,
                   std::string_view where);

}  // namespace talven::config

// JSON in the one output form the whole system writes: records keep their
// field order (build them as json::Object / nlohmann::ordered_json), plain maps
// are written with their keys sorted (build them as nlohmann::json, whose keys
// are kept sorted), "<", ">" and "&" inside strings become \u003c, \u003e,
// \u0026, U+2028/U+2029 are escaped, invalid UTF-8 becomes \ufffd, integers
// print without a fraction and floats in their shortest round-trip form
// (exponent form below 1e-6 and from 1e21 on). Files are indented by two blanks.
//
// Readers accept any valid JSON. Hand-written files match keys without regard
// to letter case: use the *CI helpers. Nothing here throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace talven::json {

using Object = nlohmann::ordered_json;  // records: keys in insertion order
using Map = nlohmann::json;             // maps: keys sorted

// Compact form (JSON lines, single values, hashes).
std::string Marshal(const Object& v);
std::string Marshal(const Map& v);
// Indented by two blanks (whole files).
std::string MarshalIndent(const Object& v);
std::string MarshalIndent(const Map& v);

// Appends a JSON string literal of s in the output form above.
void AppendQuoted(std::string* out, std::string_view s);
// Appends a number in the output form above.
void AppendFloat(std::string* out, double v);

// Parses text; the error message reads "json: <what went wrong>". Text
// holding a NUL byte anywhere is refused (CheckNul in json_raw.h), as is
// text nested deeper than kMaxDepth.
Result<Map> Parse(std::string_view text);
Result<Object> ParseOrdered(std::string_view text);
// The first JSON value of text, as a streaming decoder reads it: what follows
// that value is not parsed. Parse's refusals, except that the nesting limit
// counts over the first value alone; a NUL anywhere in text is refused.
Result<Map> ParseFirst(std::string_view text);
// Whether text is one JSON value by Parse's rules, without building it: the
// same refusals, with the same messages.
Status Validate(std::string_view text);

// What a decoder calls the kind of a value: "null", "boolean", "number",
// "string", "array" or "object".
std::string_view KindName(const Map& v);
std::string_view KindName(const Object& v);
// A member of the wrong kind, in a decoder's words: "json: cannot unmarshal
// <kind> into field <field> of type <want>" (kind from KindName).
Error MistypedField(std::string_view kind, std::string_view field, std::string_view want);
// A whole value of the wrong kind: "json: cannot unmarshal <kind> into
// <what>" ("a record", "a strategy").
Error MistypedValue(std::string_view kind, std::string_view what);
// The plain form of a member of the wrong kind, for answers that name the
// kind wanted rather than the value found: "json: cannot decode a
// non-<kind> <item> into field \"<field>\"" (item: "value", "element" of a
// list, "member" of a map, or what the member holds, as "server").
Error MistypedPlain(std::string_view kind, std::string_view item, std::string_view field);
// The same two, naming the kind of the value found.
template <class J>
concept Document = std::same_as<J, Map> || std::same_as<J, Object>;
template <Document J>
Error MistypedField(const J& found, std::string_view field, std::string_view want) {
  return MistypedField(KindName(found), field, want);
}
template <Document J>
Error MistypedValue(const J& found, std::string_view what) {
  return MistypedValue(KindName(found), what);
}

// Key lookup without regard to letter case: an exact match wins, then the
// first key equal under ASCII case folding. Null when absent or not an object.
const Map* FindCI(const Map& obj, std::string_view key);
const Object* FindCI(const Object& obj, std::string_view key);

// Lenient typed reads of one member: missing or mistyped members give nothing.
template <class J>
std::optional<std::string> GetString(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}
template <class J>
std::optional<int64_t> GetInt(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->template get<int64_t>();
  if (it->is_number_float()) {
    double d = it->template get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}
template <class J>
std::optional<double> GetFloat(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->template get<double>();
}
template <class J>
std::optional<bool> GetBool(const J& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->template get<bool>();
}

// Converts between the two kinds (maps come out with sorted keys).
Object ToObject(const Map& m);
Map ToMap(const Object& o);

// Reads of a record's members from one decoded value, as a typed decoder
// would: keys match without regard to letter case (FindCI; kExactKeys for
// records this system wrote itself), unknown keys are ignored, an absent or
// null member leaves its field as it is (the caller's default), and the first
// member of another type marks the whole read failed, with an error naming
// that field; the fields read so far keep what they got and later reads go
// on. A caller that wants mistyped members read as absent ignores ok(). A
// value that is neither an object nor null fails at once. Not for concurrent
// use; obj must outlive the reader. J is Map or Object.
// A scalar value as T (int64_t, uint64_t, double or bool), or nothing when it
// has another type or does not fit; whole_floats lets an int64_t come from a
// float with no fraction. Defined for Map and Object values.
template <class T, class J>
std::optional<T> ScalarOf(const J& v, bool whole_floats);

template <class J>
class BasicRecordReader {
 public:
  enum Flags : unsigned {
    kExactKeys = 1,    // match keys byte for byte
    kWholeFloats = 2,  // Int also takes a float with no fraction (3.0)
    kNoNullItems = 4,  // a null list item or map member is mistyped too
    // The error is MistypedPlain's, naming the kind wanted.
    kPlainErrors = 8,
  };

  explicit BasicRecordReader(const J& obj, unsigned flags = 0)
      : obj_(obj), flags_(flags), ok_(obj.is_object() || obj.is_null()) {}
  bool ok() const { return ok_; }
  // The first mistyped member, in a decoder's words: "json: cannot unmarshal
  // <found> into field <key> of type <want>" (a plain failure when the value
  // itself was not an object or Fail was called without one).
  Status status() const;
  // Marks the read failed (a caller's own check of a member).
  void Fail() { ok_ = false; }

  // The member, or null when absent or JSON null.
  const J* Get(std::string_view key) const;

  void String(std::string_view key, std::string* out);
  void Strings(std::string_view key, std::vector<std::string>* out);
  void StringMap(std::string_view key, std::map<std::string, std::string>* out);
  // A number, an integer that fits int64 (resp. uint64; other numbers fail
  // unless kWholeFloats lets Int take a whole float) and a boolean; out is the
  // field itself or an optional.
  template <class Out>
  void Float(std::string_view key, Out* out) {
    Read<double>(key, out, "float64");
  }
  template <class Out>
  void Int(std::string_view key, Out* out) {
    Read<int64_t>(key, out, "int");
  }
  void Uint(std::string_view key, uint64_t* out) { Read<uint64_t>(key, out, "uint64"); }
  template <class Out>
  void Bool(std::string_view key, Out* out) {
    Read<bool>(key, out, "bool");
  }
  // An object member, copied.
  void Nested(std::string_view key, J* out);
  // One value read the same way (array items): null leaves *out alone.
  void StringValue(const J& v, std::string* out);

 private:
  // Where a mistyped value sat: the member itself or one of its items.
  enum Item : uint8_t { kValue, kElement, kMember };
  void Mistyped(const J& v, std::string_view field, std::string_view want, Item item = kValue);
  template <class T, class Out>
  void Read(std::string_view key, Out* out, std::string_view want) {
    const J* v = Get(key);
    if (v == nullptr) return;
    if (std::optional<T> x = ScalarOf<T>(*v, (flags_ & kWholeFloats) != 0)) {
      *out = *x;
    } else {
      Mistyped(*v, key, want);
    }
  }

  const J& obj_;
  unsigned flags_;
  bool ok_;
  std::optional<Error> error_;
};

using RecordReader = BasicRecordReader<Map>;
using ObjectReader = BasicRecordReader<Object>;

extern template class BasicRecordReader<Map>;
extern template class BasicRecordReader<Object>;

// One integer field read strictly by itself: null leaves *out alone, an
// integer that fits int64 is stored, anything else fails naming the field.
Status ReadInt(const Map& v, std::string_view field, int64_t* out);

}  // namespace talven::json

/*
 * Writes JSON documents as text, parses text back into them, and reads typed fields out of decoded
 * records. Writing is one recursion over the value tree that picks a branch by value type and
 * funnels strings and floats through the two public append functions. Parsing scans the raw text
 * for NUL bytes and excess nesting first, then calls the library and turns its exceptions into
 * error results. The record reader borrows a decoded document, looks each member up by key, and
 * keeps the first mismatch while later reads carry on. Template bodies live here, so the
 * instantiations listed in this unit are the ones callers can link against.
 */
#include "pkg/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

#include "pkg/base/hex.h"
#include "pkg/base/json_raw.h"
#include "pkg/base/text.h"

// The one place the two document types' members are compiled; json.h tells
// every other unit not to instantiate them again.
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace talven::json {

namespace {

constexpr const char* kHex = hex::kLowerDigits;

// Bytes copied as they are: printable ASCII other than " \\ < > &.
struct PlainTable {
  bool v[256];
  // v() clears the whole table first, so control bytes and everything from 0x80 up stay false and
  // go through the escaping or UTF-8 path. The loop includes 0x7F, which is therefore copied
  // unchanged.
  constexpr PlainTable() : v() {
    for (int c = 0x20; c < 0x80; ++c) v[c] = true;
    v[static_cast<int>('"')] = v[static_cast<int>('\\')] = false;
    v[static_cast<int>('<')] = v[static_cast<int>('>')] = v[static_cast<int>('&')] = false;
  }
  // Takes unsigned char because a plain char may be negative for bytes from 0x80 up and would
  // index before the table.
  bool operator[](unsigned char c) const { return v[c]; }
};
constexpr PlainTable kPlain;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidUTF8Len(std::string_view s, size_t i) {
  size_t n;
  char32_t r = text::DecodeRune(s, i, &n);
  // A real U+FFFD in the text takes three bytes, so only a replacement rune of length 1 counts as
  // invalid input.
  return (r == text::kReplacementChar && n == 1) ? 0 : n;
}

// Declared ahead because the object and array writers recurse into it while it calls them.
template <class J>
void Write(std::string* out, const J& v, int indent, int depth);

template <class I>
void AppendInt(std::string* out, I v) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so the
  // conversion cannot run out of room and its error code need not be checked.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

void Newline(std::string* out, int indent, int depth) {
  out->push_back('\n');
  out->append(static_cast<size_t>(indent * depth), ' ');
}

template <class J>
void WriteObject(std::string* out, const J& v, int indent, int depth) {
  // An empty object stays "{}" in indented output too, with no line break between the braces.
  // WriteArray treats "[]" the same way.
  if (v.empty()) {
    out->append("{}");
    return;
  }
  out->push_back('{');
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out->push_back(',');
    first = false;
    // indent 0 means compact form: no line breaks and no blank after the colon. Otherwise members
    // sit one level deeper than the braces, so with indent 2 and depth 1 they start at column 4.
    if (indent) Newline(out, indent, depth + 1);
    AppendQuoted(out, it.key());
    out->push_back(':');
    if (indent) out->push_back(' ');
    Write(out, it.value(), indent, depth + 1);
  }
  // Back at the object's own depth, so the closing brace lines up with the line that opened it.
  if (indent) Newline(out, indent, depth);
  out->push_back('}');
}

template <class J>
void WriteArray(std::string* out, const J& v, int indent, int depth) {
  if (v.empty()) {
    out->append("[]");
    return;
  }
  out->push_back('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) out->push_back(',');
    first = false;
    if (indent) Newline(out, indent, depth + 1);
    Write(out, e, indent, depth + 1);
  }
  if (indent) Newline(out, indent, depth);
  out->push_back(']');
}

template <class J>
void Write(std::string* out, const J& v, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      WriteObject(out, v, indent, depth);
      return;
    case nlohmann::json::value_t::array:
      WriteArray(out, v, indent, depth);
      return;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out->append(v.template get<bool>() ? "true" : "false");
      return;
    // Signed and unsigned integers are read through their own types, since a value above the int64
    // maximum would turn negative if fetched as int64_t.
    case nlohmann::json::value_t::number_integer:
      AppendInt(out, v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendInt(out, v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    // Binary values have no JSON form and are written as null, so they do not survive a round
    // trip.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out->append("null");
      return;
  }
}

// The parser's refusal as "json: <what went wrong>".
Error ParseError(const std::exception& e) {
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what[0] == '[') {
    size_t close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
  }
  return Error::New("json: " + what);
}

// Text holding a NUL byte, or nested deeper than kMaxDepth, is refused
// before the library builds anything from it.
template <class J>
Result<J> ParseAs(std::string_view text) {
  // Both checks scan the bytes without recursion. A text that breaks both rules is reported for
  // its NUL, as that check comes first.
  if (auto st = CheckNul(text); !st) return Fail(st.error());
  if (auto st = CheckDepth(text); !st) return Fail(st.error());
  // The library reports bad input by throwing; catching here is what lets callers rely on the
  // returned result alone.
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(ParseError(e));
  }
}

template <class J>
const J* FindCIImpl(const J& obj, std::string_view key) {
  // The scan below calls it.key(), which the library permits on object iterators only.
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  // A linear scan, reached only when no key matches exactly. If several keys differ just in case,
  // iteration order decides: looking up "name" in {"Name":1,"NAME":2} gives 2 from a Map, where
  // "NAME" sorts first, but 1 from an Object, which keeps insertion order.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// The one table of kind names.
std::string_view KindOfType(Object::value_t type) {
  switch (type) {
    case Object::value_t::null:
    case Object::value_t::discarded:
      return "null";
    case Object::value_t::boolean:
      return "boolean";
    case Object::value_t::string:
      return "string";
    case Object::value_t::array:
      return "array";
    case Object::value_t::object:
      return "object";
    // Signed, unsigned and float values share one name, and binary is grouped with them.
    case Object::value_t::binary:
    case Object::value_t::number_integer:
    case Object::value_t::number_unsigned:
    case Object::value_t::number_float:
      return "number";
  }
  return "number";
}

}  // namespace

Error MistypedField(std::string_view kind, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kind, field, want);
}

Error MistypedPlain(std::string_view kind, std::string_view item, std::string_view field) {
  return Errorf("json: cannot decode a non-{} {} into field \"{}\"", kind, item, field);
}

Error MistypedValue(std::string_view kind, std::string_view what) {
  return Errorf("json: cannot unmarshal {} into {}", kind, what);
}

// Alternates between copying a run of plain bytes and handling one special byte or one multi-byte
// sequence, so i is never left inside a valid sequence.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escaping in one go.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      if (i >= s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '<':
        case '>':
        case '&':
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidUTF8Len(s, i);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The n == 3 test runs first, so reading s[i + 1] and s[i + 2] stays within s. Masking with
      // 0xFE drops the lowest bit and lets both A8 and A9 through; the full byte then picks the
      // escape.
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

void AppendFloat(std::string* out, double v) {
  // JSON has no notation for NaN or infinity, so they are written as null.
  if (std::isnan(v) || std::isinf(v)) {
    out->append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded by hand, since it lies below 1e-6 and would otherwise print in exponent form.
  // 5e-7 and 1e21 use the exponent form, 0.000001 the fixed one.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // With no precision given, to_chars yields the shortest digits that read back to the same
  // double. A whole value such as 3.0 prints as "3", which parses back as an integer rather than a
  // float. The range limit on fixed notation also keeps the result well inside buf.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as the reference encoder prints it.
    size_t n = s.size();
    // to_chars pads the exponent to two digits. In "1e-07" the length is 5, so positions 1 to 3
    // hold 'e', '-' and '0', and position 3 is erased; "1e-10" does not match. Positive exponents
    // start at 21 here and never carry a padding zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out->append(s);
}

std::string Marshal(const Object& v) {
  std::string out;
  Write(&out, v, 0, 0);
  return out;
}
std::string Marshal(const Map& v) {
  std::string out;
  Write(&out, v, 0, 0);
  return out;
}
std::string MarshalIndent(const Object& v) {
  std::string out;
  Write(&out, v, 2, 0);
  return out;
}
std::string MarshalIndent(const Map& v) {
  std::string out;
  Write(&out, v, 2, 0);
  return out;
}

Result<Map> Parse(std::string_view text) { return ParseAs<Map>(text); }
Result<Object> ParseOrdered(std::string_view text) { return ParseAs<Object>(text); }

Result<Map> ParseFirst(std::string_view text) {
  if (auto st = CheckNul(text); !st) return Fail(st.error());
  // The nesting limit applies to the first value alone (the whole text when
  // no complete value is there): what follows it is never read.
  size_t pos = 0;
  // ScanValue only finds where the first value ends, so in {"a":1} [[[ the trailing brackets do
  // not count towards the depth. Whether the value is well formed is left to the stream read
  // below.
  auto first = ScanValue(text, &pos);
  if (auto st = CheckDepth(first ? *first : text); !st) return Fail(st.error());
  // A stream is the library's one way to stop after the first value.
  std::istringstream in{std::string(text)};
  Map value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return Fail(ParseError(e));
  }
  return value;
}

Status Validate(std::string_view text) {
  if (auto st = CheckNul(text); !st) return st;
  if (auto st = CheckDepth(text); !st) return st;
  // accept checks the grammar without building a document, so valid text costs no tree.
  if (Map::accept(text.begin(), text.end())) return OK();
  // Only a refused text is parsed, for the parser's own words.
  auto parsed = Parse(text);
  // The fixed message keeps the result a failure even if Parse were to take a text that accept
  // refused.
  return Fail(parsed ? Error::New("json: invalid value") : parsed.error());
}

std::string_view KindName(const Map& v) { return KindOfType(v.type()); }
std::string_view KindName(const Object& v) { return KindOfType(v.type()); }

std::string_view KindNameOfRaw(std::string_view raw) {
  using T = Object::value_t;
  // Looks at the first byte alone, so raw must start at the value itself with no blanks before it,
  // as ScanValue returns it. Empty text and anything unlisted count as a number.
  switch (raw.empty() ? ' ' : raw[0]) {
    case '"':
      return KindOfType(T::string);
    case '{':
      return KindOfType(T::object);
    case '[':
      return KindOfType(T::array);
    case 't':
    case 'f':
      return KindOfType(T::boolean);
    case 'n':
      return KindOfType(T::null);
    default:
      return KindOfType(T::number_integer);
  }
}

const Map* FindCI(const Map& obj, std::string_view key) { return FindCIImpl(obj, key); }
const Object* FindCI(const Object& obj, std::string_view key) { return FindCIImpl(obj, key); }

namespace {

// An integer member that fits int64, or (whole_floats) a float with no
// fraction well inside that range.
template <class J>
std::optional<int64_t> IntOf(const J& v, bool whole_floats) {
  // Must come before the is_number_integer test, which is also true for unsigned values and would
  // skip the range check.
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
    if (whole_floats) return v.template get<int64_t>();  // as a lenient read always has
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  if (whole_floats && v.is_number_float()) {
    double d = v.template get<double>();
    // trunc leaves infinity unchanged, hence the isfinite test. The bound 9.2e18 lies just under
    // 2^63 (about 9.223e18), so the cast cannot overflow. 3.0 gives 3, while 3.5 gives nothing.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

// The kind of JSON value a decoder's type name asks for.
std::string_view KindOf(std::string_view want) {
  // Maps the type names the reader passes: "[]string" gives "array", "map[string]string" gives
  // "object", and "int", "uint64" and "float64" fall through to "number".
  if (want.starts_with("[]")) return "array";
  if (want.starts_with("map[") || want == "object") return "object";
  // Returns the caller's own view, so "bool" stays "bool" here while KindOfType says "boolean".
  if (want == "string" || want == "bool") return want;
  return "number";
}

}  // namespace

template <class T, class J>
std::optional<T> ScalarOf(const J& v, bool whole_floats) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return IntOf(v, whole_floats);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (v.is_number_unsigned()) return v.template get<uint64_t>();
    // A non-negative number may still be stored as signed, for instance when code built the
    // document from an int, so both storage types are accepted.
    if (v.is_number_integer() && v.template get<int64_t>() >= 0) {
      return static_cast<uint64_t>(v.template get<int64_t>());
    }
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are accepted too; beyond 2^53 the conversion to double may round them.
    if (!v.is_number()) return std::nullopt;
    return v.template get<double>();
  } else {
    static_assert(std::is_same_v<T, bool>);
    if (!v.is_boolean()) return std::nullopt;
    return v.template get<bool>();
  }
}

// The template body is visible only in this unit, so a further T or document type needs its own
// line here or its callers will not link.
template std::optional<int64_t> ScalarOf<int64_t>(const Map&, bool);
template std::optional<uint64_t> ScalarOf<uint64_t>(const Map&, bool);
template std::optional<double> ScalarOf<double>(const Map&, bool);
template std::optional<bool> ScalarOf<bool>(const Map&, bool);
template std::optional<int64_t> ScalarOf<int64_t>(const Object&, bool);
template std::optional<uint64_t> ScalarOf<uint64_t>(const Object&, bool);
template std::optional<double> ScalarOf<double>(const Object&, bool);
template std::optional<bool> ScalarOf<bool>(const Object&, bool);

template <class J>
Status BasicRecordReader<J>::status() const {
  if (ok_) return OK();
  // The namespace is spelled out because the member function Fail() hides the free function of
  // that name inside this class.
  if (error_) return talven::Fail(*error_);
  // Reached when the value was neither object nor null, or when Fail() was called before any
  // mismatch was recorded. An array gives "json: cannot unmarshal array into a record".
  return talven::Fail(MistypedValue(KindName(obj_), "a record"));
}

template <class J>
void BasicRecordReader<J>::Mistyped(const J& v, std::string_view field, std::string_view want,
                                    Item item) {
  if (!ok_) return;  // the first one is kept
  ok_ = false;
  if ((flags_ & kPlainErrors) == 0) {
    error_ = MistypedField(KindName(v), field, want);
    return;
  }
  // Indexed by the Item enum, so the order must follow kValue, kElement, kMember.
  static constexpr std::string_view kItems[] = {"value", "element", "member"};
  error_ = MistypedPlain(KindOf(want), kItems[item], field);
}

template <class J>
const J* BasicRecordReader<J>::Get(std::string_view key) const {
  // A null document counts as ok but has no members, so every read leaves the caller's default in
  // place.
  if (!obj_.is_object()) return nullptr;
  const J* v = nullptr;
  if (flags_ & kExactKeys) {
    auto it = obj_.find(key);
    if (it != obj_.end()) v = &*it;
  } else {
    v = FindCI(obj_, key);
  }
  // Absent and null collapse into one answer here, which is how the typed reads come to leave
  // their target untouched for both.
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <class J>
void BasicRecordReader<J>::StringValue(const J& v, std::string* out) {
  if (v.is_null()) return;
  // No key is known here, so the failure is recorded without a field name.
  if (!v.is_string()) return Fail();
  *out = v.template get_ref<const std::string&>();
}

template <class J>
void BasicRecordReader<J>::String(std::string_view key, std::string* out) {
  const J* v = Get(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mistyped(*v, key, "string");
  *out = v->template get_ref<const std::string&>();
}

template <class J>
void BasicRecordReader<J>::Strings(std::string_view key, std::vector<std::string>* out) {
  const J* v = Get(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Mistyped(*v, key, "[]string");
  // Any array, even an empty one, replaces the caller's default list. Slots start as empty strings
  // so that skipped items keep their position: ["a",null,"b"] gives "a", "", "b".
  out->assign(v->size(), std::string());
  for (size_t i = 0; i < v->size(); ++i) {
    const J& e = (*v)[i];
    if (e.is_null() && (flags_ & kNoNullItems) == 0) continue;
    if (!e.is_string()) {
      Mistyped(e, key, "string", kElement);
      // Goes on after a bad item, leaving its slot empty; Mistyped keeps the first error only.
      continue;
    }
    (*out)[i] = e.template get_ref<const std::string&>();
  }
}

template <class J>
void BasicRecordReader<J>::StringMap(std::string_view key,
                                     std::map<std::string, std::string>* out) {
  const J* v = Get(key);
  if (v == nullptr) return;
  if (!v->is_object()) return Mistyped(*v, key, "map[string]string");
  // The target map is not cleared, so members are merged over what the caller put there. A null
  // member creates an empty entry if the key is new and leaves an existing value alone.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null() && (flags_ & kNoNullItems) == 0) {
      (*out)[it.key()];
    } else if (!it->is_string()) {
      // Unlike Strings, this stops at the first bad member; those already copied stay in the map.
      return Mistyped(*it, key, "string", kMember);
    } else {
      (*out)[it.key()] = it->template get_ref<const std::string&>();
    }
  }
}

template <class J>
void BasicRecordReader<J>::Nested(std::string_view key, J* out) {
  const J* v = Get(key);
  if (v == nullptr) return;
  if (!v->is_object()) return Mistyped(*v, key, "object");
  *out = *v;
}

template class BasicRecordReader<Map>;
template class BasicRecordReader<Object>;

Status ReadInt(const Map& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return OK();
  // Whole floats are not allowed here, so 3.0 is refused, as is an integer above the int64
  // maximum.
  auto n = IntOf(v, false);
  if (!n) return talven::Fail(MistypedField(KindName(v), field, "int"));
  *out = *n;
  return OK();
}

// Members arrive in sorted order, because a Map no longer knows the order they were inserted in.
Object ToObject(const Map& m) { return Object(m); }
Map ToMap(const Object& o) { return Map(o); }

}  // namespace talven::json

#include "internal/audit/record.h"

#include <sodium.h>

#include <limits>
#include <optional>

#include "pkg/base/hex.h"
#include "pkg/base/text.h"

namespace talven::audit {

namespace {

void AppendField(std::string* out, std::string_view key, std::string_view value) {
  out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
  json::AppendQuoted(out, value);
}

// The code unit of the four hex digits at s[at], or none.
std::optional<char32_t> Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex::DigitValue(s[at + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(h);
  }
  return v;
}

// Reads the "\uXXXX" escape whose "u" is at s[*p] (a surrogate pair as one
// character) and leaves *p on its last digit. False on a lone half.
bool ReadUnicodeEscape(std::string_view s, size_t* p, std::string* out) {
  std::optional<char32_t> cp = Hex4(s, *p + 1);
  if (!cp) return false;
  *p += 4;
  if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;
  if (*cp >= 0xD800 && *cp <= 0xDBFF) {
    if (*p + 2 >= s.size() || s[*p + 1] != '\\' || s[*p + 2] != 'u') return false;
    std::optional<char32_t> lo = Hex4(s, *p + 3);
    if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return false;
    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
    *p += 6;
  }
  text::AppendRune(out, *cp);
  return true;
}

// The one-letter escapes of JSON and the characters they stand for, in the
// same order.
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscapedChars = "\"\\/\b\f\n\r\t";
static_assert(kEscapeLetters.size() == kEscapedChars.size());

// Reads the escape whose letter is at s[*p] and leaves *p on its last byte.
// False on one a strict JSON reader refuses.
bool ReadEscape(std::string_view s, size_t* p, std::string* out) {
  if (s[*p] == 'u') return ReadUnicodeEscape(s, p, out);
  size_t at = kEscapeLetters.find(s[*p]);
  if (at == std::string_view::npos) return false;
  out->push_back(kEscapedChars[at]);
  return true;
}

// Reads a JSON string literal at s[*i] into *out. False on anything a strict
// JSON reader would refuse.
bool ReadQuoted(std::string_view s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  size_t p = *i + 1;
  out->clear();
  while (p < s.size()) {
    char c = s[p];
    if (c == '"') {
      *i = p + 1;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      size_t run = p;
      while (run < s.size() && s[run] != '"' && s[run] != '\\' &&
             static_cast<unsigned char>(s[run]) >= 0x20) {
        ++run;
      }
      out->append(s.substr(p, run - p));
      p = run;
      continue;
    }
    if (++p >= s.size() || !ReadEscape(s, &p, out)) return false;
    ++p;
  }
  return false;
}

// The line exactly as the writer encodes it; anything else (other key order,
// blanks, letter case) goes to the general reader.
bool ParseCanonical(std::string_view line, Record* r) {
  constexpr std::string_view kSeq = "{\"seq\":";
  if (!line.starts_with(kSeq)) return false;
  size_t i = kSeq.size();
  size_t digits = i;
  uint64_t seq = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (seq > (UINT64_MAX - 9) / 10) return false;
    seq = seq * 10 + static_cast<uint64_t>(line[i] - '0');
    ++i;
  }
  if (i == digits || (line[digits] == '0' && i - digits > 1)) return false;
  r->seq = seq;
  struct Key {
    std::string_view prefix;
    std::string* field;
  } keys[] = {{",\"ts\":", &r->ts},         {",\"kind\":", &r->kind},
              {",\"caller\":", &r->caller}, {",\"target\":", &r->target},
              {",\"risk\":", &r->risk},     {",\"reason\":", &r->reason},
              {",\"rule\":", &r->rule},     {",\"prev_hash\":", &r->prev_hash},
              {",\"hash\":", &r->hash}};
  for (const Key& k : keys) {
    if (line.substr(i, k.prefix.size()) != k.prefix) return false;
    i += k.prefix.size();
    if (!ReadQuoted(line, &i, k.field)) return false;
  }
  if (i + 1 != line.size() || line[i] != '}') return false;
  // A strict reader refuses raw bytes that are not UTF-8.
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::ValidUTF8(line);
  }
  return true;
}

}  // namespace

std::string Encode(const Record& r) {
  std::string out;
  out.reserve(256 + r.kind.size() + r.caller.size() + r.target.size() + r.reason.size() +
              r.rule.size());
  out.append("{\"seq\":");
  out.append(std::to_string(r.seq));
  AppendField(&out, "ts", r.ts);
  AppendField(&out, "kind", r.kind);
  AppendField(&out, "caller", r.caller);
  AppendField(&out, "target", r.target);
  AppendField(&out, "risk", r.risk);
  AppendField(&out, "reason", r.reason);
  AppendField(&out, "rule", r.rule);
  AppendField(&out, "prev_hash", r.prev_hash);
  AppendField(&out, "hash", r.hash);
  out.push_back('}');
  return out;
}

std::string ComputeHash(const Record& r) {
  Record unsealed = r;
  unsealed.hash.clear();
  std::string body = Encode(unsealed);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(r.prev_hash.data()),
                            r.prev_hash.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return hex::Encode(digest, sizeof digest);
}

Record Seal(uint64_t seq, Time now, const Event& ev, std::string_view prev_hash) {
  Record r;
  r.seq = seq;
  r.ts = FormatRFC3339NanoUTC(now);
  r.kind = ev.kind;
  r.caller = ev.caller;
  r.target = ev.target;
  r.risk = ev.risk;
  r.reason = ev.reason;
  r.rule = ev.rule;
  r.prev_hash = prev_hash;
  r.hash = ComputeHash(r);
  return r;
}

std::string MarshalLine(const Record& r) {
  std::string line = Encode(r);
  line.push_back('\n');
  return line;
}

std::optional<Record> ParseLine(std::string_view line) {
  line = text::TrimSpace(line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  Record fast;
  if (ParseCanonical(line, &fast)) {
    if (fast.seq == 0 || fast.hash.empty()) return std::nullopt;
    return fast;
  }
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  Record r;
  json::RecordReader rd(*v);
  rd.Uint("seq", &r.seq);
  for (auto [name, field] :
       {std::pair{"ts", &r.ts}, std::pair{"kind", &r.kind}, std::pair{"caller", &r.caller},
        std::pair{"target", &r.target}, std::pair{"risk", &r.risk}, std::pair{"reason", &r.reason},
        std::pair{"rule", &r.rule}, std::pair{"prev_hash", &r.prev_hash},
        std::pair{"hash", &r.hash}}) {
    rd.String(name, field);
  }
  if (!rd.ok()) return std::nullopt;
  if (r.seq == 0 || r.hash.empty()) return std::nullopt;
  return r;
}

json::Object ToJSON(const Record& r) {
  json::Object o;
  o["seq"] = r.seq;
  o["ts"] = r.ts;
  o["kind"] = r.kind;
  o["caller"] = r.caller;
  o["target"] = r.target;
  o["risk"] = r.risk;
  o["reason"] = r.reason;
  o["rule"] = r.rule;
  o["prev_hash"] = r.prev_hash;
  o["hash"] = r.hash;
  return o;
}

}  // namespace talven::audit

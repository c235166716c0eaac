#include "internal/model/stream_chunks.h"

#include <fmt/format.h>

#include "internal/model/router.h"
#include "internal/model/router_internal.h"
#include "pkg/base/hex.h"
#include "pkg/base/text.h"

namespace talven::model {

namespace {

// A lone half on its way through the JSON reader: U+FDD0, a noncharacter
// that Unicode leaves to programs for their own use, then U+E000 plus the
// half's offset from U+D800. The reader turns both into ordinary UTF-8; a
// U+FDD0 the provider itself sent becomes U+FFFD first, so every marker met
// after reading is one of ours.
constexpr char16_t kMarkerLead = 0xFDD0;
constexpr std::string_view kMarkerLeadUTF8 = "\xEF\xB7\x90";
constexpr size_t kMarkerBytes = 6;  // both code points, three bytes each
constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code unit of a "\uXXXX" escape at i, or none.
std::optional<char16_t> EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hex::DigitValue(s[k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return static_cast<char16_t>(v);
}

// Rewrites the escapes of lone halves (and, when marking, the provider's own
// U+FDD0) in one pass; none when the text has none.
std::optional<std::string> Rewrite(std::string_view s, bool mark) {
  std::string out;
  size_t copied = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    out.append(s.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\') {
      std::optional<char16_t> u = EscapeAt(s, i);
      if (!u) {
        i += 2;  // any other escape, "\\" included
        continue;
      }
      if (IsHigh(*u)) {
        std::optional<char16_t> next = EscapeAt(s, i + 6);
        if (next && IsLow(*next)) {
          i += 12;  // a whole pair
          continue;
        }
      }
      if (IsHigh(*u) || IsLow(*u)) {
        replace(i, 6,
                mark ? fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(kMarkerLead),
                                   0xE000u + (*u - 0xD800u))
                     : std::string(kReplacementEscape));
      } else if (mark && *u == kMarkerLead) {
        replace(i, 6, kReplacementEscape);
      }
      i += 6;
      continue;
    }
    if (mark && s.compare(i, kMarkerLeadUTF8.size(), kMarkerLeadUTF8) == 0) {
      replace(i, kMarkerLeadUTF8.size(), kReplacementEscape);
      i += kMarkerLeadUTF8.size();
      continue;
    }
    ++i;
  }
  if (copied == 0) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// The half a marker at i stands for, or none.
std::optional<char16_t> MarkerAt(std::string_view s, size_t i) {
  if (i + kMarkerBytes > s.size() || s.compare(i, 3, kMarkerLeadUTF8) != 0) return std::nullopt;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b(3) != 0xEE || (b(4) & 0xE0) != 0x80 || (b(5) & 0xC0) != 0x80) return std::nullopt;
  return static_cast<char16_t>(0xD800 + (((b(4) & 0x3F) << 6) | (b(5) & 0x3F)));
}

// Markers left in a field that never holds a half: each is U+FFFD.
void Replace(std::string* s) {
  if (s->find(kMarkerLeadUTF8) == std::string::npos) return;
  std::string out;
  for (size_t i = 0; i < s->size();) {
    if (MarkerAt(*s, i)) {
      out.append(kReplacementUTF8);
      i += kMarkerBytes;
    } else {
      out.push_back((*s)[i++]);
    }
  }
  *s = std::move(out);
}

// The text fields of a delta that may hold a half for the next chunk.
enum Field : int { kContent, kReasoningContent, kReasoning, kArguments };

}  // namespace

void ReplaceLoneHalves(std::string* json_text) {
  if (auto r = Rewrite(*json_text, false)) *json_text = std::move(*r);
}

Result<std::optional<StreamDelta>> ChunkReader::Read(std::string_view payload) {
  std::optional<std::string> rewritten = Rewrite(payload, true);
  bool marked = rewritten.has_value();
  auto parsed = json::Parse(marked ? std::string_view(*rewritten) : payload);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) {
    return Fail(Errorf("provider sent a stream chunk that is not a JSON object: {}",
                       text::ClipBytes(payload, kErrorBodyLimit)));
  }
  auto e = parsed->find("error");
  if (e != parsed->end() && ReportsError(*e)) {
    json::Map err = std::move(*e);
    if (marked) {
      // The message is read for people: no markers in it.
      if (err.is_string()) {
        std::string s = err.get<std::string>();
        Replace(&s);
        err = s;
      } else if (auto m = err.find("message"); m != err.end() && m->is_string()) {
        std::string s = m->get<std::string>();
        Replace(&s);
        *m = s;
      }
    }
    return Fail(ReadErrorObject(err, "provider sent an error in the stream").err);
  }
  StreamDelta delta;
  if (!FromJSON(*parsed, &delta)) return std::nullopt;
  if (marked || !held_.empty()) MendDelta(&delta);
  return delta;
}

void ChunkReader::MendDelta(StreamDelta* d) {
  Replace(&d->id);
  for (size_t c = 0; c < d->choices.size(); ++c) {
    StreamChoice& ch = d->choices[c];
    Replace(&ch.finish_reason);
    Replace(&ch.delta.role);
    Mend(&ch.delta.content, {c, kContent, 0});
    Mend(&ch.delta.reasoning_content, {c, kReasoningContent, 0});
    Mend(&ch.delta.reasoning, {c, kReasoning, 0});
    for (size_t t = 0; t < ch.delta.tool_calls.size(); ++t) {
      ToolCall& call = ch.delta.tool_calls[t];
      Replace(&call.id);
      Replace(&call.type);
      Replace(&call.function.name);
      Mend(&call.function.arguments, {c, kArguments, t});
    }
  }
}

void ChunkReader::Mend(std::string* s, const FieldKey& key) {
  if (s->empty()) return;  // a chunk without this text leaves its held half waiting
  auto held = held_.find(key);
  if (held == held_.end() && s->find(kMarkerLeadUTF8) == std::string::npos) return;
  std::string out;
  size_t i = 0;
  if (held != held_.end()) {
    std::optional<char16_t> low = MarkerAt(*s, 0);
    if (low && IsLow(*low)) {
      char32_t r = 0x10000 + ((static_cast<char32_t>(held->second) - 0xD800) << 10) +
                   (static_cast<char32_t>(*low) - 0xDC00);
      text::AppendRune(&out, r);
      i = kMarkerBytes;
    } else {
      out.append(kReplacementUTF8);
    }
    held_.erase(held);
  }
  while (i < s->size()) {
    if (std::optional<char16_t> u = MarkerAt(*s, i)) {
      i += kMarkerBytes;
      if (IsHigh(*u) && i == s->size()) {
        held_[key] = *u;
      } else {
        out.append(kReplacementUTF8);
      }
      continue;
    }
    out.push_back((*s)[i++]);
  }
  *s = std::move(out);
}

std::optional<StreamDelta> ChunkReader::Finish() {
  if (held_.empty()) return std::nullopt;
  StreamDelta d;
  for (const auto& [key, half] : held_) {
    auto [c, field, t] = key;
    if (d.choices.size() <= c) d.choices.resize(c + 1);
    Delta& delta = d.choices[c].delta;
    switch (field) {
      case kContent:
        delta.content = kReplacementUTF8;
        break;
      case kReasoningContent:
        delta.reasoning_content = kReplacementUTF8;
        break;
      case kReasoning:
        delta.reasoning = kReplacementUTF8;
        break;
      default:
        if (delta.tool_calls.size() <= t) delta.tool_calls.resize(t + 1);
        delta.tool_calls[t].function.arguments = kReplacementUTF8;
    }
  }
  held_.clear();
  return d;
}

}  // namespace talven::model

/*
 * Tests a name against a rule and returns the first fault as a phrase without a subject, such as
 * "is empty". Check looks at emptiness and byte length, then decodes the name one character at a
 * time for CharacterFault, and last looks at the first character and at device names. The order
 * decides which fault is reported when a name has several.
 */
#include "pkg/base/names.h"

#include <array>

#include "pkg/base/text.h"

namespace talven::names {

namespace {

bool IsASCIIAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

bool IsLineBreak(char32_t r) {
  return r == '\n' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

bool IsDeviceName(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kDevices = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  // The part before the first dot decides: "NUL.tar.gz" gives "nul" and matches, "console" does
  // not. Without a dot the whole name is compared.
  std::string base = text::ToLowerASCII(name.substr(0, name.find('.')));
  for (std::string_view d : kDevices) {
    if (base == d) return true;
  }
  return false;
}

// Why the character r breaks the rule; empty when it does not.
std::string CharacterFault(char32_t r, const Rule& rule) {
  // Line breaks are control characters or reordering-free separators, so they are tested first to
  // get the more exact wording.
  if (IsLineBreak(r)) return "holds a line break";
  if (IsControl(r)) return "holds a control character";
  // A non-empty punctuation list turns the rule into an allow-list that returns before the blanks
  // and quotes flags are consulted.
  if (!rule.ascii_punctuation.empty()) {
    // The range test must precede the cast, which would otherwise cut U+012D down to 0x2D and take
    // it for a hyphen.
    if (IsASCIIAlnum(r) ||
        (r < 0x80 && rule.ascii_punctuation.find(static_cast<char>(r)) != std::string_view::npos)) {
      return "";
    }
    if (r == ' ') return "holds a blank";
    std::string ch;
    text::AppendRune(&ch, r);
    return fmt::format("holds {}: only ASCII letters, digits and {} may stand in it",
                       text::Quote(ch), text::Quote(rule.ascii_punctuation));
  }
  if (ReordersText(r)) return "holds a mark that reorders text";
  if (r == '/' || r == '\\') return "holds a path separator";
  if (r == ' ' && !rule.blanks) return "holds a blank";
  if ((r == '"' || r == '`') && !rule.quotes) return "holds a quote";
  return "";
}

}  // namespace

bool ReordersText(char32_t r) {
  return (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069) || r == 0x200e ||
         r == 0x200f || r == 0x061c;
}

bool Unshowable(char32_t r) { return IsLineBreak(r) || IsControl(r) || ReordersText(r); }

bool ForbiddenInFileName(char32_t r) {
  return r < 0x80 && kFileNameForbidden.find(static_cast<char>(r)) != std::string_view::npos;
}

Status Check(std::string_view name, const Rule& rule) {
  if (name.empty()) return Fail("is empty");
  if (rule.max_bytes > 0 && name.size() > rule.max_bytes) {
    return Fail(fmt::format("is longer than {} bytes", rule.max_bytes));
  }
  for (size_t i = 0; i < name.size();) {
    size_t n = 1;
    char32_t r = text::DecodeRune(name, i, &n);
    // A replacement character really written in the name is three bytes long, so the length of 1
    // tells a bad byte from it.
    if (r == text::kReplacementChar && n == 1) return Fail("is not UTF-8");
    if (std::string fault = CharacterFault(r, rule); !fault.empty()) return Fail(std::move(fault));
    i += n;
  }
  // The first byte is enough: in UTF-8 a longer character begins with a byte of 0x80 or more,
  // which is no ASCII letter or digit.
  if (rule.alnum_first && !IsASCIIAlnum(static_cast<unsigned char>(name[0]))) {
    return Fail("does not begin with an ASCII letter or digit");
  }
  if (!rule.device_names && IsDeviceName(name)) return Fail("is a device name of Windows");
  return OK();
}

}  // namespace talven::names

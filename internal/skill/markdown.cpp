// Markdown skills: front-matter header, name slugs and the name rule.
#include "internal/skill/markdown.h"

#include <map>

#include "pkg/base/names.h"
#include "pkg/base/text.h"

namespace talven::skill {

namespace {

using Fields = std::map<std::string, std::string>;

// The front-matter header: keys at the margin, and the two sections whose
// indented keys the system reads.
struct Frontmatter {
  Fields top, meta, req;
};

std::string TrimQuotes(std::string_view s) {
  // Strips quotes from both ends without asking for a matching pair.
  return std::string(text::Trim(text::TrimSpace(s), "\"'"));
}

// "key: value # comment" -> key (trimmed, lower case) and value. False when
// the line has no key.
bool SplitKeyValue(std::string_view line, std::string* key, std::string* value) {
  // Only the first colon splits, so "time: 10:30" keeps the value "10:30".
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  *key = text::ToLower(text::TrimSpace(line.substr(0, colon)));
  if (key->empty()) return false;
  std::string_view v = text::TrimSpace(line.substr(colon + 1));
  // A comment needs a space before its mark, so "c#" stays whole.
  if (size_t hash = v.find(" #"); hash != std::string_view::npos)
    v = text::TrimSpace(v.substr(0, hash));
  *value = std::string(v);
  return true;
}

// Turns each run of white space, line ends included, into one space: the lines "a", "" and "b"
// give "a b".
std::string Fold(const std::vector<std::string>& lines) {
  std::string joined = text::Join(lines, "\n");
  std::string out;
  bool in_space = false;
  size_t i = 0;
  while (i < joined.size()) {
    size_t n;
    // Goes by whole characters, so white space outside ASCII is folded too and a multi-byte
    // character is copied with all its n bytes.
    char32_t r = text::DecodeRune(joined, i, &n);
    if (text::IsSpace(r)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(joined, i, n);
      in_space = false;
    }
    i += n;
  }
  return out;
}

// A literal ("|") or folded (">") block value being collected.
struct Block {
  bool active = false;
  bool literal = false;
  std::string key;
  std::vector<std::string> lines;

  // Stores the collected value and resets the block, so calling it with no block open does
  // nothing. A block without lines stores nothing and its key stays absent. A literal value loses
  // its trailing line ends, whichever of "|", "|-" and "|+" opened it.
  void FinishInto(Fields* top) {
    if (active && !lines.empty()) {
      if (literal) {
        std::string v = text::Join(lines, "\n");
        while (!v.empty() && v.back() == '\n') v.pop_back();
        (*top)[key] = std::move(v);
      } else {
        (*top)[key] = Fold(lines);
      }
    }
    *this = Block();
  }
};

// Reads the header line by line. A line at the margin closes what was open and may open a section
// or a block, so at most one of the two is open when indented lines arrive.
Frontmatter ParseFrontmatterLines(const std::vector<std::string>& lines) {
  Frontmatter fm;
  Fields* section = nullptr;
  Block block;
  for (const std::string& line : lines) {
    std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty()) {
      // Blank lines count only between lines of a block; those before its first text are dropped.
      if (block.active && !block.lines.empty()) block.lines.emplace_back();
      continue;
    }
    // Comes before the look at the indent, so a comment line neither ends a block nor adds to it.
    if (trimmed.starts_with('#')) continue;
    std::string key, value;
    if (line[0] != ' ' && line[0] != '\t') {
      block.FinishInto(&fm.top);
      section = nullptr;
      if (!SplitKeyValue(line, &key, &value)) continue;
      if (value == "|" || value == "|-" || value == "|+") {
        block = Block{true, true, key, {}};
      } else if (value == ">" || value == ">-" || value == ">+") {
        block = Block{true, false, key, {}};
      } else if (value.empty() && key == "metadata") {
        section = &fm.meta;
      } else if (value.empty() && key == "requires") {
        section = &fm.req;
      } else if (value.empty()) {
        // A key with nothing after it takes the indented lines below as folded text, as if ">" had
        // been written.
        block = Block{true, false, key, {}};
      } else {
        fm.top[key] = TrimQuotes(value);
      }
    } else if (section) {
      if (SplitKeyValue(line, &key, &value)) (*section)[key] = TrimQuotes(value);
    } else if (block.active) {
      // Stored without indent, in literal blocks too.
      block.lines.emplace_back(trimmed);
    }
  }
  // A block at the end of the header has no next key to close it.
  block.FinishInto(&fm.top);
  return fm;
}

// Splits off the header: true when the text opens with a "---" line that is
// closed by another.
bool SplitFrontmatter(std::string_view data, Frontmatter* fm, std::string* body) {
  std::string unix_text = text::ReplaceAll(data, "\r\n", "\n");
  std::vector<std::string> lines = text::Split(unix_text, "\n");
  if (text::TrimSpace(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      // The first "---" after the opening line closes the header; later ones belong to the body.
      if (text::TrimSpace(lines[i]) != "---") continue;
      *fm = ParseFrontmatterLines(std::vector<std::string>(lines.begin() + 1, lines.begin() + i));
      *body = std::string(text::TrimSpace(
          text::Join(std::vector<std::string>(lines.begin() + i + 1, lines.end()), "\n")));
      return true;
    }
  }
  *body = std::string(text::TrimSpace(data));
  // Without a closed header the whole text is the body, even when it opens with "---", and *fm is
  // left as it was.
  return false;
}

// Takes "[a, 'b']" as well as "a, b". Empty items are dropped, so "a,,b" gives two.
std::vector<std::string> SplitList(std::string_view v) {
  v = text::TrimSpace(v);
  if (v.starts_with('[')) v.remove_prefix(1);
  if (v.ends_with(']')) v.remove_suffix(1);
  std::vector<std::string> out;
  if (text::TrimSpace(v).empty()) return out;
  for (const auto& piece : text::Split(v, ",")) {
    std::string item = TrimQuotes(piece);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

std::string FirstHeading(std::string_view body) {
  for (const auto& line : text::Split(body, "\n")) {
    std::string_view t = text::TrimSpace(line);
    if (!t.starts_with('#')) continue;
    // Skips the marks and spaces, so "## Title" gives "Title". A bare "##" gives "" and ends the
    // search, as only the first line with a mark counts.
    size_t i = t.find_first_not_of("# ");
    return std::string(text::TrimSpace(i == std::string_view::npos ? "" : t.substr(i)));
  }
  return "";
}

// The first value that is not empty once trimmed.
std::string FirstOf(const Fields& a, const Fields& b, const std::string& key) {
  // The order of the arguments is the order of preference.
  for (const Fields* f : {&a, &b}) {
    auto it = f->find(key);
    if (it != f->end() && !text::TrimSpace(it->second).empty()) {
      return std::string(text::TrimSpace(it->second));
    }
  }
  return "";
}

std::string Get(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

}  // namespace

// A skill's name becomes the name of its file and of its assets' folder.
bool IsValidSkillName(std::string_view name) { return names::Valid(name, names::kFileSlug); }

// "My Tool: V2" becomes "my-tool--v2" and then "my-tool-v2". Returns "" when nothing usable is
// left, which tells the caller to try its next source.
std::string SlugifySkillName(std::string_view in) {
  std::string lower = text::ToLower(in);
  std::string_view s = text::TrimSpace(lower);
  std::string out;
  for (char c : s) {  // every byte of a non-ASCII character is dropped
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out += c;
    } else if (c == ' ' || c == '/' || c == '\\' || c == ':' || c == '+' || c == '&') {
      out += '-';
    }
  }
  out = std::string(text::Trim(out, "-._"));
  while (out.find("--") != std::string::npos) out = text::ReplaceAll(out, "--", "-");
  // The cut can leave a separator at the end, hence the second trim. Only ASCII is left by now, so
  // cutting by bytes splits no character.
  if (out.size() > 64) out = std::string(text::Trim(out.substr(0, 64), "-._"));
  return IsValidSkillName(out) ? out : "";
}

bool LooksLikeMarkdownSkill(std::string_view payload) {
  std::string_view t = text::TrimSpace(payload);
  return !t.empty() && (t.starts_with("---") || t.starts_with("#"));
}

// Builds a definition from the header and falls back where it is silent: the name comes from
// fallback_name, the description from the first heading and then the name.
Result<Definition> ParseSkillMarkdown(std::string_view data, std::string_view fallback_name) {
  if (data.empty()) {
    return Fail(Wrapf(ErrInvalidPayload, "skill: empty markdown payload ({})", ErrInvalidPayload));
  }
  Frontmatter fm;
  std::string body;
  // The result is not needed: without a header the fields stay empty and the body is the whole
  // text.
  SplitFrontmatter(data, &fm, &body);
  // A header alone makes no skill, since the body becomes the content.
  if (body.empty()) {
    return Fail(
        Wrapf(ErrInvalidPayload, "skill: markdown skill has no content ({})", ErrInvalidPayload));
  }
  Definition def;
  def.meta.name = SlugifySkillName(Get(fm.top, "name"));
  if (def.meta.name.empty()) def.meta.name = SlugifySkillName(fallback_name);
  if (def.meta.name.empty()) {
    return Fail(Wrapf(ErrInvalidPayload, "skill: cannot derive skill name from SKILL.md ({})",
                      ErrInvalidPayload));
  }
  std::string desc(text::TrimSpace(Get(fm.top, "description")));
  if (desc.empty()) desc = FirstHeading(body);
  if (desc.empty()) desc = def.meta.name;
  def.meta.description = text::CutRunes(desc, 200, "");
  // A value under "metadata" wins over the same key at the margin.
  def.meta.version = FirstOf(fm.meta, fm.top, "version");
  if (def.meta.version.empty()) def.meta.version = "0.1.0";
  def.meta.author = FirstOf(fm.meta, fm.top, "author");
  if (auto tags = SplitList(FirstOf(fm.meta, fm.top, "tags")); !tags.empty()) def.meta.tags = tags;
  Requires req{SplitList(Get(fm.req, "mcp")), SplitList(Get(fm.req, "secrets"))};
  // Left unset when the header lists no requirement.
  if (!req.Empty()) def.requirements = std::move(req);
  def.content = std::move(body);
  def.source = "skill_md";
  // Encodes the fields above, so it comes last. Whoever changes the definition later must encode
  // it again, as the package scan does for version and references.
  def.raw = EncodeDefinition(def);
  return def;
}

}  // namespace talven::skill

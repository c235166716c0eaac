// The one rule for names that travel as written into logs, lists, URL paths,
// file names and the planner's prompt: MCP servers and the tools they list,
// plug-ins, skills and channels. Each use describes its names by a Rule (the
// presets below, or one of its own); Check is the only reader of a name
// against a rule. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::names {

// What a use allows. Every rule refuses an empty name and a name over
// max_bytes.
struct Rule {
  // ASCII punctuation a name may hold beside ASCII letters and digits, which
  // are then the only characters it may hold. Empty: any script (a name in
  // people's words), refusing only what is unsafe wherever a name is shown:
  // bytes that are not UTF-8, control characters (line breaks and tabs among
  // them, U+0000-U+001F and U+007F-U+009F), the line and paragraph
  // separators (U+2028, U+2029), the marks that reorder text on screen
  // (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C), and the path separators "/" and "\".
  std::string_view ascii_punctuation;
  // The longest name in bytes; 0: no limit.
  size_t max_bytes = 0;
  // Any script: the blank (U+0020) may stand in a name.
  bool blanks = false;
  // Any script: the double quote and the backtick may stand in a name (the
  // apostrophe always may: it is a letter of people's words, "l'outil").
  bool quotes = false;
  // The first character must be an ASCII letter or digit.
  bool alnum_first = false;
  // The part before the first "." may be a device name of Windows (con, prn,
  // aux, nul, com1-com9, lpt1-lpt9, in any case); false for names that
  // become file names.
  bool device_names = true;
};

// Names in people's words, as files are named: any script, blanks inside,
// at most 255 bytes (the longest file name). Plug-ins are named so.
inline constexpr Rule kWords{.max_bytes = 255, .blanks = true};
// A plain token: 1 to 128 ASCII letters, digits, "_", "-", "." and "/". It
// holds no blank, line break, control character or quote, so it cannot add
// lines or pose as prose where it is shown. The tools MCP servers list.
inline constexpr Rule kPlain{.ascii_punctuation = "_-./", .max_bytes = 128};
// A slug that fits a URL path part: 1 to 64 ASCII letters, digits, ".", "_"
// and "-", a letter or digit first. Channels are named so.
inline constexpr Rule kSlug{.ascii_punctuation = "._-", .max_bytes = 64, .alnum_first = true};
// A slug that is also a file name on every system. Skills are named so.
inline constexpr Rule kFileSlug{
    .ascii_punctuation = "._-", .max_bytes = 64, .alnum_first = true, .device_names = false};

// OK when name keeps the rule; otherwise an error whose message says why, as
// a phrase that can follow the name ("holds a line break").
Status Check(std::string_view name, const Rule& rule);
inline bool Valid(std::string_view name, const Rule& rule) { return Check(name, rule).has_value(); }

// The marks that reorder text on screen (embeddings, overrides, isolates and
// the direction marks): every rule refuses them.
bool ReordersText(char32_t r);
// What no name may show as written, whatever its rule: control characters
// (U+0000-U+001F, U+007F-U+009F), the line and paragraph separators and the
// marks that reorder text. A name made from people's text (a note's first
// line, an uploaded file's name) leaves these out or blanks them.
bool Unshowable(char32_t r);

// The characters a file name may not hold on some system its file may reach:
// the path separators and the punctuation Windows refuses. Workspace paths,
// uploaded files' names and memory document names all keep out these.
inline constexpr std::string_view kFileNameForbidden = "/\\:*?\"<>|";
bool ForbiddenInFileName(char32_t r);

}  // namespace talven::names

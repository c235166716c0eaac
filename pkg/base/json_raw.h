// Raw JSON text: the exact bytes of one value inside a larger text, the
// members of an object and the elements of an array as such spans, and the
// compact form of a value. For records that keep part of their input as it
// was written (strategy params) and for hashes over a compact encoding.
//
// The scanner follows JSON's token rules but does not check every detail of
// the grammar: validate the whole text with json::Parse first when it comes
// from outside. Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven::json {

// The deepest nesting of arrays and objects any reader of JSON here accepts.
// Parse, ParseOrdered, ParseFirst and Validate check it before a value
// is built, so the code that walks a parsed value by recursion (copies,
// comparisons, the writers, the typed decoders) never runs out of stack.
inline constexpr int kMaxDepth = 512;

// JSON's white space between tokens: blank, tab, line feed, carriage return.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// JSON text holds no raw NUL byte, but the parser takes one for the end of
// the text: a document, a NUL and a second document would read as the first
// alone, and a value cut at the NUL as whole. Every reader of JSON text here
// (Parse, ParseOrdered, ParseFirst, Validate) refuses such text first, with
// "json: parse error at line L, column C: invalid character NUL" (L and C
// count from 1; C in bytes). One pass, no allocation.
Status CheckNul(std::string_view text);

// Fails with "json: nesting deeper than 512 levels at offset N" when text
// opens more than kMaxDepth arrays and objects inside one another (brackets
// inside strings do not count). One pass, no allocation.
Status CheckDepth(std::string_view text);

// The exact bytes of the value that begins at text[*pos] after any white
// space; *pos moves just past it. "json: ..." when no complete value is there.
Result<std::string_view> ScanValue(std::string_view text, size_t* pos);

// The kind of the value a raw span holds (by its first byte), as KindName
// names it.
std::string_view KindNameOfRaw(std::string_view raw);

// Calls fn with each member of an object's text: the decoded key and the
// value's raw bytes, in order; the first error fn returns ends the walk.
Status ForEachMember(std::string_view object,
                     const std::function<Status(const std::string& key, std::string_view raw)>& fn);
// Calls fn with the raw bytes of each element of an array's text.
Status ForEachElement(std::string_view array,
                      const std::function<Status(std::string_view raw)>& fn);

// The value with every white-space byte outside strings removed; with
// escape_html, "<", ">", "&", U+2028 and U+2029 inside strings are written as
// \u escapes, as Marshal writes them. Everything else is kept byte for byte.
std::string Compact(std::string_view raw, bool escape_html = true);

}  // namespace talven::json

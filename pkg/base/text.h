// Text helpers: UTF-8 code points ("characters"), cutting by characters or at
// a character boundary, Go-style quoting (%q), white space and case handling,
// and the rough token estimate. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talven::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kEllipsis = "\u2026";

// Decodes the code point at s[i]; invalid bytes decode as U+FFFD of size 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
void AppendRune(std::string* out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces every invalid byte sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view r);

// The first n characters, followed by `suffix` when something was cut.
std::string CutRunes(std::string_view s, size_t n, std::string_view suffix = kEllipsis);
// At most n bytes, cut back to a character boundary; no mark.
std::string_view ClipBytes(std::string_view s, size_t n);
// At most n bytes, cut back to a character boundary, followed by `suffix`
// when something was cut (the suffix is not counted in n).
std::string CutBytes(std::string_view s, size_t n, std::string_view suffix = kEllipsis);

// Character boundaries by byte offset. A continuation byte (10xxxxxx) never
// begins a character: FloorBoundary steps back from i over such bytes,
// CeilBoundary forward; i itself when s[i] is not one. Offsets at or past
// the end give s.size(). Every byte cut of text goes through these, so no
// character is ever split.
size_t FloorBoundary(std::string_view s, size_t i);
size_t CeilBoundary(std::string_view s, size_t i);
// The last character of s, its size in *size: U+FFFD of size 1 when s ends
// in a byte that does not end a whole character, and of size 0 when s is
// empty (a lead byte and at most three continuation bytes make one).
char32_t DecodeLastRune(std::string_view s, size_t* size);
// How many bytes at the end of s begin a character that s does not finish
// (0 when none): what a read that stopped inside a character holds back for
// the next one. Only a lead byte DecodeRune accepts begins a character, so
// stray bytes are never held back.
size_t UnfinishedTail(std::string_view s);

// Go's %q: double-quoted with Go escapes.
std::string Quote(std::string_view s);

bool IsSpace(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsNumber(char32_t r);
bool IsPunct(char32_t r);
bool IsPrint(char32_t r);
bool IsHan(char32_t r);
char32_t ToLowerRune(char32_t r);
std::string_view TrimSpace(std::string_view s);
// Spaces and tabs at both ends, nothing else: HTTP's optional white space.
std::string_view TrimBlanks(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Unicode simple lower-casing of every character.
std::string ToLower(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Equality under ASCII case folding only (header names, JSON keys).
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Splits around runs of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view sub);

// Rough token estimate: characters below 128 / 4 + 3 * other characters / 4.
int64_t EstimateTokens(std::string_view s);

}  // namespace talven::text

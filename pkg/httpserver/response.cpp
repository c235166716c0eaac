/*
 * Sends the stock replies a handler may need and judges content types and origins from the bytes
 * and headers given. Each reply sets its fields first, then the status, then the body, because
 * WriteHeader fixes the fields. Type detection goes from markup to file signatures to a scan for
 * control bytes, and the first match wins.
 */
#include "pkg/httpserver/response.h"

#include <array>

#include <fmt/format.h>

#include "pkg/httpserver/errors.h"

namespace talven::httpserver {
namespace {

// Folds only s, and only its ASCII letters, so prefix must be in upper case: "<hTmL" matches
// "<HTML", while a prefix with a lower-case letter never matches.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

bool LooksLikeHTML(std::string_view s) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view tag : kTags) {
    // A tag counts only when a space or '>' follows. "<break" starts with both "<B" and "<BR" but
    // is followed by 'r' and 'e', so it is not HTML; data that ends right after the tag has no
    // byte to check and doesn't count either.
    if (!StartsWithFold(s, tag) || s.size() == tag.size()) continue;
    char next = s[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does each
  // byte from 0x20 up, which lets UTF-8 through.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// The default for a writer that cannot hand its connection over: nothing is sent, so the handler
// can still answer.
Result<std::unique_ptr<WebSocket>> ResponseWriter::UpgradeWebSocket(Request&,
                                                                    const WebSocketOptions&) {
  return Fail(ErrNotSupported);
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A length set earlier for another body would not fit this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(fmt::format("{}\n", text));
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  // HEAD gets the type GET would have, but no note is written for it.
  if (r.method() == "GET" || r.method() == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (r.method() == "GET") {
    (void)w.Write(
        fmt::format("<a href=\"{}\">{}</a>.\n\n", PathEscape(location), StatusText(status)));
  }
}

std::string DetectContentType(std::string_view data) {
  // A control byte at offset 600 changes nothing, as only these 512 bytes are looked at.
  std::string_view s = data.substr(0, 512);
  std::string_view trimmed = s;
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\n' ||
                              trimmed[0] == '\r' || trimmed[0] == '\f')) {
    trimmed.remove_prefix(1);
  }
  if (LooksLikeHTML(trimmed)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  static const Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
  };
  // Signatures are matched against s, not trimmed, since they must begin at offset 0. They go
  // before the control-byte scan, which would call a gzip or PNG header plain binary.
  for (const auto& m : kMagic) {
    if (s.starts_with(m.prefix)) return m.type;
  }
  // RIFF holds several formats; bytes 4 to 7 are a size that varies, so the name after it decides.
  if (s.size() >= 14 && s.starts_with("RIFF") && s.substr(8, 6) == "WEBPVP") return "image/webp";
  for (unsigned char c : s) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool SameOrigin(const Request& r) {
  std::string_view origin = r.Header("Origin");
  // Clients other than browsers often send no Origin, so its absence passes.
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  // An Origin of "null" has no "://" and ends here.
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return false;
  return host == r.host();
}

}  // namespace talven::httpserver

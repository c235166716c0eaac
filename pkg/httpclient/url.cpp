/*
 * Parses, resolves and escapes URLs and hides the credentials in them. ParseURL and
 * ResolveReference work through URLHandle, which owns one libcurl URL object and reads its parts
 * as strings; creating one fails when libcurl cannot be loaded. Their errors quote a URL only
 * after RedactURL, which works on the raw text without libcurl and so can handle input the parser
 * has refused. The escaping functions stand apart and go byte by byte.
 */
#include "pkg/httpclient/url.h"

#include <memory>
#include <utility>

#include "pkg/base/hex.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/curl_lib.h"

namespace talven::httpclient {

namespace {

// A parsed URL of libcurl's URL API.
class URLHandle {
 public:
  static Result<URLHandle> New() {
    auto lib = Curl();
    if (!lib) return std::unexpected(lib.error());
    CURLU* h = (*lib)->url();
    if (h == nullptr) return Fail(Error::New("url: out of memory"));
    return URLHandle(*lib, h);
  }
  // The source gives up its handle, so only one of the two objects frees it.
  URLHandle(URLHandle&& o) noexcept : lib_(o.lib_), h_(std::exchange(o.h_, nullptr)) {}
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
  URLHandle& operator=(URLHandle&&) = delete;
  ~URLHandle() {
    if (h_ != nullptr) lib_->url_cleanup(h_);
  }

  // A part that is absent or cannot be read comes back as "", so callers cannot tell the two
  // apart. The text is allocated by libcurl and must be released with its own curl_free, which
  // accepts null.
  std::string GetPart(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    std::string out;
    if (lib_->url_get(h_, part, &p, flags) == CURLUE_OK && p != nullptr) out = p;
    lib_->free(p);
    return out;
  }

  Status SetURL(std::string_view url) {
    // The library reads the URL only up to a NUL: a URL holding one would
    // be called cut there.
    if (url.find('\0') != std::string_view::npos) {
      return Fail(Errorf("parse {}: the URL holds a NUL byte", text::Quote(RedactURL(url))));
    }
    // A string_view need not end in a NUL, which the C call requires, hence the copy.
    std::string u(url);
    // The flag admits schemes the library has no support for, so ParseURL can name the scheme in
    // its own error.
    CURLUcode rc = lib_->url_set(h_, CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      // Error texts reach logs and settings pages: the credentials stay out.
      return Fail(Errorf("parse {}: {}", text::Quote(RedactURL(url)), lib_->url_strerror(rc)));
    }
    return OK();
  }

 private:
  URLHandle(const CurlLib* lib, CURLU* h) : lib_(lib), h_(h) {}
  const CurlLib* lib_;
  CURLU* h_;
};

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string* out, unsigned char c) {
  // For '/' (0x2F) the high four bits give '2' and the low four 'F', so "%2F" is written. The byte
  // is unsigned, so values from 0x80 up do not become negative indexes.
  out->push_back('%');
  out->push_back(hex::kUpperDigits[c >> 4]);
  out->push_back(hex::kUpperDigits[c & 15]);
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  auto h = URLHandle::New();
  if (!h) return std::unexpected(h.error());
  if (auto st = h->SetURL(url); !st) return std::unexpected(st.error());
  URLParts parts;
  parts.scheme = text::ToLowerASCII(h->GetPart(CURLUPART_SCHEME));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", text::Quote(parts.scheme)));
  }
  parts.host = text::ToLowerASCII(h->GetPart(CURLUPART_HOST));
  // An IPv6 host comes in brackets: "[::1]" is stored as "::1".
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return Fail(Errorf("parse {}: no host", text::Quote(RedactURL(url))));
  // With this flag the library supplies the scheme's default when the URL names no port, such as
  // 443 for https.
  parts.port = std::atoi(h->GetPart(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  parts.path = h->GetPart(CURLUPART_PATH);
  if (parts.path.empty()) parts.path = "/";
  parts.query = h->GetPart(CURLUPART_QUERY);
  return parts;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto h = URLHandle::New();
  if (!h) return std::unexpected(h.error());
  if (auto st = h->SetURL(base); !st) return std::unexpected(st.error());
  if (auto st = h->SetURL(ref); !st) return std::unexpected(st.error());
  std::string out = h->GetPart(CURLUPART_URL);
  if (out.empty()) return Fail(Errorf("resolve {}: empty result", text::Quote(RedactURL(ref))));
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // ":", "@", "&", "=", "+" and "$" are allowed inside a segment.
    bool keep =
        Unreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Stricter than a path segment: "&", "=" and "+" have a meaning in a query and are encoded, so
    // "a b&c=d" becomes "a+b%26c%3Dd".
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

// ---- credentials in URLs ----

namespace {

bool CredentialLike(std::string_view name) {
  std::string n = text::ToLowerASCII(text::TrimSpace(name));
  for (std::string_view word : {"token", "secret", "passw", "apikey", "api_key", "api-key",
                                "credential", "signature", "private"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  // These count only as the whole name, because as parts they would also match names such as
  // "author" or "postcode".
  for (std::string_view exact :
       {"sig", "pwd", "pass", "auth", "authorization", "code", "session", "sid", "jwt"}) {
    if (n == exact) return true;
  }
  // Covers names such as "key" and "accessKey", the latter because the name was put in lower case
  // above.
  return n.ends_with("key");
}

// The name of a query parameter with %XX escapes and "+" decoded.
std::string QueryName(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size() && hex::DigitValue(raw[i + 1]) >= 0 &&
               hex::DigitValue(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex::DigitValue(raw[i + 1]) * 16 + hex::DigitValue(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string RedactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  // The bound includes size() so that a trailing "&" survives: in "a=1&" start reaches 4, the
  // size, and one more round adds the ampersand and an empty part. The last part sets start to
  // size() + 1, which ends the loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(start, amp - start);
    if (start > 0) out += '&';
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && eq + 1 < part.size() &&
        CredentialLike(QueryName(part.substr(0, eq)))) {
      // The name is written as it came; the decoded form serves only the test. "a=1&token=xyz"
      // becomes "a=1&token=****", while a parameter with an empty value is left alone.
      out.append(part.substr(0, eq + 1));
      out += "****";
    } else {
      out.append(part);
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    // The authority ends at the first of these, so an "@" in the path or query is not taken for
    // the end of user information.
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    // The last "@" counts, so a password that holds one is removed whole: "u:p@q@h" leaves "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, q + 1));
  rest.remove_prefix(q + 1);
  size_t hash = rest.find('#');
  // Without a "#" hash is npos, and substr then takes everything that remains.
  out += RedactQuery(rest.substr(0, hash));
  if (hash != std::string_view::npos) out.append(rest.substr(hash));
  return out;
}

}  // namespace talven::httpclient

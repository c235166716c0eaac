#include "pkg/httpclient/url.h"

#include <curl/curl.h>

#include <memory>

#include "pkg/base/hex.h"
#include "pkg/base/text.h"

namespace talven::httpclient {

namespace {

struct URLHandleFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleFree>;

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

std::string GetPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  CurlString s;
  if (curl_url_get(h, part, &s.p, flags) != CURLUE_OK || s.p == nullptr) return "";
  return s.p;
}

Status SetURL(CURLU* h, std::string_view url) {
  std::string u(url);
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse {}: {}", text::Quote(url), curl_url_strerror(rc)));
  }
  return OK();
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(hex::kUpperDigits[c >> 4]);
  out->push_back(hex::kUpperDigits[c & 15]);
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  URLHandle h(curl_url());
  if (auto st = SetURL(h.get(), url); !st) return std::unexpected(st.error());
  URLParts parts;
  parts.scheme = text::ToLowerASCII(GetPart(h.get(), CURLUPART_SCHEME));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", text::Quote(parts.scheme)));
  }
  parts.host = text::ToLowerASCII(GetPart(h.get(), CURLUPART_HOST));
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return Fail(Errorf("parse {}: no host", text::Quote(url)));
  parts.port = std::atoi(GetPart(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  parts.path = GetPart(h.get(), CURLUPART_PATH);
  if (parts.path.empty()) parts.path = "/";
  parts.query = GetPart(h.get(), CURLUPART_QUERY);
  return parts;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  URLHandle h(curl_url());
  if (auto st = SetURL(h.get(), base); !st) return std::unexpected(st.error());
  if (auto st = SetURL(h.get(), ref); !st) return std::unexpected(st.error());
  std::string out = GetPart(h.get(), CURLUPART_URL);
  if (out.empty()) return Fail(Errorf("resolve {}: empty result", text::Quote(ref)));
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

}  // namespace talven::httpclient

#include <arpa/inet.h>

#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "pkg/base/text.h"

namespace talven::gateway {

std::string RequestToken(const httpserver::Request& r) {
  std::string_view v = r.Header("Authorization");
  if (v.empty()) v = r.Query().Get("token");
  constexpr std::string_view kBearer = "Bearer ";
  if (v.size() > kBearer.size() && v.starts_with(kBearer)) v.remove_prefix(kBearer.size());
  return std::string(v);
}

Result<json::Map> ReadJSONBody(httpserver::Request& r, int64_t max_bytes) {
  r.SetBodyLimit(max_bytes);
  auto body = r.ReadBody();
  if (!body) return Fail(body.error());
  return DecodeFirstJSON(*body);
}

Status FinishForm(httpserver::MultipartReader& form, httpserver::Request& r) {
  for (;;) {
    auto part = form.NextPart();
    if (!part || *part == nullptr) break;
  }
  char buf[16 << 10];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return OK();
  }
}

Result<size_t> WholeFormPart::Read(char* buf, size_t n) {
  if (end_) return *end_;
  if (n == 0) return 0;
  auto got = part_.Read(buf, n);
  if (!got || *got > 0) return got;
  // The part is over; the form's next part makes it invalid. What the rest
  // of the body gives is the end, every time it is asked for.
  auto st = FinishForm(form_, r_);
  end_ = st ? Result<size_t>(0) : Result<size_t>(Fail(st.error()));
  return *end_;
}

std::optional<Error> WholeFormPart::RequestError() const {
  if (form_.error()) return form_.error();
  if (end_ && !end_->has_value()) return end_->error();
  return std::nullopt;
}

Result<json::Map> DecodeFirstJSON(std::string_view text) { return json::ParseFirst(text); }

bool IsLoopbackHost(std::string_view host) {
  // The address parsers read a host only up to a NUL.
  if (host.find('\0') != std::string_view::npos) return false;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    std::string literal(host.substr(1, close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, literal.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    // A bare IPv6 literal (a listen host written without brackets).
    if (host.find(':') != colon) {
      in6_addr a6{};
      return inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    host = host.substr(0, colon);
  }
  if (text::EqualFoldASCII(host, "localhost")) return true;
  // inet_pton needs a terminated string; a host longer than any address is none.
  char buf[INET_ADDRSTRLEN] = {};
  if (host.size() >= sizeof buf) return false;
  host.copy(buf, host.size());
  in_addr a4{};
  if (inet_pton(AF_INET, buf, &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace talven::gateway

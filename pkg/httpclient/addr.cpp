/*
 * Classifies an IP address given as text and returns the reason it may not be connected to, or an
 * empty string. The text is tried as IPv4 and then as IPv6, and an IPv6 address that carries an
 * IPv4 one is judged by the IPv4 rules. The first matching check gives the reason, so their order
 * matters. The environment switch does not alter this verdict; a caller has to combine the two.
 */
#include "pkg/httpclient/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "pkg/base/text.h"

namespace talven::httpclient {

namespace {

constexpr std::string_view kReasonInvalid = "地址无法解析";
constexpr std::string_view kReasonUnspecified = "未指定地址";
constexpr std::string_view kReasonLinkLocal = "链路本地地址（含云元数据 169.254.169.254）";
constexpr std::string_view kReasonMulticast = "组播地址";
constexpr std::string_view kReasonPrivate = "私网地址";
constexpr std::string_view kReasonCGNAT = "运营商级 NAT 地址";
constexpr std::string_view kReasonReserved = "保留/非全局地址";

using V4 = std::array<uint8_t, 4>;

bool In4(const V4& a, uint8_t b0, uint8_t b1, int prefix) {
  uint32_t ip = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (ip & mask) == (net & mask);
}

std::string_view ReasonV4(const V4& a) {
  if (a[0] == 127) return kReasonLoopback;
  if (a[0] == 0) return kReasonUnspecified;
  // 224.0.0.x also lies in the multicast range below, so it is tested first to get the link-local
  // reason.
  if (In4(a, 169, 254, 16) || (a[0] == 224 && a[1] == 0 && a[2] == 0)) return kReasonLinkLocal;
  if (In4(a, 224, 0, 4)) return kReasonMulticast;
  if (a[0] == 10 || In4(a, 172, 16, 12) || In4(a, 192, 168, 16)) return kReasonPrivate;
  if (In4(a, 100, 64, 10)) return kReasonCGNAT;
  if ((a[0] == 192 && a[1] == 0 && a[2] == 0) || In4(a, 198, 18, 15) || In4(a, 240, 0, 4)) {
    return kReasonReserved;
  }
  return "";
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The IPv4 address an IPv6 address carries for routing purposes: mapped
// (::ffff:a.b.c.d), compatible (::a.b.c.d), NAT64 (64:ff9b::/96) and 6to4
// (2002:aabb:ccdd::/16).
std::optional<V4> EmbeddedV4(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (AllZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return V4{b[12], b[13], b[14], b[15]};
  if (AllZero(b, 12)) return V4{b[12], b[13], b[14], b[15]};
  static constexpr uint8_t kNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b, b + 12, kNAT64)) return V4{b[12], b[13], b[14], b[15]};
  if (b[0] == 0x20 && b[1] == 0x02) return V4{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

std::string_view ReasonV6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (AllZero(b, 15) && b[15] == 1) return kReasonLoopback;
  if (AllZero(b, 16)) return kReasonUnspecified;
  if (auto v4 = EmbeddedV4(a)) return ReasonV4(*v4);
  const bool multicast = b[0] == 0xff;
  // The 0xc0 mask keeps the top two bits, so fe80 to febf match; for multicast the low four bits
  // of the second byte are the scope, as in ff02::1.
  if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (multicast && (b[1] & 0x0f) == 0x02)) {
    return kReasonLinkLocal;
  }
  if (multicast) return kReasonMulticast;
  if ((b[0] & 0xfe) == 0xfc) return kReasonPrivate;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return kReasonReserved;
  return "";
}

}  // namespace

bool PrivateAddressesAllowed() {
  const char* v = std::getenv(std::string(kAllowPrivateEnv).c_str());
  if (v == nullptr) return false;
  std::string_view s = text::TrimSpace(v);
  return s == "1" || text::EqualFoldASCII(s, "true");
}

std::string BlockedAddressReason(std::string_view ip) {
  std::string s(ip);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // s_addr is in network byte order, so b[0] is the first octet on any machine.
    const auto* b = reinterpret_cast<const uint8_t*>(&a4.s_addr);
    return std::string(ReasonV4(V4{b[0], b[1], b[2], b[3]}));
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return std::string(ReasonV6(a6));
  return std::string(kReasonInvalid);
}

}  // namespace talven::httpclient

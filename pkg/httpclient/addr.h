// The address rule for connections to addresses a peer handed us (a page
// the model asked for, a result URL a media service returned): only global
// unicast addresses pass, unless TALVEN_FETCH_ALLOW_PRIVATE says otherwise.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace talven::httpclient {

inline constexpr std::string_view kAllowPrivateEnv = "TALVEN_FETCH_ALLOW_PRIVATE";
// The reason given for a loopback address (127.0.0.0/8, ::1).
inline constexpr std::string_view kReasonLoopback = "回环地址";

// Why an address is refused; empty when it may be connected to. Only global
// unicast passes; addresses that embed an IPv4 address (mapped, compatible,
// NAT64, 6to4) are judged by it; text that is no address is refused.
std::string BlockedAddressReason(std::string_view ip);
// Whether the rule is off: TALVEN_FETCH_ALLOW_PRIVATE is "1" or "true" (any
// case), read anew at each call.
bool PrivateAddressesAllowed();

}  // namespace talven::httpclient

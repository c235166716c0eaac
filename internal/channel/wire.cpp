/*
 * Signs, checks, encodes and sends the messages of a webhook channel. An inbound request goes
 * through VerifyInbound, which recomputes the signature with SignBody and ends by reserving it in
 * the replay guard. An outbound message goes through Post, which encodes it with BuildPayload,
 * signs the finished body with the same SignBody and has the guard remember the signature before
 * the request leaves. The guard is the only state that outlives a call; an echoed post is
 * recognised only if both directions are given the same one.
 */
#include "internal/channel/wire.h"

#include <sodium.h>

#include <charconv>

#include "internal/channel/errors.h"
#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/text.h"

namespace talven::channel {

namespace {

// The init/update/final calls take the key's length, so a secret of any size works. The result is
// the raw MAC; callers encode it as hex or Base64.
std::string HMAC(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(mac.data()));
  return mac;
}

// A decimal 64-bit integer with an optional sign.
std::optional<int64_t> ParseSeconds(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is removed here. Without the second
  // check "+-5" would then pass as -5.
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first character that is no digit: "17e8" yields 17 with end at the "e",
  // and the end test refuses it. Overflow shows up in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Message::SessionID() const { return "channel:" + channel + ":" + sender; }

std::string Message::AgentInput() const {
  return "[渠道:" + channel + "|来自:" + sender + "] " + text;
}

std::string SignBody(std::string_view secret, int64_t unix_seconds, std::string_view body) {
  std::string message = std::to_string(unix_seconds);
  message.push_back('.');
  message.append(body);
  return hex::Encode(HMAC(secret, message));
}

std::string FeishuSign(std::string_view secret, int64_t unix_seconds) {
  std::string key = std::to_string(unix_seconds) + "\n" + std::string(secret);
  std::string mac = HMAC(key, "");
  return base64::Encode(mac);
}

Result<ReplayGuard::Claim> VerifyInbound(const WebhookConfig& ch,
                                         const httpserver::Headers& headers, std::string_view body,
                                         Time now, ReplayGuard& guard) {
  // A secret of blanks counts as none. BuildPayload and Post trim the same way; the three must
  // agree or signatures stop matching.
  std::string secret(text::TrimSpace(ch.secret));
  if (secret.empty()) return Fail(ErrInboundDisabled);
  std::string ts_text(text::TrimSpace(headers.Get(kTimestampHeader)));
  std::string sig(text::TrimSpace(headers.Get(kSignatureHeader)));
  if (ts_text.empty() || sig.empty()) return Fail(ErrBadSignature);
  std::optional<int64_t> ts = ParseSeconds(ts_text);
  if (!ts) return Fail(ErrBadSignature);
  // The timestamp is the sender's choice and may be near either end of int64_t, where a 64-bit
  // subtraction could overflow.
  __int128 skew = static_cast<__int128>(UnixSeconds(now)) - *ts;
  if (skew > kSignatureWindowS || skew < -kMaxFutureSkewS) return Fail(ErrStaleTimestamp);
  // The parsed number is signed, not the header's text, so a stamp sent as "+1700000030" needs the
  // signature over "1700000030.".
  std::string want = SignBody(secret, *ts, body);
  std::string_view got = sig;
  if (got.starts_with("sha256=")) got.remove_prefix(7);
  // Sizes must be compared first, since sodium_memcmp reads want.size() bytes from both sides; it
  // takes the same time wherever they differ.
  if (got.size() != want.size() || sodium_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Fail(ErrBadSignature);
  }
  // Reserving comes last, so a refused request takes no place in the room. The prefix is already
  // gone, so both spellings share one entry.
  return guard.Reserve(got, *ts, now, InboundRoom(ch.name));
}

std::string BuildPayload(const WebhookConfig& ch, const Message& m, bool ok, Time now) {
  int64_t secs = UnixSeconds(now);
  json::Object o;
  if (ch.format == kFormatFeishuText) {
    o["msg_type"] = "text";
    // This format carries the text alone: sender, session and ok are dropped.
    o["content"] = json::Object{{"text", m.text}};
    if (std::string secret(text::TrimSpace(ch.secret)); !secret.empty()) {
      o["timestamp"] = std::to_string(secs);
      o["sign"] = FeishuSign(secret, secs);
    }
    return json::Marshal(o);
  }
  o["channel"] = m.channel;
  o["sender"] = m.sender;
  o["session_id"] = m.SessionID();
  o["text"] = m.text;
  o["ok"] = ok;
  o["sent_at"] = secs;
  return json::Marshal(o);
}

talven::Status Post(const Context& ctx, httpclient::Client& client, const WebhookConfig& ch,
                    Duration timeout, const Message& m, bool ok, Time now, ReplayGuard& sent,
                    std::string_view room) {
  int64_t secs = UnixSeconds(now);
  httpclient::Request req{.method = "POST", .url = ch.url};
  req.body = BuildPayload(ch, m, ok, now);
  req.timeout = timeout;
  // The channel's URL answers for itself: a 3xx is its failure, never a
  // second request to wherever it points.
  req.max_redirects = 0;
  req.max_body_bytes = kMaxAnswerBytes;
  req.truncate_body = true;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set(kTimestampHeader, std::to_string(secs));
  if (std::string secret(text::TrimSpace(ch.secret)); !secret.empty()) {
    // The signature covers these exact bytes, so the body must not change after this. A Feishu
    // post with a secret has its own "sign" inside the body as well.
    std::string sig = SignBody(secret, secs, req.body);
    if (auto st = sent.Remember(sig, secs, now, room); !st) {
      return Fail(st.error().Wrap(fmt::format("post to channel {}", ch.name)));
    }
    req.headers.Set(kSignatureHeader, "sha256=" + sig);
  }
  auto resp = client.Do(ctx, req);
  if (!resp) {
    return Fail(resp.error().Wrap(fmt::format("post to channel {}", ch.name)));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("channel {} returned HTTP {}", ch.name, resp->status));
  }
  return OK();
}

std::string ClipRunes(std::string_view s, size_t limit) {
  if (text::RuneCount(s) <= limit) return std::string(s);
  std::string out;
  size_t i = 0;
  // The count above exceeded limit, so there is a character left to decode on each pass.
  for (size_t n = 0; n < limit; ++n) {
    size_t size;
    text::AppendRune(&out, text::DecodeRune(s, i, &size));
    i += size;
  }
  return out + fmt::format("\n…（超出 {} 字符已截断）", limit);
}

}  // namespace talven::channel

// The wire of the chat channels: how an inbound webhook request is
// authenticated (timestamp, HMAC-SHA256 over the raw body, tolerance window,
// replay guard) and how an outbound message is encoded (the generic envelope
// or a Feishu custom bot's text message), signed and posted. Both directions
// key the HMAC with the channel's trimmed secret and use the headers
// X-Talven-Timestamp and X-Talven-Signature.
//
// Functions are pure apart from post (one HTTP request); the replay guard is
// safe from any thread (its own mutex, held for its table scan and update).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/channel/config.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpserver/headers.h"

namespace talven::channel {

inline constexpr int64_t kSignatureWindowS = 300;
// How far ahead of our clock a sender's timestamp may be (clock skew). A
// signature is remembered until its timestamp leaves the window, so a stamp
// never outlives the replay guard's memory of it.
inline constexpr int64_t kMaxFutureSkewS = 30;
// Agent replies posted back are cut to this many characters.
inline constexpr size_t kMaxReplyRunes = 8000;
// Of an outbound post's answer no more than this is read.
inline constexpr int64_t kMaxAnswerBytes = 4096;

inline constexpr std::string_view kTimestampHeader = "X-Talven-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Talven-Signature";

// One message of a channel: an inbound one queued for the agent, or the
// sender and text of an outbound post.
struct Message {
  std::string channel;
  std::string sender;  // trimmed for inbound messages
  std::string text;

  // "channel:" + channel + ":" + sender: this sender's own conversation.
  std::string SessionID() const;
  // "[渠道:<channel>|来自:<sender>] <text>", what the agent is asked.
  std::string AgentInput() const;
};

// Lower-case hex HMAC-SHA256 keyed with secret over the decimal seconds, "."
// and the body.
std::string SignBody(std::string_view secret, int64_t unix_seconds, std::string_view body);
// A Feishu custom bot's signature: standard Base64 of HMAC-SHA256 keyed with
// "<seconds>\n<secret>" over an empty message.
std::string FeishuSign(std::string_view secret, int64_t unix_seconds);

// Signatures accepted within the window; one per manager, shared by all
// channels.
class ReplayGuard {
 public:
  explicit ReplayGuard(int64_t window_s = kSignatureWindowS) : window_s_(window_s) {}
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Forgets the signatures whose requests are now stale (the whole table is
  // scanned), then refuses one still remembered (ErrReplay) or remembers it
  // with its timestamp `stamp` (Unix seconds). Forgetting uses the staleness
  // check's own clock and arithmetic, the whole seconds of now against the
  // stamp, so a signature is remembered for exactly as long as its request
  // would be accepted.
  talven::Status Check(std::string_view signature, int64_t stamp, Time now);
  size_t size() const;

 private:
  const int64_t window_s_;
  mutable Mutex mu_;
  std::unordered_map<std::string, int64_t> seen_ GUARDED_BY(mu_);  // signature -> stamp
};

// Authenticates an inbound request: a secret on the channel, both headers, a
// timestamp at most 300 s old and at most 30 s ahead, the signature over the raw body (an optional
// "sha256=" prefix; lower-case hex only), then the replay guard.
talven::Status VerifyInbound(const WebhookConfig& ch, const httpserver::Headers& headers,
                             std::string_view body, Time now, ReplayGuard& guard);

// The outbound body for the channel's format (compact JSON,
// "application/json").
std::string BuildPayload(const WebhookConfig& ch, const Message& m, bool ok, Time now);

// Posts one message to the channel's URL with the channel's client: the
// signed headers, at most 4096 bytes of the answer read, 2xx is success.
talven::Status Post(const Context& ctx, httpclient::Client& client, const WebhookConfig& ch,
                    Duration timeout, const Message& m, bool ok, Time now);

// text unchanged when it has at most limit characters; else its first limit
// characters (invalid bytes among them as U+FFFD) and the cut note.
std::string ClipRunes(std::string_view text, size_t limit);

}  // namespace talven::channel

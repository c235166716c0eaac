// The wire of the chat channels: how an inbound webhook request is
// authenticated (timestamp, HMAC-SHA256 over the raw body, tolerance window,
// replay guard) and how an outbound message is encoded (the generic envelope
// or a Feishu custom bot's text message), signed and posted. Both directions
// key the HMAC with the channel's trimmed secret and use the headers
// X-Talven-Timestamp and X-Talven-Signature.
//
// Functions are pure apart from the replay guard's table (replay.h) and Post
// (one HTTP request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/channel/config.h"
#include "internal/channel/replay.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/times.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpserver/headers.h"

namespace talven::channel {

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

// Authenticates an inbound request: a secret on the channel, both headers, a
// timestamp at most 300 s old and at most 30 s ahead, the signature over the raw body (an optional
// "sha256=" prefix; lower-case hex only), then the replay guard, where the
// signature is reserved in the channel's inbound room: the caller commits
// the claim once it has accepted the message, or lets it go.
Result<ReplayGuard::Claim> VerifyInbound(const WebhookConfig& ch,
                                         const httpserver::Headers& headers, std::string_view body,
                                         Time now, ReplayGuard& guard);

// The outbound body for the channel's format (compact JSON,
// "application/json").
std::string BuildPayload(const WebhookConfig& ch, const Message& m, bool ok, Time now);

// Posts one message to the channel's URL with the channel's client: the
// signed headers, at most 4096 bytes of the answer read, 2xx is success (a
// redirect is not followed: it fails like any other status). The
// signature is remembered by `sent` in `room` before the post leaves, so the
// post can never come back in as an inbound message; a full room fails the
// post.
talven::Status Post(const Context& ctx, httpclient::Client& client, const WebhookConfig& ch,
                    Duration timeout, const Message& m, bool ok, Time now, ReplayGuard& sent,
                    std::string_view room);

// text unchanged when it has at most limit characters; else its first limit
// characters (invalid bytes among them as U+FFFD) and the cut note.
std::string ClipRunes(std::string_view text, size_t limit);

}  // namespace talven::channel

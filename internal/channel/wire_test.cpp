/*
 * Checks signing, inbound verification, payload encoding, posting and clipping against fixed times
 * and known bytes. Expected signatures come from the local Sign helper, which calls libsodium
 * directly, so a mistake in SignBody cannot hide in both sides of a comparison. Inbound cases pass
 * Signed headers to VerifyInbound and commit the claim where the signature has to stay remembered.
 * Posting cases run against a local HTTP peer that records what it receives. Time is always passed
 * in as a value, so no test waits for a window to pass.
 */
#include "internal/channel/wire.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "internal/channel/channel_test_util.h"
#include "internal/channel/errors.h"
#include "internal/testutil/http_peer.h"
#include "pkg/base/hex.h"
#include "pkg/base/text.h"

namespace talven::channel {
namespace {

using testing::Accept;
using testing::FailsWith;

using testutil::HttpPeer;
using testutil::PeerResponse;

// A 32-byte secret, so tests can sign with the one-shot HMAC of libsodium.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// The one-shot call takes no key length and reads exactly 32 bytes, so any key passed here must be
// at least that long; kSecret is exactly 32.
std::string Sign(int64_t ts, std::string_view body, const std::string& key = kSecret) {
  std::string msg = std::to_string(ts) + "." + std::string(body);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(key.data()));
  return hex::Encode(mac, sizeof mac);
}

// Both values are set as given, which lets the cases send blank, malformed or mismatched headers.
httpserver::Headers Signed(std::string ts, std::string sig) {
  httpserver::Headers h;
  h.Set("x-talven-timestamp", ts);  // header names in any case
  h.Set("X-TALVEN-SIGNATURE", sig);
  return h;
}

TEST(WireTest, SignBodyIsLowerHexHMACOverTimestampDotBody) {
  EXPECT_EQ(SignBody(kSecret, 1700000000, R"({"a":1})"), Sign(1700000000, R"({"a":1})"));
  // Keys of any length (this one computed independently).
  EXPECT_EQ(SignBody("Jefe", 5, "x"),
            "2c3623ecaa444cbeaa2b2764d139690c25bc0fc207dc0e2cf409165f8ed1df11");
}

TEST(WireTest, VerifyInboundTable) {
  const Time now = FromUnix(1700000000);
  const std::string body = R"({"sender":"alice","text":"hi"})";
  const int64_t t = 1700000000;
  // The blanks around the secret are deliberate: Sign uses the bare kSecret, so the accepted rows
  // pass only if VerifyInbound trims.
  WebhookConfig ch{.name = "ops", .url = "http://127.0.0.1/", .secret = " " + kSecret + "\n"};
  struct Case {
    std::string name;
    httpserver::Headers headers;
    Error want;  // default-constructed: accepted
  } cases[] = {
      {"plain", Signed(std::to_string(t), Sign(t, body)), Error()},
      {"prefixed", Signed(std::to_string(t - 299), "sha256=" + Sign(t - 299, body)), Error()},
      {"plus sign", Signed("+" + std::to_string(t + 30), Sign(t + 30, body)), Error()},
      {"300 s off", Signed(std::to_string(t - 300), Sign(t - 300, body)), Error()},
      {"upper case", Signed(std::to_string(t + 1), text::ToUpperASCII(Sign(t + 1, body))),
       ErrBadSignature},
      {"other body", Signed(std::to_string(t + 2), Sign(t + 2, "{}")), ErrBadSignature},
      {"301 s old", Signed(std::to_string(t - 301), Sign(t - 301, body)), ErrStaleTimestamp},
      {"301 s ahead", Signed(std::to_string(t + 301), Sign(t + 301, body)), ErrStaleTimestamp},
      // Ahead of our clock by more than a skew: its window would outlast
      // the replay guard's memory of it.
      {"250 s ahead", Signed(std::to_string(t + 250), Sign(t + 250, body)), ErrStaleTimestamp},
      {"31 s ahead", Signed(std::to_string(t + 31), Sign(t + 31, body)), ErrStaleTimestamp},
      {"milliseconds", Signed(std::to_string(t * 1000), Sign(t * 1000, body)), ErrStaleTimestamp},
      {"not a number", Signed("17e8", Sign(t, body)), ErrBadSignature},
      {"plus minus", Signed("+-5", Sign(-5, body)), ErrBadSignature},
      {"no timestamp", Signed(" ", Sign(t, body)), ErrBadSignature},
      {"no signature", Signed(std::to_string(t), ""), ErrBadSignature},
  };
  // All rows share one guard, so the accepted ones need different stamps: t, t - 299, t + 30 and t
  // - 300. Two accepted rows with the same stamp would share a signature, and the second would
  // fail as a replay.
  ReplayGuard guard;
  for (const auto& tc : cases) {
    auto st = VerifyInbound(ch, tc.headers, body, now, guard);
    // An empty message marks a row that must be accepted, so an expected error always needs a text
    // of its own.
    if (tc.want.message().empty()) {
      EXPECT_TRUE(st.has_value()) << tc.name << ": " << st.error().message();
      // Without the commit the claim would be let go at the end of the pass, and the size checked
      // below would be 0.
      if (st) st->Commit();
    } else {
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_TRUE(Is(st.error(), tc.want)) << tc.name << ": " << st.error().message();
    }
  }
  EXPECT_EQ(guard.size(), 4u);  // refused requests are not remembered
  // Request and signature are good here; only the blank secret is wrong, and it is reported before
  // the headers are looked at.
  ch.secret = "  ";
  auto st = VerifyInbound(ch, Signed(std::to_string(t), Sign(t, body)), body, now, guard);
  EXPECT_TRUE(FailsWith(st, ErrInboundDisabled));
}

TEST(WireTest, ASignatureIsAReplayUntilTheWindowHasPassed) {
  ReplayGuard guard;
  const Time t0 = FromUnix(1700000000);
  // Stamp and arrival are both t0, so this entry is 300 s old at the next call, still inside the
  // window, and 301 s old at the last one, where it has gone stale.
  EXPECT_TRUE(Accept(guard, "abc", 1700000000, t0).has_value());
  EXPECT_TRUE(
      FailsWith(Accept(guard, "abc", 1700000000, t0 + std::chrono::seconds(300)), ErrReplay));
  EXPECT_TRUE(Accept(guard, "def", 1700000300, t0 + std::chrono::seconds(300)).has_value());
  // The same signature text under a new stamp is accepted because the first entry has expired;
  // "def", stamped 300 s later, is only 1 s old and stays.
  EXPECT_TRUE(Accept(guard, "abc", 1700000301, t0 + std::chrono::seconds(301)).has_value());
  EXPECT_EQ(guard.size(), 2u);  // "abc" again and "def"

  // With and without the prefix it is one signature.
  WebhookConfig ch{.name = "ops", .url = "http://127.0.0.1/", .secret = kSecret};
  ReplayGuard g2;
  std::string sig = Sign(1700000000, "{}");
  auto first = VerifyInbound(ch, Signed("1700000000", sig), "{}", t0, g2);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  first->Commit();
  // Only the spelling of the header differs from the first request, so this must meet the entry
  // that one left.
  auto again = VerifyInbound(ch, Signed("1700000000", "sha256=" + sig), "{}", t0, g2);
  EXPECT_TRUE(FailsWith(again, ErrReplay));
}

// A request is either still remembered or already stale, whatever the
// fraction of a second its replay comes at and wherever its stamp lies
// against the clock of its first arrival.
TEST(WireTest, AReplayIsRefusedUntilTheRequestIsStale) {
  using std::chrono::milliseconds;
  WebhookConfig ch{.name = "ops", .url = "http://127.0.0.1/", .secret = kSecret};
  const int64_t base = 1700000000;
  // The first arrival has to be accepted in every row, so stamp_ahead_s must stay within -300 to
  // 30.
  struct Case {
    int64_t stamp_ahead_s;    // the stamp against the first arrival's seconds
    int64_t replay_after_ms;  // the replay, counted from the stamp
    Error want;
  } cases[] = {
      {20, 299'500, ErrReplay},   {20, 300'400, ErrReplay},
      {20, 300'999, ErrReplay},   {20, 301'200, ErrStaleTimestamp},
      {30, 300'900, ErrReplay},   {30, 301'000, ErrStaleTimestamp},
      {0, 300'400, ErrReplay},    {0, 301'000, ErrStaleTimestamp},
      {-299, 300'400, ErrReplay}, {-299, 301'100, ErrStaleTimestamp},
      {-20, 1'000, ErrReplay},    {20, -19'000, ErrReplay},
  };
  // Ages count in whole seconds. For a stamp 20 s ahead, a replay at 300'999 ms is 300 s old and
  // still remembered, while at 301'200 ms it is 301 s old and stale. No row may be accepted in
  // between, which would mean the guard forgot the signature too early.
  for (const Case& c : cases) {
    std::string name =
        fmt::format("stamp {:+} s, replay at stamp{:+} ms", c.stamp_ahead_s, c.replay_after_ms);
    // First seen 0.7 s into the second: the sub-second part must not count.
    const Time first = FromUnix(base, 700'000'000);
    const int64_t stamp = base + c.stamp_ahead_s;
    const std::string sig = Sign(stamp, "{}");
    ReplayGuard guard;
    auto accepted = VerifyInbound(ch, Signed(std::to_string(stamp), sig), "{}", first, guard);
    ASSERT_TRUE(accepted.has_value()) << name << ": " << accepted.error().message();
    accepted->Commit();
    // Counting from the stamp allows odd orders: the row {-20, 1'000} replays at base - 19 s,
    // before the first arrival, as after a clock set back. The row {20, -19'000} replays at base +
    // 1 s, with the stamp still 19 s ahead.
    const Time replay_at = FromUnix(stamp) + milliseconds(c.replay_after_ms);
    auto replay = VerifyInbound(ch, Signed(std::to_string(stamp), sig), "{}", replay_at, guard);
    ASSERT_FALSE(replay.has_value()) << name;
    EXPECT_TRUE(Is(replay.error(), c.want)) << name << ": " << replay.error().message();
  }
}

TEST(WireTest, PayloadsByteForByte) {
  Message m{.channel = "ops", .sender = "alice", .text = "a <b> & \"c\""};
  const Time now = FromUnix(1700000000);
  WebhookConfig env{.name = "ops", .secret = kSecret};
  // Compared as text, so the order of the keys and the escaping of <, > and & are part of what is
  // pinned.
  EXPECT_EQ(BuildPayload(env, m, false, now),
            R"({"channel":"ops","sender":"alice","session_id":"channel:ops:alice",)"
            R"("text":"a \u003cb\u003e \u0026 \"c\"","ok":false,"sent_at":1700000000})");
  WebhookConfig feishu{.name = "fs", .secret = " sec ", .format = "feishu_text"};
  // The channel's secret is " sec ", but the expected key holds it trimmed.
  std::string key = "1700000000\nsec";
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  // This key has 14 bytes, too short for the one-shot call. No update call is made because the
  // signed message is empty.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_final(&st, mac);
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, mac, sizeof mac, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(FeishuSign("sec", 1700000000), b64);
  EXPECT_EQ(BuildPayload(feishu, {.text = "hi"}, true, now),
            std::string(R"({"msg_type":"text","content":{"text":"hi"},"timestamp":"1700000000",)") +
                R"("sign":")" + b64 + R"("})");
  // Without a secret both "timestamp" and "sign" disappear, not just the signature.
  feishu.secret = "";
  EXPECT_EQ(BuildPayload(feishu, {.text = "hi"}, false, now),
            R"({"msg_type":"text","content":{"text":"hi"}})");
}

TEST(WireTest, PostSignsCountsAnyTwoHundredAndReportsOthers) {
  HttpPeer peer;
  const Time now = FromUnix(1700000000);
  httpclient::Client client;
  WebhookConfig ch{.name = "ops", .url = peer.URL() + "/hook", .secret = kSecret};
  Message m{.channel = "ops", .sender = "bob", .text = "hello"};
  // This guard serves each post up to the one with the full room, and also the echo check, which
  // depends on finding the first post's signature in it.
  ReplayGuard sent;
  peer.Push(PeerResponse::Text(204, ""));
  ASSERT_TRUE(Post(Context::Background(), client, ch, std::chrono::seconds(5), m, true, now, sent,
                   PostRoom("ops")));
  auto req = peer.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/hook");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Talven-Timestamp"), "1700000000");
  EXPECT_EQ(req.Header("X-Talven-Signature"), "sha256=" + Sign(1700000000, req.body));
  EXPECT_EQ(req.body, BuildPayload(ch, m, true, now));
  // The post sent back as it came is a replay.
  auto echo =
      VerifyInbound(ch, Signed(req.Header("X-Talven-Timestamp"), req.Header("X-Talven-Signature")),
                    req.body, now, sent);
  EXPECT_TRUE(FailsWith(echo, ErrReplay));

  // Message and time are unchanged, so this post has the same signature as the first. Remember
  // accepts it again, and the failure comes from the status alone.
  peer.Push(PeerResponse::Text(500, "boom"));
  auto st = Post(Context::Background(), client, ch, std::chrono::seconds(5), m, true, now, sent,
                 PostRoom("ops"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "channel ops returned HTTP 500");

  // A huge answer is not read beyond its first bytes; no secret, no signature.
  peer.Push(PeerResponse::Text(200, std::string(8 << 20, 'x')));
  // The secret stays empty for the unreachable address below too, so that post fails in the client
  // and not in the guard.
  ch.secret = "";
  EXPECT_TRUE(Post(Context::Background(), client, ch, std::chrono::seconds(5), m, true, now, sent,
                   PostRoom("ops")));
  EXPECT_FALSE(peer.Requests().at(2).HasHeader("X-Talven-Signature"));
  EXPECT_TRUE(peer.Requests().at(2).HasHeader("X-Talven-Timestamp"));

  ch.url = "http://127.0.0.1:1/";  // nothing listens
  st = Post(Context::Background(), client, ch, std::chrono::seconds(5), m, true, now, sent,
            PostRoom("ops"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("post to channel ops: ")) << st.error().message();

  // A post whose signature cannot be remembered does not leave.
  ch.url = peer.URL() + "/hook";
  ch.secret = kSecret;
  // With a capacity of 0 the room is full from the start, so even the first signature is refused.
  ReplayGuard full(kSignatureWindowS, 0);
  st = Post(Context::Background(), client, ch, std::chrono::seconds(5), m, true, now, full,
            PostRoom("ops"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(FailsWith(st, ErrQueueFull));
  // The three are the posts answered 204, 500 and 200. The one to the dead port never reached this
  // peer, and the last was stopped before sending.
  EXPECT_EQ(peer.RequestCount(), 3u);
}

// A post is answered by the channel's URL itself: a redirect is its failure,
// never followed (to another address, or as a GET without the body).
TEST(WireTest, ARedirectIsAFailedPost) {
  HttpPeer peer, elsewhere;
  // The target would answer 204, so a followed redirect would turn the post into a success and
  // show in the target's request count.
  elsewhere.SetHandler([](const testutil::PeerRequest&) { return PeerResponse::Text(204, ""); });
  httpclient::Client client;
  WebhookConfig ch{.name = "ops", .url = peer.URL() + "/hook", .secret = kSecret};
  Message m{.channel = "ops", .sender = "bob", .text = "hello"};
  ReplayGuard sent;
  // Clients that follow redirects usually repeat the POST on 307 and 308 but may switch to GET on
  // the others, so both kinds are tried.
  for (int status : {301, 302, 303, 307, 308}) {
    PeerResponse moved = PeerResponse::Text(status, "");
    moved.headers.emplace_back("Location", elsewhere.URL() + "/other");
    peer.Push(moved);
    auto st = Post(Context::Background(), client, ch, std::chrono::seconds(5), m, true,
                   FromUnix(1700000000 + status), sent, PostRoom("ops"));
    ASSERT_FALSE(st.has_value()) << status;
    EXPECT_EQ(st.error().message(), fmt::format("channel ops returned HTTP {}", status));
  }
  EXPECT_EQ(peer.RequestCount(), 5u);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(WireTest, ClipRunesCutsAtTheLimitWithANote) {
  std::string exact(8000, 'a');
  EXPECT_EQ(ClipRunes(exact, 8000), exact);
  // This is 8001 characters but 8005 bytes. The first Chinese character is the 8000th and is kept
  // whole, which shows that the limit counts characters.
  std::string longer = std::string(7999, 'a') + "中文";
  EXPECT_EQ(ClipRunes(longer, 8000), std::string(7999, 'a') + "中\n…（超出 8000 字符已截断）");
  // The literal is split because "\xffcd" would be read as one long hex escape. The bad byte
  // counts as the third character and comes out as U+FFFD.
  EXPECT_EQ(ClipRunes("ab\xff"
                      "cd",
                      3),
            "ab\xEF\xBF\xBD\n…（超出 3 字符已截断）");
  // At exactly three characters nothing is cut, so the text is returned as it was and the invalid
  // byte is not replaced.
  EXPECT_EQ(ClipRunes("ab\xff", 3), "ab\xff");
}

}  // namespace
}  // namespace talven::channel

/*
 * Runs the message traffic of the configured webhooks. An inbound message goes from HandleInbound
 * through its channel's queue to Worker, then Process, Notify and Deliver; an operator's goes from
 * Send straight to Deliver, on the caller's thread. Deliver settles the counters, the last error
 * and the replay room for both kinds of post. Two signals end the work: a closed queue lets a
 * worker finish what is queued, and the cancelled base_ makes it stop, after which TellDropped
 * answers the rest on a context of its own.
 */
#include "internal/channel/manager.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/agent/run/run_identity.h"
#include "internal/channel/wire.h"
#include "pkg/base/exception.h"
#include "pkg/base/names.h"
#include "pkg/base/queue.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"
#include "pkg/httpclient/url.h"

namespace talven::channel {

namespace {

constexpr std::string_view kNoRunnerProblem = "runner 未接线：入站消息无法执行 Agent";
constexpr std::string_view kNoRunnerNotice =
    "⚠️ 渠道消息未能执行：Agent Runtime 未接线（见 /api/v1/channels problems）";
constexpr std::string_view kRunFailedNotice = "⚠️ Agent 执行失败：";
constexpr std::string_view kEmptyReplyNotice =
    "⚠️ Agent 本轮未产出内容（详见 daemon 日志）";
constexpr std::string_view kShutdownNotice =
    "⚠️ 渠道消息未能执行：daemon 正在关闭，请稍后重新发送";

talven::Status Validate(const WebhookConfig& w) {
  // The name stands in the inbound route's path and in session ids.
  if (!names::Valid(w.name, names::kSlug)) {
    return Fail(fmt::format("渠道名 {} 非法（字母数字开头，后跟字母数字 . _ -，≤64）",
                            text::Quote(w.name)));
  }
  auto u = httpclient::ParseURL(w.url);
  if (!u || u->host.empty()) {
    return Fail(fmt::format("渠道 {} 的 url 非法（仅 http/https 且需主机名）", w.name));
  }
  if (!w.format.empty() && w.format != kFormatEnvelope && w.format != kFormatFeishuText) {
    return Fail(fmt::format("渠道 {} 的 format {} 不支持（{}/{}）", w.name, text::Quote(w.format),
                            kFormatEnvelope, kFormatFeishuText));
  }
  return OK();
}

// Zero means unset and takes the default before the range applies. For the run time-out that makes
// 0 into 180, 5 into 15 and 5000 into 900; a queue size of -5 becomes 1.
int64_t Clamp(int64_t v, int64_t zero, int64_t lo, int64_t hi) {
  if (v == 0) return zero;
  return std::clamp(v, lo, hi);
}

// The URL's host and port as written; "" when it does not parse.
std::string URLHost(std::string_view url) {
  if (!httpclient::ParseURL(url)) return "";
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path is already cut off, so an @ in it can't mislead this step. User information is
  // dropped: u:p@host:80 becomes host:80.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

Error BadSender(std::string_view what) {
  return Error::Wrapping(ErrBadSender.message() + ": " + std::string(what), ErrBadSender);
}

// An inbound body as the message object {"sender", "text"} (keys in any
// letter case, other members ignored, null as empty), filling m. A body that
// is not that object is the body's fault, whatever its sender says:
// "bad request body: " and the decoder's text.
Result<json::Map> DecodeInbound(std::string_view body, Message* m) {
  // The first fault turns decoded into a failure and ends the loop, so the wrapping below is
  // written once for all of them. m may be partly filled by then; HandleInbound discards it.
  auto decoded = json::Parse(body);
  if (decoded && !decoded->is_object() && !decoded->is_null()) {
    decoded = Fail(json::MistypedValue(*decoded, "the message object"));
  }
  for (auto [key, out] : {std::pair{"sender", &m->sender}, {"text", &m->text}}) {
    if (!decoded) break;
    const json::Map* v = json::FindCI(*decoded, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      decoded = Fail(json::MistypedField(*v, key, "string"));
      break;
    }
    *out = v->get<std::string>();
  }
  if (!decoded) {
    return Fail(
        Error::Wrapping(ErrBadBody.message() + ": " + decoded.error().message(), ErrBadBody));
  }
  // The whole document goes back, not just m, because CheckNotOurEnvelope looks at members that m
  // doesn't hold.
  return decoded;
}

// Members only our outbound envelope carries. A body that has any of them
// (in any letter case, as the decoder reads keys) is one of our own posts
// coming back, however it was signed.
talven::Status CheckNotOurEnvelope(const json::Map& body) {
  if (!body.is_object()) return OK();
  for (std::string_view key : {"session_id", "sent_at", "ok"}) {
    if (json::FindCI(body, key) != nullptr) {
      return Fail(
          BadSender(fmt::format("含出站信封字段 {}（本服务自己的回帖不能作为入站消息）", key)));
    }
  }
  return OK();
}

}  // namespace

struct Manager::ChannelImpl {
  ChannelImpl(WebhookConfig c, size_t places, Duration outbound, Duration run)
      : cfg(std::move(c)), queue(places), outbound_timeout(outbound), run_timeout(run) {}

  void NoteError(std::string text) {
    MutexLock g(err_mu);
    last_error = std::move(text);
  }

  const WebhookConfig cfg;
  BoundedQueue<Message> queue;
  const Duration outbound_timeout;
  const Duration run_timeout;
  httpclient::Client client;
  std::atomic<int64_t> received{0}, accepted{0}, rejected{0}, sent_ok{0}, sent_fail{0};
  std::atomic<int64_t> last_activity{0};
  std::atomic<int64_t> dropped{0};  // cut or left unrun by the cancel
  mutable Mutex err_mu;
  std::string last_error GUARDED_BY(err_mu);
  std::thread worker;
};

json::Object Status::ToJSON() const {
  json::Object o;
  o["name"] = name;
  o["type"] = type;
  o["enabled"] = enabled;
  o["inbound_enabled"] = inbound_enabled;
  o["url_host"] = url_host;
  o["format"] = format;
  o["received"] = received;
  o["accepted"] = accepted;
  o["rejected"] = rejected;
  o["sent_ok"] = sent_ok;
  o["sent_fail"] = sent_fail;
  o["queue_depth"] = queue_depth;
  o["last_error"] = last_error;
  o["last_activity_at"] = last_activity_at;
  return o;
}

// Only the empty string counts as missing, so callers handle blanks first: HandleInbound trims,
// and Send puts "system" in place of a blank sender. A tab inside a name, as in "a\tb", is 0x09
// and is refused.
talven::Status CheckSender(std::string_view sender) {
  if (sender.empty()) return Fail(BadSender("不能为空"));
  if (text::RuneCount(sender) > kMaxSenderRunes) {
    return Fail(BadSender(fmt::format("超过 {} 字符", kMaxSenderRunes)));
  }
  for (size_t i = 0; i < sender.size();) {
    size_t size;
    char32_t r = text::DecodeRune(sender, i, &size);
    if (r < 0x20 || r == 0x7F) return Fail(BadSender("含控制字符"));
    i += size;
  }
  return OK();
}

// Trimming is for the blank test alone: the text keeps its surrounding white space, which counts
// towards the 4000 characters.
talven::Status CheckText(std::string_view t) {
  if (text::TrimSpace(t).empty()) return Fail(BadSender("正文不能为空"));
  if (text::RuneCount(t) > kMaxTextRunes) {
    return Fail(Error::Wrapping(
        fmt::format("{}: 超过 {} 字符", ErrTextTooLong.message(), kMaxTextRunes), ErrTextTooLong));
  }
  return OK();
}

Manager::Manager(Runner* runner, Options opts)
    : runner_(runner),
      turns_(opts.turns),
      log_(opts.log ? std::move(opts.log) : logger::Get()),
      now_(opts.now ? std::move(opts.now) : NowFunc(&Now)),
      replay_(std::make_unique<ReplayGuard>(kSignatureWindowS, opts.signatures_per_room > 0
                                                                   ? opts.signatures_per_room
                                                                   : kMaxSignatures)) {
  // Root of the contexts used for popping, waiting for a turn, running and ordinary replies, so
  // one cancel_ reaches them all. It has to be set before New starts a worker.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base_ = ctx;
  cancel_ = cancel;
}

std::unique_ptr<Manager> Manager::New(const Config& cfg, Runner* runner, Options opts) {
  std::unique_ptr<Manager> m(new Manager(runner, opts));
  // Idempotent; the HMAC and the constant-time compare work without it.
  if (sodium_init() < 0) m->log_->Warn("[CHANNEL] libsodium init failed");
  if (runner == nullptr) m->problems_.emplace_back(kNoRunnerProblem);
  m->Build(cfg);
  // Comes after Build because the bound follows from the accepted channels: two of them make 2 * 2
  // + 1 = 5 rooms. Being done before New returns, it has the kept signatures in place for the
  // first inbound call.
  if (!opts.signature_file.empty()) {
    // Each channel's inbound and post rooms, and the operator's.
    m->replay_->Keep(opts.signature_file, m->now(), m->log_, 2 * m->order_.size() + 1);
  }
  {
    // Counted in full before a thread starts: a worker takes itself off when it ends, and an early
    // one would otherwise push the unsigned count below zero.
    MutexLock lock(m->workers_mu_);
    m->workers_running_ = m->order_.size();
  }
  for (ChannelImpl* ch : m->order_) {
    auto t = StartThread("channel worker", [mgr = m.get(), ch] { mgr->Worker(*ch); });
    if (t) {
      ch->worker = std::move(*t);
      continue;
    }
    // Its messages stay queued until the queue is full; the others work.
    m->log_->Error("[CHANNEL] worker not started", "channel", ch->cfg.name, "error", t.error());
    ch->NoteError(t.error().message());
    // Without a thread nobody else would take this one off, and Close would wait out its whole
    // drain time.
    MutexLock lock(m->workers_mu_);
    --m->workers_running_;
  }
  m->log_->Info("[CHANNEL] manager ready", "channels", m->order_.size(), "problems",
                m->problems_.size());
  return m;
}

void Manager::Build(const Config& cfg) {
  for (size_t i = 0; i < cfg.webhooks.size(); ++i) {
    const WebhookConfig& w = cfg.webhooks[i];
    if (auto st = Validate(w); !st) {
      problems_.push_back(fmt::format("webhooks[{}]: {}", i, st.error().message()));
      continue;
    }
    // Checked after Validate, so an invalid entry doesn't claim its name; of two valid ones the
    // first is kept.
    if (channels_.contains(w.name)) {
      problems_.push_back(
          fmt::format("webhooks[{}]: 渠道名 {} 重复，已跳过", i, text::Quote(w.name)));
      continue;
    }
    auto places = Clamp(w.queue_size, kDefaultQueueSize, kMinQueueSize, kMaxQueueSize);
    auto outbound = Clamp(w.timeout_seconds, kDefaultOutboundTimeoutS, 1, kMaxOutboundTimeoutS);
    auto run = Clamp(w.run_timeout_seconds, kDefaultRunTimeoutS, kMinRunTimeoutS, kMaxRunTimeoutS);
    auto ch = std::make_unique<ChannelImpl>(
        w, static_cast<size_t>(places), std::chrono::seconds(outbound), std::chrono::seconds(run));
    // order_ keeps the configuration order, which the name-sorted map loses. The pointer stays
    // good after the move below, since the map takes over ownership and the object itself stays
    // where it is.
    order_.push_back(ch.get());
    channels_.emplace(w.name, std::move(ch));
  }
}

// A manager destroyed without an earlier Close gets no drain time: messages still queued are
// dropped and their senders told.
Manager::~Manager() { Close(); }

void Manager::Close(Duration drain) {
  // A second caller returns at once, even if the first is still draining or joining.
  if (closed_.exchange(true)) return;
  // Closed queues take nothing new; the workers end once theirs is empty.
  for (ChannelImpl* ch : order_) ch->queue.Close();
  if (drain > Duration::zero()) {
    MutexLock lock(workers_mu_);
    workers_cv_.wait_for(workers_mu_, drain,
                         [&]() REQUIRES(workers_mu_) { return workers_running_ == 0; });
  }
  // From here blocked pops, turn waits and runs give up. Cancelling before the drain wait would
  // cut the very messages it is meant to save.
  cancel_();
  for (ChannelImpl* ch : order_) {
    if (ch->worker.joinable()) ch->worker.join();
  }
  // Joined workers no longer change these numbers. A worker moves its leftover messages out of the
  // queue before counting them in dropped, so none is counted twice; the queue size matters for a
  // channel whose worker was not started.
  for (ChannelImpl* ch : order_) {
    int64_t left = static_cast<int64_t>(ch->queue.size()) + ch->dropped.load();
    if (left > 0) {
      log_->Warn("[CHANNEL] queued messages dropped at shutdown", "channel", ch->cfg.name, "count",
                 left);
    }
  }
}

Manager::ChannelImpl* Manager::Find(std::string_view name) const {
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second.get();
}

Result<std::string> Manager::HandleInbound(std::string_view name, std::string_view body,
                                           const httpserver::Headers& headers) {
  if (closed_.load()) return Fail(ErrUnavailable);
  ChannelImpl* ch = Find(name);
  if (ch == nullptr) return Fail(ErrNotFound);
  if (!ch->cfg.IsEnabled()) return Fail(ErrDisabled);
  // Counting starts once the channel is known and enabled; calls refused above show in no counter.
  // From here a call ends in either rejected or accepted.
  ch->received.fetch_add(1);
  auto reject = [&](const Error& err) {
    ch->rejected.fetch_add(1);
    ch->NoteError("inbound rejected: " + err.message());
    return Fail(err);
  };
  const Time now = this->now();
  // The signature is only reserved until the message is queued: a message
  // refused from here on (its body, a full queue) leaves no trace, and the
  // sender may send the same bytes again.
  auto claim = VerifyInbound(ch->cfg, headers, body, now, *replay_);
  if (!claim) return reject(claim.error());
  Message m{.channel = ch->cfg.name};
  auto decoded = DecodeInbound(body, &m);
  if (!decoded) return reject(decoded.error());
  if (auto st = CheckNotOurEnvelope(*decoded); !st) return reject(st.error());
  // Trimmed before the session id is built: "  alice " and "alice" share channel:ops:alice.
  m.sender = std::string(text::TrimSpace(m.sender));
  if (auto st = CheckSender(m.sender); !st) return reject(st.error());
  if (auto st = CheckText(m.text); !st) return reject(st.error());
  // Taken before the push, which moves m away.
  std::string session = m.SessionID();
  if (!ch->queue.TryPush(std::move(m))) return reject(ErrQueueFull);
  claim->Commit();
  ch->accepted.fetch_add(1);
  ch->last_activity.store(UnixSeconds(now));
  return session;
}

talven::Status Manager::Send(const Context& ctx, std::string_view name, std::string_view sender,
                             std::string_view text) {
  if (closed_.load()) return Fail(ErrUnavailable);
  ChannelImpl* ch = Find(name);
  if (ch == nullptr) return Fail(ErrNotFound);
  if (!ch->cfg.IsEnabled()) return Fail(ErrDisabled);
  Message m{.channel = ch->cfg.name, .sender = std::string(sender), .text = std::string(text)};
  if (text::TrimSpace(m.sender).empty()) m.sender = "system";
  if (auto st = CheckSender(m.sender); !st) return st;
  if (auto st = CheckText(m.text); !st) return st;
  return Deliver(ctx, *ch, m, true, true);
}

std::pair<std::vector<Status>, std::vector<std::string>> Manager::List() const {
  std::vector<Status> rows;
  for (const ChannelImpl* ch : order_) {
    Status s;
    s.name = ch->cfg.name;
    s.enabled = ch->cfg.IsEnabled();
    s.inbound_enabled = s.enabled && !text::TrimSpace(ch->cfg.secret).empty();
    s.url_host = URLHost(ch->cfg.url);
    s.format = ch->cfg.format.empty() ? std::string(kFormatEnvelope) : ch->cfg.format;
    // Loaded one by one without a common lock, so a row read during traffic may mix moments, for
    // instance received already raised and accepted not yet.
    s.received = ch->received.load();
    s.accepted = ch->accepted.load();
    s.rejected = ch->rejected.load();
    s.sent_ok = ch->sent_ok.load();
    s.sent_fail = ch->sent_fail.load();
    s.queue_depth = static_cast<int>(ch->queue.size());
    {
      MutexLock g(ch->err_mu);
      s.last_error = ch->last_error;
    }
    s.last_activity_at = ch->last_activity.load();
    rows.push_back(std::move(s));
  }
  return {std::move(rows), problems_};
}

void Manager::Worker(ChannelImpl& ch) {
  std::vector<Message> dropped;
  for (;;) {
    std::optional<Message> m = ch.queue.Pop(base_);
    if (!m) break;
    // Process takes the message by const reference, so one it couldn't finish is still whole and
    // goes into dropped ahead of those still queued. A message popped just as base_ was cancelled
    // isn't started.
    if (base_.Done() || !Process(ch, *m)) {
      dropped.push_back(std::move(*m));
      break;
    }
  }
  if (base_.Done()) {
    while (std::optional<Message> m = ch.queue.TryPop()) dropped.push_back(std::move(*m));
    TellDropped(ch, dropped);
  }
  {
    MutexLock lock(workers_mu_);
    --workers_running_;
  }
  workers_cv_.notify_all();
}

bool Manager::Process(ChannelImpl& ch, const Message& m) {
  if (runner_ == nullptr) {
    Notify(ch, m, kNoRunnerNotice, false);
    return true;
  }
  // Trying first lets the log show only real waits. The place is held until this function returns,
  // so a turn also covers the posting of its reply.
  std::optional<Admission::Place> place = Admission::TryTakeFrom(turns_);
  if (!place) {
    log_->Warn("[CHANNEL] agent busy: message waits for a free turn", "channel", ch.cfg.name,
               "limit", turns_->place_count());
    place = Admission::TakeFrom(turns_, base_);
    if (!place) return false;  // shutdown came first
  }
  // The run's time limit starts after the turn is obtained, so waiting doesn't use it up.
  auto [run_ctx, cancel] = Context::WithTimeout(base_, ch.run_timeout);
  // Each sender talks in a conversation of its own, never the operator's.
  Context ctx = agent::WithSession(run_ctx, m.SessionID());
  Result<std::string> reply;
  // An exception becomes an ordinary failed reply, so it costs one message and the worker goes on
  // with the next.
  try {
    reply = runner_->Run(ctx, m.AgentInput());
  } catch (...) {
    reply = Fail(CurrentExceptionText());
  }
  cancel();
  if (!reply) {
    // Asks base_ rather than the run's context: a run that hit its own time limit is answered with
    // a failure notice, while one cut by shutdown goes back to Worker for the shutdown notice.
    if (base_.Done()) {
      ch.NoteError("agent run aborted by shutdown");
      return false;
    }
    ch.NoteError("agent run: " + reply.error().message());
    Notify(ch, m, std::string(kRunFailedNotice) + reply.error().message(), false);
    return true;
  }
  if (text::TrimSpace(*reply).empty()) {
    ch.NoteError("agent produced empty reply");
    Notify(ch, m, kEmptyReplyNotice, false);
    return true;
  }
  // A reply of 9000 characters is posted as its first 8000 and a note that it was cut.
  Notify(ch, m, ClipRunes(*reply, kMaxReplyRunes), true);
  return true;
}

// Every sender whose message was accepted gets an answer, also when shutdown
// cut its run or left it queued. The notices share one outbound time-out, so
// they add at most that to the stop; senders not reached within it stay
// counted with the rest.
void Manager::TellDropped(ChannelImpl& ch, const std::vector<Message>& dropped) {
  ch.dropped.fetch_add(static_cast<int64_t>(dropped.size()));
  if (dropped.empty()) return;
  // Built on Background because base_ is already cancelled, and a context under it would fail each
  // notice at once.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), ch.outbound_timeout);
  for (const Message& m : dropped) {
    if (ctx.Done()) break;
    Message out{.channel = m.channel, .sender = m.sender, .text = std::string(kShutdownNotice)};
    (void)Deliver(ctx, ch, out, false, false);
  }
  cancel();
}

void Manager::Notify(ChannelImpl& ch, const Message& m, std::string_view text, bool ok) {
  if (base_.Done()) return;
  auto [ctx, cancel] = Context::WithTimeout(base_, ch.outbound_timeout);
  Message out{.channel = m.channel, .sender = m.sender, .text = std::string(text)};
  (void)Deliver(ctx, ch, out, ok, false);
  cancel();
}

talven::Status Manager::Deliver(const Context& ctx, ChannelImpl& ch, const Message& m, bool ok,
                                bool by_operator) {
  // One clock reading serves both the post and last_activity.
  const Time now = this->now();
  // The operator's posts have a room of their own: no channel's traffic can
  // take it.
  auto st = Post(ctx, ch.client, ch.cfg, ch.outbound_timeout, m, ok, now, *replay_,
                 by_operator ? std::string(kOperatorRoom) : PostRoom(ch.cfg.name));
  if (!st) {
    ch.sent_fail.fetch_add(1);
    ch.NoteError("send failed: " + st.error().message());
    log_->Warn("[CHANNEL] send failed", "channel", ch.cfg.name, "error", st.error());
    return st;
  }
  ch.sent_ok.fetch_add(1);
  ch.last_activity.store(UnixSeconds(now));
  return OK();
}

}  // namespace talven::channel

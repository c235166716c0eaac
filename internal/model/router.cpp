/*
 * Sends whole and streamed chat completions to a configured provider and turns failures into
 * errors that tell a caller whether the context was too long, the provider failed or its own side
 * ran short. Chat and StreamTo both choose a state through Resolve, check its breaker, send the
 * request and record the outcome; Chat repeats this with back-off, while StreamTo makes a single
 * attempt. The provider list is read under mu_, but the chosen state is held by shared pointer and
 * used after the lock is gone, so Reload does not disturb a running call. Failure counts live in
 * that state and are shared by concurrent calls.
 */
#include "internal/model/router.h"

#include <charconv>
#include <mutex>

#include "internal/mask/mask.h"
#include "internal/model/router_internal.h"
#include "internal/model/stream_chunks.h"
#include "internal/model/stream_reader.h"
#include "pkg/base/retry.h"
#include "pkg/base/text.h"

namespace talven::model {

namespace {

// Phrases of a context-too-long answer, searched in the lower-cased body.
constexpr std::string_view kContextTooLongMarkers[] = {
    "context length",    "context_length",      "maximum context",   "max context",
    "context window",    "too many tokens",     "reduce the length", "prompt is too long",
    "input is too long", "exceeds the maximum", "上下文长度",        "上下文过长",
    "超出上下文",        "上下文超限",
};

// The statuses error objects name in words, searched in the lower-cased code
// or type: OpenAI's, and the names other compatible services give the same
// conditions.
constexpr std::pair<std::string_view, int> kStatusNames[] = {
    {"context_length", 400},    {"invalid_request", 400}, {"rate_limit", 429},
    {"too_many_requests", 429}, {"quota", 429},           {"resource_exhausted", 429},
    {"server_error", 500},      {"internal", 500},        {"overloaded", 503},
    {"unavailable", 503},
};

// The HTTP status an error object names by a number ("code": 503 or "503",
// "status": 429) or by a name; 0 when it names none.
int StatusOfErrorObject(const json::Map& e) {
  if (!e.is_object()) return 0;
  // Numbers under both keys are tried before any word, so {"code":"rate_limit","status":503} gives
  // 503, not 429.
  for (const char* key : {"code", "status"}) {
    auto v = e.find(key);
    if (v == e.end()) continue;
    int64_t n = 0;
    if (v->is_number_integer()) {
      n = v->get<int64_t>();
    } else if (v->is_string()) {
      const std::string& t = v->get_ref<const std::string&>();
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // The whole string must be a number: "503 busy" parses as 503 but stops early, so n goes
      // back to 0 and the words are tried later.
      if (ec != std::errc() || end != t.data() + t.size()) n = 0;
    }
    if (n >= 400 && n <= 599) return static_cast<int>(n);
  }
  for (const char* key : {"code", "type", "status"}) {
    auto v = e.find(key);
    if (v == e.end() || !v->is_string()) continue;
    std::string name = text::ToLowerASCII(v->get_ref<const std::string&>());
    // The first table entry found anywhere in the name wins, so "context_length_exceeded" gives
    // 400 and "insufficient_quota" gives 429.
    for (const auto& [word, status] : kStatusNames) {
      if (name.find(word) != std::string::npos) return status;
    }
  }
  return 0;
}

// The provider's message in an error object (or the object's text), with
// its code or type after it, as much of it as an error body may keep.
std::string ErrorObjectText(const json::Map& e) {
  std::string detail;
  if (e.is_string()) {
    detail = e.get<std::string>();
  } else if (auto msg = json::GetString(e, "message"); msg && !msg->empty()) {
    detail = *msg;
    auto code = e.find("code");
    // A null code counts as absent, so the type is shown in its place.
    if (code == e.end() || code->is_null()) code = e.find("type");
    if (code != e.end() && (code->is_string() || code->is_number_integer())) {
      detail += fmt::format(" ({})", code->is_string() ? code->get<std::string>() : code->dump());
    }
  } else {
    detail = json::Marshal(e);
  }
  return std::string(text::ClipBytes(detail, kErrorBodyLimit));
}

// Both errors stay findable with Is, so a caller can still recognise ErrContextTooLong inside
// ErrAllFailed.
Error AllFailed(const Error& last) { return JoinBoth(ErrAllFailed, last); }

}  // namespace

Error StatusError(int code, std::string_view body) {
  return Errorf("provider returned {}: {}", code, body);
}

// Among 4xx answers only 429 is worth another try; the rest would refuse the same request again.
// Anything outside 400 to 499 is retryable, including a redirect or a 2xx other than 200, because
// CallProvider accepts 200 alone.
bool RetryableStatus(int code) { return code == 429 || code < 400 || code > 499; }

Error ClassifyStatusError(int code, const Error& status_err, std::string_view body) {
  // Only these statuses are searched for length phrases. A 500 whose body mentions "context
  // length" keeps its plain error and stays retryable.
  if (code != 400 && code != 413 && code != 422) return status_err;
  std::string lower = text::ToLower(body);
  for (std::string_view marker : kContextTooLongMarkers) {
    if (lower.find(marker) != std::string::npos) return JoinBoth(ErrContextTooLong, status_err);
  }
  return status_err;
}

// Some answers carry an "error" field even on success, so null, false, "", {} and [] count as no
// error. A number, true or a non-empty value counts as one.
bool ReportsError(const json::Map& e) {
  if (e.is_null() || (e.is_boolean() && !e.get<bool>())) return false;
  if (e.is_string()) return !e.get_ref<const std::string&>().empty();
  return !((e.is_object() || e.is_array()) && e.empty());
}

// Gives an error object inside a 200 answer or a stream the same treatment as an HTTP failure.
// Without a status of its own it is classified as a 400, so that its words are searched:
// {"message":"maximum context reached"} becomes ErrContextTooLong with status 400. If no phrase
// matches, the status stays 0, which Chat retries.
ErrorObject ReadErrorObject(const json::Map& e, std::string_view what) {
  Error err = Errorf("{}: {}", what, ErrorObjectText(e));
  int status = StatusOfErrorObject(e);
  Error classified = ClassifyStatusError(status != 0 ? status : 400, err, json::Marshal(e));
  // A refusal in words is not retried, as its status would not be.
  if (status == 0 && Is(classified, ErrContextTooLong)) status = 400;
  return {classified, status};
}

// Marks failures that Chat and StreamTo report at once, without counting them against the
// provider's breaker.
bool LocalShortage(const Error& err) { return Is(err, ErrTransient); }

Error JoinBoth(const Error& a, const Error& b) {
  return Error::Join(fmt::format("{}: {}", a.message(), b.message()), {a, b});
}

// An idle time-out becomes ErrStreamIdle with the original error kept as a second cause, so Is
// matches either. An empty idle_prefix gives the bare ErrStreamIdle message; other errors just get
// the prefix.
Error TransportError(std::string_view prefix, std::string_view idle_prefix, const Error& err) {
  if (Is(err, httpclient::ErrIdleTimeout)) {
    std::string msg = idle_prefix.empty()
                          ? ErrStreamIdle.message()
                          : fmt::format("{}: {}", idle_prefix, ErrStreamIdle.message());
    return Error::Join(std::move(msg), {ErrStreamIdle, err});
  }
  return err.Wrap(fmt::format("{}", prefix));
}

// The client is built from opts_.client, not from options, which has already been moved from. This
// relies on opts_ being declared before client_ in the class, since members are initialised in
// that order.
Router::Router(std::vector<ProviderConfig> configs, RouterOptions options)
    : opts_(std::move(options)), client_(std::make_unique<httpclient::Client>(opts_.client)) {
  // A caller may pass an empty function explicitly, which overrides the default in RouterOptions.
  // Filling it here lets the later calls go unchecked.
  if (!opts_.now) opts_.now = [] { return talven::Now(); };
  if (!opts_.sleep) opts_.sleep = [](const Context& ctx, Duration d) { return ctx.Sleep(d); };
  for (auto& c : configs) providers_.push_back(std::make_shared<ProviderState>(std::move(c)));
}

Router::~Router() = default;

std::unique_ptr<Router> NewRouter(std::vector<ProviderConfig> configs, RouterOptions options) {
  return std::make_unique<Router>(std::move(configs), std::move(options));
}

// The new states are built before the lock is taken, so readers wait only for the swap. The old
// list ends up in fresh, which is destroyed after the lock guard, so old states are also released
// outside the lock.
void Router::Reload(std::vector<ProviderConfig> configs) {
  std::vector<StatePtr> fresh;
  for (auto& c : configs) fresh.push_back(std::make_shared<ProviderState>(std::move(c)));
  MutexLock g(mu_);
  providers_.swap(fresh);
}

std::vector<ProviderConfig> Router::ListProviders() const {
  ReaderLock g(mu_);
  std::vector<ProviderConfig> out;
  out.reserve(providers_.size());
  for (const auto& p : providers_) out.push_back(p->cfg);
  return out;
}

std::vector<ProviderConfig> Router::ListProvidersMasked() const {
  return MaskProviderConfigs(ListProviders());
}

std::vector<ProviderConfig> Router::MaskProviderConfigs(std::vector<ProviderConfig> configs) {
  for (auto& c : configs) {
    c.api_key = MaskKey(c.api_key);
    c.endpoint = mask::URL(c.endpoint);
  }
  return configs;
}

std::string Router::MaskKey(std::string_view key) { return mask::Key(key); }

std::shared_ptr<logger::Logger> Router::Log() const {
  return opts_.log ? opts_.log : logger::Get();
}

// ---- provider choice and breaker ----

Result<Router::StatePtr> Router::Resolve(std::string_view name) const {
  // Returns a shared pointer, so the state outlives a Reload that drops it from the list.
  ReaderLock g(mu_);
  if (providers_.empty()) return Fail(ErrNoModels);
  // A given name is matched against every provider name before any model, so a provider named "x"
  // beats an earlier one whose model is "x". The breaker is not looked at here; Chat and StreamTo
  // check it themselves. An unknown name fails and does not fall back to the default.
  if (!name.empty()) {
    for (const auto& p : providers_) {
      if (p->cfg.name == name) return p;
    }
    for (const auto& p : providers_) {
      if (!p->cfg.model.empty() && p->cfg.model == name) return p;
    }
    return Fail(ErrModelNotFnd);
  }
  // Without a name, the first default with a closed breaker wins, then the first provider in list
  // order whose breaker is closed.
  for (const auto& p : providers_) {
    if (p->cfg.is_default && !IsTripped(*p)) return p;
  }
  for (const auto& p : providers_) {
    if (!IsTripped(*p)) return p;
  }
  std::vector<std::string> names;
  for (const auto& p : providers_) names.push_back(p->cfg.name);
  return Fail(Error::Wrapping(fmt::format("{}: 全部 provider 处于熔断冷却中（{}）",
                                          ErrAllFailed.message(), text::Join(names, ", ")),
                              ErrAllFailed));
}

Result<ProviderConfig> Router::ResolveConfig(std::string_view name) const {
  auto p = Resolve(name);
  if (!p) return Fail(p.error());
  return (*p)->cfg;
}

// With the default options, five failures in a row block the provider until 30 seconds after the
// last one. The count is not cleared when that time ends: calls pass again, but one more failure
// renews last_failure and blocks it at once, while one success resets the count to 0.
bool Router::IsTripped(const ProviderState& p) const {
  if (p.failures.load() < opts_.breaker_threshold) return false;
  int64_t since = UnixNanos(opts_.now()) - p.last_failure.load();
  return since < opts_.breaker_cooldown.count();
}

std::optional<Error> Router::BreakerErr(const ProviderState& p) const {
  if (!IsTripped(p)) return std::nullopt;
  int64_t failures = p.failures.load();
  Log()->Warn("circuit breaker open, skipping provider", "provider", p.cfg.name, "failures",
              failures);
  return Error::Wrapping(fmt::format("{}: provider {} 处于熔断冷却中（连续失败 {} 次）",
                                     ErrAllFailed.message(), p.cfg.name, failures),
                         ErrAllFailed);
}

// The time is stored on every failure, also below the threshold, so the cool-down runs from the
// latest failure and not from the one that opened the breaker.
void Router::BreakerFail(ProviderState& p) const {
  p.failures.fetch_add(1);
  p.last_failure.store(UnixNanos(opts_.now()));
}

void Router::BreakerOK(ProviderState& p) { p.failures.store(0); }

std::optional<ResponseFormat> Router::JSONMode(std::string_view name) const {
  ReaderLock g(mu_);
  // A raw pointer is enough because the lock is held until the function returns.
  const ProviderState* match = nullptr;
  if (name.empty()) {
    if (!providers_.empty()) match = providers_.front().get();
  } else {
    for (const auto& p : providers_) {
      if (p->cfg.name == name || p->cfg.model == name) {
        match = p.get();
        break;
      }
    }
  }
  if (match == nullptr || !IsDeepSeek(match->cfg)) return std::nullopt;
  return ResponseFormat{"json_object"};
}

// An unknown name, an empty list or a set of open breakers also gives 0, the same value as a
// window that is not set.
int64_t Router::ContextWindow(std::string_view name) const {
  auto p = Resolve(name);
  return p ? (*p)->cfg.context_window : 0;
}

// ---- requests ----

httpclient::Request Router::NewRequest(const ProviderState& p, std::string method, std::string url,
                                       std::string body) const {
  httpclient::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json");
  if (!p.cfg.api_key.empty()) r.headers.Set("Authorization", "Bearer " + p.cfg.api_key);
  r.headers.Set("User-Agent", kUserAgent);
  // The idle time-out is left to the caller, since whole answers and streams use different limits.
  r.header_timeout = opts_.header_timeout;
  r.direct = true;  // providers are reached without a proxy
  return r;
}

// Collects the body through the stream handler so that the status, known from on_head, decides how
// much to keep while the data arrives.
Result<httpclient::Response> Router::Send(const Context& ctx, const httpclient::Request& req) {
  std::string body;
  int status = 0;
  httpclient::StreamHandler h;
  h.on_head = [&](const httpclient::Response& head) {
    status = head.status;
    return OK();
  };
  h.on_data = [&](std::string_view data) -> Status {
    if (status == 200) {
      body.append(data);
      return OK();
    }
    // The body never grows past the limit in this branch, so the subtraction cannot wrap. With
    // 1000 bytes held and 100 arriving, 24 are taken, and ErrStop then ends the transfer.
    body.append(data.substr(0, kErrorBodyLimit - body.size()));
    if (body.size() >= kErrorBodyLimit) return Fail(httpclient::ErrStop);
    return OK();
  };
  auto resp = client_->Stream(ctx, req, h);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

// ---- whole completions ----

Router::Attempt Router::CallProvider(const Context& ctx, const ProviderState& p,
                                     const ChatRequest& req, ChatResponse* out) {
  json::Object body = ToJSON(req);
  // The request's model may hold a provider name or be empty, as it was used for the choice, so
  // the configured model id replaces it on the wire.
  body["model"] = p.cfg.model;
  body["stream"] = false;
  httpclient::Request hr = NewRequest(p, "POST", BuildEndpoint(p.cfg.endpoint, "/chat/completions"),
                                      json::Marshal(body));
  hr.idle_timeout = opts_.body_idle;
  auto resp = Send(ctx, hr);
  // Errors returned without a status, here and in the decoding steps below, are retried by Chat
  // unless they are a local shortage.
  if (!resp) return {TransportError("http call", "decode response", resp.error())};
  if (resp->status != 200) {
    Error se = StatusError(resp->status, resp->body);
    return {ClassifyStatusError(resp->status, se, resp->body), resp->status};
  }
  // A lone half of a surrogate pair reads as U+FFFD, not as a broken answer.
  ReplaceLoneHalves(&resp->body);
  auto parsed = json::Parse(resp->body);
  if (!parsed) return {parsed.error().Wrap("decode response")};
  // Valid JSON can still be an array or a bare value, which has no "error" key or fields to look
  // up.
  if (!parsed->is_object()) {
    return {Errorf("decode response: provider sent an answer that is not a JSON object: {}",
                   text::ClipBytes(resp->body, kErrorBodyLimit))};
  }
  // Some providers answer a failure with status 200: it is read, retried and
  // counted as the same failure with its own status would be.
  if (auto e = parsed->find("error"); e != parsed->end() && ReportsError(*e)) {
    ErrorObject failure = ReadErrorObject(*e, "provider sent an error");
    return {failure.err, failure.status};
  }
  // Decoding goes into a local first, so *out stays untouched when it fails.
  ChatResponse decoded;
  if (auto st = FromJSON(*parsed, &decoded); !st) {
    return {st.error().Wrap("decode response")};
  }
  *out = std::move(decoded);
  return {};
}

Result<ChatResponse> Router::Chat(const Context& ctx, ChatRequest request) {
  // The provider is chosen once. Retries stay with it and do not move to another one, and chosen
  // keeps its state alive through a Reload.
  auto chosen = Resolve(request.model);
  if (!chosen) return Fail(chosen.error());
  ProviderState& p = **chosen;
  std::optional<Error> last;
  // Counts the first attempt too, so max_retries of 3 allows four requests.
  for (int attempt = 0; attempt <= opts_.max_retries; ++attempt) {
    if (ctx.Done()) return Fail(ErrContextDone);
    // Checked before each attempt because this call's own failures, or those of other threads, can
    // open the breaker midway. With a threshold of 5 and two earlier failures, three failed
    // attempts here open it and the fourth is not sent.
    if (auto open = BreakerErr(p)) {
      last = *open;
      break;
    }
    ChatResponse resp;
    Attempt a = CallProvider(ctx, p, request, &resp);
    if (a.ok()) {
      BreakerOK(p);
      return resp;
    }
    // A refusal such as 401 ends the loop but still counts toward the breaker.
    if (a.status != 0 && !RetryableStatus(a.status)) {
      BreakerFail(p);
      Log()->Warn("model call failed (non-retryable), aborting retries", "provider", p.cfg.name,
                  "status", a.status);
      return Fail(AllFailed(*a.err));
    }
    if (LocalShortage(*a.err)) {
      Log()->Warn("model call failed (local shortage, provider not blamed)", "provider", p.cfg.name,
                  "error", a.err->message());
      return Fail(AllFailed(*a.err));
    }
    last = *a.err;
    // A call the caller stopped (or let run out of time) says nothing about
    // the provider's health, so it never counts toward the breaker.
    bool caller_ended = a.status == 0 && ctx.Done();
    if (!caller_ended) {
      BreakerFail(p);
      Log()->Warn("model call failed", "provider", p.cfg.name, "attempt", attempt + 1,
                  "max_retries", opts_.max_retries, "error", a.err->message());
    }
    // The wait doubles from retry_base: 0.5, 1 and 2 seconds with the defaults. No wait follows
    // the last attempt, and a wait cut short by ctx ends the call.
    if (attempt < opts_.max_retries && !opts_.sleep(ctx, opts_.retry_base * (1LL << attempt))) {
      return Fail(ErrContextDone);
    }
  }
  // Reached with no error only when the loop never ran, that is with a negative max_retries.
  if (!last) {
    last = Errorf("provider {} 未执行任何调用（maxRetries={}）", p.cfg.name, opts_.max_retries);
  }
  return Fail(AllFailed(*last));
}

// ---- streams ----

Status Router::StreamProvider(const Context& ctx, const ProviderState& p, const ChatRequest& req,
                              const std::function<bool(StreamDelta&&)>& push) {
  json::Object body = ToJSON(req);
  body["model"] = p.cfg.model;
  body["stream"] = true;
  // Usage is asked for unless the caller set its own stream options. The flag given to the reader
  // below follows the same rule, so it expects a usage record only when one was requested.
  if (!req.stream_options) body["stream_options"] = json::Object{{"include_usage", true}};
  httpclient::Request hr = NewRequest(p, "POST", BuildEndpoint(p.cfg.endpoint, "/chat/completions"),
                                      json::Marshal(body));
  hr.idle_timeout = opts_.stream_idle;
  StreamReader reader(ctx, !req.stream_options || req.stream_options->include_usage, push);
  return reader.End(client_->Stream(ctx, hr, reader.Handler()));
}

Status Router::StreamTo(const Context& ctx, ChatRequest request, const DeltaFn& fn) {
  auto chosen = Resolve(request.model);
  if (!chosen) return Fail(chosen.error());
  StatePtr p = *chosen;
  // Needed even after Resolve, which returns a provider picked by name whether or not its breaker
  // is open.
  if (auto open = BreakerErr(*p)) return Fail(*open);

  request.stream = true;
  // Deltas go to fn on the thread that reads them: no hand-off per token. A
  // failing fn ends the transfer (and closes its connection) at once.
  Status callback_result;
  bool delivered = false;
  Status result = StreamProvider(ctx, *p, request, [&](StreamDelta&& d) {
    // Set before fn runs, and only for text, reasoning or tool calls. A delta with just a role or
    // usage leaves it false, so a length refusal after it can still be retried with less context.
    for (const StreamChoice& c : d.choices) {
      const Delta& piece = c.delta;
      if (!piece.content.empty() || !piece.ReasoningText().empty() || !piece.tool_calls.empty()) {
        delivered = true;
      }
    }
    callback_result = fn(d);
    return static_cast<bool>(callback_result);
  });
  // Looked at before the transfer's result, because a failing fn is what stopped the transfer. The
  // breaker is left alone, as the provider did nothing wrong.
  if (!callback_result) return callback_result;
  if (result) {
    BreakerOK(*p);
    return OK();
  }
  // The checks below run from causes that are not the provider's fault down to those that are.
  // Only an error that passes all of them reaches BreakerFail, so a new exemption belongs above
  // that call.
  Error err = result.error();
  // Once text has reached the caller, a retry with less context would show
  // the answer twice: a refusal for length after it is a plain failure.
  if (delivered && Is(err, ErrContextTooLong)) err = Errorf("{}", err.message());
  // Returned without ErrAllFailed, so a caller can tell its own cancellation or deadline from a
  // provider failure.
  if (ctx.Done() || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return Fail(err);
  // Our own limit ended the read: the provider answered, so its breaker is
  // left as it was and the caller keeps what came before the cut.
  if (Is(err, ErrStreamLineTooLong)) {
    Log()->Warn("stream cut at an over-long line", "provider", p->cfg.name, "limit",
                static_cast<int64_t>(kMaxStreamLineBytes));
    return Fail(err);
  }
  if (LocalShortage(err)) {
    Log()->Warn("stream failed (local shortage, provider not blamed)", "provider", p->cfg.name,
                "error", err.message());
    return Fail(AllFailed(err));
  }
  BreakerFail(*p);
  Log()->Warn("stream failed", "provider", p->cfg.name, "failures", p->failures.load(), "error",
              err.message());
  return Fail(AllFailed(err));
}

}  // namespace talven::model

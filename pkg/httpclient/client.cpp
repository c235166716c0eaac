#include "pkg/httpclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>

#include "pkg/base/exception.h"
#include "pkg/base/mutex.h"
#include "pkg/base/retry.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/curl_lib.h"
#include "pkg/httpclient/url.h"

namespace talven::httpclient {

const Error ErrHeaderTimeout = Error::Sentinel("timeout awaiting response headers");
const Error ErrIdleTimeout = Error::Sentinel("idle timeout reading response body");
const Error ErrTimeout = Error::Sentinel("request timeout");
const Error ErrBodyTooLarge = Error::Sentinel("response body too large");
const Error ErrTooManyRedirects = Error::Sentinel("too many redirects");
const Error ErrAddressRefused = Error::Sentinel("address refused");
const Error ErrBadRequest = Error::Sentinel("invalid request");
const Error ErrStop = Error::Sentinel("stop reading");
const Error ErrDrain = Error::Sentinel("drain the rest");

namespace {

// Bytes of a redirect answer's body read (and dropped) to keep its connection.
constexpr int64_t kRedirectBodyKeep = 64 * 1024;
// Bytes and time a drained body may still take before its connection is
// given up instead (a provider that keeps the stream open after its end).
constexpr int64_t kDrainKeep = 64 * 1024;
constexpr Duration kDrainWait = std::chrono::milliseconds(250);
// Longest single wait in the transfer loop; deadlines shorten it.
constexpr int kMaxPollMillis = 1000;

// The library's global state, TLS included, is set up before the first
// transfer handle is made rather than when a client is: setting up OpenSSL
// costs a daemon that never calls out about 1.5 MiB of resident memory.
void EnsureCurlGlobal(const CurlLib& c) {
  static const bool kInitialised = [&c] {
    return c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)kInitialised;
}

CURLM* NewMulti(const CurlLib& c) {
  EnsureCurlGlobal(c);
  return c.multi_init();
}

// One pooled transfer engine: a multi handle (which owns the connection cache)
// with one easy handle, used by one call at a time.
struct Slot {
  const CurlLib& c;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  SteadyTime idle_since;

  explicit Slot(const CurlLib& lib) : c(lib), multi(NewMulti(lib)), easy(lib.easy_init()) {
    c.multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  ~Slot() {
    if (easy != nullptr) c.easy_cleanup(easy);
    if (multi != nullptr) c.multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// State of one hop (one request and its answer) shared with curl's callbacks.
struct Hop {
  const Request* req = nullptr;
  const StreamHandler* handler = nullptr;
  std::string url;
  std::string host;
  bool follow = false;

  int status = 0;
  Headers headers;
  bool head_done = false;
  bool redirect = false;

  int64_t received = 0;
  bool truncated = false;
  bool stopped = false;
  bool draining = false;  // the caller has what it needs; the rest is dropped
  int64_t drained = 0;
  SteadyTime drain_until;
  std::optional<Error> callback_error;  // a callback's own error, returned as it is
  std::optional<Error> local_error;     // cap exceeded and the like
  std::optional<Error> refusal;
  std::string refused_addr;
  int socket_errno = 0;  // the first socket() that failed for want of descriptors or memory
  SteadyTime last_activity;
};

bool IsRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Records a callback outcome; returns true when the transfer goes on.
// The caller's handlers run inside libcurl's C frames, which an exception
// must never unwind through (the transfer and its pooled connection would be
// left half-done): whatever a handler throws ends the transfer as its error.
template <class Fn>
Status Guarded(std::string_view what, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return Fail(Errorf("http: {} failed: {}", what, CurrentExceptionText()));
  }
}

bool Continue(Hop* hop, const Status& st) {
  if (st) return true;
  if (Is(st.error(), ErrDrain)) {
    hop->draining = true;
    hop->drain_until = SteadyClock::now() + kDrainWait;
    return true;
  }
  if (Is(st.error(), ErrStop)) {
    hop->stopped = true;
  } else {
    hop->callback_error = st.error();
  }
  return false;
}

void FinishHead(Hop* hop) {
  hop->head_done = true;
  if (hop->follow && IsRedirectStatus(hop->status) && hop->headers.Has("Location")) {
    hop->redirect = true;
  }
}

size_t OnHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  hop->last_activity = SteadyClock::now();
  if (hop->head_done) return len;  // trailers of a chunked body
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    hop->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    hop->headers.clear();
    return len;
  }
  if (line.empty()) {
    if (hop->status >= 100 && hop->status < 200) {  // interim answer: the real one follows
      hop->status = 0;
      hop->headers.clear();
      return len;
    }
    FinishHead(hop);
    if (!hop->redirect && !hop->draining && hop->handler->on_head) {
      Response head;
      head.status = hop->status;
      head.headers = hop->headers;
      head.url = hop->url;
      Status st = Guarded("answer head handler", [&] { return hop->handler->on_head(head); });
      if (!Continue(hop, st)) return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
    hop->headers.AppendToLast(text::TrimSpace(line));  // an obsolete folded line
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hop->headers.Add(text::TrimSpace(line.substr(0, colon)), text::TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t OnBody(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  if (hop->redirect) {
    hop->received += static_cast<int64_t>(len);
    if (hop->received > kRedirectBodyKeep) {
      hop->stopped = true;
      return 0;
    }
    hop->last_activity = SteadyClock::now();
    return len;
  }
  if (hop->draining) {
    hop->drained += static_cast<int64_t>(len);
    if (hop->drained > kDrainKeep) {
      hop->stopped = true;
      return 0;
    }
    return len;
  }
  std::string_view data(buf, len);
  int64_t cap = hop->req->max_body_bytes;
  bool over = cap >= 0 && hop->received + static_cast<int64_t>(len) > cap;
  if (over) {
    if (!hop->req->truncate_body) {
      hop->local_error = ErrBodyTooLarge;
      return 0;
    }
    data = data.substr(0, static_cast<size_t>(cap - hop->received));
    hop->truncated = true;
  }
  hop->received += static_cast<int64_t>(data.size());
  if (!data.empty() &&
      !Continue(hop, Guarded("body handler", [&] { return hop->handler->on_data(data); }))) {
    return 0;
  }
  if (over) {
    hop->stopped = true;
    return 0;
  }
  // Stamped after the callback: time the caller spends is not idle time.
  hop->last_activity = SteadyClock::now();
  return len;
}

// This process or machine is out of descriptors or memory: the peer was
// never reached, so the failure says nothing about it.
bool LocalShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* hop = static_cast<Hop*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && hop->req->vet) {
    DialTarget target;
    target.host = hop->host;
    char ip[INET6_ADDRSTRLEN] = {0};
    if (addr->family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      target.port = ntohs(in->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      target.port = ntohs(in6->sin6_port);
    }
    target.ip = ip;
    if (auto st = Guarded("address check", [&] { return hop->req->vet(target); }); !st) {
      // The first refusal is the one reported: it is the address tried first
      // (a name with several addresses tries them all).
      if (!hop->refusal) {
        hop->refusal = st.error();
        hop->refused_addr = addr->family == AF_INET6
                                ? fmt::format("[{}]:{}", target.ip, target.port)
                                : fmt::format("{}:{}", target.ip, target.port);
      }
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec, so child processes never inherit a provider connection.
  curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD && hop->socket_errno == 0 && LocalShortage(errno)) {
    hop->socket_errno = errno;
  }
  return fd;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool SensitiveHeader(std::string_view name) {
  return text::EqualFold(name, "Authorization") || text::EqualFold(name, "Cookie") ||
         text::EqualFold(name, "Proxy-Authorization");
}

struct HeaderList {
  const CurlLib& c;
  curl_slist* list = nullptr;
  explicit HeaderList(const CurlLib& lib) : c(lib) {}
  ~HeaderList() { c.slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void Add(const std::string& line) { list = c.slist_append(list, line.c_str()); }
};

// "Post", "Get": the method as Go-style error texts show it.
std::string MethodTitle(std::string_view method) {
  std::string m = text::ToLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

Error CallError(std::string_view method, std::string_view url, const Error& cause) {
  // Error texts reach logs: the URL's credentials stay out of them.
  return cause.Wrap(fmt::format("{} {}", MethodTitle(method), text::Quote(RedactURL(url))));
}

}  // namespace

struct Client::Pool {
  explicit Pool(ClientOptions o) : opts(std::move(o)) {}

  std::unique_ptr<Slot> Acquire(const CurlLib& c, const std::string& key) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> found;
    {
      MutexLock g(mu);
      SteadyTime now = SteadyClock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idle_since >= opts.idle_conn_timeout) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else if (!found && (*it)->key == key) {
          found = std::move(*it);
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!found) {
      found = std::make_unique<Slot>(c);
      found->key = key;
    }
    return found;
  }

  void Release(std::unique_ptr<Slot> slot, bool reusable) {
    if (!reusable) return;
    std::vector<std::unique_ptr<Slot>> dropped;
    {
      MutexLock g(mu);
      slot->idle_since = SteadyClock::now();
      std::string key = slot->key;
      idle.push_front(std::move(slot));
      size_t same = 0;
      for (auto it = idle.begin(); it != idle.end();) {
        if ((*it)->key == key && ++same > opts.max_idle_per_host) {
          dropped.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      while (idle.size() > opts.max_idle) {
        dropped.push_back(std::move(idle.back()));
        idle.pop_back();
      }
    }
    // Connections are closed here, outside the lock.
  }

  ClientOptions opts;
  mutable Mutex mu;
  std::list<std::unique_ptr<Slot>> idle GUARDED_BY(mu);  // most recently used first
};

namespace {

struct HopPlan {
  std::string method;
  std::string url;
  const std::string* body;
  bool keep_sensitive;
  bool drop_content_type;
};

Status Configure(const CurlLib& c, CURL* e, Hop* hop, const HopPlan& plan, HeaderList* headers,
                 char* errbuf, const ClientOptions& opts) {
  const Request& req = *hop->req;
  c.easy_reset(e);
  c.easy_setopt(e, CURLOPT_URL, plan.url.c_str());
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  c.easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(Seconds(opts.idle_conn_timeout)));
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  c.easy_setopt(e, CURLOPT_HEADERDATA, hop);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  c.easy_setopt(e, CURLOPT_WRITEDATA, hop);
  c.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  c.easy_setopt(e, CURLOPT_OPENSOCKETDATA, hop);
  if (req.direct || req.vet) c.easy_setopt(e, CURLOPT_PROXY, "");
  if (req.vet) {
    c.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    c.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.connect_timeout.count() > 0) {
    c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(std::max<int64_t>(1, Millis(req.connect_timeout))));
  }

  if (!ValidToken(plan.method))
    return Fail(Wrapf(ErrBadRequest, "invalid method {}", text::Quote(plan.method)));
  const std::string& body = *plan.body;
  bool with_body =
      !body.empty() || plan.method == "POST" || plan.method == "PUT" || plan.method == "PATCH";
  if (plan.method == "HEAD") {
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    c.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (plan.method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
  } else if (plan.method == "GET") {
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
  }

  bool has_type = false, has_accept = false, has_expect = false;
  for (const auto& [name, value] : req.headers.fields()) {
    if (!ValidToken(name) || !ValidValue(value)) {
      return Fail(Wrapf(ErrBadRequest, "invalid header field {}", text::Quote(name)));
    }
    if (!plan.keep_sensitive && SensitiveHeader(name)) continue;
    bool is_type = text::EqualFold(name, "Content-Type");
    if (is_type && plan.drop_content_type) continue;
    has_type |= is_type;
    has_accept |= text::EqualFold(name, "Accept");
    has_expect |= text::EqualFold(name, "Expect");
    headers->Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Only what the caller asked for: no default Accept, form content type or
  // 100-continue round trip.
  if (!has_accept) headers->Add("Accept:");
  if (!has_type && with_body) headers->Add("Content-Type:");
  if (!has_expect) headers->Add("Expect:");
  c.easy_setopt(e, CURLOPT_HTTPHEADER, headers->list);
  return OK();
}

// The deadline that ends the wait soonest, and the error it gives.
struct Limit {
  std::optional<SteadyTime> at;
  Error err;
  void Consider(SteadyTime t, const Error& e) {
    if (!at || t < *at) {
      at = t;
      err = e;
    }
  }
};

Status RunLoop(const Context& ctx, Slot& slot, Hop& hop, SteadyTime start, CURLcode* result) {
  const Request& req = *hop.req;
  for (;;) {
    int running = 0;
    CURLMcode mc = slot.c.multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) return Fail(Errorf("curl: {}", slot.c.multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = slot.c.multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        *result = msg->data.result;
        return OK();
      }
    }
    if (hop.draining) {
      // Everything the caller wanted is in: running out of time only costs
      // the connection.
      SteadyTime now = SteadyClock::now();
      if (now >= hop.drain_until || ctx.Done()) {
        hop.stopped = true;
        *result = CURLE_WRITE_ERROR;
        return OK();
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(hop.drain_until - now).count();
      slot.c.multi_poll(slot.multi, nullptr, 0, static_cast<int>(std::max<int64_t>(left, 1)),
                        nullptr);
      continue;
    }
    if (ctx.Done()) return Fail(ctx.Err());
    Limit limit;
    if (req.timeout.count() > 0) limit.Consider(start + req.timeout, ErrTimeout);
    if (!hop.head_done && req.header_timeout.count() > 0) {
      limit.Consider(start + req.header_timeout, ErrHeaderTimeout);
    }
    if (hop.head_done && req.idle_timeout.count() > 0) {
      limit.Consider(hop.last_activity + req.idle_timeout, ErrIdleTimeout);
    }
    int wait_ms = kMaxPollMillis;
    if (limit.at) {
      SteadyTime now = SteadyClock::now();
      if (now >= *limit.at) return Fail(limit.err);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit.at - now).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 1, kMaxPollMillis));
    }
    slot.c.multi_poll(slot.multi, nullptr, 0, wait_ms, nullptr);
  }
}

Status MapResult(const CurlLib& c, CURLcode rc, const Hop& hop, const char* errbuf) {
  if (rc == CURLE_OK) return OK();
  if (hop.callback_error) return Fail(*hop.callback_error);
  if (hop.local_error) return Fail(*hop.local_error);
  if (rc == CURLE_WRITE_ERROR && hop.stopped) return OK();
  // A drained answer the server broke off (or timed out) still gave the caller
  // all it asked for.
  if (hop.draining) return OK();
  if (hop.refusal) {
    return Fail(
        Error::Join(fmt::format("dial tcp {}: {}", hop.refused_addr, hop.refusal->message()),
                    {ErrAddressRefused, *hop.refusal}));
  }
  // Curl reports a socket it could not open as a failed connect (and one
  // refused above alike): the recorded errno tells the shortage apart. Only
  // when no connection was made at all: another address may have connected.
  if (rc == CURLE_COULDNT_CONNECT && hop.socket_errno != 0) {
    return Fail(ErrnoError("socket", "", hop.socket_errno));
  }
  std::string detail = errbuf[0] != '\0' ? errbuf : c.easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Wrapf(ErrTimeout, "{}", detail));
  // Out of memory, or a name resolver whose thread (and socket pair) could
  // not be made: this process's shortage as well.
  if (rc == CURLE_OUT_OF_MEMORY || (rc == CURLE_COULDNT_RESOLVE_HOST &&
                                    detail.find("thread failed to start") != std::string::npos)) {
    return Fail(Wrapf(ErrTransient, "{}", detail));
  }
  return Fail(Error::New(detail));
}

// Runs one hop on a pooled slot. Errors other than a callback's own come back
// unwrapped; the caller adds the method and URL.
Status Perform(const Context& ctx, Slot& slot, Hop& hop, const HopPlan& plan, SteadyTime start,
               const ClientOptions& opts) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers(slot.c);
  if (auto st = Configure(slot.c, slot.easy, &hop, plan, &headers, errbuf, opts); !st) return st;
  hop.last_activity = SteadyClock::now();
  slot.c.multi_add_handle(slot.multi, slot.easy);
  CURLcode rc = CURLE_OK;
  Status loop;
  {
    CURLM* multi = slot.multi;
    auto wakeup = slot.c.multi_wakeup;
    Registration wake = ctx.OnCancel([multi, wakeup] { wakeup(multi); });
    loop = RunLoop(ctx, slot, hop, start, &rc);
  }
  // Removing an unfinished transfer closes its connection, so an abandoned
  // answer never leaks into the next call.
  slot.c.multi_remove_handle(slot.multi, slot.easy);
  slot.c.easy_setopt(slot.easy, CURLOPT_HTTPHEADER, nullptr);
  if (!loop) return loop;
  return MapResult(slot.c, rc, hop, errbuf);
}

bool SameOrigin(const URLParts& a, const URLParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

Client::Client(ClientOptions options) : pool_(std::make_unique<Pool>(std::move(options))) {}

Client::~Client() = default;

size_t Client::IdleConnections() const {
  MutexLock g(pool_->mu);
  return pool_->idle.size();
}

Result<Response> Client::Stream(const Context& ctx, const Request& req,
                                const StreamHandler& handler) {
  // A library that cannot be loaded is the machine's fault, not the request's.
  auto lib = Curl();
  if (!lib) return Fail(CallError(req.method, req.url, lib.error()));
  const CurlLib& c = **lib;
  auto first = ParseURL(req.url);
  if (!first) {
    Error bad = Error::Join(first.error().message(), {ErrBadRequest, first.error()});
    return Fail(CallError(req.method, req.url, bad));
  }
  if (ctx.Done()) return Fail(CallError(req.method, req.url, ctx.Err()));

  HopPlan plan{req.method, req.url, &req.body, true, false};
  std::string empty_body;
  URLParts parts = *first;
  SteadyTime start = SteadyClock::now();
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.req = &req;
    hop.handler = &handler;
    hop.url = plan.url;
    hop.host = parts.host;
    hop.follow = req.max_redirects > 0;
    std::string key = fmt::format("{}://{}:{}|{}", parts.scheme, parts.host, parts.port,
                                  req.direct ? "direct" : "env");
    // A vetted call runs on a slot of its own, so it neither takes nor leaves
    // pooled connections.
    std::unique_ptr<Slot> slot = req.vet ? std::make_unique<Slot>(c) : pool_->Acquire(c, key);
    if (slot->multi == nullptr || slot->easy == nullptr) {
      // The library could not make its handles: out of memory here.
      return Fail(CallError(plan.method, plan.url,
                            Wrapf(ErrTransient, "curl: cannot make a transfer handle")));
    }
    Status st = Perform(ctx, *slot, hop, plan, start, pool_->opts);
    pool_->Release(std::move(slot), !req.vet);
    if (!st) {
      if (hop.callback_error) return std::unexpected(st.error());
      return Fail(CallError(plan.method, plan.url, st.error()));
    }
    if (!hop.redirect) {
      Response resp;
      resp.status = hop.status;
      resp.headers = std::move(hop.headers);
      resp.url = plan.url;
      resp.truncated = hop.truncated;
      return resp;
    }
    if (redirects >= req.max_redirects) {
      return Fail(
          CallError(plan.method, plan.url,
                    Wrapf(ErrTooManyRedirects, "stopped after {} redirects", req.max_redirects)));
    }
    auto next = ResolveReference(plan.url, hop.headers.Get("Location"));
    if (!next) return Fail(CallError(plan.method, plan.url, next.error()));
    auto next_parts = ParseURL(*next);
    if (!next_parts) return Fail(CallError(plan.method, *next, next_parts.error()));
    if (req.check_redirect) {
      if (auto chk = req.check_redirect(*next); !chk) {
        return Fail(CallError(plan.method, *next, chk.error()));
      }
    }
    // Credentials stay with the first origin, also when a later hop comes back.
    if (!SameOrigin(*first, *next_parts)) plan.keep_sensitive = false;
    bool to_get = (hop.status == 303 && plan.method != "HEAD") ||
                  ((hop.status == 301 || hop.status == 302) && plan.method == "POST");
    if (to_get) {
      plan.method = "GET";
      plan.body = &empty_body;
      plan.drop_content_type = true;
    }
    plan.url = *next;
    parts = *next_parts;
  }
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  std::string body;
  StreamHandler handler;
  handler.on_data = [&body](std::string_view data) {
    body.append(data);
    return OK();
  };
  auto resp = Stream(ctx, req, handler);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

Result<Response> Client::StreamLines(const Context& ctx, const Request& req,
                                     std::function<Status(const Response& head)> on_head,
                                     const LineSplitter::LineFn& on_line, size_t max_line) {
  LineSplitter lines(max_line);
  bool stopped = false;
  LineSplitter::LineFn line_fn = [&](std::string_view line) {
    Status st = on_line(line);
    if (!st && (Is(st.error(), ErrStop) || Is(st.error(), ErrDrain))) stopped = true;
    return st;
  };
  StreamHandler handler;
  handler.on_head = [&](const Response& head) {
    Status st = on_head ? on_head(head) : OK();
    if (!st && (Is(st.error(), ErrStop) || Is(st.error(), ErrDrain))) stopped = true;
    return st;
  };
  handler.on_data = [&](std::string_view data) { return lines.Feed(data, line_fn); };
  auto resp = Stream(ctx, req, handler);
  if (!resp || stopped) return resp;
  if (auto st = lines.Finish(on_line); !st && !Is(st.error(), ErrStop)) {
    return std::unexpected(st.error());
  }
  return resp;
}

}  // namespace talven::httpclient

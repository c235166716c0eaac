// Pieces shared by the router's source files: the provider state with its
// breaker counters, the outcome of one attempt, and the error forms of provider
// answers. Internal to the model package.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "internal/model/router.h"
#include "pkg/base/json.h"

namespace talven::model {

struct Router::ProviderState {
  explicit ProviderState(ProviderConfig c) : cfg(std::move(c)) {}
  const ProviderConfig cfg;
  std::atomic<int64_t> failures{0};      // consecutive failures
  std::atomic<int64_t> last_failure{0};  // Unix nanoseconds of the last failure
};

struct Router::Attempt {
  std::optional<Error> err;  // empty on success
  int status = 0;            // the answer's status when err is a provider status error
  bool ok() const { return !err.has_value(); }
};

// "provider returned %d: %s" for a non-200 answer.
Error StatusError(int code, std::string_view body);
// 429 and every status outside 400..499 may succeed when tried again.
bool RetryableStatus(int code);
// ErrContextTooLong joined with the status error when a 400, 413 or 422 answer
// says the prompt exceeds the model's context; else the status error itself.
Error ClassifyStatusError(int code, const Error& status_err, std::string_view body);
// An error object a provider sent in an answer of status 200 ({"error":{…}}
// or {"error":"…"}, inside a stream or as a whole answer), read as the same
// error over HTTP is: `status` is the HTTP status its code (or status, or
// type) names, a number or a name such as "rate_limit_exceeded" or
// "context_length_exceeded", 0 when it names none; `err` is "<what>: <the
// provider's message> (<its code>)", classified by ClassifyStatusError under
// that status. An object that names no status is judged as a refused request
// (400) would be, so its words alone can say the context was too long (and
// its status is then 400).
struct ErrorObject {
  Error err;
  int status = 0;
};
ErrorObject ReadErrorObject(const json::Map& e, std::string_view what);
// True when an answer's "error" member reports one: some gateways put a
// null, "" or {} there on answers that succeeded.
bool ReportsError(const json::Map& e);
// A call that failed before any byte reached the provider, for want of
// descriptors or memory here: it fails at once, is not retried and never
// counts toward the provider's breaker, since retries would only add to the
// shortage and the provider may be healthy.
bool LocalShortage(const Error& err);
// "<a>: <b>", both recognisable by Is.
Error JoinBoth(const Error& a, const Error& b);
// A transport failure as "<prefix>: <cause>"; an idle time-out instead becomes
// ErrStreamIdle, as "<idle_prefix>: model: read idle timeout" (or bare when
// idle_prefix is empty), still wrapping the transport error.
Error TransportError(std::string_view prefix, std::string_view idle_prefix, const Error& err);

}  // namespace talven::model

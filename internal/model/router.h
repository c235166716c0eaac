// Router: the system's one road to a language model. It holds the configured
// providers, chooses one per call (by provider or model name, else the default
// whose breaker is closed), and carries whole and streamed chat completions,
// embeddings and provider-file calls to it in the OpenAI-compatible wire
// format. Whole completions and embeddings are retried with exponential
// back-off; every provider has a circuit breaker; every read of an answer is
// bounded by an idle time-out.
//
// One Router per process, built by the composition root and shared by
// reference. Every method is safe from any number of threads at once; no
// request runs under the provider-list lock. Keys never reach a log, and go
// only to their own provider's origin (a redirect elsewhere drops them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/errors.h"
#include "internal/model/provider.h"
#include "internal/model/types.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/times.h"
#include "pkg/base/version.h"
#include "pkg/httpclient/client.h"
#include "pkg/logger/logger.h"

namespace talven::model {

// The User-Agent of every request to a provider.
inline constexpr std::string_view kUserAgent = "Talven/" TALVEN_VERSION;
// The most texts one Embed call accepts.
inline constexpr size_t kMaxEmbedInputs = 256;
// The ceiling on retries of an embedding call.
inline constexpr int kMaxEmbedRetries = 2;
// The largest provider-file upload.
inline constexpr int64_t kMaxUploadFileBytes = 64LL << 20;
// Answer bodies of failed calls are kept up to this many bytes.
inline constexpr size_t kErrorBodyLimit = 1024;
// The purpose of every file the system stores at a provider.
inline constexpr std::string_view kFilePurpose = "user_data";
// The longest line of a streamed answer that is read.
inline constexpr size_t kMaxStreamLineBytes = 256 * 1024;
// What follows the text of an answer cut at a line past that limit (it
// names the limit in words).
static_assert(kMaxStreamLineBytes == 256 * 1024);
inline constexpr std::string_view kStreamCutNotice =
    "\n\n[The answer was cut here: the model provider sent a line longer than the 256 KiB "
    "limit.]";

struct RouterOptions {
  int max_retries = 3;  // retries after the first attempt of a whole completion
  Duration retry_base = std::chrono::milliseconds(500);  // first back-off wait, doubled each time
  int64_t breaker_threshold = 5;                         // consecutive failures that open a breaker
  Duration breaker_cooldown = std::chrono::seconds(30);
  Duration stream_idle = std::chrono::seconds(60);      // per read of a streamed answer
  Duration body_idle = std::chrono::seconds(120);       // per read of a whole answer
  Duration header_timeout = std::chrono::seconds(120);  // request start to answer head
  // The wall clock of the breakers.
  NowFunc now = [] { return talven::Now(); };
  // The back-off wait; false when ctx ended first. Tests record the waits here.
  std::function<bool(const Context&, Duration)> sleep = [](const Context& ctx, Duration d) {
    return ctx.Sleep(d);
  };
  // Where warnings go; null means the process-wide logger at the time of the call.
  std::shared_ptr<logger::Logger> log;
  httpclient::ClientOptions client;  // connection pool: 100 idle, 10 per host, 90 s
};

// Receives each delta of a stream; an error ends the stream with that error.
using DeltaFn = std::function<Status(const StreamDelta&)>;

class Router {
 public:
  explicit Router(std::vector<ProviderConfig> configs, RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Replaces the provider list; every breaker starts closed. Calls under way
  // keep (and update) the state they chose.
  void Reload(std::vector<ProviderConfig> configs);

  std::vector<ProviderConfig> ListProviders() const;        // keys in plain
  std::vector<ProviderConfig> ListProvidersMasked() const;  // for display, as below
  // The display form of every place a provider list leaves the daemon: keys
  // masked, and each endpoint's user information shown as "****@" and its
  // credential query values as "****" (mask::URL).
  static std::vector<ProviderConfig> MaskProviderConfigs(std::vector<ProviderConfig> configs);
  static std::string MaskKey(std::string_view key);

  // The configuration provider choice picks for the name.
  Result<ProviderConfig> ResolveConfig(std::string_view name) const;

  // One whole completion; request.model names the provider or model ("" = default).
  Result<ChatResponse> Chat(const Context& ctx, ChatRequest request);
  // One streamed completion: each delta reaches fn on this thread, in order.
  // Returns fn's error unchanged when it gives one (the stream is cancelled).
  // A line past kMaxStreamLineBytes ends the stream with ErrStreamLineTooLong
  // after the deltas before it and one more that carries kStreamCutNotice
  // and the finish reason "length", and leaves the breaker as it was. An
  // error object the provider sends in the stream is its failure, read as
  // the same error over HTTP (so ErrContextTooLong is recognised); a chunk
  // that is not a JSON object is its failure too. Once the answer's finish
  // reason (and the usage record, when asked for) came, the answer is
  // complete: what the provider does before its "[DONE]" (a stall, a cut
  // connection) is no failure.
  Status StreamTo(const Context& ctx, ChatRequest request, const DeltaFn& fn);

  // {type "json_object"} when the provider matched for the name (by name or
  // model in one pass; "" = the first provider) is a DeepSeek one.
  std::optional<ResponseFormat> JSONMode(std::string_view name) const;
  // The context window of the provider chosen for the name; 0 when unknown.
  int64_t ContextWindow(std::string_view name) const;

  // One vector per text, in the order of the texts.
  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, std::string_view provider,
                                                std::string_view model,
                                                const std::vector<std::string>& texts);
  // Stores an image at the provider (purpose "user_data").
  Result<FileInfo> UploadFile(const Context& ctx, std::string_view provider,
                              std::string_view filename, io::Reader& data);
  Result<FileInfo> UploadFile(const Context& ctx, std::string_view provider,
                              std::string_view filename, std::string_view data);
  // The provider's files of purpose "user_data"; limit <= 0 asks for its default page.
  Result<FileList> ListFiles(const Context& ctx, std::string_view provider, int limit);
  Status DeleteFile(const Context& ctx, std::string_view provider, std::string_view file_id);

  struct ProviderState;  // one provider's configuration and breaker
  struct Attempt;        // the outcome of one request

 private:
  using StatePtr = std::shared_ptr<ProviderState>;

  Result<StatePtr> Resolve(std::string_view name) const;
  std::optional<Error> BreakerErr(const ProviderState& p) const;
  bool IsTripped(const ProviderState& p) const;
  void BreakerFail(ProviderState& p) const;
  static void BreakerOK(ProviderState& p);
  std::shared_ptr<logger::Logger> Log() const;

  httpclient::Request NewRequest(const ProviderState& p, std::string method, std::string url,
                                 std::string body) const;
  Attempt CallProvider(const Context& ctx, const ProviderState& p, const ChatRequest& req,
                       ChatResponse* out);
  Status StreamProvider(const Context& ctx, const ProviderState& p, const ChatRequest& req,
                        const std::function<bool(StreamDelta&&)>& push);
  Attempt CallEmbed(const Context& ctx, const ProviderState& p, const std::string& model,
                    const std::vector<std::string>& texts, std::vector<std::vector<float>>* out);
  Result<FileInfo> UploadBytes(const Context& ctx, const ProviderState& p,
                               std::string_view filename, std::string_view bytes);
  // Sends a request, keeping a 200 answer's body whole and at most 1024 bytes of others.
  Result<httpclient::Response> Send(const Context& ctx, const httpclient::Request& req);

  RouterOptions opts_;
  std::unique_ptr<httpclient::Client> client_;
  mutable SharedMutex mu_;  // guards providers_ only
  std::vector<StatePtr> providers_ GUARDED_BY(mu_);
};

// Builds the router (never fails; an empty list gives calls that fail with
// ErrNoModels).
std::unique_ptr<Router> NewRouter(std::vector<ProviderConfig> configs, RouterOptions options = {});

}  // namespace talven::model

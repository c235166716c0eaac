// Client: the client of two outside services that speak the OpenAI-compatible
// dialect, an image generation endpoint and an asynchronous video generation
// endpoint (submit a task, poll its status, download the video). It also
// tests either endpoint for the settings page (Probe).
//
// A Client is built from effective settings (Config::Requirement) and never
// changes afterwards: any number of threads may call it at once, each call
// making its own requests over the shared connection pool. It starts no
// thread, holds no lock and writes no log line; its callers log. The service
// keys leave the process only in the Authorization header of requests to the
// configured services: downloads of result URLs carry no key, and no error
// text holds one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/media/config.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"
#include "pkg/httpclient/client.h"

namespace talven::media {

inline constexpr int64_t kMaxImageBytes = 16777216;
// The image answer is read up to the Base64 text of the largest image
// accepted (22,369,624 characters) and room for the rest of the answer; a
// longer answer is cut and then fails to parse.
inline constexpr int64_t kMaxImageAnswer = 22369624 + 1048576;
inline constexpr int64_t kMaxVideoBytes = 67108864;
inline constexpr Duration kProbeTimeout = std::chrono::seconds(10);
inline constexpr Duration kVideoRequestTimeout = std::chrono::seconds(60);
inline constexpr Duration kVideoDownloadTimeout = std::chrono::seconds(300);

// What a generation returns. It hides talven::Result in this namespace, so
// media code spells that one in full.
struct Result {
  std::string data;
  std::string ext;    // with its dot: ".png", ".jpg", ".gif", ".webp"; ".mp4", ".webm", ".mov"
  std::string model;  // as the service names it (videos: the configured one when it names none)
  std::string revised_prompt;  // images only; empty when the service says nothing
};

inline constexpr std::string_view kProbeImage = "image";
inline constexpr std::string_view kProbeVideo = "video";

// The outcome of one endpoint test.
struct ProbeResult {
  std::string target;
  std::string endpoint;
  std::string level;  // "ok", "warn" or ""
  bool ok = false;    // the endpoint answered usefully
  std::string detail;
  int64_t models = -1;  // models the service listed; -1 when unknown
  bool model_found = false;

  // {"target","endpoint","level","ok","detail","models","model_found"}
  json::Object ToJSON() const;
};

// What the agent's image tool asks of a generator.
class ImageGenerator {
 public:
  virtual ~ImageGenerator() = default;
  // size may be empty (the configured size). ctx cancels the exchange.
  virtual talven::Result<Result> GenerateImage(const Context& ctx, std::string_view prompt,
                                               std::string_view size) const = 0;
};

// What the agent's video tool asks of a generator.
class VideoGenerator {
 public:
  virtual ~VideoGenerator() = default;
  // seconds below 1 and an empty size take the configured values. Blocks for
  // the whole generation; ctx cancels it at any point.
  virtual talven::Result<Result> GenerateVideo(const Context& ctx, std::string_view prompt,
                                               int64_t seconds, std::string_view size) const = 0;
};

struct ClientOptions {
  // Waits d between two status queries of a video task; false when ctx
  // ended first. Default: ctx.Sleep. Tests replace it to poll without waiting.
  std::function<bool(const Context& ctx, Duration d)> sleep;
};

class Client final : public ImageGenerator, public VideoGenerator {
 public:
  // cfg must be effective settings; nothing is defaulted here.
  explicit Client(Config cfg, ClientOptions opts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return cfg_; }
  // The base URL without trailing "/" followed by "/images/generations".
  std::string GenerationEndpoint() const;

  talven::Result<Result> GenerateImage(const Context& ctx, std::string_view prompt,
                                       std::string_view size) const override;
  talven::Result<Result> GenerateVideo(const Context& ctx, std::string_view prompt, int64_t seconds,
                                       std::string_view size) const override;

  // Tests the "image" or "video" endpoint by listing its models. An
  // unreachable or refusing endpoint is a result; the status is an error only
  // when the target or its settings are unusable (the result is then empty,
  // or only begun when the request cannot be built).
  std::pair<ProbeResult, Status> Probe(const Context& ctx, std::string_view target) const;

 private:
  struct VideoTask;
  talven::Result<Result> FetchImage(const Context& ctx, std::string_view url) const;
  talven::Result<std::string> SubmitVideo(const Context& ctx, const VideoConfig& v,
                                          std::string_view prompt, int64_t seconds,
                                          std::string_view size) const;
  talven::Result<VideoTask> PollVideo(const Context& ctx, const VideoConfig& v,
                                      std::string_view id) const;
  talven::Result<Result> FetchVideo(const Context& ctx, const VideoConfig& v,
                                    std::string_view url) const;
  httpclient::Request Authorized(std::string method, std::string url, std::string_view key) const;

  const Config cfg_;
  const Duration image_timeout_;
  const ClientOptions opts_;
  // Thread-safe; mutable because a call takes and returns pooled connections.
  mutable httpclient::Client http_;
};

// A client of effective settings.
std::shared_ptr<Client> NewClient(Config cfg, ClientOptions opts = {});

// The image extension of a content type compared whole after lower-casing
// (".gif", ".jpg", ".png", ".webp"), or "" for any other.
std::string ExtForContentType(std::string_view content_type);
// The image extension by magic number; ".png" when none matches.
std::string ExtOf(std::string_view data);
// Whether the bytes begin as a PNG, JPEG, GIF or WebP image.
bool IsKnownImage(std::string_view data);
// The video extension by magic number; ".mp4" when none matches.
std::string ExtOfVideo(std::string_view data);

}  // namespace talven::media

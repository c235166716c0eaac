// Embeddings: a batch of texts turned into vectors by the chosen provider, with
// retries, back-off and the provider's breaker.
#include <algorithm>

#include "internal/model/router.h"
#include "internal/model/router_internal.h"
#include "pkg/base/text.h"

namespace talven::model {

// Makes one attempt and leaves retrying to Embed. The returned status is set only for an answer
// other than 200; transport errors, undecodable bodies and mismatched vectors come back with
// status 0, which Embed takes as worth another try. *out is written once every check has passed,
// so a failed attempt leaves it untouched.
Router::Attempt Router::CallEmbed(const Context& ctx, const ProviderState& p,
                                  const std::string& model, const std::vector<std::string>& texts,
                                  std::vector<std::vector<float>>* out) {
  std::string body = Marshal(EmbedRequest{model, texts});
  httpclient::Request hr =
      NewRequest(p, "POST", BuildEndpoint(p.cfg.endpoint, "/embeddings"), std::move(body));
  hr.idle_timeout = opts_.body_idle;
  auto resp = Send(ctx, hr);
  if (!resp) {
    return {TransportError("embedding http call", "decode embedding response", resp.error())};
  }
  if (resp->status != 200) return {StatusError(resp->status, resp->body), resp->status};

  auto decoded = Unmarshal<EmbedResponse>(resp->body);
  if (!decoded) {
    return {decoded.error().Wrap("decode embedding response")};
  }
  std::vector<EmbedData>& data = decoded->data;
  // Equal counts together with the position check below prove the indexes are a permutation of the
  // inputs; neither check is enough alone.
  if (data.size() != texts.size()) {
    return {Errorf("embedding response has {} vectors for {} inputs", data.size(), texts.size())};
  }
  // The answer may list vectors in any order: indexes 2, 1, 0 become 0, 1, 2, after which position
  // and index must agree.
  std::stable_sort(data.begin(), data.end(),
                   [](const EmbedData& a, const EmbedData& b) { return a.index < b.index; });
  std::vector<std::vector<float>> vectors;
  vectors.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    // Every index exactly once: a gap or a repeat would pair a vector with the
    // wrong text.
    if (data[i].index != static_cast<int64_t>(i)) {
      return {Errorf("embedding response indexes are not 0..{}: found {} at position {}",
                     data.size() - 1, data[i].index, i)};
    }
    if (data[i].embedding.empty()) {
      return {Errorf("embedding provider returned empty vector at index {}", data[i].index)};
    }
    vectors.push_back(std::move(data[i].embedding));
  }
  *out = std::move(vectors);
  return {};
}

Result<std::vector<std::vector<float>>> Router::Embed(const Context& ctx, std::string_view provider,
                                                      std::string_view model_name,
                                                      const std::vector<std::string>& texts) {
  // Answered before the provider is resolved, so an empty batch succeeds even when no provider is
  // configured.
  if (texts.empty()) return std::vector<std::vector<float>>{};
  if (texts.size() > kMaxEmbedInputs) {
    return Fail(
        Errorf("model: embedding input count {} exceeds limit {}", texts.size(), kMaxEmbedInputs));
  }
  auto chosen = Resolve(provider);
  if (!chosen) return Fail(chosen.error());
  ProviderState& p = **chosen;
  std::string model(text::TrimSpace(model_name));
  if (model.empty()) model = p.cfg.model;
  if (model.empty()) return Fail(ErrNoEmbedModel);

  // Counts the extra tries after the first one: a value of 2 allows three calls.
  int retries = std::min(kMaxEmbedRetries, opts_.max_retries);
  std::optional<Error> last;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (ctx.Done()) return Fail(ErrContextDone);
    // An open breaker ends the loop, and its error replaces that of an earlier attempt in the
    // final message.
    if (auto open = BreakerErr(p)) {
      last = *open;
      break;
    }
    std::vector<std::vector<float>> vectors;
    Attempt a = CallEmbed(ctx, p, model, texts, &vectors);
    if (a.ok()) {
      BreakerOK(p);
      return vectors;
    }
    if (a.status != 0 && !RetryableStatus(a.status)) {
      BreakerFail(p);
      // Only ErrAllFailed stays recognisable; the status error survives as text.
      return Fail(Error::Wrapping(fmt::format("{}: {}", ErrAllFailed.message(), a.err->message()),
                                  ErrAllFailed));
    }
    // Returned ahead of BreakerFail, so a shortage on this side does not count against the
    // provider.
    if (LocalShortage(*a.err)) return Fail(JoinBoth(ErrAllFailed, *a.err));
    last = *a.err;
    // As for chat: the caller's own stop is not the provider's failure.
    if (!(a.status == 0 && ctx.Done())) BreakerFail(p);
    // The wait doubles with each attempt: a base of 500ms gives 500ms, then 1000ms. The last
    // attempt is followed by no wait, and an interrupted sleep ends the call.
    if (attempt < retries && !opts_.sleep(ctx, opts_.retry_base * (1LL << attempt))) {
      return Fail(ErrContextDone);
    }
  }
  // Reached without an error only when the loop body did not run, which takes a negative
  // max_retries.
  if (!last) {
    last = Errorf("provider {} 未执行任何调用（maxRetries={}）", p.cfg.name, opts_.max_retries);
  }
  return Fail(JoinBoth(ErrAllFailed, *last));
}

}  // namespace talven::model

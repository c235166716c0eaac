// A scriptable Embedder for tests: deterministic vectors from the text, call
// counting, optional failures and a gate that holds calls until released or
// cancelled. Tests only.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/memory/vectors/vector_index.h"

namespace talven::memory::lttest {

// A small vector standing for a text: letter counts folded into 8 slots, plus
// a constant so no text maps to zero.
inline std::vector<float> TextVector(std::string_view text) {
  std::vector<float> v(8, 0.0f);
  v[0] = 1.0f;
  for (unsigned char c : text) v[1 + c % 7] += 1.0f;
  return v;
}

class FakeEmbedder : public Embedder {
 public:
  using Hook =
      std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>& texts)>;

  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, std::string_view provider,
                                                std::string_view model,
                                                const std::vector<std::string>& texts) override {
    Hook hook;
    {
      std::unique_lock lock(mu_);
      ++calls_;
      texts_seen_ += static_cast<int>(texts.size());
      last_provider_ = std::string(provider);
      last_model_ = std::string(model);
      last_remaining_ = ctx.Remaining();
      batches_.push_back(texts);
      entered_ = true;
      cv_.notify_all();
      if (!ctx.Wait(lock, cv_, [&] { return !gated_; })) return Fail(ctx.Err());
      hook = hook_;
    }
    if (hook) return hook(texts);
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) out.push_back(TextVector(t));
    return out;
  }

  void SetHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  // Holds every call until Open (or its context ends).
  void Gate() {
    std::lock_guard lock(mu_);
    gated_ = true;
    entered_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    gated_ = false;
    cv_.notify_all();
  }
  // Waits until a call has entered since Gate.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int texts() const {
    std::lock_guard lock(mu_);
    return texts_seen_;
  }
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::string last_model() const {
    std::lock_guard lock(mu_);
    return last_model_;
  }
  // Time left on the context of the last call, when it had a deadline.
  std::optional<Duration> last_remaining() const {
    std::lock_guard lock(mu_);
    return last_remaining_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    calls_ = texts_seen_ = 0;
    batches_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Hook hook_;
  bool gated_ = false;
  bool entered_ = false;
  int calls_ = 0;
  int texts_seen_ = 0;
  std::string last_provider_, last_model_;
  std::optional<Duration> last_remaining_;
  std::vector<std::vector<std::string>> batches_;
};

}  // namespace talven::memory::lttest

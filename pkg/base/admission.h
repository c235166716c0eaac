// Admission: a fixed number of places shared by every way one kind of costly
// work starts, so that all of them together never exceed what the process
// can afford (the daemon's agent turns, whose descriptors come from one
// open-file limit). A Place is held for the length of the work and given back
// when it is destroyed; whoever finds none answers in its own form of "busy",
// or waits for one.
//
// Safe from any thread. The Admission must outlive every Place it gave.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"

namespace talven {

class Admission {
 public:
  // One place held; an empty one when none was free. Move-only.
  class Place {
   public:
    Place() = default;
    ~Place() { Release(); }
    Place(Place&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = o.owner_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    bool held() const { return owner_ != nullptr; }
    explicit operator bool() const { return held(); }
    // Gives the place back now (once).
    void Release();

   private:
    friend class Admission;
    explicit Place(Admission* owner) : owner_(owner) {}
    Admission* owner_ = nullptr;
  };

  // places below 1 count as 1.
  explicit Admission(int64_t places);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place when one is free; never waits.
  Place TryTake();
  // Waits for a free place; an empty one when ctx ends first.
  Place Take(const Context& ctx);

  // For work whose limit may be absent (null: no limit): a place, one that
  // holds nothing when there is no limit; nothing when every place is taken
  // (TryTakeFrom) or ctx ended first (TakeFrom).
  static std::optional<Place> TryTakeFrom(Admission* limit);
  static std::optional<Place> TakeFrom(Admission* limit, const Context& ctx);

  int64_t place_count() const { return places_; }
  // The places held now; it may change as soon as it is read: for logs (how
  // many were in use at a refusal) and tests, never for a decision.
  int64_t taken_count() const;

 private:
  void GiveBack();

  const int64_t places_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  int64_t taken_ GUARDED_BY(mu_) = 0;
};

}  // namespace talven

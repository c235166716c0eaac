// EventBus: the process-wide publish-subscribe channel for system events, with
// a ring of the most recent ones. Publishing never waits for a subscriber: a
// subscriber whose queue (64 events) is full misses the event. Safe from any
// thread; readers of a subscriber queue never take the bus lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/times.h"

namespace talven::kernel {

struct Event {
  std::string type;
  Time timestamp;  // zero: set by Broadcast
  std::string source;
  // Shared by every copy of the event; publishers must not change it later.
  std::shared_ptr<const json::Map> data;

  // {"type","timestamp","source"?,"data"?,"timestamp_ms"}
  json::Object ToJSON() const;
  std::string MarshalJSON() const { return json::Marshal(ToJSON()); }
};

// Builds an event with a data map.
Event MakeEvent(std::string type, std::string source, json::Map data = json::Map::object());

using Subscription = std::shared_ptr<BoundedQueue<Event>>;

inline constexpr size_t kSubscriberQueueSize = 64;

class EventBus {
 public:
  EventBus() : EventBus(1000) {}
  explicit EventBus(size_t buffer_size);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // A new queue under id; an existing one under the same id is closed first.
  Subscription Subscribe(const std::string& id);
  void Unsubscribe(const std::string& id);
  void Broadcast(Event evt);
  // Copies of the last n events, oldest first.
  std::vector<Event> RecentEvents(int n) const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, Subscription> subscribers_ GUARDED_BY(mu_);
  std::vector<Event> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  const size_t buffer_size_;
};

}  // namespace talven::kernel

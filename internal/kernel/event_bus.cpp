/*
 * Hands each broadcast event to a fixed-size ring and to every subscriber's queue under one
 * exclusive lock, so the ring and the queues see events in the same order. Readers of the ring
 * take the lock shared and get copies.
 */
#include "internal/kernel/event_bus.h"

#include <mutex>

namespace talven::kernel {

json::Object Event::ToJSON() const {
  json::Object o;
  o["type"] = type;
  o["timestamp"] = FormatRFC3339Nano(timestamp);
  if (!source.empty()) o["source"] = source;
  if (data && !data->empty()) o["data"] = json::ToObject(*data);
  o["timestamp_ms"] = UnixMillis(timestamp);
  return o;
}

Event MakeEvent(std::string type, std::string source, json::Map data) {
  Event e;
  e.type = std::move(type);
  e.source = std::move(source);
  // Null and empty maps both leave data unset, which ToJSON then leaves out.
  if (!data.is_null() && !data.empty()) e.data = std::make_shared<const json::Map>(std::move(data));
  return e;
}

EventBus::EventBus(size_t buffer_size)
    : ring_(buffer_size == 0 ? 1 : buffer_size), buffer_size_(buffer_size == 0 ? 1 : buffer_size) {}

Subscription EventBus::Subscribe(const std::string& id) {
  auto q = std::make_shared<BoundedQueue<Event>>(kSubscriberQueueSize);
  MutexLock g(mu_);
  auto it = subscribers_.find(id);
  if (it != subscribers_.end()) {
    // Holders of the old queue still share it, so closing is how they learn that it was replaced.
    it->second->Close();
    it->second = q;
  } else {
    subscribers_.emplace(id, q);
  }
  return q;
}

void EventBus::Unsubscribe(const std::string& id) {
  MutexLock g(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  it->second->Close();
  subscribers_.erase(it);
}

void EventBus::Broadcast(Event evt) {
  if (IsZero(evt.timestamp)) evt.timestamp = Now();
  MutexLock g(mu_);
  if (count_ < buffer_size_) {
    ring_[(head_ + count_) % buffer_size_] = evt;
    ++count_;
  } else {
    // When full, head_ is the oldest slot. With 3 slots, event 4 overwrites slot 0 and head_
    // becomes 1; the last 2 then start at (1+3-2)%3 = 2, giving events 3 and 4.
    ring_[head_] = evt;
    head_ = (head_ + 1) % buffer_size_;
  }
  for (auto& [id, q] : subscribers_) (void)q->TryPush(evt);
}

std::vector<Event> EventBus::RecentEvents(int n) const {
  ReaderLock g(mu_);
  std::vector<Event> out;
  if (n <= 0 || count_ == 0) return out;
  size_t m = std::min(static_cast<size_t>(n), count_);
  out.reserve(m);
  size_t start = (head_ + count_ - m) % buffer_size_;
  for (size_t i = 0; i < m; ++i) out.push_back(ring_[(start + i) % buffer_size_]);
  return out;
}

}  // namespace talven::kernel

// The WebSocket event channel "/ws": every event of the bus pushed to the
// client as it happens, the latest events on request, an application-level
// ping, and chat turns through the agent.
//
// A session has three activities: the read loop (on the handler's thread), the
// writer (events of the bus and the heartbeat's pings, on one thread) and at
// most one chat turn. The turn runs beside the read loop so pongs are still
// read (and the read deadline renewed) while the model thinks; every frame the
// session writes goes through its write lock with its own deadline. Everything
// a session starts is stopped and joined before the handler returns, so
// nothing outlives the services it uses.
//
// Sessions are few by design: past the server's max_websockets an upgrade is
// refused with 503, so a crowd of sockets cannot exhaust the task limit. A
// chat turn takes one of the server's turn places, as an HTTP chat does.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "internal/agent/runtime.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/kernel/event_bus.h"
#include "pkg/base/admission.h"
#include "pkg/base/mutex.h"
#include "pkg/base/thread.h"
#include "pkg/httpserver/websocket.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

constexpr uint64_t kWSReadLimit = 65536;
constexpr Duration kPingWait = seconds(5);
constexpr int kDefaultRecentEvents = 100;
constexpr int kMaxRecentEvents = 1000;

// Messages built here have their members in lexical order.
json::Object Reply(std::string_view type) {
  json::Object o;
  o["type"] = std::string(type);
  return o;
}

json::Object TextReply(std::string_view type, std::string_view message) {
  json::Object o;
  o["message"] = std::string(message);
  o["type"] = std::string(type);
  return o;
}

// A client message: type, message and limit; other keys are ignored.
struct WSRequest {
  std::string type;
  std::string message;
  int64_t limit = 0;
};

// Keys match without regard to letter case; a member of the wrong JSON type
// fails the decode, as does anything but an object (null reads as empty).
std::optional<WSRequest> DecodeWSRequest(std::string_view data) {
  auto j = json::Parse(data);
  if (!j) return std::nullopt;
  WSRequest req;
  if (j->is_null()) return req;
  if (!j->is_object()) return std::nullopt;
  if (const json::Map* v = json::FindCI(*j, "type"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    req.type = v->get<std::string>();
  }
  if (const json::Map* v = json::FindCI(*j, "message"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    req.message = v->get<std::string>();
  }
  if (const json::Map* v = json::FindCI(*j, "limit"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return std::nullopt;
    req.limit = v->get<int64_t>();
  }
  return req;
}

class WSSession {
 public:
  struct Timings {
    Duration ping;
    Duration read;
    Duration write;
  };

  WSSession(std::shared_ptr<httpserver::WebSocket> conn, Timings t, agent::Runtime* rt,
            kernel::EventBus* bus, Admission* turns)
      : conn_(std::move(conn)), t_(t), rt_(rt), bus_(bus), turns_(turns) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    std::tie(writer_ctx_, stop_writer_) = Context::WithCancel(Context::Background());
  }
  WSSession(const WSSession&) = delete;
  WSSession& operator=(const WSSession&) = delete;

  // Ends every activity; the caller closes the connection afterwards.
  ~WSSession() {
    stop_writer_();
    if (bus_ != nullptr && !sub_id_.empty()) bus_->Unsubscribe(sub_id_);
    if (writer_.joinable()) writer_.join();
    cancel_();
    if (turn_.joinable()) turn_.join();
  }

  Status SendJSON(const json::Object& v) {
    MutexLock lock(wmu_);
    conn_->SetWriteDeadline(SteadyClock::now() + t_.write);
    return conn_->SendText(json::Marshal(v) + "\n");
  }

  // Starts the writer: the bus's events as they come and a ping control
  // frame every interval, from one thread. The bus never waits for a client:
  // a full queue drops the event for this connection only. A failed event
  // send closes the connection, which ends the read loop; a failed ping ends
  // the pings, and the read deadline then lapses for want of pongs.
  // ErrThreadStart when the system refuses the thread.
  Status StartWriter(uint64_t seq) {
    kernel::Subscription sub;
    if (bus_ != nullptr) {
      sub_id_ = fmt::format("ws-{}", seq);
      sub = bus_->Subscribe(sub_id_);
    }
    auto t = StartThread("websocket writer", [this, sub] { WriteLoop(sub); });
    if (!t) return Fail(t.error());
    writer_ = std::move(*t);
    return OK();
  }

  void ReadLoop() {
    for (;;) {
      auto msg = conn_->Receive();
      if (!msg) {
        int code = conn_->close_code();
        if (code != 0 && code != httpserver::kCloseNormal && code != httpserver::kCloseGoingAway) {
          logger::Warn("websocket read error", "error", msg.error());
        }
        return;
      }
      std::optional<WSRequest> req = DecodeWSRequest(msg->data);
      if (!req) {
        (void)SendJSON(TextReply("error", "invalid json"));
        continue;
      }
      Dispatch(*req);
    }
  }

 private:
  // A failed reply is ignored: the next read notices a broken connection.
  void Dispatch(WSRequest& req) {
    if (req.type == "chat") return StartTurn(std::move(req.message));
    if (req.type == "ping") {
      (void)SendJSON(Reply("pong"));
      return;
    }
    if (req.type == "recent_events") {
      if (bus_ == nullptr) {
        (void)SendJSON(TextReply("error", "event bus not available"));
        return;
      }
      int n = req.limit >= 1 && req.limit <= kMaxRecentEvents ? static_cast<int>(req.limit)
                                                              : kDefaultRecentEvents;
      std::vector<kernel::Event> events = bus_->RecentEvents(n);
      json::Object list = nullptr;
      for (const kernel::Event& e : events) list.push_back(e.ToJSON());
      json::Object o;
      o["events"] = std::move(list);
      o["type"] = "recent_events";
      (void)SendJSON(o);
      return;
    }
    (void)SendJSON(TextReply("error", "unknown type"));
  }

  void WriteLoop(const kernel::Subscription& sub) {
    bool pinging = true;
    SteadyTime next_ping = SteadyClock::now() + t_.ping;
    for (;;) {
      if (writer_ctx_.Done()) return;
      SteadyTime now = SteadyClock::now();
      if (pinging && now >= next_ping) {
        pinging = SendPing();
        next_ping = SteadyClock::now() + t_.ping;
        continue;
      }
      // Wakes for the next event, the next ping or the end of the session.
      Duration wait = pinging ? std::chrono::duration_cast<Duration>(next_ping - now) : hours(1);
      if (!sub) {
        (void)writer_ctx_.Sleep(wait);
        continue;
      }
      std::optional<kernel::Event> evt = sub->Pop(writer_ctx_, wait);
      if (!evt) {
        if (sub->closed() && sub->size() == 0) return;  // unsubscribed: the session ends
        continue;
      }
      json::Object msg;
      msg["event"] = evt->ToJSON();
      msg["type"] = "event";
      if (!SendJSON(msg)) {
        conn_->Abort();
        return;
      }
    }
  }

  bool SendPing() {
    MutexLock lock(wmu_);
    SteadyTime now = SteadyClock::now();
    conn_->SetWriteDeadline(now + t_.write);
    return conn_->Ping("", now + std::min(kPingWait, t_.write)).has_value();
  }

  // One turn at a time, beside the read loop; a second request meanwhile is
  // refused rather than queued, as is one the system gives no thread. A turn
  // holds one of the server's turn places (shared with every other way a
  // turn starts) while it runs; with none free it is refused as busy.
  void StartTurn(std::string message) {
    if (rt_ == nullptr) {
      (void)SendJSON(TextReply("error", "agent not initialized"));
      return;
    }
    bool idle = false;
    if (!turn_running_.compare_exchange_strong(idle, true)) {
      (void)SendJSON(TextReply("error", "chat turn already running"));
      return;
    }
    std::optional<Admission::Place> place = Admission::TryTakeFrom(turns_);
    if (!place) {
      // Once per busy stretch: a client may send refused turns as fast as it
      // likes.
      if (!busy_logged_) {
        logger::Warn("websocket chat refused: too many chat turns at once", "limit",
                     turns_->place_count());
      }
      busy_logged_ = true;
      turn_running_.store(false);
      (void)SendJSON(TextReply("error", BusyTurnText(*turns_)));
      return;
    }
    busy_logged_ = false;
    if (turn_.joinable()) turn_.join();  // the previous turn has finished its work
    auto t = StartJThread("websocket chat turn", [this, message = std::move(message),
                                                  place = std::move(*place)]() mutable {
      RunTurn(message, std::move(place));
    });
    if (!t) {
      logger::Error("websocket chat turn refused", "error", t.error());
      turn_running_.store(false);
      (void)SendJSON(TextReply("error", t.error().message()));
      return;
    }
    turn_ = std::move(*t);
  }

  // On the turn's thread; the place is given back once the run is done.
  void RunTurn(const std::string& message, Admission::Place place) {
    agent::RunOutput out = rt_->Run(ctx_, {.input = message});
    place.Release();
    if (out.outcome) {
      (void)SendJSON(TextReply("response", out.answer));
    } else {
      (void)SendJSON(TextReply("error", out.outcome.error().message()));
    }
    turn_running_.store(false);
  }

  std::shared_ptr<httpserver::WebSocket> conn_;
  const Timings t_;
  agent::Runtime* rt_;
  kernel::EventBus* bus_;
  Admission* turns_;          // may be null: no limit
  bool busy_logged_ = false;  // the read loop's: a refusal for want of a place was logged
  // Ends when the session does (not with the upgrade request).
  Context ctx_;
  CancelFunc cancel_;
  Mutex wmu_;  // every frame this session writes, pings included
  std::string sub_id_;
  std::atomic<bool> turn_running_{false};
  Context writer_ctx_;  // ends when the session does
  CancelFunc stop_writer_;
  std::thread writer_;
  std::jthread turn_;
};

void HandleWebSocket(const WebSocketDeps& svc, ResponseWriter& w, Request& r) {
  // One of the server's WebSocket places, held for the life of the session.
  Admission::Place place = svc.state->ws_places->TryTake();
  if (!place) {
    logger::Warn("websocket refused: too many connections", "limit", svc.max_websockets);
    w.Header().Set("Retry-After", "10");
    WriteError(w, 503, "too many websocket connections");
    return;
  }
  httpserver::WebSocketOptions opts;
  opts.read_buffer_size = 4096;
  opts.write_buffer_size = 4096;
  opts.check_origin = httpserver::SameOrigin;
  auto upgraded = w.UpgradeWebSocket(r, opts);
  if (!upgraded) {
    logger::Error("websocket upgrade failed", "error", upgraded.error());
    return;
  }
  std::shared_ptr<httpserver::WebSocket> conn = std::move(*upgraded);
  const Duration read_timeout = svc.read_timeout;
  conn->SetReadLimit(kWSReadLimit);
  conn->SetReadDeadline(SteadyClock::now() + read_timeout);
  conn->SetPongHandler([c = conn.get(), read_timeout](std::string_view) {
    c->SetReadDeadline(SteadyClock::now() + read_timeout);
  });
  {
    MutexLock lock(svc.state->ws_mu);
    svc.state->ws_conns.insert(conn);
  }
  {
    WSSession session(conn, {svc.ping_interval, svc.read_timeout, svc.write_timeout}, svc.agent_rt,
                      svc.event_bus, svc.turns);
    if (auto st = session.StartWriter(++svc.state->ws_sub_seq); !st) {
      // Without its writer a session would never ping nor push: closed.
      logger::Error("websocket session refused", "remote_addr", r.remote_addr(), "error",
                    st.error());
    } else {
      session.ReadLoop();
    }
  }
  {
    MutexLock lock(svc.state->ws_mu);
    svc.state->ws_conns.erase(conn);
  }
  conn->Abort();
}

}  // namespace

Routes WebSocketRoutes(const WebSocketDeps& svc) {
  static constexpr AreaRoute<WebSocketDeps> kRows[] = {
      {"GET", "/ws", HandleWebSocket, kSession, kDrains},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway

// Chat streams through the whole daemon path: the Release `talven daemon` as a
// child process, configured with one model provider that is a local
// OpenAI-compatible peer in this process (HttpPeer), and read by a client on
// raw loopback sockets.
//
// - BM_RelayLatency: how long one streamed chunk takes from the peer's write
//   to the client's read of the "content" frame it became. The peer stamps
//   each chunk just before writing it and writes chunk i+1 only once the
//   client has read frame i, so no sample waits behind another. "daemon" is a
//   direct chat stream ("use_agent": false); "peer" reads the peer's own
//   stream without the daemon, the floor of the measurement. p50/p90/p99 are
//   counters in microseconds.
// - BM_RelayThroughput: one stream of 2,000 content chunks the peer writes as
//   fast as it can; frames per second from the request to the last frame.
// - BM_RelayPaced: the peer writes a chunk every 5 ms, a model's token pace;
//   relay latency as above and the daemon's thread wake-ups per chunk, on
//   the direct path and as an agent run's model step ("agent"; wake-ups per
//   chunk then include the run's other stages).
// - BM_AgentRuns: 1,000 (or 10,000) agent runs one after another, each in a
//   login session of its own (challenge, signed answer, run, revoke), or with
//   sign-in off ("signed_in:0", one turn after another and nothing else); the
//   daemon's resident memory before, after 100 and 1,000 runs and at the end,
//   what each run past the 1,000th added, and runs per second.
// - BM_LargeTurns: 30 agent turns of 1 MiB messages; the sizes of
//   sessions.db and its write-ahead log after them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "bench/daemon/bench_util.h"
#include "internal/testutil/chat_completion.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/os.h"
#include "pkg/base/rand.h"

namespace talven {
namespace {

using namespace std::chrono_literals;
using bench::Daemon;
using bench::FreePort;
using testutil::HttpPeer;
using testutil::PeerPiece;
using testutil::PeerRequest;
using testutil::PeerResponse;
using Clock = std::chrono::steady_clock;

// ---- the model peer's answers ----

std::string Event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

PeerResponse StreamHead() {
  PeerResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  return r;
}

// The end of a stream: a finish reason, a usage chunk and "[DONE]".
void AddTail(PeerResponse* r) {
  r->pieces.push_back(PeerPiece{.data = Event(testutil::DeltaChunk("", "", "stop"))});
  r->pieces.push_back(PeerPiece{
      .data = Event(
          R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})")});
  r->pieces.push_back(PeerPiece{.data = Event("[DONE]")});
}

// Chunk i carries the content "c<i> ", which the client finds in its frame.
std::string Marked(int i) { return "c" + std::to_string(i) + " "; }

// Written chunk by chunk: the peer writes a chunk once the client has read the
// one before, and stamps it just before the write.
struct Lockstep {
  std::mutex mu;
  std::condition_variable cv;
  int read = -1;  // the last chunk the client has read
  bool gave_up = false;
  std::vector<Clock::time_point> sent;

  void Reset(int n) {
    std::lock_guard lock(mu);
    read = -1;
    gave_up = false;
    sent.assign(static_cast<size_t>(n), Clock::time_point{});
  }
  void Read(int i) {
    {
      std::lock_guard lock(mu);
      read = i;
    }
    cv.notify_one();
  }
  Clock::time_point SentAt(int i) {
    std::lock_guard lock(mu);
    return sent[static_cast<size_t>(i)];
  }
};

PeerResponse LockstepStream(Lockstep* ls, int n) {
  PeerResponse r = StreamHead();
  for (int i = 0; i < n; ++i) {
    r.pieces.push_back(PeerPiece{.make = [ls, i] {
      std::string data = Event(testutil::DeltaChunk("content", Marked(i)));
      std::unique_lock lock(ls->mu);
      if (!ls->cv.wait_for(lock, 10s, [&] { return ls->read >= i - 1 || ls->gave_up; })) {
        ls->gave_up = true;
      }
      ls->sent[static_cast<size_t>(i)] = Clock::now();
      return data;
    }});
  }
  AddTail(&r);
  return r;
}

PeerResponse BurstStream(int n) {
  PeerResponse r = StreamHead();
  for (int i = 0; i < n; ++i)
    r.pieces.push_back(PeerPiece{.data = Event(testutil::DeltaChunk("content", Marked(i)))});
  AddTail(&r);
  return r;
}

// The agent's stages by their system prompts: reflection, plan and evaluation
// get JSON, every other call a short text; streamed when asked.
PeerResponse StageAnswer(const PeerRequest& req) {
  return testutil::AnswerAgentCall(testutil::ReadAgentCall(req));
}

// A peer that answers chat completions with what the bench sets, and any
// other path with 404.
class ModelPeer {
 public:
  using Answer = std::function<PeerResponse(const PeerRequest&)>;
  ModelPeer() {
    peer_.SetHandler([this](const PeerRequest& req) {
      if (req.method != "POST" || !req.path.ends_with("/chat/completions")) {
        return PeerResponse::JSON(404, R"({"error":{"message":"not found"}})");
      }
      Answer a;
      {
        std::lock_guard lock(mu_);
        a = answer_;
      }
      return a ? a(req) : PeerResponse::JSON(500, R"({"error":{"message":"no answer set"}})");
    });
  }
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  int port() const { return peer_.port(); }
  std::string URL() const { return peer_.URL(); }

 private:
  std::mutex mu_;
  Answer answer_;
  HttpPeer peer_;  // last: its threads stop before the answer goes
};

// ---- the client ----

// Called with each piece of decoded body and the time of the read that
// brought it; false ends the exchange.
using BodyFn = std::function<bool(std::string_view data, Clock::time_point read_at)>;

// Where a request comes from and goes to. The gateway limits requests per
// client address; a loopback source address of its own (127.0.0.0/8) makes a
// client of its own.
struct Endpoint {
  int port = 0;
  in_addr_t source = INADDR_ANY;  // network order
};

int Connect(const Endpoint& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (to.source != INADDR_ANY) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = to.source;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(to.port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// POSTs body to path on a fresh connection and hands over the answer's body
// as it is read, chunked framing removed. Returns the status, or 0 with *err
// set when the exchange failed.
int Post(const Endpoint& to, std::string_view path, std::string_view body, std::string_view headers,
         const BodyFn& on_data, std::string* err) {
  int fd = Connect(to);
  if (fd < 0) {
    *err = std::string("connect: ") + strerror(errno);
    return 0;
  }
  std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      path, to.port, body.size(), headers, body);
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) {
      close(fd);
      *err = "write failed";
      return 0;
    }
    off += static_cast<size_t>(n);
  }

  std::string raw;  // bytes read and not yet decoded
  size_t rpos = 0;  // decoded up to here
  bool head = false, chunked = false, in_chunk = false, ended = false, stop = false;
  size_t left = 0;  // data bytes of the current chunk still to come
  int status = 0;
  std::vector<char> buf(1 << 16);
  while (!ended && !stop) {
    ssize_t n = read(fd, buf.data(), buf.size());
    Clock::time_point at = Clock::now();
    if (n < 0) {
      *err = std::string("read: ") + strerror(errno);
      status = 0;
      break;
    }
    if (n == 0) break;
    raw.append(buf.data(), static_cast<size_t>(n));
    if (!head) {
      size_t e = raw.find("\r\n\r\n");
      if (e == std::string::npos) continue;
      status = std::atoi(raw.c_str() + 9);
      std::string h = raw.substr(0, e);
      std::transform(h.begin(), h.end(), h.begin(), ::tolower);
      chunked = h.find("\r\ntransfer-encoding: chunked") != std::string::npos;
      rpos = e + 4;
      head = true;
    }
    std::string data;
    if (!chunked) {
      data.assign(raw, rpos);
      rpos = raw.size();
    }
    while (chunked) {
      if (!in_chunk) {
        size_t le = raw.find("\r\n", rpos);
        if (le == std::string::npos) break;
        left = std::strtoul(raw.c_str() + rpos, nullptr, 16);
        rpos = le + 2;
        if (left == 0) {
          ended = true;
          break;
        }
        in_chunk = true;
      }
      size_t take = std::min(left, raw.size() - rpos);
      data.append(raw, rpos, take);
      rpos += take;
      left -= take;
      if (left > 0 || raw.size() - rpos < 2) break;
      rpos += 2;  // the CRLF after the chunk's data
      in_chunk = false;
    }
    raw.erase(0, rpos);
    rpos = 0;
    if (!data.empty()) stop = !on_data(data, at);
  }
  close(fd);
  if (status == 0 && err->empty()) *err = "no answer";
  return status;
}

// Called with each "data: " frame's payload and the time of the read that
// completed it; false ends the stream.
using FrameFn = BodyFn;

// Post, with the body cut into server-sent event frames.
int PostSSE(const Endpoint& to, std::string_view path, std::string_view body,
            std::string_view headers, const FrameFn& on_frame, std::string* err) {
  std::string pending;
  auto on_data = [&](std::string_view data, Clock::time_point at) {
    pending += data;
    size_t fpos = 0;
    bool more = true;
    for (size_t e; more && (e = pending.find("\n\n", fpos)) != std::string::npos; fpos = e + 2) {
      std::string_view frame(pending.data() + fpos, e - fpos);
      if (frame.starts_with("data: ")) more = on_frame(frame.substr(6), at);
    }
    pending.erase(0, fpos);
    return more;
  };
  return Post(to, path, body, headers, on_data, err);
}

// Post, with the whole answer parsed as JSON; fails unless it is a 200.
Result<json::Map> PostJSON(const Endpoint& to, std::string_view path, std::string_view body,
                           std::string_view headers = "") {
  std::string text, err;
  int status = Post(
      to, path, body, headers,
      [&](std::string_view data, Clock::time_point) {
        text += data;
        return true;
      },
      &err);
  if (status == 0) return Fail(Errorf("{}: {}", path, err));
  if (status != 200) return Fail(Errorf("{} answered {}: {}", path, status, text));
  return json::Parse(text);
}

// The chunk index of a frame with marked content, or -1.
int MarkOf(std::string_view frame) {
  constexpr std::string_view kMark = R"("content":"c)";
  size_t p = frame.find(kMark);
  if (p == std::string_view::npos) return -1;
  int i = 0;
  bool any = false;
  for (p += kMark.size(); p < frame.size() && frame[p] >= '0' && frame[p] <= '9'; ++p) {
    i = i * 10 + (frame[p] - '0');
    any = true;
  }
  return any ? i : -1;
}

bool IsLast(std::string_view frame) {
  return frame == "[DONE]" || frame.find(R"("type":"done")") != std::string_view::npos ||
         frame.find(R"("type":"error")") != std::string_view::npos;
}

// ---- the paths under test ----

// kDaemon: a direct chat stream; kAgent: an agent run whose model step
// streams the chunks (its other stages answered at once); kPeer: the peer
// read without the daemon.
enum class Path { kDaemon, kAgent, kPeer };

// The peer, and a daemon in a folder of its own whose one model is the peer.
struct Setup {
  testutil::TempDir tmp;
  ModelPeer peer;
  std::unique_ptr<Daemon> daemon;

  // Starts the daemon, with login required or not; an empty result once it
  // serves.
  std::string Start(bool auth) {
    json::Map model{{"name", "main"},
                    {"endpoint", peer.URL() + "/v1"},
                    {"api_key", "sk-test"},
                    {"model", "m-1"},
                    {"default", true}};
    json::Map cfg{{"models", json::Map::array({model})}};
    if (!auth) cfg["auth"] = json::Map{{"enabled", false}};
    (void)os::MkdirAll(tmp.path() + "/data", 0700);
    (void)os::WriteFile(tmp.path() + "/data/config.json", json::Marshal(cfg), 0600);
    daemon = std::make_unique<Daemon>(tmp.path(), FreePort());
    return daemon->error();
  }
};

// One stream of n marked chunks along path; calls on_mark(i, read_at) for
// each marked frame. An empty result when the stream ended well.
std::string RunStream(Path path, Setup& s, int n,
                      const std::function<void(int, Clock::time_point)>& on_mark) {
  std::string err;
  int marks = 0;
  bool done = false;
  auto on_frame = [&](std::string_view frame, Clock::time_point at) {
    if (int i = MarkOf(frame); i >= 0) {
      if (i >= n) {
        err = "a frame of no chunk sent: " + std::string(frame);
        return false;
      }
      ++marks;
      on_mark(i, at);
    }
    if (frame.find(R"("type":"error")") != std::string_view::npos) err = std::string(frame);
    if (IsLast(frame)) done = true;
    return !done;
  };
  int status;
  if (path == Path::kDaemon) {
    status = PostSSE({.port = s.daemon->port()}, "/api/v1/chat/stream",
                     R"({"message":"count for me","use_agent":false})", "", on_frame, &err);
  } else if (path == Path::kAgent) {
    status = PostSSE({.port = s.daemon->port()}, "/api/v1/chat/stream",
                     R"({"message":"count for me","use_agent":true})", "", on_frame, &err);
  } else {
    status = PostSSE({.port = s.peer.port()}, "/v1/chat/completions",
                     R"({"model":"m-1","stream":true,"messages":[{"role":"user","content":"x"}]})",
                     "", on_frame, &err);
  }
  if (!err.empty()) return err;
  if (status != 200) return fmt::format("status {}", status);
  if (!done) return "the stream ended without its last frame";
  if (marks != n) return fmt::format("{} of {} content frames", marks, n);
  return "";
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void Skip(benchmark::State& state, Setup& s, const std::string& why) {
  std::string msg = why;
  if (s.daemon) msg += "\n--- daemon log ---\n" + s.daemon->Log();
  state.SkipWithError(msg.c_str());
}

constexpr int kLockstepChunks = 1000;
constexpr int kBurstChunks = 2000;

void BM_RelayLatency(benchmark::State& state, Path path) {
  Setup s;
  if (path == Path::kDaemon) {
    if (std::string e = s.Start(false); !e.empty()) return Skip(state, s, e);
  }
  Lockstep ls;
  int n = kLockstepChunks;
  s.peer.Set([&](const PeerRequest&) { return LockstepStream(&ls, n); });
  std::vector<double> us;
  auto on_mark = [&](int i, Clock::time_point at) {
    us.push_back(std::chrono::duration<double, std::micro>(at - ls.SentAt(i)).count());
    ls.Read(i);
  };
  // One short stream first: connections, first allocations.
  n = 50;
  ls.Reset(n);
  if (std::string e = RunStream(path, s, n, on_mark); !e.empty()) return Skip(state, s, e);
  us.clear();
  n = kLockstepChunks;
  for (auto _ : state) {
    ls.Reset(n);
    if (std::string e = RunStream(path, s, n, on_mark); !e.empty()) return Skip(state, s, e);
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p90_us"] = Percentile(us, 0.90);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["samples"] = static_cast<double>(us.size());
}

// Context switches of every thread of a process so far: the voluntary ones
// (wake-ups after a wait) and the involuntary ones (a thread put off its core).
struct Switches {
  int64_t woken = 0;
  int64_t preempted = 0;
  Switches operator-(const Switches& o) const { return {woken - o.woken, preempted - o.preempted}; }
  Switches& operator+=(const Switches& o) {
    woken += o.woken;
    preempted += o.preempted;
    return *this;
  }
};

Switches ContextSwitches(pid_t pid) {
  Switches n;
  auto tasks = os::ReadDir("/proc/" + std::to_string(pid) + "/task");
  if (!tasks) return n;
  auto field = [](const std::string& text, std::string_view key) -> int64_t {
    size_t at = text.find("\n" + std::string(key));
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 1 + key.size());
  };
  for (const os::DirEntry& t : *tasks) {
    auto text = os::ReadFile("/proc/" + std::to_string(pid) + "/task/" + t.name + "/status");
    if (!text) continue;
    n.woken += field(*text, "voluntary_ctxt_switches:");
    n.preempted += field(*text, "nonvoluntary_ctxt_switches:");
  }
  return n;
}

// At a model's token pace: the peer writes chunk i 5 ms after chunk i-1
// (whether or not the client has read it) and stamps it just before the
// write; p50/p90/p99 of peer write to client read. "daemon_wakeups_per_chunk"
// is the voluntary context switches of all the daemon's threads over a
// stream, per content chunk: the one thread that reads the provider's bytes
// also writes the frame, so about 1 is the least ("daemon_preempted_per_chunk"
// counts the involuntary ones beside it).
void BM_RelayPaced(benchmark::State& state, Path path) {
  Setup s;
  const bool via_daemon = path != Path::kPeer;
  if (via_daemon) {
    if (std::string e = s.Start(false); !e.empty()) return Skip(state, s, e);
  }
  constexpr int kChunks = 400;
  std::mutex mu;
  std::vector<Clock::time_point> sent(kChunks);
  s.peer.Set([&](const PeerRequest& req) {
    if (path == Path::kAgent) {
      testutil::AgentCall call = testutil::ReadAgentCall(req);
      if (call.stage != "llm") return testutil::AnswerAgentCall(call);
    }
    PeerResponse r = StreamHead();
    for (int i = 0; i < kChunks; ++i) {
      r.pieces.push_back(PeerPiece{.delay = 5ms, .make = [&, i] {
                                     std::lock_guard lock(mu);
                                     sent[static_cast<size_t>(i)] = Clock::now();
                                     return Event(testutil::DeltaChunk("content", Marked(i)));
                                   }});
    }
    AddTail(&r);
    return r;
  });
  std::vector<double> us;
  auto on_mark = [&](int i, Clock::time_point at) {
    std::lock_guard lock(mu);
    us.push_back(
        std::chrono::duration<double, std::micro>(at - sent[static_cast<size_t>(i)]).count());
  };
  if (std::string e = RunStream(path, s, kChunks, on_mark); !e.empty()) return Skip(state, s, e);
  us.clear();
  Switches switches;
  int64_t chunks = 0;
  for (auto _ : state) {
    const Switches before = via_daemon ? ContextSwitches(s.daemon->pid()) : Switches{};
    if (std::string e = RunStream(path, s, kChunks, on_mark); !e.empty()) return Skip(state, s, e);
    if (via_daemon) switches += ContextSwitches(s.daemon->pid()) - before;
    chunks += kChunks;
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p90_us"] = Percentile(us, 0.90);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["samples"] = static_cast<double>(us.size());
  if (via_daemon) {
    state.counters["daemon_wakeups_per_chunk"] =
        static_cast<double>(switches.woken) / static_cast<double>(chunks);
    state.counters["daemon_preempted_per_chunk"] =
        static_cast<double>(switches.preempted) / static_cast<double>(chunks);
  }
}

void BM_RelayThroughput(benchmark::State& state, Path path) {
  Setup s;
  if (path == Path::kDaemon) {
    if (std::string e = s.Start(false); !e.empty()) return Skip(state, s, e);
  }
  s.peer.Set([](const PeerRequest&) { return BurstStream(kBurstChunks); });
  auto ignore = [](int, Clock::time_point) {};
  if (std::string e = RunStream(path, s, kBurstChunks, ignore); !e.empty()) {
    return Skip(state, s, e);
  }
  double seconds = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Clock::time_point last;
    auto on_mark = [&](int, Clock::time_point at) { last = at; };
    if (std::string e = RunStream(path, s, kBurstChunks, on_mark); !e.empty()) {
      return Skip(state, s, e);
    }
    double t = std::chrono::duration<double>(last - t0).count();
    state.SetIterationTime(t);
    seconds += t;
    frames += kBurstChunks;
  }
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
}

// ---- agent runs ----

// A device key of this bench, and the logins made with it.
struct Device {
  bench::DeviceKey key;

  // A session token: challenge, signed nonce and time stamp, verify.
  Result<std::string> Login(const Endpoint& to) {
    auto ch = PostJSON(to, "/api/v1/auth/challenge", R"({"device_id":""})");
    if (!ch) return Fail(ch.error());
    std::string nonce = ch->value("nonce", "");
    json::Map verify{{"nonce", nonce},
                     {"signature", key.Sign(nonce, ch->value("timestamp", ""))},
                     {"device_id", ""},
                     {"public_key", key.PublicKeyHex()}};
    auto session = PostJSON(to, "/api/v1/auth/verify", json::Marshal(verify));
    if (!session) return Fail(session.error());
    return session->value("token", "");
  }
};

// One agent turn through the chat stream, read to its last frame; empty when
// it ended with "done", else what went wrong.
std::string AgentTurn(const Endpoint& to, const std::string& message, std::string_view headers) {
  std::string err, last;
  auto on_frame = [&](std::string_view frame, Clock::time_point) {
    if (frame.find(R"("type":"error")") != std::string_view::npos) err = std::string(frame);
    if (IsLast(frame)) last = std::string(frame);
    return last.empty();
  };
  std::string body = json::Marshal(json::Map{{"message", message}, {"use_agent", true}});
  int status = PostSSE(to, "/api/v1/chat/stream", body, headers, on_frame, &err);
  if (!err.empty() || status != 200 || last.find(R"("type":"done")") == std::string::npos) {
    return fmt::format("status {} {} {}", status, err, last);
  }
  return "";
}

// Lines of the episode day files: the runs the agent recorded.
int64_t EpisodesRecorded(const std::string& data) {
  int64_t n = 0;
  auto entries = os::ReadDir(data + "/episodes");
  if (!entries) return -1;
  for (const os::DirEntry& e : *entries) {
    if (!e.name.ends_with(".jsonl")) continue;
    auto text = os::ReadFile(data + "/episodes/" + e.name);
    if (text) n += std::count(text->begin(), text->end(), '\n');
  }
  return n;
}

// Runs come from this many loopback addresses in turn, so that the gateway's
// per-client request limit (meant for one person's clients) does not set the
// pace: four requests a run stay within each address's burst.
constexpr int kSources = 200;

void BM_AgentRuns(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init failed");
  const int runs = static_cast<int>(state.range(0));
  const bool signed_in = state.range(1) == 1;
  Setup s;
  if (std::string e = s.Start(signed_in); !e.empty()) return Skip(state, s, e);
  s.peer.Set(StageAnswer);
  Device dev;
  double before = 0, after100 = 0, after1000 = 0, after = 0, run_seconds = 0, total = 0;
  for (auto _ : state) {
    before = static_cast<double>(s.daemon->RSSKiB());
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < runs; ++i) {
      Endpoint to{
          .port = s.daemon->port(),
          .source = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i % kSources))};
      std::string bearer;
      if (signed_in) {
        auto token = dev.Login(to);
        if (!token) return Skip(state, s, "login: " + token.error().message());
        bearer = "Authorization: Bearer " + *token + "\r\n";
      }
      Clock::time_point r0 = Clock::now();
      std::string err = AgentTurn(to, fmt::format("say hi to visitor {}", i), bearer);
      run_seconds += std::chrono::duration<double>(Clock::now() - r0).count();
      if (!err.empty()) return Skip(state, s, fmt::format("run {}: {}", i, err));
      if (signed_in) {
        if (auto rv = PostJSON(to, "/api/v1/auth/revoke", "{}", bearer); !rv) {
          return Skip(state, s, "revoke: " + rv.error().message());
        }
      }
      if (i == 99) after100 = static_cast<double>(s.daemon->RSSKiB());
      if (i == 999) after1000 = static_cast<double>(s.daemon->RSSKiB());
    }
    total = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(total);
    after = static_cast<double>(s.daemon->RSSKiB());
  }
  state.counters["rss_before_MiB"] = before / 1024.0;
  state.counters["rss_after100_MiB"] = after100 / 1024.0;
  if (runs > 1000) {
    state.counters["rss_after1000_MiB"] = after1000 / 1024.0;
    state.counters["growth_KiB_per_run_after1000"] = (after - after1000) / (runs - 1000);
  }
  state.counters["rss_after_MiB"] = after / 1024.0;
  state.counters["runs_per_s"] = runs / run_seconds;
  if (signed_in) state.counters["runs_per_s_with_login"] = runs / total;
  state.counters["episodes"] = static_cast<double>(EpisodesRecorded(s.tmp.path() + "/data"));
}

// Size of a file in MiB, 0 when it is not there.
double FileMiB(const std::string& file) {
  auto st = os::Stat(file);
  return st ? static_cast<double>(st->size) / (1 << 20) : 0;
}

// Agent turns whose messages are 1 MiB each, in the one default session the
// daemon keeps on disk: the sizes of sessions.db and its write-ahead log
// after the turns (the log grows with every rewrite of the whole session
// unless it is checkpointed).
void BM_LargeTurns(benchmark::State& state) {
  Setup s;
  if (std::string e = s.Start(false); !e.empty()) return Skip(state, s, e);
  s.peer.Set(StageAnswer);
  const int turns = static_cast<int>(state.range(0));
  const std::string big(1 << 20, 'x');
  for (auto _ : state) {
    for (int i = 0; i < turns; ++i) {
      std::string err =
          AgentTurn({.port = s.daemon->port()}, fmt::format("turn {} {}", i, big), "");
      if (!err.empty()) return Skip(state, s, fmt::format("turn {}: {}", i, err));
    }
  }
  const std::string db = s.tmp.path() + "/data/memory/sessions.db";
  state.counters["sessions_db_MiB"] = FileMiB(db);
  state.counters["wal_MiB"] = FileMiB(db + "-wal");
  state.counters["rss_MiB"] = static_cast<double>(s.daemon->RSSKiB()) / 1024.0;
}

BENCHMARK_CAPTURE(BM_RelayLatency, daemon, Path::kDaemon)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayLatency, peer, Path::kPeer)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayPaced, daemon, Path::kDaemon)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayPaced, agent, Path::kAgent)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayPaced, peer, Path::kPeer)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayThroughput, daemon, Path::kDaemon)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayThroughput, peer, Path::kPeer)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeTurns)->Arg(30)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AgentRuns)
    ->ArgNames({"runs", "signed_in"})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();

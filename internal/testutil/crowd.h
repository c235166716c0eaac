// Crowds of raw clients for tests and benchmarks of a server on 127.0.0.1
// at its limits: each socket sends a request's beginning, then a piece more
// every beat, from a loopback address of its own, and the crowd counts how
// the server ended them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven::testutil {

// What each client of a crowd sends: a request's header (and the first
// bytes of its body), then `piece` more bytes every `beat`, from a loopback
// address of its own in 127.<subnet>.x.x, so no per-client cap or rate limit
// sends them away.
struct CrowdPlan {
  std::string head;
  // The pieces are the feed's bytes in turn, and nothing once it is all
  // sent; with no feed, 'x' without end. A piece of 0 sends nothing more.
  std::string feed;
  size_t piece = 1;
  std::chrono::milliseconds beat{500};
  uint32_t subnet = 3;
  bool reopen = true;  // a socket the server ends is opened again
  // A client that reads nothing sees only the end of its connection; the
  // status of the first answer is peeked.
  bool reads = true;
  int receive_buffer = 0;  // above 0: set before connecting, so its window is that small
};

// Clients that send as their plan says, from their own thread. A socket the
// server ends is opened again on the next beat while reopening is on (if the
// plan reopens). Counts how the server ended them: by the status of its
// answer, or with no answer at all (0). The waits give up after kWaitBound.
class Crowd {
 public:
  // A ceiling far above what any wait of a crowd needs on a loaded machine.
  static constexpr std::chrono::seconds kWaitBound{120};

  Crowd(int port, int size, CrowdPlan plan);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // No socket is opened again; waits until every one has ended.
  bool StopReopeningAndWaitAllEnded();
  // Waits until n sockets have ended with an answer of this status.
  bool WaitEnded(int status, int n);
  // Waits until the server took n of the crowd's connections in: it sent
  // them something or ended them.
  bool WaitLetIn(int n);
  // The sockets ended with an answer of this status (0: none).
  int Ended(int status);
  // The sockets ended so far, however.
  int EndedInAll();
  int EndedOtherwise(std::initializer_list<int> expected);
  // How the sockets ended so far ("<status>x<count> ..."), for a failure's message.
  std::string Endings();

 private:
  struct Sock {
    int fd = -1;
    std::string got;
    size_t fed = 0;  // bytes of the feed sent
    bool let_in = false;
  };

  void Open(size_t i);
  void Feed(Sock& s);
  void Poll(Sock& s);
  void Run();

  const int port_;
  const CrowdPlan plan_;
  std::mutex mu_;  // guards what follows, but thread_
  std::condition_variable cv_;
  std::vector<Sock> socks_;
  int open_ = 0;
  int let_in_ = 0;
  std::map<int, int> ended_;
  bool reopen_ = true;
  bool stop_ = false;
  std::thread thread_;
};

// The path of the script a served web page at "/" loads first (for a
// console, its largest file), or "/" when the page names none.
std::string PageScriptPath(int port);

}  // namespace talven::testutil

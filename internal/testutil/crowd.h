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
#include <string_view>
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
  // Waits until n sockets have ended, however.
  bool WaitEndedInAll(int n);
  // Waits until n sockets (those opened again counted anew) have sent the
  // whole feed or were ended before they could.
  bool WaitFedOrEnded(int n);
  int size() const { return static_cast<int>(socks_.size()); }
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
    bool settled = false;  // counted in fed_or_ended_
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
  int fed_or_ended_ = 0;
  std::map<int, int> ended_;
  bool reopen_ = true;
  bool stop_ = false;
  std::thread thread_;
};

// The path of the script a served web page at "/" loads first (for a
// console, its largest file), or "/" when the page names none.
std::string PageScriptPath(int port);

// The bytes a server on 127.0.0.1:port has not read yet of what the client
// at local port `client_port` sent to it: the receive queue of the server's
// end in /proc/net/tcp; -1 once that end is gone (or was never found).
int64_t UnreadByServer(int port, int client_port);

// Sends `data` on the blocking socket fd, connected to 127.0.0.1:port, in
// writes of `piece` bytes, each once the server has read all before it, so
// the server takes it in a piece at a time however loaded the machine; the
// bytes sent before the server ended the connection (or the wait for a read
// passed Crowd::kWaitBound).
size_t SendAsRead(int fd, int port, std::string_view data, size_t piece);

// One connection from the loopback address `from` (host order) to
// 127.0.0.1:port: sends `head`, then `rest` as SendAsRead does, ends its
// side and waits until the server has ended the connection (bounded by
// Crowd::kWaitBound): the bytes it sent.
size_t SendAsReadThenEnd(int port, uint32_t from, std::string_view head, std::string_view rest,
                         size_t piece);

// The CPU time a process has spent so far, in user and system mode, by all
// its threads (ended ones too), from /proc/<pid>/stat, in seconds; -1 when
// unreadable. Counted in clock ticks (10 ms at 100 Hz).
double CPUSeconds(int pid);

// What a server process holds while a crowd runs, from /proc/<pid>/status:
// its resident size now and its peak (VmRSS, VmHWM) in KiB, -1 when
// unreadable; ResetPeak lowers the peak to the size now (false when the
// kernel refused), so that the peak read after a stretch is that stretch's.
int64_t ResidentKiB(int pid);
int64_t PeakResidentKiB(int pid);
bool ResetPeakResident(int pid);

}  // namespace talven::testutil

// Signals read by a thread instead of a handler: the signals are blocked in
// every thread and a Watcher reads them through a signalfd on a thread of its
// own, so no handler ever interrupts other work.
//
// Block must run before the process starts any other thread (threads inherit
// the mask). A Watcher calls its handler on its own thread, one signal at a
// time; Stop and the destructor are safe from any thread but that one.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/error.h"

namespace talven::signals {

// Blocks sigs in the calling thread and in every thread it starts later.
void Block(std::initializer_list<int> sigs);

// The name of a signal as the logs show it ("interrupt", "terminated").
std::string Name(int sig);

class Watcher {
 public:
  using Handler = std::function<void(int sig)>;

  // Opens a signalfd for sigs, which must be blocked, and starts the thread
  // (named thread_name) that calls on_signal for every signal that arrives.
  static Result<std::unique_ptr<Watcher>> Start(const std::string& thread_name,
                                                std::initializer_list<int> sigs, Handler on_signal);
  ~Watcher();  // Stop
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends and joins the thread and closes the descriptors. Safe twice.
  void Stop();

 private:
  Watcher(int sfd, int stopfd, Handler on_signal);
  void Loop();

  int sfd_ = -1;
  int stopfd_ = -1;
  Handler on_signal_;
  std::thread thread_;
};

}  // namespace talven::signals

// NoFreeDescriptors: makes every new descriptor of this process fail with
// EMFILE ("too many open files"), as a daemon out of descriptors sees it,
// until Release or the object goes away. It lowers the soft RLIMIT_NOFILE to
// the lowest free descriptor number, so descriptors already open keep
// working (and one closed meanwhile frees its number again). Process-wide:
// only for tests that open nothing else while it is in force. Not for
// concurrent use.
//
// Under UBSan, the first virtual call for a pair of object and static type
// opens a pipe to check the object's memory: make the calls the test needs
// while out of descriptors (a log record written, a capture read) once
// before, or they are reported as calls on invalid objects.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace talven::testutil {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = dup(0);
    if (lowest < 0) return;  // already none free
    close(lowest);
    rlimit lim = saved_;
    lim.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~NoFreeDescriptors() { Release(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  void Release() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace talven::testutil

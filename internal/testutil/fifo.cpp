/*
 * Creates named pipes and runs a function on a second thread while the caller watches the time;
 * past the bound, the caller opens and closes each pipe for writing until the function has
 * returned.
 */
#include "internal/testutil/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/os.h"

namespace talven::testutil {

void MakeFifo(const std::string& path) {
  ASSERT_TRUE(os::MkdirAll(path::Dir(path), 0755)) << path;
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << errno;
}

bool EndsWithoutWriters(const std::vector<std::string>& fifos, const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  // Settled before any help is given, so an fn that ends after the bound still yields false.
  bool alone = cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });
  while (!done) {
    // Dropped during the opens, since the other thread needs mu to set done.
    l.unlock();
    for (const std::string& f : fifos) {
      // Succeeds only while a reader waits; closing at once gives it end of file.
      int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    l.lock();
    cv.wait_for(l, std::chrono::milliseconds(100), [&] { return done; });
  }
  l.unlock();
  t.join();
  return alone;
}

}  // namespace talven::testutil

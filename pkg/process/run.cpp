// Run: a program to its end with its input fed and its output collected.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <span>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/process/process.h"
#include "pkg/process/run_pause.h"

namespace talven::process {

namespace {

// See PauseReaderForTest. The flag spares the reader the lock while no test
// asks for a pause.
struct ReaderPause {
  std::atomic<bool> set{false};
  Mutex mu;
  std::function<void()> fn GUARDED_BY(mu);
};

ReaderPause& TheReaderPause() {
  static ReaderPause pause;
  return pause;
}

void PauseReaderIfAsked() {
  ReaderPause& pause = TheReaderPause();
  if (!pause.set.load(std::memory_order_acquire)) return;
  std::function<void()> fn;
  {
    MutexLock lock(pause.mu);
    fn = pause.fn;
  }
  if (fn) fn();
}

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Collects one output stream up to a byte budget.
struct Sink {
  os::File* file;
  std::string* data;
  bool* truncated;
  size_t max;
  Keep keep = Keep::kFirst;

  bool open() const { return file->valid(); }
  // Keeps what the budget allows of bytes just read: the first max bytes,
  // or the last (trimmed now and then, and at the end by Trim).
  void Take(std::string_view bytes) {
    if (keep == Keep::kLast) {
      data->append(bytes);
      if (data->size() > 2 * max) Trim();
      return;
    }
    size_t room = max > data->size() ? max - data->size() : 0;
    size_t take = std::min(room, bytes.size());
    data->append(bytes.substr(0, take));
    if (take < bytes.size()) *truncated = true;
  }
  void Trim() {
    if (data->size() <= max) return;
    data->erase(0, data->size() - max);
    *truncated = true;
  }
  // The bytes the stream holds now.
  size_t Held() const {
    int n = 0;
    if (ioctl(file->fd(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }
  // Reads what is there, at most 1 MiB at a time so that a writer that never
  // pauses cannot keep the caller from its deadlines, but at least `owed`
  // bytes while they come; closes the stream at its end.
  void Drain(size_t owed = 0) {
    char buf[16384];
    size_t got = 0;
    for (int reads = 0; reads < 64 || got < owed; ++reads) {
      ssize_t n = read(file->fd(), buf, sizeof buf);
      if (n > 0) {
        got += static_cast<size_t>(n);
        Take(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      (void)file->Close();
      return;
    }
  }
};

// Feeds `input` (when the process has a piped standard input) and drains the
// sinks until they end, or, once the process has ended, for at most linger
// more.
Status Pump(Process& p, std::string_view input, std::span<Sink> sinks, Duration linger) {
  for (auto& s : sinks) SetNonBlocking(s.file->fd());
  size_t written = 0;
  if (p.Stdin().valid()) SetNonBlocking(p.Stdin().fd());
  auto any_open = [&] {
    for (auto& s : sinks) {
      if (s.open()) return true;
    }
    return false;
  };
  bool exited = false;
  SteadyTime linger_until{};
  while (any_open()) {
    std::vector<pollfd> fds;
    if (p.Stdin().valid()) fds.push_back({p.Stdin().fd(), POLLOUT, 0});
    for (auto& s : sinks) {
      if (s.open()) fds.push_back({s.file->fd(), POLLIN, 0});
    }
    bool have_pidfd = !exited && p.pidfd() >= 0;
    if (have_pidfd) fds.push_back({p.pidfd(), POLLIN, 0});
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<milliseconds>(linger_until - SteadyClock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    } else if (!have_pidfd) {
      timeout = 50;  // no exit notification from this kernel: look now and then
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return Fail(ErrnoError("poll", "", errno));
    for (const pollfd& f : fds) {
      if (f.revents == 0) continue;
      if (f.fd == p.Stdin().fd() && p.Stdin().valid()) {
        ssize_t w = write(f.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          (void)p.Stdin().Close();  // done, or the program stopped reading
        }
      }
    }
    // The end is looked for before the streams are read, and what they hold
    // then is read whole: it holds all the program wrote, so a reader held up
    // past the linger afterwards loses only what it left behind writes.
    const bool ended = !exited && p.Exited();
    for (auto& s : sinks) {
      if (s.open()) s.Drain(ended ? s.Held() : 0);
    }
    PauseReaderIfAsked();
    if (ended) {
      exited = true;
      linger_until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(linger);
    }
  }
  return OK();
}

}  // namespace

void PauseReaderForTest(std::function<void()> pause) {
  ReaderPause& p = TheReaderPause();
  MutexLock lock(p.mu);
  p.set.store(static_cast<bool>(pause), std::memory_order_release);
  p.fn = std::move(pause);
}

Result<OutputPipe> OpenOutputPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "", errno));
  return OutputPipe{os::File(fds[0]), os::File(fds[1])};
}

Result<Captured> Capture(Process& p, os::File stream, size_t max_bytes, Duration linger,
                         Keep keep) {
  Captured out;
  Sink sink{&stream, &out.data, &out.truncated, max_bytes, keep};
  Status st = Pump(p, {}, std::span<Sink>(&sink, 1), linger);
  sink.Trim();
  (void)stream.Close();
  if (!st) return Fail(st.error());
  return out;
}

Result<Output> Run(const Context& ctx, Options opts, std::string_view input, size_t max_bytes,
                   Duration linger) {
  opts.stdin_io = input.empty() ? Stdio::Null() : Stdio::Pipe();
  opts.stdout_io = Stdio::Pipe();
  opts.stderr_io = Stdio::Pipe();
  if (ctx.Done()) return Fail(ctx.Err());
  auto started = Process::Start(opts);
  if (!started) return Fail(started.error());
  Process& p = **started;
  Registration reg = ctx.OnCancel([&p] { p.KillTree(); });

  Output out;
  Sink sinks[2] = {{&p.Stdout(), &out.out, &out.out_truncated, max_bytes},
                   {&p.Stderr(), &out.err, &out.err_truncated, max_bytes}};
  if (auto st = Pump(p, input, sinks, linger); !st) return Fail(st.error());
  (void)p.Stdin().Close();
  for (auto& s : sinks) (void)s.file->Close();
  auto st = p.Wait();
  reg.Reset();
  if (ctx.Done()) return Fail(ctx.Err());
  if (!st) return Fail(st.error());
  out.status = *st;
  return out;
}

}  // namespace talven::process

// Test helpers for the daemon: the built `talven` executable started as a
// child process in a temporary folder, its standard error read line by line
// on a thread (waits use a condition variable, never sleeps).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/text.h"
#include "pkg/process/process.h"

namespace talven::cmd::testing {

// config.json's content naming one model provider at endpoint, "local" with
// model "m-1" and key "sk-test", as the default.
inline json::Object LocalModelConfig(const std::string& endpoint) {
  json::Object provider{{"name", "local"},
                        {"endpoint", endpoint},
                        {"api_key", "sk-test"},
                        {"model", "m-1"},
                        {"default", true}};
  json::Object cfg;
  cfg["models"] = json::Object::array({provider});
  return cfg;
}

class DaemonProcess {
 public:
  // Starts `talven <args>` in dir with XDG_CONFIG_HOME set to xdg; with a
  // preamble, a shell runs it first and then execs talven in its place.
  DaemonProcess(const std::vector<std::string>& args, const std::string& dir,
                const std::string& xdg, const std::string& preamble = "",
                const std::vector<std::string>& extra_env = {}, bool pipe_stdin = false) {
    process::Options o;
    o.path = TALVEN_EXE;
    o.args = args;
    if (!preamble.empty()) {
      o.path = "/bin/sh";
      o.args = {"-c", preamble + "; exec \"$0\" \"$@\"", TALVEN_EXE};
      o.args.insert(o.args.end(), args.begin(), args.end());
    }
    o.dir = dir;
    auto overridden = [&](const std::string& e) {
      if (e.starts_with("XDG_CONFIG_HOME=")) return true;
      for (const std::string& x : extra_env) {
        if (e.starts_with(x.substr(0, x.find('=') + 1))) return true;
      }
      return false;
    };
    for (const std::string& e : process::Environ()) {
      if (!overridden(e)) o.env.push_back(e);
    }
    o.env.push_back("XDG_CONFIG_HOME=" + xdg);
    for (const std::string& e : extra_env) o.env.push_back(e);
    if (pipe_stdin) o.stdin_io = process::Stdio::Pipe();
    o.stderr_io = process::Stdio::Pipe();
    o.stdout_io = process::Stdio::Pipe();
    auto p = process::Process::Start(o);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    reader_ = std::thread([this] { ReadLoop(proc_->Stderr(), &err_); });
    out_reader_ = std::thread([this] { ReadLoop(proc_->Stdout(), &out_); });
  }

  ~DaemonProcess() {
    if (proc_ && !proc_->Exited()) {
      proc_->KillTree();
      (void)proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
  }

  static constexpr std::chrono::seconds kWaitBound{120};

  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  // Waits until a log record with this "msg" was written (or stderr ended).
  bool WaitFor(std::string_view msg) {
    return WaitUntil([&](const std::string& err) { return FindRecord(err, msg) >= 0; });
  }
  // Waits until pred holds over the standard error text so far. The bound is
  // generous: a loaded machine can take many seconds to start an ASan daemon,
  // and the wait ends as soon as the record appears or the process ends.
  bool WaitUntil(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitBound, [&] { return pred(err_) || eof_; });
    return pred(err_);
  }

  // Feeds standard input (started with pipe_stdin); Close sends end-of-file.
  void WriteStdin(std::string_view s) {
    while (!s.empty()) {
      auto n = proc_->Stdin().Write(s);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      s.remove_prefix(*n);
    }
  }
  void CloseStdin() { (void)proc_->Stdin().Close(); }
  // Waits until pred holds over the standard output so far (or it ended).
  bool WaitStdout(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitBound, [&] { return pred(out_) || out_eof_; });
    return pred(out_);
  }
  bool WaitStdoutHas(std::string_view needle) {
    return WaitStdout(
        [&](const std::string& out) { return out.find(needle) != std::string::npos; });
  }

  void Signal(int sig) { ASSERT_TRUE(proc_->Signal(sig).has_value()); }

  // Waits for the end; the exit status (code, or -1 when killed by a signal).
  process::ExitStatus Wait() {
    auto st = proc_->Wait();
    if (reader_.joinable()) reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
    return st ? *st : process::ExitStatus{};
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Every JSON record of a standard error text, in order.
  static std::vector<json::Map> Parse(const std::string& err) {
    std::vector<json::Map> out;
    for (const std::string& line : text::Split(err, "\n")) {
      if (!line.starts_with("{")) continue;
      auto j = json::Parse(line);
      if (j) out.push_back(std::move(*j));
    }
    return out;
  }
  static int FindRecord(const std::string& err, std::string_view msg) {
    std::vector<json::Map> all = Parse(err);
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].value("msg", "") == msg) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<json::Map> Records() { return Parse(Stderr()); }
  // The first record with this "msg"; null when none.
  json::Map Record(std::string_view msg) {
    for (json::Map& r : Records()) {
      if (r.value("msg", "") == msg) return r;
    }
    return nullptr;
  }
  bool HasRecord(std::string_view msg) { return !Record(msg).is_null(); }
  // Position of the first record with this "msg" (-1 when none).
  int IndexOf(std::string_view msg) { return FindRecord(Stderr(), msg); }

 private:
  void ReadLoop(os::File& f, std::string* into) {
    for (;;) {
      auto chunk = f.Read(4096);
      if (!chunk || chunk->empty()) break;
      std::lock_guard lock(mu_);
      into->append(*chunk);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (into == &err_) eof_ = true;
    if (into == &out_) out_eof_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<process::Process> proc_;
  std::thread reader_;
  std::thread out_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  std::string out_;
  bool eof_ = false;
  bool out_eof_ = false;
};

}  // namespace talven::cmd::testing

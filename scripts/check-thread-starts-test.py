#!/usr/bin/env python3
"""Runs check-thread-starts.py over small trees made for each case and
compares what it prints: each way of starting a thread past
pkg/base/thread.h (a member std::thread t_{...}, std::jthread(...),
std::thread x = std::thread(...), detach() of a thread StartThread did not
give, and the rest) is refused at its line, and a std::thread that holds
what StartThread returned passes.

A line the check must refuse carries the comment "// refused: <what>"
(comments are no code to the check); the fault expected is that line's
"path:line: <what>".

  check-thread-starts-test.py       exits 1 when a case fails
"""

import os
import re
import runpy
import subprocess
import sys
import tempfile
import types
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-thread-starts.py")
MARK_RE = re.compile(r"// refused: (.*)$")
ROOTS = ("pkg", "internal", "cmd")

HOLDERS = """\
#pragma once
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace talven::a {

using Threads = std::vector<std::thread>;

class Loop {
 public:
  Status Start();

 private:
  std::thread thread_;
  std::thread guarded_ GUARDED_BY(mu_);
  std::jthread sweeper_{};
  std::vector<std::thread> threads_;
  std::map<uint64_t, std::thread> runs_ GUARDED_BY(mu_);
  std::optional<std::thread> once_;
  Threads pool_;
};

}  // namespace talven::a
"""

# What StartThread returned, held every way the tree holds it; names and
# texts that only look like a start.
HELD = """\
#include "pkg/a/loop.h"

namespace talven::a {

Status Loop::Start() {
  auto t = StartThread("loop", [this] { Run(); });
  if (!t) return Fail(t.error());
  thread_ = std::move(*t);
  std::thread held = std::move(*t);
  std::thread direct(std::move(*t));
  std::jthread braced{std::move(*t)};
  threads_.push_back(std::move(*t));
  threads_.emplace_back(std::move(*t));
  runs_.emplace(7, std::move(*t));
  runs_.try_emplace(8, std::move(*t));
  once_.emplace(std::move(*t));
  pool_.emplace_back(std::move(*t));
  std::thread empty{};
  thread_ = std::thread();
  std::thread none;
  std::vector<std::thread> done(3);
  Result<std::thread> r = talven::StartThread("other", [] {});
  if (auto timer = talven::StartThread("timer", [] {})) timer->detach();
  auto spawner = StartJThread("spawner", [](std::stop_token) {});
  spawner->detach();
  size_t n = std::thread::hardware_concurrency();
  std::thread::id me = std::this_thread::get_id();
  names.emplace_back(std::string("x"));  // not a container of threads
  // std::thread(f).detach(); std::async(f);
  const char* text = "std::thread t_{f}; pthread_create(&id, 0, f, 0); w.detach();";
  return OK();
}

}  // namespace talven::a
"""

STARTED = """\
#include <future>
#include <thread>

#include "pkg/a/loop.h"

namespace talven::a {

class Pool {
  std::thread t_{[this] { Run(); }};  // refused: std::thread t_ constructed with a function to run
  std::thread g_ GUARDED_BY(mu_){Run};  // refused: std::thread g_ constructed with a function to run
};

void Start(std::function<void()> f, std::thread other) {
  auto j = std::jthread(f);  // refused: std::jthread constructed with a function to run
  std::thread x = std::thread(f);  // refused: std::thread constructed with a function to run
  std::thread local(f, 1);  // refused: std::thread local constructed with a function to run
  std::thread moved(std::move(f));  // refused: std::thread moved constructed with a function to run
  std::jthread{[] {}}.join();  // refused: std::jthread constructed with a function to run
  auto* p = new ::std::thread(f);  // refused: std::thread constructed with a function to run
  auto u = std::make_unique<std::jthread>(f);  // refused: std::make_unique<std::jthread> with a function to run
  threads_.emplace_back([this] { Run(); });  // refused: threads_.emplace_back() makes a thread with a function to run
  runs_.try_emplace(id, f);  // refused: runs_.try_emplace() makes a thread with a function to run
  once_.emplace([this] { Run(); });  // refused: once_.emplace() makes a thread with a function to run
  pool_.emplace_back(f);  // refused: pool_.emplace_back() makes a thread with a function to run
  auto fut = std::async(std::launch::async, f);  // refused: std::async starts a thread
  pthread_create(&tid, nullptr, Entry, nullptr);  // refused: pthread_create starts a thread
  std::thread w = std::move(other);
  w.detach();  // refused: detach() of a thread that StartThread/StartJThread did not return
  thread_.detach();  // refused: detach() of a thread that StartThread/StartJThread did not return
  Get()->detach();  // refused: detach() of a thread that StartThread/StartJThread did not return
  auto t = StartThread("first", f);
  t = Other();
  t->detach();  // refused: detach() of a thread that StartThread/StartJThread did not return
}

}  // namespace talven::a
"""

RAW = "void Go(F f) { std::thread(f).detach(); }\n"


def expected(files):
    """The faults the markers of files ask for, in the check's order: pkg/,
    internal/, cmd/, then by path and line."""
    faults = []
    for path, text in files.items():
        for n, line in enumerate(text.splitlines(), 1):
            m = MARK_RE.search(line)
            if m:
                faults.append(((ROOTS.index(path.split("/")[0]), path, n), f"{path}:{n}: {m.group(1)}"))
    return [fault for _, fault in sorted(faults)]


# (name, files); the faults expected are those marked in the files.
CASES = [
    ("a thread StartThread returned, held, moved, placed and detached, passes",
     {"pkg/a/loop.h": HOLDERS, "pkg/a/loop.cpp": HELD}),
    ("every other start is refused at its line; a container declared in a header beside it counts",
     {"pkg/a/loop.h": HOLDERS, "pkg/a/pool.cpp": STARTED}),
    ("internal/ and cmd/ are read too",
     {"internal/b/b.cpp": "void Go(F f) { std::thread(f).join(); }  "
                          "// refused: std::thread constructed with a function to run\n",
      "cmd/c/c.cpp": "void Go(std::thread other) { std::thread t = std::move(other); t.detach(); }  "
                     "// refused: detach() of a thread that StartThread/StartJThread did not return\n"}),
    ("tests, test folders, the test-only package, benchmarks and thread.h itself are not read",
     {"pkg/a/a_test.cpp": RAW,
      "pkg/a/a_test_util.h": RAW,
      "internal/b/testserver/fake.cpp": RAW,
      "internal/testutil/peer.cpp": RAW,
      "bench/a/a_bench.cpp": RAW,
      "pkg/base/thread.h": RAW,
      "pkg/base/thread.cpp": RAW}),
]


def load_check():
    return types.SimpleNamespace(**runpy.run_path(CHECK))


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


class CheckThreadStartsTest(unittest.TestCase):
    def test_cases(self):
        check = load_check()
        for name, files in CASES:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as root:
                    write_tree(root, files)
                    self.assertEqual(check.check(root), expected(files))

    def test_every_shape_is_a_case(self):
        """The cases refuse something, and more than one line each time: a
        marker the check ignored would show as a missing fault, but a case
        without markers would pass on a check that refuses nothing."""
        self.assertGreaterEqual(len(expected(CASES[1][1])), 15)

    def test_program(self):
        """The program prints what it refuses and fails; it passes a tree
        where every thread comes from StartThread."""
        for files, code in [(CASES[0][1], 0), (CASES[2][1], 1)]:
            with tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
                self.assertEqual(done.stdout.splitlines(), expected(files))
                self.assertEqual(done.returncode, code)


if __name__ == "__main__":
    unittest.main()

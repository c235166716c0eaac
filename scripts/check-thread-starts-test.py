#!/usr/bin/env python3
"""Runs check-thread-starts.py over small trees made for each case and
compares what it prints: each way of starting a thread past
pkg/base/thread.h (a member std::thread t_{...}, std::jthread(...),
std::thread x = std::thread(...), a member started in a constructor's
initialiser list, a thread type brought in by using or named by an alias,
detach() of a thread StartThread did not give, and the rest) is refused at
its line, and a std::thread that holds what StartThread returned passes.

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

WORKER_H = """\
#pragma once
#include <thread>

namespace talven::w {

class Worker : public Base<int, 2> {
 public:
  Worker();
  explicit Worker(int n) : worker_([this] { Run(); }) {}  // refused: worker_ started in a constructor's initialiser list

 private:
  std::thread worker_;
  std::jthread sweeper_ GUARDED_BY(mu_);
  std::thread held_{};
  Callback done_;
};

}  // namespace talven::w
"""

# Members started in initialiser lists, with parentheses or braces, after
# other entries, under noexcept or a function-try-block; those that hold
# what StartThread returned, or nothing, pass.
WORKER = """\
#include "pkg/w/worker.h"

namespace talven::w {

Worker::Worker() : Base<int, 2>(1), done_([] {}), worker_([this] { Run(); }) {}  // refused: worker_ started in a constructor's initialiser list
Worker::Worker(long) noexcept : sweeper_{[](std::stop_token) {}} {}  // refused: sweeper_ started in a constructor's initialiser list
Worker::Worker(char c) noexcept(true)
    : done_{[] {}},
      held_(  // refused: held_ started in a constructor's initialiser list
          std::bind(&Worker::Run, this)) {}
Worker::Worker(short) try : worker_{Run, 1} {  // refused: worker_ started in a constructor's initialiser list
} catch (...) {
}
Worker::Worker(Result<std::thread> started) : worker_(std::move(*started)), held_(), sweeper_{} {}
Worker::Worker(bool) : Worker(1), done_(f) {}
template <class... Bases>
Mixed<Bases...>::Mixed() : Bases(1)..., worker_([] {}) {}  // refused: worker_ started in a constructor's initialiser list

void Worker::Go() {
  for (auto& t : threads) t.join();
  int x = ok ? Make(1) : Other(2);
}

}  // namespace talven::w
"""

# Thread types by other names: a using-declaration in one source (not in
# its neighbour), aliases in a header that count for its folder, an alias
# of an alias, a typedef, and the containers and members they declare.
BROUGHT_IN = """\
using std::thread;

void Go(F f, Result<thread> started) {
  thread t(f);  // refused: thread t constructed with a function to run
  thread(f).join();  // refused: thread constructed with a function to run
  auto p = std::make_unique<thread>(f);  // refused: std::make_unique<thread> with a function to run
  thread held = std::move(*started);
  thread none;
  size_t n = thread::hardware_concurrency();
}
"""

EVERYTHING_BROUGHT_IN = """\
using namespace std;

void Go(F f) { jthread{f}.join(); }  // refused: jthread constructed with a function to run
"""

NOT_BROUGHT_IN = """\
void Other(Callback thread) { thread(1); Name jthread{2}; }
"""

NAMING_H = """\
#pragma once
#include <thread>

using Worker = std::jthread;
typedef std::thread Plain;
using Again = Worker;
using Held = ::std::thread;
using Pool = std::vector<Again>;

class Named {
  Named();
  Again again_;
  Pool pool_;
};
"""

NAMING = """\
#include "pkg/v/naming.h"

using T = std::jthread;

Named::Named() : again_([] {}) {}  // refused: again_ started in a constructor's initialiser list

void Go(F f) {
  T t([] {});  // refused: T t constructed with a function to run
  Worker{f}.join();  // refused: Worker constructed with a function to run
  Plain p(f, 1);  // refused: Plain p constructed with a function to run
  Again a{f};  // refused: Again a constructed with a function to run
  Held h(f);  // refused: Held h constructed with a function to run
  auto* n = new Again(f);  // refused: Again constructed with a function to run
  pool_.emplace_back(f);  // refused: pool_.emplace_back() makes a thread with a function to run
  T empty;
  Worker moved = std::move(*started);
  other.T(f);
}
"""

# A source's alias is its own: T is a template's parameter here.
NAMING_ELSEWHERE = """\
template <class T>
void Go(F f) { T t(f); }
"""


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
    ("a thread member started in a constructor's initialiser list is refused at its group's line",
     {"pkg/w/worker.h": WORKER_H, "pkg/w/worker.cpp": WORKER}),
    ("a thread type brought in by using, or given another name, is a thread type where it is known",
     {"pkg/u/brought_in.cpp": BROUGHT_IN, "pkg/u/not_brought_in.cpp": NOT_BROUGHT_IN,
      "pkg/u/everything.cpp": EVERYTHING_BROUGHT_IN,
      "pkg/v/naming.h": NAMING_H, "pkg/v/naming.cpp": NAMING, "pkg/v/template.cpp": NAMING_ELSEWHERE,
      "pkg/x/elsewhere.cpp": NAMING_ELSEWHERE}),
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

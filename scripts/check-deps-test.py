#!/usr/bin/env python3
"""Runs check-deps.py over small trees made for each case and compares what
it prints: the doors of a package (its PUBLIC headers) hold against a planted
include from outside, and what is allowed still passes.

  check-deps-test.py            exits 1 when a case fails
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps.py")

# Four packages: low and lib at the bottom (lib built with add_library), bare
# above them with no PUBLIC line, high on top using all three.
BASE = {
    "ARCHITECTURE.md": "## Packages and their order\n\n| row | packages | what |\n|---|---|---|\n"
    "| 2 | `high` | top |\n| 1 | `bare` | middle |\n| 0 | `pkg/low`, `pkg/lib` | bottom |\n\n## End\n",
    "pkg/low/CMakeLists.txt": "talven_package(low DEPS Threads::Threads\n"
    "               PUBLIC low.h low_test_util.h)\n",
    "pkg/low/low.h": "#pragma once\n",
    "pkg/low/inner.h": "#pragma once\n",
    "pkg/low/low_test_util.h": "#pragma once\n",
    "pkg/lib/CMakeLists.txt": "add_library(talven_lib STATIC lib.cpp)\n"
    "set_property(TARGET talven_lib PROPERTY TALVEN_PUBLIC lib.h)\n",
    "pkg/lib/lib.h": "#pragma once\n",
    "pkg/lib/rep.h": "#pragma once\n",
    "internal/bare/CMakeLists.txt": "talven_package(bare DEPS talven_low)\n",
    "internal/bare/bare.h": "#pragma once\n",
    "internal/high/CMakeLists.txt": "talven_package(high DEPS talven_low talven_lib talven_bare)\n",
}

LOW_DOOR = "add inner.h to PUBLIC of talven_package(low ...) in pkg/low/CMakeLists.txt"

# (name, files added to BASE, lines check-deps.py must print; none: it passes)
CASES = [
    ("an outside include of a listed header passes",
     {"internal/high/high.cpp": '#include "pkg/low/low.h"\n'}, []),
    ("a planted include of a private header is refused, naming file, line, header and where to list it",
     {"internal/high/high.cpp": '#include "pkg/low/low.h"\n#include "pkg/low/inner.h"\n'},
     [f"internal/high/high.cpp:2: includes pkg/low/inner.h, which pkg/low does not offer to other "
      f"packages (if they are meant to use it, {LOW_DOOR})"]),
    ("so is one from another package's test",
     {"internal/high/high_test.cpp": '#include "pkg/low/inner.h"\n'},
     [f"internal/high/high_test.cpp:1: includes pkg/low/inner.h, which pkg/low does not offer to other "
      f"packages (if they are meant to use it, {LOW_DOOR})"]),
    ("and one from a benchmark",
     {"bench/low/low_bench.cpp": '#include "pkg/low/inner.h"\n'},
     [f"bench/low/low_bench.cpp:1: includes pkg/low/inner.h, which pkg/low does not offer to other "
      f"packages (if they are meant to use it, {LOW_DOOR})"]),
    ("a package's own code and tests include any of its headers",
     {"pkg/low/low.cpp": '#include "pkg/low/inner.h"\n',
      "pkg/low/low_test.cpp": '#include "pkg/low/inner.h"\n'}, []),
    ("a listed test helper is for tests and benchmarks",
     {"internal/high/high.cpp": '#include "pkg/low/low_test_util.h"\n',
      "internal/high/high_test.cpp": '#include "pkg/low/low_test_util.h"\n',
      "bench/low/low_bench.cpp": '#include "pkg/low/low_test_util.h"\n'},
     ["internal/high/high.cpp:1: includes pkg/low/low_test_util.h, a test helper of pkg/low, "
      "but is no test"]),
    ("a package without a PUBLIC line offers nothing",
     {"internal/high/high.cpp": '#include "internal/bare/bare.h"\n'},
     ["internal/high/high.cpp:1: includes internal/bare/bare.h, which internal/bare does not offer to "
      "other packages (if they are meant to use it, add bare.h to PUBLIC of talven_package(bare ...) "
      "in internal/bare/CMakeLists.txt)"]),
    ("a library built with add_library offers what its TALVEN_PUBLIC property lists",
     {"internal/high/high.cpp": '#include "pkg/lib/lib.h"\n#include "pkg/lib/rep.h"\n'},
     ["internal/high/high.cpp:2: includes pkg/lib/rep.h, which pkg/lib does not offer to other "
      "packages (if they are meant to use it, add rep.h to set_property(TARGET talven_lib PROPERTY "
      "TALVEN_PUBLIC ...) in pkg/lib/CMakeLists.txt)"]),
    ("a listed header that is not there is a fault",
     {"pkg/low/CMakeLists.txt": "talven_package(low DEPS Threads::Threads PUBLIC low.h gone.h)\n"},
     ["PUBLIC of talven_package(low ...) in pkg/low/CMakeLists.txt: lists gone.h, which is no header "
      "of pkg/low"]),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


class CheckDepsTest(unittest.TestCase):
    def test_doors(self):
        for name, files, want in CASES:
            with self.subTest(name):
                code, lines = run_check({**BASE, **files})
                self.assertEqual(lines, want)
                self.assertEqual(code, 1 if want else 0)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Runs check-deps.py over small trees made for each case and compares what
it prints: the doors of a package (its PUBLIC headers, and its TEST_PUBLIC
ones for tests and benchmarks) hold against a planted include from outside,
its listed headers hide its rooms, and what is allowed still passes.

  check-deps-test.py            exits 1 when a case fails
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps.py")

# Four packages: low and lib at the bottom (lib built with add_library), bare
# above them with no list of headers, high on top using all three. low offers
# low.h to all, probe.h and its test helper to tests and benchmarks only, and
# keeps inner.h to itself; lib offers lib.h to all and lib_probe.h to tests.
BASE = {
    "ARCHITECTURE.md": "## Packages and their order\n\n| row | packages | what |\n|---|---|---|\n"
    "| 2 | `high` | top |\n| 1 | `bare` | middle |\n| 0 | `pkg/low`, `pkg/lib` | bottom |\n\n## End\n",
    "pkg/low/CMakeLists.txt": "talven_package(low DEPS Threads::Threads\n"
    "               PUBLIC low.h\n"
    "               TEST_PUBLIC low_test_util.h probe.h)\n",
    "pkg/low/low.h": "#pragma once\n",
    "pkg/low/inner.h": "#pragma once\n",
    "pkg/low/probe.h": "#pragma once\n",
    "pkg/low/low_test_util.h": "#pragma once\n",
    "pkg/lib/CMakeLists.txt": "add_library(talven_lib STATIC lib.cpp)\n"
    "set_property(TARGET talven_lib PROPERTY TALVEN_PUBLIC lib.h)\n"
    "set_property(TARGET talven_lib PROPERTY TALVEN_TEST_PUBLIC lib_probe.h)\n",
    "pkg/lib/lib.h": "#pragma once\n",
    "pkg/lib/lib_probe.h": "#pragma once\n",
    "pkg/lib/rep.h": "#pragma once\n",
    "internal/bare/CMakeLists.txt": "talven_package(bare DEPS talven_low)\n",
    "internal/bare/bare.h": "#pragma once\n",
    "internal/high/CMakeLists.txt": "talven_package(high DEPS talven_low talven_lib talven_bare)\n",
}

# What a refusal in production code says: no list to widen.
KEPT = "does not offer to other packages (use what its PUBLIC headers offer)"
LOW_TEST_DOOR = "add inner.h to TEST_PUBLIC of talven_package(low ...) in pkg/low/CMakeLists.txt"
LOW_PUBLIC = "PUBLIC of talven_package(low ...) in pkg/low/CMakeLists.txt"
ROOM = "which the package keeps to itself (forward-declare what the header needs and hold it by pointer)"

# (name, files added to BASE, lines check-deps.py must print; none: it passes)
CASES = [
    ("an outside include of a listed header passes",
     {"internal/high/high.cpp": '#include "pkg/low/low.h"\n'}, []),
    ("a planted include of a private header is refused, naming file, line and header, and no list to widen",
     {"internal/high/high.cpp": '#include "pkg/low/low.h"\n#include "pkg/low/inner.h"\n'},
     [f"internal/high/high.cpp:2: includes pkg/low/inner.h, which pkg/low {KEPT}"]),
    ("so is one from another package's test, which may be pointed at the list for tests",
     {"internal/high/high_test.cpp": '#include "pkg/low/inner.h"\n'},
     [f"internal/high/high_test.cpp:1: includes pkg/low/inner.h, which pkg/low does not offer to other "
      f"packages (if tests and benchmarks are meant to use it, {LOW_TEST_DOOR})"]),
    ("and one from a benchmark",
     {"bench/low/low_bench.cpp": '#include "pkg/low/inner.h"\n'},
     [f"bench/low/low_bench.cpp:1: includes pkg/low/inner.h, which pkg/low does not offer to other "
      f"packages (if tests and benchmarks are meant to use it, {LOW_TEST_DOOR})"]),
    ("an include in angle brackets is read too",
     {"internal/high/high.cpp": "#include <pkg/low/inner.h>\n"},
     [f"internal/high/high.cpp:1: includes pkg/low/inner.h, which pkg/low {KEPT}"]),
    ("a package's own code and tests include any of its headers",
     {"pkg/low/low.cpp": '#include "pkg/low/inner.h"\n',
      "pkg/low/low_test.cpp": '#include "pkg/low/inner.h"\n'}, []),
    ("a listed test helper is for tests and benchmarks",
     {"internal/high/high.cpp": '#include "pkg/low/low_test_util.h"\n',
      "internal/high/high_test.cpp": '#include "pkg/low/low_test_util.h"\n',
      "bench/low/low_bench.cpp": '#include "pkg/low/low_test_util.h"\n'},
     ["internal/high/high.cpp:1: includes pkg/low/low_test_util.h, which pkg/low offers to tests and "
      "benchmarks only"]),
    ("so is any header of the list for tests, refused from production code",
     {"internal/high/high.cpp": '#include "pkg/low/probe.h"\n#include "pkg/lib/lib_probe.h"\n',
      "internal/high/high_test.cpp": '#include "pkg/low/probe.h"\n#include "pkg/lib/lib_probe.h"\n',
      "bench/low/low_bench.cpp": '#include "pkg/low/probe.h"\n#include "pkg/lib/lib_probe.h"\n'},
     ["internal/high/high.cpp:1: includes pkg/low/probe.h, which pkg/low offers to tests and benchmarks only",
      "internal/high/high.cpp:2: includes pkg/lib/lib_probe.h, which pkg/lib offers to tests and benchmarks "
      "only"]),
    ("a package without a list offers nothing",
     {"internal/high/high.cpp": '#include "internal/bare/bare.h"\n'},
     [f"internal/high/high.cpp:1: includes internal/bare/bare.h, which internal/bare {KEPT}"]),
    ("a library built with add_library offers what its TALVEN_PUBLIC property lists",
     {"internal/high/high.cpp": '#include "pkg/lib/lib.h"\n#include "pkg/lib/rep.h"\n'},
     [f"internal/high/high.cpp:2: includes pkg/lib/rep.h, which pkg/lib {KEPT}"]),
    ("a listed header that is not there is a fault",
     {"pkg/low/CMakeLists.txt": "talven_package(low DEPS Threads::Threads PUBLIC low.h gone.h\n"
      "               TEST_PUBLIC low_test_util.h probe.h)\n"},
     [f"{LOW_PUBLIC}: lists gone.h, which is no header of pkg/low"]),
    ("a PUBLIC entry that points into a nested package is a fault",
     {"pkg/low/CMakeLists.txt": "talven_package(low DEPS Threads::Threads PUBLIC low.h nested/nested.h\n"
      "               TEST_PUBLIC low_test_util.h probe.h)\n",
      "pkg/low/nested/CMakeLists.txt": "talven_package(nested DEPS Threads::Threads PUBLIC nested.h)\n",
      "pkg/low/nested/nested.h": "#pragma once\n"},
     [f"{LOW_PUBLIC}: lists nested/nested.h, which is no header of pkg/low"]),
    ("a test helper on PUBLIC, or a header on both lists, is a fault",
     {"pkg/low/CMakeLists.txt": "talven_package(low DEPS Threads::Threads PUBLIC low.h low_test_util.h probe.h\n"
      "               TEST_PUBLIC probe.h)\n"},
     [f"{LOW_PUBLIC}: lists low_test_util.h, a test helper (list it in TEST_PUBLIC)",
      f"{LOW_PUBLIC}: lists probe.h, which TEST_PUBLIC lists too"]),
    ("a public header that includes a private one of its package is refused (so is a room in angle brackets)",
     {"pkg/low/low.h": '#pragma once\n#include "pkg/low/inner.h"\n#include <pkg/low/inner.h>\n'},
     [f"pkg/low/low.h:2: a listed header of pkg/low includes pkg/low/inner.h, {ROOM}",
      f"pkg/low/low.h:3: a listed header of pkg/low includes pkg/low/inner.h, {ROOM}"]),
    ("and one that includes a header for tests only",
     {"pkg/low/low.h": '#pragma once\n#include "pkg/low/probe.h"\n'},
     ["pkg/low/low.h:2: a public header of pkg/low includes pkg/low/probe.h, which is for tests and "
      "benchmarks only"]),
    ("a header for tests includes public ones and others for tests, but no private one",
     {"pkg/low/probe.h": '#pragma once\n#include "pkg/low/low.h"\n#include "pkg/low/low_test_util.h"\n'
      '#include "pkg/low/inner.h"\n'},
     [f"pkg/low/probe.h:4: a listed header of pkg/low includes pkg/low/inner.h, {ROOM}"]),
    ("a public header may include what a package nested in its folder offers",
     {"pkg/low/CMakeLists.txt": "talven_package(low DEPS Threads::Threads talven_nested PUBLIC low.h\n"
      "               TEST_PUBLIC low_test_util.h probe.h)\n",
      "pkg/low/nested/CMakeLists.txt": "talven_package(nested DEPS Threads::Threads PUBLIC nested.h)\n",
      "pkg/low/nested/nested.h": "#pragma once\n",
      "pkg/low/low.h": '#pragma once\n#include "pkg/low/nested/nested.h"\n'}, []),
    ("a test helper opens its package's rooms: a test peer does so on purpose",
     {"pkg/low/low_test_util.h": '#pragma once\n#include "pkg/low/inner.h"\n'}, []),
    ("a face that forward-declares its rooms and includes them in its source passes",
     {"pkg/low/low.h": "#pragma once\nclass Inner;\n",
      "pkg/low/low.cpp": '#include "pkg/low/low.h"\n#include "pkg/low/inner.h"\n'}, []),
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

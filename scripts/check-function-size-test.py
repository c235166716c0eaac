#!/usr/bin/env python3
"""Runs check-function-size.py over small trees made for each case and
compares what it prints: a planted function of 81 lines is refused and one of
80 passes, counted as clang-tidy's readability-function-size counts them, and
what only looks like code (comments, literals, preprocessor lines) or is no
function of its own (a lambda, an initializer) never moves a verdict.

  check-function-size-test.py       exits 1 when a case fails
"""

import os
import runpy
import subprocess
import sys
import tempfile
import types
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-function-size.py")


def lines(n, indent="  "):
    """n lines of statements: a body of n of them between its braces counts
    n + 1, as the closing brace stands one line below the last."""
    return "".join(f"{indent}int v{i} = {i};\n" for i in range(n))


def function(name, size, head="int {name}() {{\n", indent="  "):
    """A function of the given size: its closing brace stands size lines
    below its opening one."""
    return head.format(name=name) + lines(size - 1, indent) + indent[2:] + "}\n"


def ns(body, name="talven::a"):
    return f"namespace {name} {{\n\n{body}\n}}  // namespace {name}\n"


# (name, files, faults check-function-size.py must print; none: it passes)
CASES = [
    ("a function of 80 lines passes",
     {"pkg/a/a.cpp": ns(function("Fits", 80))}, []),
    ("a planted function of 81 lines is refused, named with its scope, line and size",
     {"pkg/a/a.cpp": ns(function("Fits", 80) + function("Long", 81))},
     ["pkg/a/a.cpp:84: talven::a::Long (81 lines)"]),
    ("a member defined out of its class is named with its class; internal/ and cmd/ are read too",
     {"internal/b/b.cpp": ns(function("Table::Get", 81, "void {name}(int key) const {{\n"), "talven::b"),
      "cmd/c/c.cpp": function("main", 90, "int {name}(int argc, char** argv) {{\n")},
     ["internal/b/b.cpp:3: talven::b::Table::Get (81 lines)",
      "cmd/c/c.cpp:1: main (90 lines)"]),
    ("tests, test folders and benchmarks are not production code",
     {"pkg/a/a_test.cpp": function("Long", 200),
      "pkg/a/a_test.h": function("Long", 200),
      "pkg/a/peer_test_util.h": function("Long", 200),
      "pkg/a/testdata/gen.cpp": function("Long", 200),
      "internal/b/testing/fake.h": function("Long", 200),
      "bench/a/a_bench.cpp": function("Long", 200)}, []),
    ("a comment, a string or a character that holds braces or quotes is no code",
     {"pkg/a/a.cpp": ns(
         "int Quoted() {\n"
         "  // a brace } here\n"
         "  /* and { one\n"
         "     there } */\n"
         '  const char* s = "}\\"}{";\n'
         "  char c = '}';\n"
         "  char q = '\\'';\n"
         "  char32_t u = U'{';\n"
         '  const char* w = u8"} /* not a comment";\n'
         "  int n = 1'000'000;\n"
         + lines(70) +
         "}\n"
         "// void Commented() {\n"
         "/*\n" + function("CommentedOut", 90) + "*/\n"
         + function("Long", 81))},
     ["pkg/a/a.cpp:178: talven::a::Long (81 lines)"]),
    ("a raw string may hold braces, quotes and lines; its lines are the function's",
     {"pkg/a/a.cpp": ns(
         "const char* Raw() {\n"
         '  return R"js(function f() {\n'
         '    return "}";\n'
         + lines(78, "    ") +
         '  })js";\n'
         "}\n"
         + function("Fits", 80))},
     ["pkg/a/a.cpp:3: talven::a::Raw (82 lines)"]),
    ("a lambda's lines are those of the function it is written in",
     {"pkg/a/a.cpp": ns(
         "int Outer() {\n"
         "  auto step = [](int x) {\n"
         + lines(80, "    ") +
         "    return x;\n"
         "  };\n"
         "  return step(1);\n"
         "}\n")},
     ["pkg/a/a.cpp:3: talven::a::Outer (85 lines)"]),
    ("a lambda is never a function of its own, at namespace scope or in a member's initializer",
     {"pkg/a/a.h": ns(
         "inline auto kStep = [](int x) {\n" + lines(90) + "  return x;\n};\n"
         "struct Holder {\n"
         "  std::function<void()> on_done = [] {\n" + lines(90, "    ") + "  };\n"
         "};\n")}, []),
    ("an initializer, an enum and a class are no functions however long",
     {"pkg/a/a.cpp": ns(
         "const int kTable[] = {\n" + "".join(f"    {i},\n" for i in range(100)) + "};\n"
         "enum class Kind : int {\n" + "".join(f"  k{i},\n" for i in range(100)) + "};\n"
         "class Big {\n public:\n" + "".join(function(f"F{i}", 3) for i in range(40)) + "};\n")}, []),
    ("a member function defined in its class body is counted, in a nested class too",
     {"pkg/a/a.h": ns(
         "template <typename T, typename = std::enable_if_t<(sizeof(T) > 1)>>\n"
         "class Store final : public Base<T> {\n"
         " public:\n"
         + function("Get", 81, "  T {name}() const {{\n", "    ") +
         " private:\n"
         "  struct Room {\n"
         + function("Sweep", 85, "    void {name}() noexcept {{\n", "      ") +
         "  };\n"
         "  int count_ = 0;\n"
         "};\n")},
     ["pkg/a/a.h:6: talven::a::Store::Get (81 lines)",
      "pkg/a/a.h:90: talven::a::Store::Room::Sweep (85 lines)"]),
    ("a constructor's body is counted from its own brace, not from its initializer list's",
     {"pkg/a/a.cpp": ns(
         "Conn::Conn(Options o)\n"
         "    : opts_{std::move(o)},\n"
         "      limits_{\n"
         "          .a = 1,\n"
         "          .b = 2,\n"
         "      },\n"
         "      buf_(opts_.size) {\n"
         + lines(79) +
         "}\n"
         "Conn::Conn() : Conn(Options{}) {\n" + lines(80) + "}\n")},
     ["pkg/a/a.cpp:90: talven::a::Conn::Conn (81 lines)"]),
    ("a function of a local class is counted on its own, and in the function around it",
     {"pkg/a/a.cpp": ns(
         "void Outer(bool ready) {\n"
         "  if (ready) {\n"
         "    struct Visitor {\n"
         + function("Visit", 82, "      void {name}(int node) {{\n", "        ") +
         "    };\n"
         "    Visitor{}.Visit(1);\n"
         "  }\n"
         "}\n")},
     ["pkg/a/a.cpp:3: talven::a::Outer (89 lines)",
      "pkg/a/a.cpp:6: talven::a::Outer::Visitor::Visit (82 lines)"]),
    ("namespaces of every form and an extern \"C\" block hold functions",
     {"pkg/a/a.cpp":
         "namespace talven {\n"
         "inline namespace v1 {\n"
         "namespace {\n"
         + function("Hidden", 81) +
         "}  // namespace\n"
         "}  // namespace v1\n"
         "}  // namespace talven\n"
         'extern "C" {\n'
         + function("c_entry", 81, "int {name}(void* data) {{\n") +
         "}\n"
         + function("c_single", 81, 'extern "C" int {name}(void* data) {{\n')},
     ["pkg/a/a.cpp:4: talven::v1::Hidden (81 lines)",
      "pkg/a/a.cpp:90: c_entry (81 lines)",
      "pkg/a/a.cpp:173: c_single (81 lines)"]),
    ("operators, a destructor, a trailing return type and a function-try-block",
     {"pkg/a/a.cpp": ns(
         function("operator==", 81, "bool Key::{name}(const Key& o) const {{\n")
         + function("Key::~Key", 81, "{name}() {{\n")
         + function("operator()", 81, "int Key::{name}(int x) const {{\n")
         + function("Key::Hash", 81, "auto {name}() const -> size_t {{\n")
         + "int Guarded() try {\n" + lines(78) + "} catch (...) {\n  return 0;\n}\n")},
     ["pkg/a/a.cpp:3: talven::a::Key::operator== (81 lines)",
      "pkg/a/a.cpp:85: talven::a::Key::~Key (81 lines)",
      "pkg/a/a.cpp:167: talven::a::Key::operator() (81 lines)",
      "pkg/a/a.cpp:249: talven::a::Key::Hash (81 lines)",
      "pkg/a/a.cpp:331: talven::a::Guarded (81 lines)"]),
    ("every branch of an #if is read, so what another build compiles is counted too",
     {"pkg/a/a.cpp": ns(
         "#if defined(__SANITIZE_ADDRESS__)\n"
         "void GiveBack() {}\n"
         "#elif defined(__GLIBC__)\n"
         + function("GiveBack", 81, "void {name}() {{\n") +
         "#else\n"
         + function("GiveBack", 82, "void {name}() {{\n") +
         "#endif\n")},
     ["pkg/a/a.cpp:6: talven::a::GiveBack (81 lines)",
      "pkg/a/a.cpp:89: talven::a::GiveBack (82 lines)"]),
    ("where the branches of an #if write two heads of one function, the first is read",
     {"pkg/a/a.cpp": ns(
         "#ifdef OLD_API\n"
         "void Put(int v) {\n"
         "#else\n"
         "void Put(long v) {\n"
         "#endif\n"
         + lines(80) +
         "}\n")},
     ["pkg/a/a.cpp:4: talven::a::Put (84 lines)"]),
    ("a macro of the tree (a lock annotation) is no function's name, nor are explicit template arguments",
     {"pkg/a/annotations.h":
         "#pragma once\n"
         "#define CAPABILITY(x) __attribute__((capability(x)))\n"
         "#define ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))\n"
         "#define REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))\n"
         "#define GUARDED_BY(x) __attribute__((guarded_by(x)))\n",
      "pkg/a/a.cpp": ns(
         "class Counter {\n"
         " public:\n"
         + function("Bump", 81, "  void {name}() REQUIRES(mu_) {{\n", "    ") +
         " private:\n"
         "  int n_ GUARDED_BY(mu_){0};\n"
         "};\n"
         + function("Codec::Put<int>", 81, "template <>\nvoid {name}(int v) {{\n") +
         'class CAPABILITY("mutex") Mutex {\n'
         " public:\n"
         + function("Lock", 81, "  void {name}() ACQUIRE() {{\n", "    ") +
         "};\n")},
     ["pkg/a/a.cpp:5: talven::a::Counter::Bump (81 lines)",
      "pkg/a/a.cpp:91: talven::a::Codec::Put (81 lines)",
      "pkg/a/a.cpp:175: talven::a::Mutex::Lock (81 lines)"]),
    ("a macro's definition is no code, an #if 0 is skipped, a macro call without a semicolon is passed",
     {"pkg/a/a.cpp": ns(
         "#define OPEN_BLOCK(x) \\\n"
         "  if (x) {\n"
         "#define ALL_STEPS(n) \\\n"
         "  void Steps##n() {   \\\n"
         + "".join(f"    int v{i} = {i};  \\\n" for i in range(100)) +
         "  }\n"
         "#if 0\n"
         "void Old() {\n"
         "#else\n"
         "void Old(int) {\n"
         "#endif\n"
         + lines(78) +
         "}\n"
         "DECLARE_FLAG(verbose)\n"
         + function("Long", 81, "void {name}() {{\n"))},
     ["pkg/a/a.cpp:193: talven::a::Long (81 lines)"]),
]


def load_check():
    return types.SimpleNamespace(**runpy.run_path(CHECK))


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


class CheckFunctionSizeTest(unittest.TestCase):
    def test_sizes(self):
        check = load_check()
        for name, files, want in CASES:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as root:
                    write_tree(root, files)
                    self.assertEqual(check.check(root, check.MAX_LINES), want)

    def test_program(self):
        """The program prints what it refuses and fails; it passes a tree
        without a long function."""
        for files, code, printed in [
            (CASES[0][1], 0, []),
            (CASES[1][1], 1, CASES[1][2]),
        ]:
            with tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
                self.assertEqual(done.stdout.splitlines(), printed)
                self.assertEqual(done.returncode, code)


if __name__ == "__main__":
    unittest.main()

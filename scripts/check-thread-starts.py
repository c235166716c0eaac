#!/usr/bin/env python3
"""Refuses a thread of production code started past pkg/base/thread.h.

Every thread of the daemon starts through StartThread or StartJThread
(pkg/base/thread.h): they turn the system's refusal to start one (a task
limit, no memory) into an error the caller answers, and report an exception
that escapes the thread's function instead of ending the process. A thread
started any other way has neither guard. The sources read are pkg/, internal/
and cmd/ without their tests (as check-deps.py tells them), internal/testutil
(linked by tests only) and thread.h and thread.cpp themselves; bench/ is not
read. Each file is read as C++ tokens (check-function-size.py's lexer), so
comments, literals and preprocessor lines never count. Refused:

  - a std::thread or std::jthread made with something to run: std::thread(f),
    std::jthread{f}, new std::thread(f), a variable or member declared with
    arguments (std::thread t(f), std::thread t_{f}), and
    std::make_unique<std::thread>(f) or std::make_shared;
  - one made in place in a container of threads that a file of the same
    folder declares (threads.emplace_back(f), runs_.emplace(id, f));
  - std::async and pthread_create;
  - detach() of anything but a name last bound to what StartThread or
    StartJThread returned (auto t = StartThread(...); t->detach()).

A thread made empty (std::thread t_;, std::thread{}) passes, and so does one
that holds what StartThread returned: std::thread t = std::move(*started),
threads.push_back(std::move(*started)), and std::move(*started) as the one
argument of a declaration or an emplace.

  check-thread-starts.py [--root DIR]
      prints each as path:line: what, and exits 1 on any
"""

import argparse
import os
import re
import runpy
import sys
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
_check_deps = runpy.run_path(os.path.join(HERE, "check-deps.py"))
_function_size = runpy.run_path(os.path.join(HERE, "check-function-size.py"))
ROOTS = _check_deps["ROOTS"]
is_test_source = _check_deps["is_test_source"]
source_files = _check_deps["source_files"]
Lexer = _function_size["Lexer"]

# Where threads are started the one right way, and the test-only package.
EXEMPT = {"pkg/base/thread.h", "pkg/base/thread.cpp"}
TEST_ONLY_FOLDERS = ("internal/testutil/",)
THREAD_TYPES = {"thread", "jthread"}
STARTERS = {"StartThread", "StartJThread"}
MAKERS = {"make_unique", "make_shared"}
EMPLACE_ALL = {"emplace_back", "emplace_front"}  # every argument makes the thread
EMPLACE_AFTER_FIRST = {"emplace", "try_emplace"}  # the first is a position or a key
MACRO_RE = re.compile(r"^[A-Z][A-Z0-9_]*$")
HINT = "start it with StartThread/StartJThread (pkg/base/thread.h)"


class FileTokens:
    """The tokens of one file with their brackets paired."""

    def __init__(self, path, text):
        self.path = path
        self.toks = Lexer(text, every_branch=True).run()
        self.match = {}
        stack = []
        for k, t in enumerate(self.toks):
            if t.kind != "punct":
                continue
            if t.text in ("(", "[", "{"):
                stack.append(k)
            elif t.text in (")", "]", "}") and stack:
                self.match[stack.pop()] = k

    def text(self, k):
        return self.toks[k].text if 0 <= k < len(self.toks) else ""

    def is_punct(self, k, text):
        return 0 <= k < len(self.toks) and self.toks[k].kind == "punct" and self.toks[k].text == text

    def close_of(self, k):
        return self.match.get(k, len(self.toks) - 1)

    def thread_type_at(self, k):
        """Whether std::thread or std::jthread is spelled at k."""
        return (self.text(k) == "std" and self.is_punct(k + 1, "::") and self.text(k + 2) in THREAD_TYPES
                and self.toks[k + 2].kind == "id")

    def arguments(self, open_at):
        """The top-level arguments of the group opening at open_at, each a
        (first, last) pair of token indices; none for an empty group."""
        close = self.close_of(open_at)
        args, start, k = [], open_at + 1, open_at + 1
        while k < close:
            if self.toks[k].kind == "punct" and self.toks[k].text in ("(", "[", "{"):
                k = self.close_of(k) + 1
                continue
            if self.is_punct(k, ","):
                args.append((start, k - 1))
                start = k + 1
            k += 1
        if start < close:
            args.append((start, close - 1))
        return args

    def holds_started(self, first, last):
        """Whether the tokens first..last are std::move(*x): a thread moved
        out of what StartThread returned."""
        if not (self.text(first) == "std" and self.is_punct(first + 1, "::") and self.text(first + 2) == "move"
                and self.is_punct(first + 3, "(") and self.is_punct(first + 4, "*")):
            return False
        return self.close_of(first + 3) == last

    def makes_a_thread(self, open_at, skip_first=False):
        """Whether the arguments of the group at open_at give a thread
        something to run (rather than nothing, or a started one to hold)."""
        args = self.arguments(open_at)
        if skip_first:
            args = args[1:]
        if not args:
            return False
        return not (len(args) == 1 and self.holds_started(*args[0]))


def skip_annotations(ft, k):
    """Past lock annotations and the like (GUARDED_BY(mu_)) from k."""
    while ft.toks[k:k + 1] and ft.toks[k].kind == "id" and MACRO_RE.match(ft.text(k)) and ft.is_punct(k + 1, "("):
        k = ft.close_of(k + 1) + 1
    return k


def thread_containers(ft):
    """Names declared in the file as containers of threads
    (std::vector<std::thread> threads, std::map<int, std::jthread> runs_,
    std::optional<std::thread> t_, or through an alias such as
    using Threads = std::vector<std::thread>; Threads pool_), each with
    its template's name (the alias's for one declared through an alias)."""
    names, aliases = {}, {}
    for k in range(len(ft.toks)):
        if not ft.thread_type_at(k) or not (ft.is_punct(k + 3, ">") or ft.is_punct(k + 3, ">>")):
            continue
        template = ft.text(k - 2) if ft.is_punct(k - 1, "<") else ""
        j = k + 3
        while ft.text(j) in (">", ">>", "&", "*", "&&", "const"):
            j += 1
        if ft.toks[j:j + 1] and ft.toks[j].kind == "id":
            names[ft.text(j)] = template
        elif ft.is_punct(j, ";"):
            alias = alias_named_at(ft, k - 2)
            if alias:
                aliases[alias] = template
    for k in range(len(ft.toks) - 1):
        if ft.toks[k].kind == "id" and ft.text(k) in aliases and ft.toks[k + 1].kind == "id":
            names[ft.text(k + 1)] = aliases[ft.text(k)]
    return names


def alias_named_at(ft, template_at):
    """The name of `using Name = std::template<...>` whose template is at
    template_at, or None."""
    k = template_at - 1
    if ft.is_punct(k, "::") and ft.text(k - 1) == "std":
        k -= 2
    if k >= 2 and ft.is_punct(k, "=") and ft.toks[k - 1].kind == "id" and ft.text(k - 2) == "using":
        return ft.text(k - 1)
    return None


def constructions(ft):
    """(line, what) for each std::thread or std::jthread made with
    something to run."""
    found = []
    for k in range(len(ft.toks)):
        if not ft.thread_type_at(k):
            continue
        spelled = "std::" + ft.text(k + 2)
        j = k + 3
        if ft.is_punct(j, "(") or ft.is_punct(j, "{"):
            if ft.makes_a_thread(j):
                found.append((ft.toks[k].line, f"{spelled} constructed with a function to run"))
            continue
        if ft.is_punct(j, ">") and ft.is_punct(k - 1, "<") and ft.text(k - 2) in MAKERS:
            if ft.is_punct(j + 1, "(") and ft.makes_a_thread(j + 1):
                found.append((ft.toks[k].line, f"std::{ft.text(k - 2)}<{spelled}> with a function to run"))
            continue
        if ft.toks[j:j + 1] and ft.toks[j].kind == "id":
            name = ft.text(j)
            after = skip_annotations(ft, j + 1)
            if (ft.is_punct(after, "(") or ft.is_punct(after, "{")) and ft.makes_a_thread(after):
                found.append((ft.toks[j].line, f"{spelled} {name} constructed with a function to run"))
    return found


def emplacements(ft, containers):
    """(line, what) for each thread made in place in a container of threads."""
    found = []
    for k, t in enumerate(ft.toks):
        if t.kind != "id" or t.text not in containers:
            continue
        if not (ft.is_punct(k + 1, ".") or ft.is_punct(k + 1, "->")):
            continue
        method = ft.text(k + 2)
        if method not in EMPLACE_ALL | EMPLACE_AFTER_FIRST or not ft.is_punct(k + 3, "("):
            continue
        # optional's emplace has no position or key: all its arguments make the thread.
        skip_first = method in EMPLACE_AFTER_FIRST and containers[t.text] != "optional"
        if ft.makes_a_thread(k + 3, skip_first=skip_first):
            found.append((t.line, f"{t.text}.{method}() makes a thread with a function to run"))
    return found


def other_starters(ft):
    """(line, what) for std::async and pthread_create calls."""
    found = []
    for k, t in enumerate(ft.toks):
        if t.kind != "id" or not ft.is_punct(k + 1, "("):
            continue
        if t.text == "async" and ft.is_punct(k - 1, "::") and ft.text(k - 2) == "std":
            found.append((t.line, "std::async starts a thread"))
        elif t.text == "pthread_create" and not ft.is_punct(k - 1, ".") and not ft.is_punct(k - 1, "->"):
            found.append((t.line, "pthread_create starts a thread"))
    return found


def bound_to_starter(ft, name, before):
    """Whether the last binding of name before token index `before`
    (name = ..., name(...), name{...}) is a call of StartThread or
    StartJThread."""
    for i in range(before - 1, -1, -1):
        t = ft.toks[i]
        if t.kind != "id" or t.text != name:
            continue
        if ft.is_punct(i - 1, ".") or ft.is_punct(i - 1, "->") or ft.is_punct(i - 1, "::"):
            continue
        if not (ft.is_punct(i + 1, "=") or ft.is_punct(i + 1, "(") or ft.is_punct(i + 1, "{")):
            continue
        j = i + 2
        while ft.text(j) == "talven" and ft.is_punct(j + 1, "::"):
            j += 2
        return ft.text(j) in STARTERS
    return False


def detaches(ft):
    """(line, what) for each detach() of a thread StartThread did not give."""
    found = []
    for k, t in enumerate(ft.toks):
        if t.text != "detach" or t.kind != "id" or not ft.is_punct(k + 1, "("):
            continue
        if not (ft.is_punct(k - 1, ".") or ft.is_punct(k - 1, "->")):
            continue
        receiver = k - 2
        plain = (receiver >= 0 and ft.toks[receiver].kind == "id" and not ft.is_punct(receiver - 1, ".")
                 and not ft.is_punct(receiver - 1, "->") and not ft.is_punct(receiver - 1, "::"))
        if plain and bound_to_starter(ft, ft.text(receiver), receiver):
            continue
        found.append((t.line, "detach() of a thread that StartThread/StartJThread did not return"))
    return found


def production_files(root):
    for top in ROOTS:
        for path in source_files(root, top):
            if is_test_source(path) or path in EXEMPT or path.startswith(TEST_ONLY_FOLDERS):
                continue
            yield path


def check(root):
    files = []
    for path in production_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            files.append(FileTokens(path, f.read()))
    # A member declared in a header is used by the sources beside it.
    containers = defaultdict(dict)
    for ft in files:
        containers[os.path.dirname(ft.path)].update(thread_containers(ft))
    faults = []
    for ft in files:
        found = (constructions(ft) + emplacements(ft, containers[os.path.dirname(ft.path)]) +
                 other_starters(ft) + detaches(ft))
        for line, what in sorted(set(found)):
            faults.append(f"{ft.path}:{line}: {what}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(HERE), help="top of the source tree")
    args = parser.parse_args()
    faults = check(args.root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-thread-starts: {len(faults)} thread(s) started past pkg/base/thread.h: {HINT}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

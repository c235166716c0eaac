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
comments, literals and preprocessor lines never count.

A thread type is std::thread or std::jthread as written, thread or jthread
alone where `using std::thread;` (or jthread, or `using namespace std;`)
stands, and a name given to one of these (`using T = std::jthread;`,
`typedef std::thread T;`, an alias of an alias). What a header declares
counts for every file of its folder, what a source declares for itself.
Refused:

  - a thread type made with something to run: std::thread(f),
    std::jthread{f}, new std::thread(f), a variable or member declared with
    arguments (std::thread t(f), std::thread t_{f}, T t(f)), and
    std::make_unique<std::thread>(f) or std::make_shared;
  - a member of a thread type started in a constructor's initialiser list
    (W::W() : worker_([this] { Run(); }) {}, or worker_{...}), the member
    declared in a file of the same folder;
  - one made in place in a container of threads that a file of the same
    folder declares (threads.emplace_back(f), runs_.emplace(id, f));
  - std::async and pthread_create;
  - detach() of anything but a name last bound to what StartThread or
    StartJThread returned (auto t = StartThread(...); t->detach()).

A thread made empty (std::thread t_;, std::thread{}) passes, and so does one
that holds what StartThread returned: std::thread t = std::move(*started),
threads.push_back(std::move(*started)), and std::move(*started) as the one
argument of a declaration, an emplace or an initialiser.

  check-thread-starts.py [--root DIR]
      prints each as path:line: what, and exits 1 on any
"""

# What the check does not see (it reads tokens, not types; a start it
# misses is a start nobody reviews, so widen it when one of these shows up):
#  - a thread type reached otherwise: a namespace alias (namespace s = std;
#    s::thread), decltype(t_) or auto deduced from one, a template parameter
#    that is a thread type at its instantiation (template <class T> ... T t(f)),
#    an alias or a using-declaration in a header of another folder;
#  - a member started in an initialiser list whose declaration sits in
#    another folder, a std::optional<std::thread> member started there
#    (once_(std::in_place, f)), and a thread member of an aggregate set by
#    its braces (Holder h{f});
#  - emplace_hint, insert of a thread built in place by a helper, and
#    containers of threads reached through a reference or a pointer the
#    folder does not declare as one;
#  - other thread libraries and system calls (boost::thread, clone, fork,
#    posix_spawn), and starts inside a macro's body or its expansion;
#  - names are matched, not resolved: a variable of another type with the
#    name of a thread member or of an alias in the same folder may be refused
#    where the check cannot tell them apart.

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


HEADER_EXT = (".h", ".hpp")


class FileTokens:
    """The tokens of one file with their brackets paired, and the names that
    spell a thread type in it (see set_thread_types)."""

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
        self.aliases = set()
        self.unqualified = False

    def text(self, k):
        return self.toks[k].text if 0 <= k < len(self.toks) else ""

    def is_id(self, k):
        return 0 <= k < len(self.toks) and self.toks[k].kind == "id"

    def is_punct(self, k, text):
        return 0 <= k < len(self.toks) and self.toks[k].kind == "punct" and self.toks[k].text == text

    def close_of(self, k):
        return self.match.get(k, len(self.toks) - 1)

    def set_thread_types(self, aliases, unqualified):
        """Names that stand for a thread type here, and whether thread and
        jthread do so without std::."""
        self.aliases = set(aliases)
        self.unqualified = unqualified

    def thread_type_at(self, k):
        """The index past a thread type spelled at k, or None: std::thread,
        std::jthread, or (not after ::, . or ->) an alias of one, or thread
        and jthread alone where a using brings them in."""
        if self.text(k) == "std" and self.is_punct(k + 1, "::"):
            if self.text(k + 2) in THREAD_TYPES and self.is_id(k + 2):
                return k + 3
            return None
        if not self.is_id(k) or any(self.is_punct(k - 1, p) for p in ("::", ".", "->")):
            return None
        if self.text(k) in self.aliases or (self.unqualified and self.text(k) in THREAD_TYPES):
            return k + 1
        return None

    def spelled(self, k, end):
        return "".join(self.text(i) for i in range(k, end))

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


def brings_in_thread(ft):
    """Whether the file says `using std::thread;`, `using std::jthread;` or
    `using namespace std;`."""
    for k in range(len(ft.toks)):
        if ft.text(k) != "using":
            continue
        if ft.text(k + 1) == "namespace" and ft.text(k + 2) == "std" and ft.is_punct(k + 3, ";"):
            return True
        if (ft.text(k + 1) == "std" and ft.is_punct(k + 2, "::") and ft.text(k + 3) in THREAD_TYPES
                and ft.is_punct(k + 4, ";")):
            return True
    return False


def thread_aliases(ft):
    """Names the file gives a thread type as it knows them:
    using T = <thread type>; and typedef <thread type> T;."""
    names = set()
    for k in range(len(ft.toks)):
        end = ft.thread_type_at(k)
        if end is None:
            continue
        first = k - 1 if ft.is_punct(k - 1, "::") else k
        using = ft.is_punct(first - 1, "=") and ft.is_id(first - 2) and ft.text(first - 3) == "using"
        if using and ft.is_punct(end, ";"):
            names.add(ft.text(first - 2))
        elif ft.text(first - 1) == "typedef" and ft.is_id(end) and ft.is_punct(end + 1, ";"):
            names.add(ft.text(end))
    return names


def set_thread_types(files):
    """Tells each file the names of thread types it may use: its own, and
    those of the headers of its folder; an alias of an alias counts."""
    by_folder = defaultdict(list)
    for ft in files:
        by_folder[os.path.dirname(ft.path)].append(ft)
    for folder_files in by_folder.values():
        headers = [ft for ft in folder_files if ft.path.endswith(HEADER_EXT)]
        shared_unqualified = any(brings_in_thread(ft) for ft in headers)
        shared = grow_aliases(headers, set(), shared_unqualified)
        for ft in folder_files:
            unqualified = shared_unqualified or brings_in_thread(ft)
            grow_aliases([ft], shared, unqualified)


def grow_aliases(files, known, unqualified):
    """Sets on files the aliases known plus those they declare, until an
    alias of an alias adds nothing; returns them."""
    names = set(known)
    while True:
        for ft in files:
            ft.set_thread_types(names, unqualified)
        more = set().union(names, *(thread_aliases(ft) for ft in files))
        if more == names:
            return names
        names = more


def thread_containers(ft):
    """Names declared in the file as containers of threads
    (std::vector<std::thread> threads, std::map<int, std::jthread> runs_,
    std::optional<std::thread> t_, or through an alias such as
    using Threads = std::vector<std::thread>; Threads pool_), each with
    its template's name (the alias's for one declared through an alias)."""
    names, aliases = {}, {}
    for k in range(len(ft.toks)):
        end = ft.thread_type_at(k)
        if end is None or not (ft.is_punct(end, ">") or ft.is_punct(end, ">>")):
            continue
        template = ft.text(k - 2) if ft.is_punct(k - 1, "<") else ""
        j = end
        while ft.text(j) in (">", ">>", "&", "*", "&&", "const"):
            j += 1
        if ft.is_id(j):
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


def thread_members(ft):
    """Names the file declares of a thread type (std::thread worker_;,
    T t_ GUARDED_BY(mu_){}): the members an initialiser list may start."""
    names = set()
    for k in range(len(ft.toks)):
        end = ft.thread_type_at(k)
        if end is None or not ft.is_id(end):
            continue
        after = skip_annotations(ft, end + 1)
        if any(ft.is_punct(after, p) for p in (";", "{", "=", ",")):
            names.add(ft.text(end))
    return names


def constructions(ft):
    """(line, what) for each thread type made with something to run."""
    found = []
    for k in range(len(ft.toks)):
        j = ft.thread_type_at(k)
        if j is None:
            continue
        spelled = ft.spelled(k, j)
        if ft.is_punct(j, "(") or ft.is_punct(j, "{"):
            if ft.makes_a_thread(j):
                found.append((ft.toks[k].line, f"{spelled} constructed with a function to run"))
            continue
        if ft.is_punct(j, ">") and ft.is_punct(k - 1, "<") and ft.text(k - 2) in MAKERS:
            if ft.is_punct(j + 1, "(") and ft.makes_a_thread(j + 1):
                found.append((ft.toks[k].line, f"std::{ft.text(k - 2)}<{spelled}> with a function to run"))
            continue
        if ft.is_id(j):
            name = ft.text(j)
            after = skip_annotations(ft, j + 1)
            if (ft.is_punct(after, "(") or ft.is_punct(after, "{")) and ft.makes_a_thread(after):
                found.append((ft.toks[j].line, f"{spelled} {name} constructed with a function to run"))
    return found


def initialiser_list_at(ft, colon):
    """Whether the ':' at colon opens a constructor's initialiser list: it
    follows the parameters' ')', a noexcept or a function-try-block's try."""
    k = colon - 1
    if ft.text(k) == "try":
        k -= 1
    if ft.text(k) == "noexcept":
        k -= 1
    return ft.is_punct(k, ")")  # noexcept(...) ends in one too


def initialisers(ft, colon):
    """(name, group) for each entry of the initialiser list opening at
    colon (worker_(...), Base<T>{...}), the group being its '(' or '{'."""
    entries, k = [], colon + 1
    while True:
        name = None
        while ft.is_id(k) or ft.is_punct(k, "::"):
            name = ft.text(k) if ft.is_id(k) else name
            k += 1
            if ft.is_punct(k, "<"):
                k = past_template_arguments(ft, k)
        if name is None or not (ft.is_punct(k, "(") or ft.is_punct(k, "{")):
            return entries
        entries.append((name, k))
        k = ft.close_of(k) + 1
        if ft.is_punct(k, "..."):
            k += 1
        if not ft.is_punct(k, ","):
            return entries
        k += 1


def past_template_arguments(ft, k):
    """The index past the template arguments whose '<' is at k."""
    depth = 0
    while k < len(ft.toks):
        if ft.toks[k].kind == "punct" and ft.toks[k].text in ("(", "[", "{"):
            k = ft.close_of(k)
        elif ft.is_punct(k, "<"):
            depth += 1
        elif ft.is_punct(k, ">"):
            depth -= 1
            if depth == 0:
                return k + 1
        k += 1
    return k


def initialised_members(ft, members):
    """(line, what) for each thread member started in an initialiser list."""
    found = []
    for k, t in enumerate(ft.toks):
        if not ft.is_punct(k, ":") or not initialiser_list_at(ft, k):
            continue
        for name, group in initialisers(ft, k):
            if name in members and ft.makes_a_thread(group):
                found.append((ft.toks[group].line, f"{name} started in a constructor's initialiser list"))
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
    set_thread_types(files)
    # A member declared in a header is used by the sources beside it.
    containers = defaultdict(dict)
    members = defaultdict(set)
    for ft in files:
        containers[os.path.dirname(ft.path)].update(thread_containers(ft))
        members[os.path.dirname(ft.path)].update(thread_members(ft))
    faults = []
    for ft in files:
        folder = os.path.dirname(ft.path)
        found = (constructions(ft) + initialised_members(ft, members[folder]) +
                 emplacements(ft, containers[folder]) + other_starters(ft) + detaches(ft))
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

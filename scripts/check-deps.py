#!/usr/bin/env python3
"""Checks that the packages include only what their CMake targets depend on,
only the headers other packages offer, and that the dependencies point down
the rows of ARCHITECTURE.md.

Every folder under pkg/, internal/ and cmd/ whose CMakeLists.txt declares
talven_package(<name> DEPS ... TEST_DEPS ... PUBLIC ...) is one package; its
files are those of the folder and of its subfolders that are no package of
their own.

  - An `#include "pkg/X/..."`, `"internal/X/..."` or `"cmd/X/..."` (or the
    same in angle brackets) in a package's code names the package itself or
    one its DEPS line lists.
    Only the direct DEPS count: a package reached through another's PUBLIC
    dependencies links, but the DEPS line is the contract a reader trusts
    (ARCHITECTURE.md), so what the code uses is written there.
  - A test source (*_test.cpp, *_test.h, or a file under a testing/,
    testdata/, testserver/ or testhelper/ folder) may also include what the
    TEST_DEPS line lists and internal/testutil.
  - Only tests use internal/testutil: no DEPS line lists it and no other
    code includes it.
  - A file outside a package (another package, or bench/) includes only the
    headers its PUBLIC line lists, paths from the package's folder; tests
    and benchmarks also those of its TEST_PUBLIC line (test helpers such as
    runtime_peer_test.h, and headers only tests and benchmarks open). The
    package's own files include any of its headers. A package without either
    line offers nothing. A refusal in production code names no list to
    widen: it uses what the PUBLIC headers offer. (A package built with
    add_library sets the lists as its target's TALVEN_PUBLIC and
    TALVEN_TEST_PUBLIC properties.)
  - Every listed header exists, is a header of the package itself (not of a
    package nested in its folder) and sits on one list; a test source
    belongs on TEST_PUBLIC.
  - A listed header hides the package's rooms: of its own package it
    includes only PUBLIC headers (a TEST_PUBLIC one also TEST_PUBLIC ones),
    so the compiler offers no more than the lists do; a face forward-declares
    its rooms and holds them by pointer. Test helpers are exempt: a test
    peer opens the rooms on purpose.
  - The DEPS lines form no circle.
  - Each package has a row in the table of ARCHITECTURE.md ("Packages and
    their order"); a folder inside a package that the table does not name
    sits in its parent's row. A package depends on its own row or lower
    ones, never on a higher row.

  check-deps.py [--root DIR]    prints each fault; exits 1 on any
"""

import argparse
import os
import re
import sys

ROOTS = ("pkg", "internal", "cmd")
SOURCE_EXT = (".h", ".cpp", ".hpp", ".cc")
TEST_FOLDERS = {"testing", "testdata", "testserver", "testhelper"}
TESTUTIL = "internal/testutil"
INCLUDE_RE = re.compile(
    r'^[ \t]*#[ \t]*include\s*(?:"((?:pkg|internal|cmd)/[^"]+)"|<((?:pkg|internal|cmd)/[^>]+)>)', re.M)
PACKAGE_RE = re.compile(r"\btalven_package\s*\(([^)]*)\)", re.S)
KEYWORDS = {"SHARDS", "DEPS", "TEST_DEPS", "EXCLUDE", "DIRS", "PUBLIC", "TEST_PUBLIC"}
BENCH = "bench"


class Package:
    def __init__(self, folder, name, deps, test_deps, public, test_public, where, test_where):
        self.folder = folder  # from the top of the tree, e.g. internal/gateway/shared
        self.name = name  # the CMake target, e.g. talven_shared
        self.deps = deps  # talven_* targets of the DEPS line
        self.test_deps = test_deps  # talven_* targets of the TEST_DEPS line
        self.public = public  # headers others may include, from the folder: run/budget.h
        self.test_public = test_public  # headers only others' tests and benchmarks may include
        self.where = where  # where the PUBLIC list is written, for the fault messages
        self.test_where = test_where  # where the TEST_PUBLIC list is written


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def parse_package(folder, text):
    text = strip_comments(text)
    m = PACKAGE_RE.search(text)
    if not m:
        return parse_library(folder, text)
    words = m.group(1).split()
    lists = {k: [] for k in KEYWORDS}
    current = None
    for w in words[1:]:
        if w in KEYWORDS:
            current = w
        elif current:
            lists[current].append(w)
    own = [w for w in lists["DEPS"] if w.startswith("talven_")]
    tests = [w for w in lists["TEST_DEPS"] if w.startswith("talven_")]
    where = f"talven_package({words[0]} ...) in {folder}/CMakeLists.txt"
    return Package(folder, "talven_" + words[0], own, tests, lists["PUBLIC"], lists["TEST_PUBLIC"],
                   "PUBLIC of " + where, "TEST_PUBLIC of " + where)


def parse_library(folder, text):
    """A package built without talven_package (add_library talven_<folder>):
    its dependencies are the talven_* targets it links PUBLIC."""
    name = "talven_" + folder.rpartition("/")[2]
    if not re.search(r"\badd_library\s*\(\s*" + name + r"\s", text):
        return None
    deps = []
    for m in re.finditer(r"\btarget_link_libraries\s*\(\s*" + name + r"\s([^)]*)\)", text):
        scope = None
        for w in m.group(1).split():
            if w in ("PUBLIC", "PRIVATE", "INTERFACE"):
                scope = w
            elif scope != "PRIVATE" and w.startswith("talven_"):
                deps.append(w)
    lists = {"TALVEN_PUBLIC": [], "TALVEN_TEST_PUBLIC": []}
    prop = (r"\bset_property\s*\(\s*TARGET\s+" + name +
            r"\s+PROPERTY\s+(TALVEN_PUBLIC|TALVEN_TEST_PUBLIC)\s([^)]*)\)")
    for m in re.finditer(prop, text):
        lists[m.group(1)] += m.group(2).split()
    where = f"set_property(TARGET {name} PROPERTY %s ...) in {folder}/CMakeLists.txt"
    return Package(folder, name, deps, [], lists["TALVEN_PUBLIC"], lists["TALVEN_TEST_PUBLIC"],
                   where % "TALVEN_PUBLIC", where % "TALVEN_TEST_PUBLIC")


def find_packages(root):
    packages = {}
    for top in ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            if "CMakeLists.txt" not in filenames:
                continue
            folder = os.path.relpath(dirpath, root).replace(os.sep, "/")
            with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
                pkg = parse_package(folder, f.read())
            if pkg:
                packages[folder] = pkg
    return packages


def owner(path, folders):
    """The package folder a file or include path belongs to: the longest
    package folder it lies in, or None."""
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def is_test_source(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return re.search(r"_test(_\w+)?$", stem) is not None or any(part in TEST_FOLDERS for part in path.split("/")[:-1])


def source_files(root, folder):
    """Every source file under folder (from root), as a path from root with
    "/" between its parts, in the same order at every run."""
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def package_files(root, folders):
    """(path, package folder) for every source file of every package."""
    for folder in sorted(folders):
        for path in source_files(root, folder):
            if owner(path, folders) == folder:
                yield path, folder


def bench_files(root):
    """Every source file under bench/: benchmarks, which use other packages
    from outside as tests do."""
    return source_files(root, BENCH)


def includes(root, path):
    """(line, included path) for each include of another package's header."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in INCLUDE_RE.finditer(text):
        yield text.count("\n", 0, m.start()) + 1, m.group(1) or m.group(2)


def door_fault(target, inc, test):
    """Why a file outside the package target may not include inc, or None.
    Production code is told no list to widen."""
    header = inc[len(target.folder) + 1:]
    if header in target.public:
        return None
    if header in target.test_public:
        if test:
            return None
        return f"includes {inc}, which {target.folder} offers to tests and benchmarks only"
    if not test:
        return (f"includes {inc}, which {target.folder} does not offer to other packages "
                "(use what its PUBLIC headers offer)")
    return (f"includes {inc}, which {target.folder} does not offer to other packages "
            f"(if tests and benchmarks are meant to use it, add {header} to {target.test_where})")


def list_faults(root, pkg, folders):
    """The list entries that name no header of the package (a generated
    header counts by its configure_file template, version.h.in), that sit
    on both lists, or that put a test source on PUBLIC."""
    listed = [(h, pkg.where) for h in pkg.public] + [(h, pkg.test_where) for h in pkg.test_public]
    for header, where in listed:
        path = f"{pkg.folder}/{header}"
        present = any(os.path.isfile(os.path.join(root, p)) for p in (path, path + ".in"))
        if not present or not header.endswith((".h", ".hpp")) or owner(path, folders) != pkg.folder:
            yield f"{where}: lists {header}, which is no header of {pkg.folder}"
    for header in pkg.public:
        if header in pkg.test_public:
            yield f"{pkg.where}: lists {header}, which TEST_PUBLIC lists too"
        elif is_test_source(header):
            yield f"{pkg.where}: lists {header}, a test helper (list it in TEST_PUBLIC)"


def face_faults(root, pkg, folders):
    """Includes by which a listed header that is no test helper offers one
    of its package's headers that its list does not: a PUBLIC header
    includes only PUBLIC ones, a TEST_PUBLIC header PUBLIC or TEST_PUBLIC
    ones."""
    for header in sorted(set(pkg.public) | set(pkg.test_public)):
        path = f"{pkg.folder}/{header}"
        if is_test_source(path) or not os.path.isfile(os.path.join(root, path)):
            continue
        offered = set(pkg.public) if header in pkg.public else set(pkg.public) | set(pkg.test_public)
        for line, inc in includes(root, path):
            if owner(inc, folders) != pkg.folder:
                continue  # another package's header: its doors are checked with the includes
            inner = inc[len(pkg.folder) + 1:]
            if inner in offered:
                continue
            if inner in pkg.test_public:
                yield (f"{path}:{line}: a public header of {pkg.folder} includes {inc}, which is for "
                       "tests and benchmarks only")
            else:
                yield (f"{path}:{line}: a listed header of {pkg.folder} includes {inc}, which the package "
                       "keeps to itself (forward-declare what the header needs and hold it by pointer)")


def read_rows(root):
    """Package folder -> row, from the table under "Packages and their order"
    in ARCHITECTURE.md. A name in the table is a folder under internal/
    unless it starts with pkg/ or cmd/."""
    rows = {}
    path = os.path.join(root, "ARCHITECTURE.md")
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        text = f.read()
    m = re.search(r"^## Packages and their order\n(.*?)(?=^## )", text, re.M | re.S)
    if not m:
        return rows
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].isdigit():
            continue
        for name in re.findall(r"`([^`]+)`", cells[1]):
            folder = name if name.split("/")[0] in ("pkg", "cmd") else "internal/" + name
            rows[folder] = int(cells[0])
    return rows


def row_of(folder, rows):
    """A package's row: its own, or that of the nearest enclosing folder the
    table names."""
    while folder:
        if folder in rows:
            return rows[folder]
        folder = folder.rpartition("/")[0]
    return None


def find_circles(graph):
    """Each circle of the graph once, as a list of its nodes."""
    circles, state, stack = [], {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                circles.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return circles


def check(root):
    packages = find_packages(root)
    folders = list(packages)
    by_name = {p.name: p for p in packages.values()}
    faults = []

    # DEPS lines name packages of this tree (or third-party targets, skipped).
    for pkg in packages.values():
        for dep in pkg.deps + pkg.test_deps:
            if dep not in by_name and dep != "talven_testmain":
                faults.append(f"{pkg.folder}/CMakeLists.txt: {dep} is no package of this tree")
        if "talven_testutil" in pkg.deps:
            faults.append(f"{pkg.folder}/CMakeLists.txt: DEPS lists talven_testutil, which only tests link "
                          "(move it to TEST_DEPS)")

    for pkg in packages.values():
        faults.extend(list_faults(root, pkg, folders))
        faults.extend(face_faults(root, pkg, folders))

    for path, folder in package_files(root, folders):
        pkg = packages[folder]
        test = is_test_source(path)
        allowed = {pkg.name, *pkg.deps}
        if test:
            allowed |= {*pkg.test_deps, "talven_testutil"}
        for line, inc in includes(root, path):
            target = owner(inc, folders)
            if target is None:
                faults.append(f"{path}:{line}: includes {inc}, which is in no package")
                continue
            if target != folder:
                door = door_fault(packages[target], inc, test)
                if door:
                    faults.append(f"{path}:{line}: {door}")
            dep = packages[target].name
            if dep in allowed:
                continue
            if target == TESTUTIL:
                faults.append(f"{path}:{line}: includes {inc}, but only tests use {TESTUTIL}")
            else:
                where = "DEPS or TEST_DEPS" if test else "DEPS"
                faults.append(f"{path}:{line}: includes {inc}, but {folder}/CMakeLists.txt does not list "
                              f"{dep} in {where}")

    for path in bench_files(root):
        for line, inc in includes(root, path):
            target = owner(inc, folders)
            door = target and door_fault(packages[target], inc, True)
            if door:
                faults.append(f"{path}:{line}: {door}")

    graph = {p.name: [d for d in p.deps if d in by_name] for p in packages.values()}
    for circle in find_circles(graph):
        faults.append("dependency circle: " + " -> ".join(circle))

    rows = read_rows(root)
    for pkg in sorted(packages.values(), key=lambda p: p.folder):
        if pkg.folder == TESTUTIL:
            continue
        row = row_of(pkg.folder, rows)
        if row is None:
            faults.append(f"{pkg.folder}: no row in the package table of ARCHITECTURE.md")
            continue
        for dep in pkg.deps:
            target = by_name.get(dep)
            if target is None or target.folder == TESTUTIL:
                continue
            dep_row = row_of(target.folder, rows)
            if dep_row is not None and dep_row > row:
                faults.append(f"{pkg.folder} (row {row}) depends on {target.folder} (row {dep_row}): "
                              "a package uses only its own row and those beneath it")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="top of the source tree")
    args = parser.parse_args()
    faults = check(args.root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-deps: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

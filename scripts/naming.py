#!/usr/bin/env python3
"""Checks (and optionally fixes) identifier names against .clang-tidy.

Runs clang-tidy's readability-identifier-naming check over every translation
unit of a configured build tree. The build tree's compile commands are written
for GCC (precompiled header, C++23 spelling); they are adapted for clang in a
temporary copy, so the GCC tree itself is never touched.

  naming.py BUILD_DIR [--only RE] [--skip RE]
      report the names declared in files (paths from the top of the tree)
      matching --only (default: all) and not --skip; exit 1 on any
  naming.py BUILD_DIR --fix [--only RE] [--skip RE]
      rename those declarations together with every reference the tool saw
  naming.py BUILD_DIR --shard I/N
      check the I-th of N shares of the units (from 0), so the check can run
      as N ctest entries side by side; the spellings are checked by share 0

A share is a set of whole groups of units (see below), the groups dealt out
by their size so the shares take about as long; a name declared in a header
is reported by every share that includes it.

A translation unit that clang cannot parse is a failure in both modes (the
fix mode still renames what it saw, but that unit's references are left for
the compiler to point at).

The same parse checks the lock annotations (pkg/base/thread_annotations.h):
every unit is read with clang's -Wthread-safety, and any of its findings in
the tree's own files is a failure in both modes, as the TALVEN_THREAD_SAFETY
build would report it. It costs nothing beyond the parse the names need.

The spellings no clang-tidy option expresses (acronyms spelled whole, the
names of bundles and of Result) are checked by a token scan of the sources,
scripts/spelling.py, in the check mode only and also where no clang-tidy is
installed; it takes a second or two.

Parsing the third-party headers again in every unit is much of the work, so
they are precompiled once for clang (one header per set of compile flags):
the build's own precompiled header list plus, for the units that include
them (as ninja recorded), the test framework's headers. Only third-party
headers go in it, whose names are not checked. The check walks every
declaration of a unit, those read from the precompiled header included, so a
header a unit never includes is left out of its precompiled header: it would
cost the unit its walk and gain nothing. For the same reason the check
parses the units of one command (a library's sources, a test program's) a
few at a time as one unit that includes them all; a group that clang cannot
parse together (two sources with the same internal name) is checked source
by source.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import yaml

import spelling

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# clang-tidy 16 misses some declarations (a class declared ahead in another
# header was never reported) and its naming check walks every declaration of
# the system headers; 19 is the oldest release held to.
MIN_TIDY = 19


def find_clang_tidy(given=None):
    if given:
        return given
    for v in range(30, MIN_TIDY - 1, -1):
        path = shutil.which(f"clang-tidy-{v}")
        if path:
            return path
    path = shutil.which("clang-tidy")
    if path:
        out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        m = re.search(r"version (\d+)", out)
        if m and int(m.group(1)) >= MIN_TIDY:
            return path
    return None


def clang_command(cmd):
    # GCC's precompiled header and GCC-only warnings mean nothing to clang;
    # clang 16 spelled C++23 as c++2b and reported an older __cpp_concepts,
    # which hid libstdc++'s <expected>; the same words suit later releases.
    # -Wthread-safety turns on the lock analysis (THREAD_SAFETY_CHECKS).
    cmd = re.sub(r"-include \S+cmake_pch\.hxx", "", cmd)
    cmd = re.sub(r"(?<!\S)(-Winvalid-pch|-Wno-stringop-overflow|-Werror|-fpch-\S+)(?!\S)", "", cmd)
    cmd = cmd.replace("-std=c++23", "-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined "
                      "-Wno-builtin-macro-redefined")
    return cmd + " -Wthread-safety"


# The compiler warnings clang-tidy passes on besides the naming check: those
# of the lock analysis (-Wthread-safety and its parts). Each is a failure.
THREAD_SAFETY_CHECKS = "clang-diagnostic-thread-safety*"


def is_thread_safety(d):
    return d.get("DiagnosticName", "").startswith("clang-diagnostic-thread-safety")


# Third-party headers precompiled for clang besides the build's own list,
# each only for the units that include it.
EXTRA_PCH_HEADERS = ["gtest/gtest.h", "gmock/gmock.h"]


def pch_flags(cmd):
    """The flags of a unit's command that a precompiled header must share:
    all but the compiler, the output, the source and the include folders.
    A define whose value is a string (where a test finds a program or a
    folder of the build) shapes no third-party header: left to the unit, so
    the units that differ only there share one precompiled header (clang
    takes macros defined on top of those of the header)."""
    words = shlex.split(cmd)[1:]
    keep, skip = [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ("-o", "-c"):
            skip = True
            continue
        if w.startswith("-I") or re.fullmatch(r'-D\w+="[^"]*"', w):
            continue
        keep.append(w)
    return shlex.join(keep)


def pch_headers(build_dir):
    """The build's precompiled header list (CMake writes it) and the extras."""
    path = os.path.join(build_dir, "CMakeFiles", "talven_pch.dir", "cmake_pch.hxx")
    headers = []
    if os.path.exists(path):
        with open(path) as f:
            headers = re.findall(r"^#include <([^>]+)>", f.read(), re.M)
    return headers, [h for h in EXTRA_PCH_HEADERS if h not in headers]


def object_of(unit):
    m = re.search(r"-o (\S+)", unit["command"])
    return m.group(1) if m else ""


def add_pch(units, build_dir, workdir, tidy, jobs):
    """Builds one clang PCH per set of flags and of extra headers, and makes
    every unit include its own. The build's list is in every one (the build
    forces it into every unit); an extra header only where ninja saw the unit
    read it, or everywhere for a unit it has no record of. A PCH that fails to
    build is left out: its units parse everything."""
    clang = clang_for(tidy)
    base, extras = pch_headers(build_dir)
    if not clang or not (base or extras):
        return
    deps = ninja_deps(build_dir) if extras else {}
    groups = {}
    for u in units:
        read = deps.get(object_of(u))
        wanted = tuple(h for h in extras if read is None or any(f.endswith("/" + h) for f in read))
        groups.setdefault((pch_flags(u["command"]), wanted), []).append(u)

    def build(key, members):
        flags, wanted = key
        name = os.path.join(workdir, hashlib.sha1(repr(key).encode()).hexdigest()[:12])
        with open(name + ".h", "w") as f:
            f.write("".join(f"#include <{h}>\n" for h in base + list(wanted)))
        # Include folders of the first unit, so the headers resolve as there.
        # Templates the headers use themselves are instantiated once, here.
        incs = [w for w in shlex.split(members[0]["command"]) if w.startswith("-I")]
        proc = subprocess.run([clang, *shlex.split(flags), *incs, "-Wno-everything", "-fpch-instantiate-templates",
                               "-x", "c++-header", name + ".h", "-o", name + ".pch"],
                              capture_output=True, text=True, cwd=members[0]["directory"])
        if proc.returncode == 0:
            for u in members:
                u["command"] += f" -include-pch {name}.pch"

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(lambda kv: build(*kv), groups.items()))


def clang_for(tidy):
    """The clang of the same release as clang-tidy (a PCH is read only by
    the release that wrote it)."""
    m = re.search(r"clang-tidy-(\d+)$", tidy)
    if m:
        return shutil.which(f"clang++-{m.group(1)}")
    return shutil.which("clang++")


def ninja_deps(build_dir):
    """Object file -> the files it was compiled from, as ninja recorded them."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            current = deps.setdefault(line.split(":")[0], [])
        elif current is not None and line.strip():
            current.append(os.path.realpath(os.path.join(build_dir, line.strip())))
    return deps


def touching(units, build_dir, only):
    """The units whose source or any included file matches `only`: only they
    can declare or refer to what a restricted fix renames."""
    deps = ninja_deps(build_dir)
    keep = []
    for u in units:
        files = [u["file"]] + deps.get(object_of(u), [])
        if any(f.startswith(ROOT + os.sep) and re.search(only, os.path.relpath(f, ROOT)) for f in files):
            keep.append(u)
    return keep


def load_units(build_dir, workdir, tidy, jobs, only="", fix=False, shard=None):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    units = []
    for e in entries:
        path = os.path.realpath(e["file"])
        if not path.startswith(ROOT + os.sep) or path.startswith(os.path.realpath(build_dir) + os.sep):
            continue
        if not path.endswith(".cpp"):
            continue
        e = dict(e)
        e["command"] = clang_command(e["command"])
        units.append(e)
    if only and fix:
        units = touching(units, build_dir, only)
    elif only:
        # A check needs each declaration seen once: the files' own units
        # include their headers.
        units = [u for u in units if re.search(only, os.path.relpath(u["file"], ROOT))]
    if shard:
        units = share_of(units, *shard)
    add_pch(units, build_dir, workdir, tidy, jobs)
    checked, members = (units, {}) if fix else unity_units(units, workdir)
    with open(os.path.join(workdir, "compile_commands.json"), "w") as f:
        json.dump(units + [u for u in checked if u["file"] in members], f)
    return units, checked, members


# Sources parsed together as one unit at most (check mode).
UNITY_SIZE = 8


def unity_key(u):
    """Units of one command but for their source and object: one target's."""
    target = re.search(r"CMakeFiles/([^/]+)\.dir/", object_of(u))
    return (u["directory"], target.group(1) if target else object_of(u),
            re.sub(r"(?<!\S)-[oc] \S+", "", u["command"]))


# What a group of units parsed together costs besides its sources, in bytes
# of source: the headers it includes, read and walked once per group.
GROUP_COST = 100_000


def share_of(units, index, count):
    """The units of share `index` of `count`: the groups unity_units makes,
    dealt out largest first, each to the share that has the least so far
    (by the bytes of their sources and GROUP_COST each), so that the shares
    take about as long. The same tree always gives the same shares."""
    groups = {}
    for u in units:
        groups.setdefault(unity_key(u), []).append(u)
    chunks = []
    for _, group in sorted(groups.items()):
        group.sort(key=lambda u: u["file"])
        chunks += [group[i:i + UNITY_SIZE] for i in range(0, len(group), UNITY_SIZE)]

    def cost(chunk):
        return GROUP_COST + sum(os.path.getsize(u["file"]) for u in chunk)

    loads = [0] * count
    mine = []
    for chunk in sorted(chunks, key=lambda c: (-cost(c), c[0]["file"])):
        least = loads.index(min(loads))
        loads[least] += cost(chunk)
        if least == index:
            mine += chunk
    return mine


def unity_units(units, workdir):
    """Check mode: the units whose commands are the same but for their source
    and object are parsed a few at a time as one unit, a file that includes
    their sources, so the headers they share are read and walked once (most
    of a unit's work). Returns the units to check and, for each such file,
    the units it stands for. The naming rules are those of the tree: the
    files sit beside a copy of its .clang-tidy."""
    groups = {}
    for u in units:
        groups.setdefault(unity_key(u), []).append(u)
    folder = os.path.join(workdir, "unity")
    os.makedirs(folder)
    shutil.copy(os.path.join(ROOT, ".clang-tidy"), folder)
    checked, members = [], {}
    for (directory, _, _), group in sorted(groups.items()):
        group.sort(key=lambda u: u["file"])
        for i in range(0, len(group), UNITY_SIZE):
            chunk = group[i:i + UNITY_SIZE]
            if len(chunk) == 1:
                checked.append(chunk[0])
                continue
            path = os.path.join(folder, f"unit{len(members)}.cpp")
            write_unity(path, [u["file"] for u in chunk])
            command = re.sub(r"(?<!\S)-c \S+", lambda _: "-c " + shlex.quote(path), chunk[0]["command"])
            checked.append({"directory": directory, "command": command, "file": path})
            members[path] = [u["file"] for u in chunk]
    return checked, members


# Units checked by one clang-tidy process at most: the units of a batch share
# a precompiled header, which the process reads once for all of them (about a
# third of the work of a unit checked alone).
MAX_BATCH = 16


def batches(units, jobs, fix, members):
    """The units' files in batches of one precompiled header each, small
    enough that every worker gets several; a unit that stands for several
    sources (members) is a batch of its own, so a failure re-checks it
    alone. The fix mode checks each unit alone: clang-tidy keeps one of the
    findings of a name that several units of a batch report, with only the
    references that unit saw."""
    if fix:
        return [[f] for f in sorted({u["file"] for u in units})]
    groups = {}
    single = [[u["file"]] for u in units if u["file"] in members]
    units = [u for u in units if u["file"] not in members]
    for u in units:
        m = re.search(r"-include-pch (\S+)$", u["command"])
        groups.setdefault(m.group(1) if m else "", set()).add(u["file"])
    size = max(1, min(MAX_BATCH, len(units) // (4 * max(1, jobs))))
    out = []
    for _, files in sorted(groups.items()):
        files = sorted(files)
        out += [files[i:i + size] for i in range(0, len(files), size)]
    # The longest batches first, so none is left to run alone at the end.
    return single + sorted(out, key=len, reverse=True)


def write_unity(path, sources):
    with open(path, "w") as f:
        f.write("".join(f'#include "{os.path.realpath(p)}"\n' for p in sources))


def run_batch(tidy, workdir, index, paths, members):
    """Checks the units of `paths` in one process: (units not parsed with
    their errors, the naming findings). A batch where clang failed is
    checked again unit by unit, and a unit that stands for several (members)
    source by source, so each failure is laid at its own source."""
    # No --config-file: clang-tidy takes .clang-tidy from the folders above
    # each file, so a header outside the tree (the system's) has no naming
    # style and the check passes over its declarations instead of judging
    # every one of them and then hiding the verdicts (most of its time).
    fixes = os.path.join(workdir, f"fixes-{index}.yaml")
    proc = subprocess.run(
        [tidy, "-p", workdir, "--quiet", f"--checks={THREAD_SAFETY_CHECKS}", f"--export-fixes={fixes}", *paths],
        capture_output=True, text=True, errors="replace")
    output = proc.stdout + proc.stderr
    if proc.returncode != 0 and " error: " in output:
        errors = [l for l in output.splitlines() if " error: " in l]
        sources = members.get(paths[0], []) if len(paths) == 1 else []
        # Sources that clang cannot read together (the errors name the later
        # of two with the same internal name) are checked alone, the rest
        # together again.
        named = [p for p in sources if any(l.startswith(os.path.realpath(p) + ":") for l in errors)]
        rest = [p for p in sources if p not in named]
        if named and len(rest) > 1:
            members[paths[0]] = rest
            write_unity(paths[0], rest)
            parts = named + paths
        else:
            parts = paths if len(paths) > 1 else sources
        if parts:
            failed, diags = [], []
            for i, p in enumerate(parts):
                f, d = run_batch(tidy, workdir, f"{index}-{i}", [p], members)
                failed += f
                diags += d
            return failed, diags
        return [(paths[0], errors)], []
    diags = []
    if os.path.exists(fixes):
        with open(fixes) as f:
            doc = yaml.safe_load(f) or {}
        diags = doc.get("Diagnostics") or []
    return [], diags


def decl_of(d):
    msg = d["DiagnosticMessage"]
    return os.path.realpath(msg["FilePath"]), msg["FileOffset"], msg["Message"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--fix", action="store_true")
    ap.add_argument("--only", default="", help="rename only declarations in files matching this")
    ap.add_argument("--skip", default="", help="never rename declarations in files matching this")
    ap.add_argument("-j", type=int, default=os.cpu_count())
    ap.add_argument("--tidy", help="the clang-tidy to run (default: the newest from 19 on)")
    ap.add_argument("--shard", help="I/N: check only the I-th (from 0) of N shares of the units")
    args = ap.parse_args()
    shard = None
    if args.shard:
        m = re.fullmatch(r"(\d+)/(\d+)", args.shard)
        if not m or int(m.group(1)) >= int(m.group(2)) or args.fix:
            ap.error("--shard takes I/N with I < N, and only in the check mode")
        shard = (int(m.group(1)), int(m.group(2)))
    # Never more workers than the CPUs this process may run on.
    args.j = max(1, min(args.j, len(os.sched_getaffinity(0))))

    spelled = [] if args.fix or (shard and shard[0] != 0) else spelling.check(ROOT, args.only, args.skip)
    tidy = find_clang_tidy(args.tidy)
    if not tidy:
        for line in spelled:
            print(line)
        print(f"naming: clang-tidy {MIN_TIDY} or newer not found; only spellings checked, {len(spelled)} to fix")
        return 1 if spelled else 0
    workdir = tempfile.mkdtemp(prefix="talven-naming-")
    try:
        units, checked, members = load_units(os.path.abspath(args.build_dir), workdir, tidy, args.j,
                                             args.only, args.fix, shard)
        files = sorted({u["file"] for u in units})
        failed, all_diags = [], []
        with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
            futs = [pool.submit(run_batch, tidy, workdir, i, b, members)
                    for i, b in enumerate(batches(checked, args.j, args.fix, members))]
            for fut in concurrent.futures.as_completed(futs):
                f, d = fut.result()
                failed += f
                all_diags += d
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    findings, locks = {}, set()
    for d in all_diags:
        if is_thread_safety(d):
            path, offset, msg = decl_of(d)
            if path.startswith(ROOT + os.sep):
                locks.add((path, offset, f"{msg} [{d['DiagnosticName'].removeprefix('clang-diagnostic-')}]"))
            continue
        if d.get("DiagnosticName") != "readability-identifier-naming":
            continue
        decl = decl_of(d)
        rel = os.path.relpath(decl[0], ROOT)
        if (args.only and not re.search(args.only, rel)) or (args.skip and re.search(args.skip, rel)):
            continue
        findings.setdefault(decl, []).append(d)

    if args.fix:
        apply_fixes(findings, os.path.realpath(args.build_dir))

    for path, errs in sorted(failed):
        print(f"naming: clang could not parse {os.path.relpath(path, ROOT)}:")
        for e in errs[:5]:
            print("  " + e)
    left = sorted(findings) if not args.fix else []
    for path, offset, msg in left + sorted(locks):
        print(f"{os.path.relpath(path, ROOT)}:{line_of(path, offset)}: {msg}")
    for line in spelled:
        print(line)
    if failed or left or locks or spelled:
        print(f"naming: {len(left)} names to fix, {len(spelled)} spellings to fix, {len(locks)} lock findings, "
              f"{len(failed)} files not parsed")
        return 1
    if not args.fix:
        share = f" (share {shard[0]} of {shard[1]})" if shard else ""
        print(f"naming: {len(files)} files clean{share}")
    return 0


def line_of(path, offset):
    with open(path, "rb") as f:
        return f.read(offset).count(b"\n") + 1


def apply_fixes(findings, build_dir):
    edits = {}  # path -> {(offset, length): (old name, new text)}
    renamed = 0
    for (path, _, msg), diags in findings.items():
        m = re.search(r"'([^']+)'", msg)
        if not m:
            continue
        renamed += 1
        for d in diags:
            for r in d["DiagnosticMessage"].get("Replacements") or []:
                r = dict(r, Old=m.group(1))
                # One file can be named by several spellings (a unit's
                # directory, ".." from the build tree): edits must meet in one
                # table or offsets go stale between them.
                path_r = os.path.realpath(r["FilePath"])
                edits.setdefault(path_r, {})[(r["Offset"], r["Length"])] = (r["Old"], r["ReplacementText"])
    changed = 0
    for path, reps in edits.items():
        # A header generated at configure time is rewritten from its template
        # at the next configure: rename in the template by hand.
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or path.startswith(build_dir + os.sep):
            print(f"naming: {path} is generated; rename {sorted({w for w, _ in reps.values()})} in its template")
            continue
        with open(path, "rb") as f:
            data = f.read()
        end = len(data) + 1
        for (offset, length), (was, text) in sorted(reps.items(), reverse=True):
            if offset + length > end or data[offset:offset + length] != was.encode():
                print(f"naming: {os.path.relpath(path, ROOT)} at {offset}: expected {was!r}; left as is")
                continue
            data = data[:offset] + text.encode() + data[offset + length:]
            end = offset
        with open(path, "wb") as f:
            f.write(data)
        changed += 1
    print(f"naming: renamed {renamed} declarations across {changed} files")


if __name__ == "__main__":
    sys.exit(main())

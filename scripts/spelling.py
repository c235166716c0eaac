#!/usr/bin/env python3
"""Checks the spellings .clang-tidy cannot express, by a token scan of the
sources (comments and string and character literals left out, so the texts
users and peers see are never judged):

  - acronyms are spelled whole: no camel part `Id`, `Ids` or `Mcp` in a name
    (`RunID`, `ActiveRunIDs`, `MCPServer`, not `RunId`, `McpServer`);
  - no snake part split letter by letter (`b_m25`, `i_d`): what renaming
    `BM25Weight` or `runID` to snake case by rule leaves behind;
  - the bundle of what a handler or tool needs is a `...Deps` struct, never
    a `...Services` or `...Access` one;
  - `Result` (pkg/base/error.h) goes by its own name: no alias template
    that renames it or `std::expected`.

  spelling.py [--root DIR] [--only RE] [--skip RE]
      prints file:line: name and why for each finding in cmd/, internal/,
      pkg/ and bench/ (paths from the top of the tree matching --only and
      not --skip); exits 1 on any
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("cmd", "internal", "pkg", "bench")
SOURCE_EXT = (".h", ".cpp")

# One literal or comment at a time, earliest first; a raw string runs to its
# own delimiter. A quote after a digit or a letter is a digit separator
# (1'000) or part of a prefix handled by the patterns, never a literal.
LITERAL_RE = re.compile(
    r"""(?=[/"'uULR])(?://[^\n]*"""
    r"""|/\*.*?\*/"""
    r"""|(?:\b(?:u8|u|U|L))?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)\""""
    r"""|(?:\b(?:u8|u|U|L))?"(?:[^"\\\n]|\\.)*\""""
    r"""|(?<![\w'])(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)+')""",
    re.S)
NAME_RE = re.compile(r"\b[A-Za-z_]\w*")

CAMEL_RE = re.compile(r"(?<![A-Z])(Id|Ids|Mcp)(?=[A-Z0-9_]|$)")
WHOLE = {"Id": "ID", "Ids": "IDs", "Mcp": "MCP"}
SPLIT_RE = re.compile(r"(?:^|_)[a-z]_[a-z](?:_|\d|$)")
BUNDLE_RE = re.compile(r"\b(?:struct|class)\s+(\w*(?:Services|Access))\b(?!\s*\()")
ALIAS_RE = re.compile(r"\btemplate\s*<[^<>;{}]*>\s*using\s+(\w+)\s*=\s*(?:::)?(?:talven::)?"
                      r"(?:Result|std::expected)\s*<[^;()]*>\s*;")


def blank_literals(text):
    """The text with every comment and literal blanked to spaces (line
    breaks kept, so offsets and lines stay those of the file)."""
    return LITERAL_RE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def findings_in(text):
    """(line, name, why) for each wrong spelling of one source."""
    code = blank_literals(text)
    out = []

    def line(offset):
        return code.count("\n", 0, offset) + 1

    for name in set(NAME_RE.findall(code)):
        part = CAMEL_RE.search(name)
        if part:
            why = f"spell '{part.group(1)}' as '{WHOLE[part.group(1)]}'"
        elif SPLIT_RE.search(name):
            why = "an acronym split into single letters"
        else:
            continue
        out += [(line(m.start()), name, why) for m in re.finditer(rf"\b{name}\b", code)]
    for m in BUNDLE_RE.finditer(code):
        out.append((line(m.start(1)), m.group(1), "a bundle of what a handler needs is named ...Deps"))
    for m in ALIAS_RE.finditer(code):
        out.append((line(m.start(1)), m.group(1), "an alias of Result; spell talven::Result"))
    return sorted(set(out))


def sources(root):
    for top in FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SOURCE_EXT):
                    yield os.path.join(folder, f)


def check(root=ROOT, only="", skip=""):
    """Every finding of the tree as "path:line: name: why", paths from root."""
    lines = []
    for path in sources(root):
        rel = os.path.relpath(path, root)
        if (only and not re.search(only, rel)) or (skip and re.search(skip, rel)):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines += [f"{rel}:{n}: '{name}': {why}" for n, name, why in findings_in(text)]
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=ROOT)
    ap.add_argument("--only", default="")
    ap.add_argument("--skip", default="")
    args = ap.parse_args()
    found = check(args.root, args.only, args.skip)
    for f in found:
        print(f)
    if found:
        print(f"spelling: {len(found)} names to fix")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

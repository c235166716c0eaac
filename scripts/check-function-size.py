#!/usr/bin/env python3
"""Refuses a production function of more than 80 lines.

A function's size is counted as clang-tidy's readability-function-size
counts it with LineThreshold: the line of the closing brace of its body less
the line of the opening one (a body of 81 lines between its braces is 82
lines long and counts 81). The code of a lambda is part of the function it
is written in, as the compiler sees it; a lambda is never a function of its
own. A member function of a local class is counted on its own, and in the
function around it too.

The sources are pkg/, internal/ and cmd/ without their tests (*_test.cpp,
*_test.h, *_test_<what>.h, files under a test folder: the definition of
check-deps.py); bench/ is not read. Each file is read as C++ tokens, so
comments, string and character literals (raw ones too) and preprocessor
lines never count as code. Every branch of an #if is read, so a function
that only another platform or build compiles is counted too; an #if 0 is
skipped. Where the branches of an #if differ in their braces (two heads of
one function), only the first branch of each #if is read.

There is no list of exceptions: a long function is given named steps.

  check-function-size.py [--root DIR] [--max N]
      prints each function over N lines (default 80) as
      path:line: name (N lines), and exits 1 on any
"""

import argparse
import bisect
import os
import re
import runpy
import sys

MAX_LINES = 80


def load_check_deps():
    """check-deps.py's definitions, read as a module (its name is no identifier)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps.py")
    return runpy.run_path(path)


_check_deps = load_check_deps()
ROOTS = _check_deps["ROOTS"]
is_test_source = _check_deps["is_test_source"]
source_files = _check_deps["source_files"]

# --- Tokens ---------------------------------------------------------------

# One token (or comment, or literal) at a time after the blanks before it;
# a preprocessor line is read by DIRECTIVE_RE where a "#" starts a line. A
# backslash-newline inside a comment, a literal or a directive continues it.
TOKEN_RE = re.compile(r"""\s*(?:
    (?P<comment>//(?:[^\n\\]|\\[\s\S])*|/\*[\s\S]*?(?:\*/|\Z))
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s"]{0,16})\()
  | (?P<str>(?:u8|[uUL])?"(?:[^"\\\n]|\\[\s\S])*"?(?:[A-Za-z_]\w*)?)
  | (?P<chr>(?:u8|[uUL])?'(?:[^'\\\n]|\\[\s\S])*'?(?:[A-Za-z_]\w*)?)
  | (?P<num>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
  | (?P<id>[A-Za-z_$][\w$]*)
  | (?P<punct>->\*|<=>|<<=|>>=|\.\.\.|::|->|\+\+|--|<<|<=|>=|==|!=|&&|\|\||[-+*/%&|^]=|\.\*|\#\#|[\s\S])
  | (?P<end>\Z))""", re.X)
DIRECTIVE_RE = re.compile(r"#[ \t]*(\w*)((?:[^\n\\/]|\\[\s\S]|/\*[\s\S]*?\*/|//[^\n]*|/)*)")
# What follows "operator" in the name of an operator function; a conversion
# (operator bool) is left to the tokens.
OPERATOR_RE = re.compile(r"""\s*(?:
    (?P<word>new|delete|co_await)\b(?P<array>\s*\[\s*\])?
  | ""\s*(?P<suffix>[A-Za-z_]\w*)
  | (?P<call>\(\s*\))
  | (?P<index>\[\s*\])
  | (?P<sym>->\*|<=>|<<=|>>=|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||[-+*/%&|^]=|[-+*/%^&|~!=<>,]))""", re.X)


class Token:
    __slots__ = ("text", "line", "kind")

    def __init__(self, text, line, kind):
        self.text = text  # the token; "" for a string or character literal
        self.line = line  # 1-based
        self.kind = kind  # "id", "num", "str", "punct"

    def __repr__(self):
        return f"{self.text or self.kind}@{self.line}"


def operator_name(m):
    if m.group("word"):
        return "operator " + m.group("word") + ("[]" if m.group("array") else "")
    if m.group("suffix"):
        return 'operator""' + m.group("suffix")
    if m.group("call"):
        return "operator()"
    if m.group("index"):
        return "operator[]"
    return "operator" + m.group("sym")


def starts_line(src, i):
    """Whether only blanks stand before src[i] on its line."""
    return not src[src.rfind("\n", 0, i) + 1:i].strip()


class Lexer:
    """C++ tokens of one file, without comments and preprocessor lines."""

    def __init__(self, text, every_branch):
        self.src = text
        self.every_branch = every_branch  # else the first branch of each #if
        self.reading_branch = []  # per open #if: whether its current branch is read
        self.branch_taken = []  # ... and whether one of its branches was read

    def run(self):
        src, n = self.src, len(self.src)
        newlines = [m.start() for m in re.finditer("\n", src)]
        tokens, pos = [], 0
        while pos < n:
            m = TOKEN_RE.match(src, pos)
            kind = m.lastgroup
            start, end = m.start(kind), m.end()
            if kind == "raw":
                close = src.find(")" + m.group("delim") + '"', end)
                end = n if close < 0 else close + len(m.group("delim")) + 2
            elif kind == "punct" and src[start] == "#" and starts_line(src, start):
                d = DIRECTIVE_RE.match(src, start)
                self.directive(d.group(1), d.group(2))
                kind, end = "comment", d.end()
            if kind not in ("comment", "end") and all(self.reading_branch):
                text = src[start:end]
                if kind == "id" and text == "operator":
                    o = OPERATOR_RE.match(src, end)
                    if o:
                        text, end = operator_name(o), o.end()
                if kind in ("raw", "str", "chr"):
                    kind, text = "str", ""
                tokens.append(Token(text, bisect.bisect_left(newlines, start) + 1, kind))
            pos = end
        return tokens

    def directive(self, name, rest):
        """Conditionals choose what is read; any other directive (a #define's
        body included) is no code of this file."""
        zero = re.match(r"\s*0\b", rest) is not None
        if name in ("if", "ifdef", "ifndef"):
            read = not (name == "if" and zero)
            self.reading_branch.append(read)
            self.branch_taken.append(read)
        elif name in ("elif", "elifdef", "elifndef", "else") and self.reading_branch:
            read = (self.every_branch or not self.branch_taken[-1]) and not (name == "elif" and zero)
            self.reading_branch[-1] = read
            self.branch_taken[-1] = self.branch_taken[-1] or read
        elif name == "endif" and self.reading_branch:
            self.reading_branch.pop()
            self.branch_taken.pop()


# --- Structure ------------------------------------------------------------

OPEN = {"(": ")", "[": "]", "{": "}"}
CLASS_KEYS = {"class", "struct", "union"}
# Words that may follow a function's parameter list before its body.
FUNCTION_TAIL = {"const", "volatile", "&", "&&", "noexcept", "override", "final", "throw", "mutable",
                 "constexpr", "consteval"}
# Words before a parenthesis that make it no parameter list.
NOT_A_NAME = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "alignas", "decltype",
              "noexcept", "static_assert", "requires", "throw", "typeid", "__attribute__", "__declspec",
              "co_return", "co_await", "co_yield", "new", "delete", "case", "do", "else", "explicit"}


class Function:
    def __init__(self, path, line, name, lines):
        self.path, self.line, self.name, self.lines = path, line, name, lines


class Reader:
    """Walks the tokens of one file: namespaces, linkage blocks and class
    bodies hold declarations; a function's body is counted and searched only
    for local classes; any other braces (initializers) are skipped whole."""

    def __init__(self, path, tokens, macros):
        self.path = path
        self.toks = tokens
        self.macros = macros  # names the tree #defines: never a function's name
        self.match = self.pair_brackets()
        self.found = []

    def pair_brackets(self):
        match, stack = {}, []
        for k, t in enumerate(self.toks):
            if t.kind != "punct":
                continue
            if t.text in OPEN:
                stack.append(k)
            elif t.text in (")", "]", "}"):
                # An unbalanced file (a macro that opens a brace) is read as far as it goes.
                while stack and OPEN[self.toks[stack[-1]].text] != t.text:
                    stack.pop()
                if stack:
                    match[stack.pop()] = k
        return match

    def close_of(self, k):
        return self.match.get(k, len(self.toks) - 1)

    def run(self):
        self.scope(0, len(self.toks), [], in_function=False)
        return self.found

    def scope(self, start, end, names, in_function):
        """Reads the declarations between start and end (exclusive): those
        of a namespace, a class or, when in_function, a function's body."""
        k = start
        stmt = []  # indices of the tokens of the declaration being read, groups folded
        while k < end:
            t = self.toks[k]
            if t.kind == "punct" and t.text in (";",):
                stmt = []
                k += 1
                continue
            if t.kind == "punct" and t.text == ":" and len(stmt) == 1 and \
                    self.toks[stmt[0]].text in ("public", "private", "protected"):
                stmt = []
                k += 1
                continue
            if t.kind == "id" and t.text == "template" and self.at(k + 1, "<"):
                stmt.append(k)
                k = self.skip_angles(k + 1)
                continue
            if t.kind == "punct" and t.text in ("(", "["):
                stmt.append(k)
                k = self.close_of(k) + 1
                continue
            if t.kind == "punct" and t.text == "{":
                k, stmt = self.block(k, stmt, names, in_function)
                continue
            if t.kind == "punct" and t.text in (")", "]", "}"):
                k += 1  # unbalanced: a macro's half
                continue
            stmt.append(k)
            k += 1

    def at(self, k, text):
        return k < len(self.toks) and self.toks[k].text == text and self.toks[k].kind == "punct"

    def skip_angles(self, k):
        """Past the template parameter list opening at k (a "<")."""
        depth = 0
        while k < len(self.toks):
            t = self.toks[k]
            if t.kind == "punct":
                if t.text in ("(", "[", "{"):
                    k = self.close_of(k) + 1
                    continue
                if t.text == "<":
                    depth += 1
                elif t.text == ">":
                    depth -= 1
                elif t.text == ">>":
                    depth -= 2
                elif t.text in (";", "}"):
                    return k
                if depth <= 0:
                    return k + 1
            k += 1
        return k

    def block(self, k, stmt, names, in_function):
        """A brace at k ends the declaration stmt; reads what it opens and
        returns where to go on and the declaration's tokens left to read."""
        close = self.close_of(k)
        texts = [self.toks[j].text for j in stmt]
        kinds = [self.toks[j].kind for j in stmt]
        if not in_function:
            if "namespace" in texts and "=" not in texts:
                at = texts.index("namespace")
                ns = "::".join(t for t in texts[at + 1:] if t not in ("::", "inline")) or "(anonymous)"
                self.scope(k + 1, close, names + ([] if ns == "(anonymous)" else [ns]), False)
                return close + 1, []
            if texts == ["extern", ""] and kinds[1] == "str":
                self.scope(k + 1, close, names, False)
                return close + 1, []
            head = self.function_head(stmt)
            if head is not None:
                at, init_list = head
                before = self.toks[k - 1]
                if init_list and (before.kind == "id" or before.text == ">"):
                    # A member's or a base's braces in a constructor's initializer list.
                    return close + 1, stmt + [k]
                return self.function(k, at, names)
        head = self.class_head(stmt, in_function)
        if head is not None:
            self.scope(k + 1, close, names + [head], False)
            return close + 1, stmt + [k]
        if in_function:
            # A block, a lambda's body, an initializer: all of the function;
            # a local class in it is found by reading it as a body too.
            self.scope(k + 1, close, names, True)
            return close + 1, stmt + [k]
        return close + 1, stmt + [k]  # an initializer: no function is in it

    def function_head(self, stmt):
        """(index of the token that names the function, whether an
        initializer list follows its parameters) when stmt is the head of a
        function whose body may follow, else None."""
        for pos, j in enumerate(stmt):
            t = self.toks[j]
            if t.kind == "punct" and t.text == "=":
                return None  # a variable: its braces are an initializer (or a lambda's body)
            if t.kind != "punct" or t.text != "(" or pos == 0:
                continue
            name = self.name_before(stmt, pos)
            if name is None:
                continue
            tail = self.tail(stmt[pos + 1:])
            if tail is not None:
                return stmt[name], tail == ":"
        return None

    def name_before(self, stmt, pos):
        """The position in stmt of the name a parenthesis at pos follows
        (Put in Put<int>(...)), or None when it follows no function's name."""
        i = pos - 1
        if self.toks[stmt[i]].text == ">":  # explicit template arguments
            depth = 0
            while i >= 0:
                depth += {">": 1, ">>": 2, "<": -1}.get(self.toks[stmt[i]].text, 0)
                if depth <= 0:
                    break
                i -= 1
            i -= 1
        if i < 0:
            return None
        t = self.toks[stmt[i]]
        if t.kind != "id" or t.text in NOT_A_NAME or t.text in self.macros:
            return None
        return i

    def tail(self, rest):
        """When the tokens after a parameter list may stand before a
        function's body, the word that lets anything follow ("->", ":",
        "requires", "try") or ""; else None. An attribute, and a macro of
        the tree (a lock annotation such as REQUIRES(mu_)), may stand there."""
        i = 0
        while i < len(rest):
            t = self.toks[rest[i]]
            if t.text in ("->", ":", "requires", "try") and t.kind in ("punct", "id"):
                return t.text  # a trailing return type, an initializer list, a constraint
            after = self.toks[rest[i - 1]].text if i > 0 else ""
            if t.kind == "punct" and (t.text == "[" or (t.text == "(" and (after in ("noexcept", "throw") or
                                                                           after in self.macros))):
                i += 1  # an attribute, or the arguments of noexcept, throw or a macro
                continue
            if t.text not in FUNCTION_TAIL and t.text not in self.macros:
                return None
            i += 1
        return ""

    def class_head(self, stmt, in_function):
        """The class's name when stmt opens a class body, else None (an enum
        holds no functions and is skipped like an initializer)."""
        texts = [self.toks[j].text for j in stmt]
        kinds = [self.toks[j].kind for j in stmt]
        for pos, text in enumerate(texts):
            if kinds[pos] != "id" or text not in CLASS_KEYS:
                continue
            if (pos > 0 and texts[pos - 1] == "enum") or "=" in texts:
                return None
            if in_function and ((pos > 0 and texts[pos - 1] in ("return", "new")) or "(" in texts[pos:]):
                return None
            name = None
            for word, kind in zip(texts[pos + 1:], kinds[pos + 1:]):
                if word in (":", "final", "<"):
                    break
                if kind == "id" and word not in self.macros:
                    name = word
            return name or "(anonymous)"
        return None

    def function(self, k, at, names):
        """Counts the function whose body opens at k and whose name ends at
        token at; returns where to go on and an empty declaration."""
        name, name_line = self.name_of(at)
        begin, close = self.toks[k].line, self.close_of(k)
        if k > 0 and self.toks[k - 1].text == "try":
            # A function-try-block's body runs from "try" to its last handler.
            begin = self.toks[k - 1].line
            nxt = close + 1
            while nxt < len(self.toks) and self.toks[nxt].text == "catch" and self.at(nxt + 1, "("):
                brace = self.close_of(nxt + 1) + 1
                if not self.at(brace, "{"):
                    break
                close = self.close_of(brace)
                nxt = close + 1
        self.found.append(Function(self.path, name_line, "::".join(names + [name]),
                                   self.toks[close].line - begin))
        self.scope(k + 1, self.close_of(k), names + [name], True)
        return close + 1, []

    def name_of(self, j):
        """The declarator's name ending at token j: Router::StreamProvider,
        ~Conn, operator==, operator bool, Table<T>::Get."""
        toks = self.toks
        parts = [toks[j].text]
        i = j - 1
        if toks[j].kind == "id" and i >= 0 and toks[i].text == "operator":
            parts.insert(0, "operator ")
            i -= 1
        while i >= 0 and toks[i].text in ("::", "~"):
            parts.insert(0, toks[i].text)
            i -= 1
            if toks[i + 1].text == "~":
                continue
            if i >= 0 and toks[i].text == ">":
                depth = 0
                while i >= 0:
                    depth += {">": 1, ">>": 2, "<": -1}.get(toks[i].text, 0)
                    i -= 1
                    if depth <= 0:
                        break
            if i >= 0 and toks[i].kind == "id":
                parts.insert(0, toks[i].text)
                i -= 1
        return "".join(parts), toks[j].line


DEFINE_RE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)", re.M)


def balanced(tokens):
    depth = 0
    for t in tokens:
        if t.kind == "punct" and t.text in ("{", "}"):
            depth += 1 if t.text == "{" else -1
            if depth < 0:
                return False
    return depth == 0


def functions(path, text, macros=frozenset()):
    """The functions of one file, whose text is given; macros are the names
    the tree defines as macros."""
    tokens = Lexer(text, every_branch=True).run()
    if not balanced(tokens):
        tokens = Lexer(text, every_branch=False).run()
    return Reader(path, tokens, macros).run()


def production_files(root):
    for top in ROOTS:
        for path in source_files(root, top):
            if not is_test_source(path):
                yield path


def check(root, max_lines):
    texts = {}
    for path in production_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            texts[path] = f.read()
    macros = {name for text in texts.values() for name in DEFINE_RE.findall(text)}
    faults = []
    for path, text in texts.items():
        for fn in functions(path, text, macros):
            if fn.lines > max_lines:
                faults.append(f"{fn.path}:{fn.line}: {fn.name} ({fn.lines} lines)")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="top of the source tree")
    parser.add_argument("--max", type=int, default=MAX_LINES, help="most lines a function may have")
    args = parser.parse_args()
    faults = check(args.root, args.max)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-function-size: {len(faults)} function(s) over {args.max} lines: give them named steps",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Helpers of scripts/lint.

given ROOT [--update]: the *IgnoredRegexp options of ROOT/.clang-tidy must
match the list in ROOT/.clang-tidy.names; --update writes them.

collisions FILE...: reports names declared in one class, struct or namespace
that differ only in letter case (Dial beside dial), which clang-tidy does not
check. The scan is lexical: declarations at the scope's own brace level, and
out-of-line definitions (Scope::name) in source files.
"""
import re
import sys

BEGIN = "  # BEGIN given names\n"
END = "  # END given names\n"
OPT = re.compile(r"^\s*readability-identifier-naming\.(\w+?)(Case|IgnoredRegexp):")


def given_lines(root):
    with open(f"{root}/.clang-tidy.names") as f:
        names = [ln.strip() for ln in f if ln.strip() and not ln.startswith("#")]
    with open(f"{root}/.clang-tidy") as f:
        text = f.read()
    kinds = []
    for ln in text.splitlines():
        m = OPT.match(ln)
        if m and m.group(2) == "Case" and m.group(1) not in kinds:
            kinds.append(m.group(1))
    regex = "^(" + "|".join(re.escape(n) for n in sorted(names)) + ")$"
    lines = [f"  readability-identifier-naming.{k}IgnoredRegexp: '{regex}'\n" for k in kinds]
    return text, "".join(lines)


def given(root, update):
    text, lines = given_lines(root)
    head, rest = text.split(BEGIN, 1)
    current, tail = rest.split(END, 1)
    if current == lines:
        return 0
    if update:
        with open(f"{root}/.clang-tidy", "w") as f:
            f.write(head + BEGIN + lines + END + tail)
        return 0
    print(".clang-tidy: the given names differ from .clang-tidy.names; run scripts/lint --update",
          file=sys.stderr)
    return 1


TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                   r"'(?:\\.|[^'\\\n])*'|\w+|::|[{}();=\[\]<>,:~]", re.S)
SCOPE_WORDS = {"class", "struct", "union", "namespace"}
SKIP = {"return", "if", "while", "for", "switch", "sizeof", "decltype", "operator",
        "static_assert", "alignof", "bool", "int", "char", "void", "auto", "const", "noexcept", "requires", "co_return", "co_await", "catch"}


def tokens(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in TOKEN.finditer(text):
        t = m.group(0)
        if t.startswith(("//", "/*", '"', "'", 'R"')) or t.startswith("#"):
            continue
        yield t, text.count("\n", 0, m.start()) + 1


def declarations(path):
    """Yields (scope, name, line) for the functions and variables the file
    declares. Types are left out: a type beside its accessor (Kind, kind())
    is the usual idiom and cannot be confused at a call."""
    toks = list(tokens(path))
    stack = []  # qualified scope names; None for a function body or an initializer
    pending = None
    for i, (t, line) in enumerate(toks):
        if t in SCOPE_WORDS and i + 1 < len(toks) and re.match(r"\w", toks[i + 1][0]):
            j = i + 1
            while j + 2 < len(toks) and toks[j + 1][0] == "::":
                j += 2
            pending = "::".join(toks[k][0] for k in range(i + 1, j + 1, 2))
        elif t == ";":
            pending = None
        elif t == "{":
            outer = stack[-1] if stack else ""
            if pending is None or outer is None:
                stack.append(None)
            else:
                stack.append(f"{outer}::{pending}" if outer else pending)
            pending = None
        elif t == "}":
            if stack:
                stack.pop()
        elif re.match(r"[A-Za-z_]\w*$", t) and t not in SKIP and i + 1 < len(toks):
            nxt = toks[i + 1][0]
            prev = toks[i - 1][0] if i else ""
            scope = stack[-1] if stack else ""
            if scope is None or prev in SCOPE_WORDS or prev in ("enum", "using"):
                continue
            if prev == "::" and nxt == "(" and i >= 2:
                owner = toks[i - 2][0]
                yield (f"{scope}::{owner}" if scope else owner), t, line
            elif prev not in ("::", ".", "->", "~", ",", "(", "=") and nxt in ("(", ";", "=", "{"):
                yield scope, t, line


def collisions(paths):
    seen = {}
    found = 0
    for path in paths:
        for scope, name, line in declarations(path):
            key = (scope, name.lower())
            first = seen.setdefault(key, (name, path, line))
            if first[0] != name:
                print(f"{path}:{line}: '{name}' differs only in case from '{first[0]}' "
                      f"({first[1]}:{first[2]}) in scope '{scope}'")
                found += 1
                seen[key] = (name, path, line)
    return 1 if found else 0


if __name__ == "__main__":
    if sys.argv[1] == "given":
        sys.exit(given(sys.argv[2], "--update" in sys.argv[3:]))
    sys.exit(collisions(sys.argv[2:]))

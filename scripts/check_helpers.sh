#!/usr/bin/env bash
# Lists every small helper written again outside the library that owns it:
#
#   - a function named Split, Trim, TrimSpace, ToLower, ToUpper, Lower or
#     Upper (in any letter case, with or without underscores) defined outside
#     vask/strings;
#   - std::tolower / std::toupper outside vask/strings (the ASCII forms are
#     vask::strings::ToLowerAscii, ToUpperAscii, LowerAscii, UpperAscii and
#     EqualFoldAscii);
#   - strcasecmp / strncasecmp outside vask/strings;
#   - a descriptor owner (class or struct Fd, ScopedFd, UniqueFd, ...) outside
#     vask/files, whose UniqueFd is the one owner;
#   - strptime, or sscanf reading numbers joined by '-', ':' or '/' (a date or
#     a time), outside vask/timeutil;
#   - curl_easy_init outside vask/http/client, the one libcurl transfer.
#
#   bash scripts/check_helpers.sh [repo]
#
# Tests (*_test.cpp), benchmarks (*_bench.cpp, bench/), fuzz harnesses
# (fuzz_*), test-only headers (*_testing.h, testing_*.h, *_fixture.h,
# test_fixture.h, testing/ folders) and the stand-ins (platform/) are left
# out. Comments and string literals are not read as code.
# Exits 1 with one "file:line: what" line per finding, 0 when clean.
set -euo pipefail

repo="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

exec python3 - "$repo" <<'PY'
import os
import re
import sys

repo = sys.argv[1]

STRINGS_LIB = "vask/strings"
FD_LIB = "vask/files"
TIME_LIB = "vask/timeutil"
# The one library that drives libcurl. Every outside service (the
# framework's client, the device database, the OAuth2 providers, the
# Microsoft 365 transport, the rclone daemon's UNIX socket) sends through it
# and keeps its own retries, bounds and error texts.
CURL_LIBS = [
    "vask/http/client",
]
# Files or folders that keep the findings of one rule, with the reason.
ALLOWED = {
    # The blacklist checker's own name for its Unicode folding, a forward to
    # vask::strings::ToLowerUnicode that its callers and tests use.
    ("internal/strchecker/strchecker.cpp", "helper"),
}

# Top folders that hold no product code, and the names of files (by their
# stem) that only tests build: tests, benchmarks, fuzz harnesses, test
# headers and fixtures.
NOT_PRODUCT_TOP = {".git", "platform", "bench", "migrations", "configs", "scripts", "cmake", "node_modules"}
TEST_STEM = re.compile(r"fuzz_.*|.*_(?:test|bench|testing|fixture)|testing_.*|test_fixture")
PRODUCT_SOURCE = re.compile(r"[^.].*\.(?:h|hpp|cpp|cc)")


def sources():
    """Product sources as paths relative to the repository, in order."""
    found = []
    for top, dirs, files in os.walk(repo):
        rel = os.path.relpath(top, repo)
        # A testing/ folder anywhere holds test helpers only.
        dirs[:] = [d for d in dirs if d != "testing" and not (rel == "." and (d in NOT_PRODUCT_TOP or d.startswith("build")))]
        found += [os.path.normpath(os.path.join(rel, f)) for f in files
                  if PRODUCT_SOURCE.fullmatch(f) and not TEST_STEM.fullmatch(f.rsplit(".", 1)[0])]
    return sorted(found)


LITERAL = re.compile(
    r'//[^\n]*'
    r'|/\*.*?(?:\*/|\Z)'
    r'|(?<![\w])R"(?P<delim>[^()\\ "]{0,16})\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<str>(?:\\.|[^"\\\n])*)"?'
    r"|'(?:\\.|[^'\\\n])*'?",
    re.S)


def blank_out(text):
    """The text with comments blanked and string and character literals
    emptied (their quotes kept), so that line numbers stay; and the list of
    string literals as (offset, body)."""
    literals = []

    def blank(m):
        whole = m.group(0)
        if m.group("raw") is not None:
            literals.append((m.start(), m.group("raw")))
        elif m.group("str") is not None:
            literals.append((m.start(), m.group("str")))
        if whole.startswith("/"):
            return re.sub(r"[^\n]", " ", whole)
        return whole[0] + re.sub(r"[^\n]", " ", whole[1:-1]) + whole[-1] if len(whole) > 1 else whole

    return LITERAL.sub(blank, text), literals


HELPER_NAMES = {"split", "trim", "trimspace", "tolower", "toupper", "lower", "upper"}
NAME = r"[A-Za-z_]\w*"
# The patterns start with their word so that a file is searched quickly;
# what stands before the word is checked apart (not after "." or "->").
# A helper's name followed by "(": a call, a declaration or a definition.
CALLED = re.compile(r"(?i:split|trim|trim_?space|to_?lower|to_?upper|lower|upper)\s*\(")
# What may stand before a defined function's name: the end of a return type.
TYPE_END = re.compile(r"(?:[\w>*&]|\]\])\s*$")
NOT_TYPE = {"return", "else", "new", "delete", "throw", "case", "co_return", "co_yield", "sizeof",
            "decltype", "typeid", "alignof", "noexcept", "and", "or", "not"}
LAMBDA = re.compile(r"auto\s*&{0,2}\s*(" + NAME + r")\s*=\s*\[")
CASE_CALL = re.compile(r"(tolower|toupper|towlower|towupper)\b")
CASECMP = re.compile(r"(strn?casecmp)\b")
FD_CLASS = re.compile(r"(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w*(?:Fd|FD)|FileDescriptor)\s*(?:final\s*)?[{:]")
STRPTIME = re.compile(r"strptime\s*\(")
SSCANF = re.compile(r"sscanf\s*\(")
TIME_FORMAT = re.compile(r"%\d*d\s*[-:/]\s*%\d*d")
CURL_INIT = re.compile(r"curl_easy_init\b")
# A file none of these words appear in is not read further.
WORDS = re.compile(r"(?i:split|trim|lower|upper|casecmp)|Fd|FD|FileDescriptor|strptime|sscanf|curl_easy_init")


def starts_word(code, at):
    """True when the match at `at` begins a name that is not a member."""
    if at > 0 and (code[at - 1].isalnum() or code[at - 1] == "_"):
        return False
    return not (code[at - 1:at] == "." or code[max(0, at - 2):at] == "->")


def words(pattern, code):
    return (m for m in pattern.finditer(code) if starts_word(code, m.start()))


def helper_name(name):
    return name.replace("_", "").lower() in HELPER_NAMES


def close_paren(code, at):
    """Index just past the parenthesis matching the one at `at`, or -1."""
    depth = 0
    for j in range(at, len(code)):
        if code[j] == "(":
            depth += 1
        elif code[j] == ")":
            depth -= 1
            if depth == 0:
                return j + 1
    return -1


AFTER_PARAMS = re.compile(r"\s*(?:(?:const|noexcept|override|final|volatile|&&|&)\s*|->\s*(?:[^{;=:]|::)+)*(\{|:)")


def is_definition(code, m):
    before = code[max(0, m.start() - 200):m.start()]
    # "std::string Text::Split(" defines a member: read the type before "Text::".
    before = re.sub(r"(?:" + NAME + r"\s*::\s*)+$", "", before)
    prev = re.search(r"(" + NAME + r")\s*[*&]*\s*$", before)
    if prev and prev.group(1) in NOT_TYPE:
        return False
    # After "=", "(", "," or ";" the name is called, not defined.
    if not TYPE_END.search(before):
        return False
    end = close_paren(code, m.end() - 1)
    if end < 0:
        return False
    tail = AFTER_PARAMS.match(code, end)
    if not tail:
        return False
    if tail.group(1) == ":":
        # A constructor's initialiser list, not a ternary or a label.
        return bool(re.match(r"\s*:\s*" + NAME + r"\s*[({]", code[tail.start(1):]))
    return True


def line_of(code, offset):
    return code.count("\n", 0, offset) + 1


def inside(path, lib):
    return path == lib or path.startswith(lib + "/")


findings = []


def report(path, code, offset, rule, what):
    if any(rule == r and inside(path, p) for p, r in ALLOWED):
        return
    findings.append((path, line_of(code, offset), what))


for path in sources():
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    if not WORDS.search(text):
        continue
    code, literals = blank_out(text)
    folder = os.path.dirname(path)
    if not inside(folder, STRINGS_LIB):
        for m in words(CALLED, code):
            name = m.group(0).rstrip("( \t\n")
            if is_definition(code, m):
                report(path, code, m.start(), "helper",
                       f"{name} defined outside {STRINGS_LIB} (use vask::strings)")
        for m in words(LAMBDA, code):
            if helper_name(m.group(1)):
                report(path, code, m.start(1), "helper",
                       f"{m.group(1)} defined outside {STRINGS_LIB} (use vask::strings)")
        for m in words(CASE_CALL, code):
            report(path, code, m.start(1), "case",
                   f"{m.group(1)} outside {STRINGS_LIB} (use vask::strings ToLowerAscii/ToUpperAscii/LowerAscii/UpperAscii)")
        for m in words(CASECMP, code):
            report(path, code, m.start(1), "casecmp",
                   f"{m.group(1)} outside {STRINGS_LIB} (use vask::strings::EqualFoldAscii)")
    if not inside(folder, FD_LIB):
        for m in words(FD_CLASS, code):
            report(path, code, m.start(1), "fd",
                   f"descriptor owner {m.group(1)} outside {FD_LIB} (use vask::files::UniqueFd)")
    if not inside(folder, TIME_LIB):
        for m in words(STRPTIME, code):
            report(path, code, m.start(), "time", f"strptime outside {TIME_LIB} (use vask::timeutil)")
        for m in words(SSCANF, code):
            end = close_paren(code, m.end() - 1)
            end = len(code) if end < 0 else end
            formats = [body for at, body in literals if m.end() <= at < end]
            if any(TIME_FORMAT.search(body) for body in formats):
                report(path, code, m.start(), "time",
                       f"sscanf reading a date or time outside {TIME_LIB} (use vask::timeutil)")
    if not any(inside(folder, lib) for lib in CURL_LIBS):
        for m in words(CURL_INIT, code):
            report(path, code, m.start(), "curl",
                   "curl_easy_init outside vask/http/client")

findings.sort()
for path, lineno, what in findings:
    print(f"{path}:{lineno}: {what}")
print(f"helpers written again: {len(findings)}")
sys.exit(1 if findings else 0)
PY

#!/usr/bin/env bash
# Lists every mechanism written again outside the one library that owns it:
#
#   - a function or named lambda whose name starts with Split or Trim, or has
#     a word Lower or Upper (ToLower, to_upper, LowerCopy, lowercase_name),
#     defined outside vask/strings;
#   - std::tolower / std::toupper, and ASCII case arithmetic (c - 'A' + 'a',
#     c += 'a' - 'A', c - 32 or c ^ 0x20 beside a test of the letter),
#     outside vask/strings (the ASCII forms are vask::strings::ToLowerAscii,
#     ToUpperAscii, LowerAscii, UpperAscii and EqualFoldAscii);
#   - strcasecmp / strncasecmp outside vask/strings;
#   - a hexadecimal digit's value (a function named Hex... taking one char,
#     or c - 'a' + 10) and percent-decoding (a '%' followed by two digits
#     read as hex) outside vask/strings, whose hex.h is the one helper;
#   - a descriptor owner (class or struct Fd, ScopedFd, UniqueFd,
#     FileDescriptor, FileHandle, ...) outside vask/files, whose UniqueFd is
#     the one owner;
#   - strptime, std::get_time, from_stream, std::chrono::parse, or sscanf
#     reading numbers joined by '-', ':' or '/' (a date or a time), outside
#     vask/timeutil;
#   - curl_easy_init outside vask/http/client, the one libcurl transfer;
#   - a worker or thread pool (a class named WorkerPool, ThreadPool,
#     TaskPool, ..., or one holding both a queue of functions and a vector of
#     threads) outside vask/workers;
#   - a Headers class outside vask/http;
#   - fork, vfork, posix_spawn(p) or clone outside pkg/osext, the one
#     spawner.
#
# A use that must stay says why where it stands, on its line or the line
# above it:
#
#   // helpers-check: allow <reason>
#
#   bash scripts/check_helpers.sh [repo]
#
# Tests (*_test.cpp), benchmarks (*_bench.cpp, bench/), fuzz harnesses
# (fuzz_*), test-only headers (*_testing.h, testing_*.h, *_fixture.h,
# test_fixture.h, testing/ folders), sources that only a sundrel_test
# binary builds, and the stand-ins (platform/) are left out. Comments and
# string literals are not read as code.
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
POOL_LIB = "vask/workers"
HEADERS_LIB = "vask/http"
SPAWN_LIB = "pkg/osext"
# The one library that drives libcurl. Every outside service (the
# framework's client, the device database, the OAuth2 providers, the
# Microsoft 365 transport, the rclone daemon's UNIX socket) sends through it
# and keeps its own retries, bounds and error texts.
CURL_LIBS = [
    "vask/http/client",
]
# Files or folders that keep the findings of one rule, with the reason.
# A use that must stay says so where it stands instead, with a comment on its
# line or the line above it:
#
#   // helpers-check: allow <why this one cannot use the shared helper>
ALLOWED = {
    # The blacklist checker's own name for its Unicode folding, a forward to
    # vask::strings::ToLowerUnicode that its callers and tests use.
    ("internal/strchecker/strchecker.cpp", "helper"),
    # SplitName cuts a path into its folder, stem and extension for the
    # copy names ("a (1).txt"); no field split. (Its file had another owner
    # when this check came; a marker at the definition can replace this.)
    ("internal/fileops/file.cpp", "helper"),
}
ALLOW_MARKER = re.compile(r"//\s*helpers-check:\s*allow\s+\S")

# Top folders that hold no product code, and the names of files (by their
# stem) that only tests build: tests, benchmarks, fuzz harnesses, test
# headers and fixtures.
NOT_PRODUCT_TOP = {".git", "platform", "bench", "migrations", "configs", "scripts", "cmake", "node_modules"}
TEST_STEM = re.compile(r"fuzz_.*|.*_(?:test|bench|testing|fixture)|testing_.*|test_fixture")
PRODUCT_SOURCE = re.compile(r"[^.].*\.(?:h|hpp|cpp|cc)")
# sundrel_test(name SOURCES ...): the sources a test binary alone builds.
TEST_TARGET = re.compile(r"\bsundrel_test\s*\(([^)]*)\)", re.S)
LIBRARY_TARGET = re.compile(r"\b(?:sundrel_library|add_library|add_executable|target_sources)\s*\(([^)]*)\)", re.S)


def test_only_sources(top, files):
    """Sources a CMakeLists.txt names in its test binaries and in nothing else."""
    if "CMakeLists.txt" not in files:
        return set()
    with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8", errors="replace") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    names = lambda pattern: {w for m in pattern.finditer(text) for w in m.group(1).split()}
    return names(TEST_TARGET) - names(LIBRARY_TARGET)


def sources():
    """Product sources as paths relative to the repository, in order."""
    found = []
    for top, dirs, files in os.walk(repo):
        rel = os.path.relpath(top, repo)
        # A testing/ folder anywhere holds test helpers only.
        dirs[:] = [d for d in dirs if d != "testing" and not (rel == "." and (d in NOT_PRODUCT_TOP or d.startswith("build")))]
        tests = test_only_sources(top, files)
        found += [os.path.normpath(os.path.join(rel, f)) for f in files
                  if PRODUCT_SOURCE.fullmatch(f) and not TEST_STEM.fullmatch(f.rsplit(".", 1)[0]) and f not in tests]
    return sorted(found)


LITERAL = re.compile(
    r'//[^\n]*'
    r'|/\*.*?(?:\*/|\Z)'
    r'|(?<![\w])R"(?P<delim>[^()\\ "]{0,16})\((?P<raw>.*?)\)(?P=delim)"'
    r'|"(?P<str>(?:\\.|[^"\\\n])*)"?'
    r"|'(?:\\.|[^'\\\n])*'?",
    re.S)


def blank_out(text):
    """The text with comments blanked and string literals emptied (their
    quotes kept), so that line numbers stay; and the list of string literals
    as (offset, body). Character literals stay: the case and hex rules read
    them."""
    literals = []

    def blank(m):
        whole = m.group(0)
        if whole.startswith("'"):
            return whole
        if m.group("raw") is not None:
            literals.append((m.start(), m.group("raw")))
        elif m.group("str") is not None:
            literals.append((m.start(), m.group("str")))
        if whole.startswith("/"):
            return re.sub(r"[^\n]", " ", whole)
        return whole[0] + re.sub(r"[^\n]", " ", whole[1:-1]) + whole[-1] if len(whole) > 1 else whole

    return LITERAL.sub(blank, text), literals


NAME = r"[A-Za-z_]\w*"
# The patterns start with their word so that a file is searched quickly;
# what stands before the word is checked apart (not after "." or "->").
# A name followed by "(": a call, a declaration or a definition.
CALLED = re.compile(NAME + r"\s*\(")
# What may stand before a defined function's name: the end of a return type.
TYPE_END = re.compile(r"(?:[\w>*&]|\]\])\s*$")
NOT_TYPE = {"return", "else", "new", "delete", "throw", "case", "co_return", "co_yield", "sizeof",
            "decltype", "typeid", "alignof", "noexcept", "and", "or", "not"}
LAMBDA = re.compile(r"auto\s*&{0,2}\s*(" + NAME + r")\s*=\s*\[[^\]]*\]\s*(\([^)]*\))?")
CASE_CALL = re.compile(r"(tolower|toupper|towlower|towupper)\b")
CASECMP = re.compile(r"(strn?casecmp)\b")
# Case by arithmetic on letters: c - 'A' + 'a', c += 'a' - 'A', c | 0x20 or
# c - 32 beside a test of the letter range.
CASE_LETTERS = re.compile(r"'[aA]'\s*[-+]\s*'[aA]'|'[aA]'\s*-\s*'[aA]'")
CASE_BIT = re.compile(r"(?:[-+|^]=?|&=?\s*~)\s*(?:32|0x20|' ')(?![\w.'])|&=?\s*(?:0x[dD][fF]|0x5[fF]|223|95)\b")
LETTER_RANGE = re.compile(r"[<>]=?\s*'[aAzZ]'|'[aAzZ]'\s*[<>]=?")
FD_CLASS = re.compile(r"(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w*(?:Fd|FD)|\w*FileDescriptor|\w*File(?:Handle|Desc))\s*(?:final\s*)?[{:]")
STRPTIME = re.compile(r"strptime\s*\(")
GET_TIME = re.compile(r"(get_time|from_stream|chrono::parse)\s*\(")
SSCANF = re.compile(r"sscanf\s*\(")
TIME_FORMAT = re.compile(r"%\d*d\s*[-:/]\s*%\d*d")
CURL_INIT = re.compile(r"curl_easy_init\b")
# The value of a hexadecimal digit by arithmetic: c - 'a' + 10.
HEX_ARITHMETIC = re.compile(r"'[aA]'\s*\+\s*10\b|\b10\s*\+\s*\(?\s*\w+\s*-\s*'[aA]'|'[aA]'\s*-\s*10\b")
# One char in, as a hex digit function takes it.
CHAR_PARAM = re.compile(r"\(\s*(?:const\s+)?(?:(?:un)?signed\s+)?char\s*\w*\s*\)")
# A '%' looked for, then two hex digits read after it.
PERCENT = re.compile(r"[!=]=\s*'%'|'%'\s*[!=]=")
HEX_READ = re.compile(r"(?i:hex)\w*\s*\(|isxdigit|,\s*16\s*\)|\*\s*16\b|<<\s*4\b")
POOL_CLASS = re.compile(r"(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?((?:" + NAME + r"\s*::\s*)*" + NAME + r")\s*(?:final\s*)?(?:\{|:(?!:))")
POOL_WORDS = {"worker", "workers", "thread", "threads", "task", "tasks", "job", "jobs", "executor", "handler", "work"}
THREADS = re.compile(r"std::vector\s*<\s*std::j?thread\s*>")
TASK_QUEUE = re.compile(r"std::(?:deque|queue|list|vector)\s*<\s*std::(?:move_only_)?function\b")
HEADERS_CLASS = re.compile(r"(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w*Headers)\s*(?:final\s*)?[{:]")
SPAWN = re.compile(r"(fork|vfork|posix_spawnp?|clone3?)\s*\(")
# A file none of these words appear in is not read further.
WORDS = re.compile(r"(?i:split|trim|lower|upper|casecmp|hex|thread|pool|headers|fork|spawn|clone)|'|Fd|FD|"
                   r"File(?:Descriptor|Handle|Desc)|strptime|get_time|from_stream|chrono::parse|sscanf|curl_easy_init")


def starts_word(code, at):
    """True when the match at `at` begins a name that is not a member."""
    if at > 0 and (code[at - 1].isalnum() or code[at - 1] == "_"):
        return False
    return not (code[at - 1:at] == "." or code[max(0, at - 2):at] == "->")


def words(pattern, code):
    return (m for m in pattern.finditer(code) if starts_word(code, m.start()))


def name_words(name):
    """The words of a name, lower case: "SplitOnCommas" -> split, on, commas;
    "split_csv" -> split, csv; "ToLowerAscii" -> to, lower, ascii."""
    return [w.lower() for w in re.findall(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|\d+", name)]


def helper_name(name):
    """A name the strings library owns: Split* and Trim*, and any with a
    word Lower* or Upper* (lower, lowercase, ToUpper, upper_ascii)."""
    w = name_words(name)
    return bool(w) and (w[0].startswith(("split", "trim")) or
                        any(x.startswith(("lower", "upper")) or x in ("tolower", "toupper") for x in w))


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


def close_brace(code, at):
    """Index just past the brace matching the first one from `at`, or the end."""
    depth = 0
    for j in range(code.find("{", at), len(code)):
        if j < 0:
            break
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return j + 1
    return len(code)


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


def definitions(code, wanted):
    """(offset, name, parameter list) of every function and named lambda
    defined in the code whose name `wanted` takes."""
    for m in words(CALLED, code):
        if wanted(m.group(0).rstrip("( \t\n")) and is_definition(code, m):
            end = close_paren(code, m.end() - 1)
            yield m.start(), m.group(0).rstrip("( \t\n"), code[m.end() - 1:end]
    for m in words(LAMBDA, code):
        if wanted(m.group(1)):
            yield m.start(1), m.group(1), m.group(2) or ""


def line_of(code, offset):
    return code.count("\n", 0, offset) + 1


def inside(path, lib):
    return path == lib or path.startswith(lib + "/")


findings = []


def report(path, code, offset, rule, what):
    if any(rule == r and inside(path, p) for p, r in ALLOWED):
        return
    lineno = line_of(code, offset)
    if any(ALLOW_MARKER.search(line) for line in source_lines[max(0, lineno - 2):lineno]):
        return
    findings.append((path, lineno, what))


# Calls and classes that have one home: (home, pattern, rule, what is
# found, with {0} the pattern's first group).
HOMED = [
    (STRINGS_LIB, CASE_CALL, "case",
     "{0} outside vask/strings (use vask::strings ToLowerAscii/ToUpperAscii/LowerAscii/UpperAscii)"),
    (STRINGS_LIB, CASECMP, "casecmp", "{0} outside vask/strings (use vask::strings::EqualFoldAscii)"),
    (FD_LIB, FD_CLASS, "fd", "descriptor owner {0} outside vask/files (use vask::files::UniqueFd)"),
    (TIME_LIB, STRPTIME, "time", "strptime outside vask/timeutil (use vask::timeutil)"),
    (TIME_LIB, GET_TIME, "time", "{0} outside vask/timeutil (use vask::timeutil)"),
    (CURL_LIBS[0], CURL_INIT, "curl", "curl_easy_init outside vask/http/client"),
    (HEADERS_LIB, HEADERS_CLASS, "headers", "headers class {0} outside vask/http (use vask::http::server::Headers)"),
]
assert len(CURL_LIBS) == 1


def line_end(code, at):
    end = code.find("\n", at)
    return len(code) if end < 0 else end


def is_pool(code, m):
    """A class named a worker, thread, task or job pool, or one that holds
    both a queue of functions and a set of threads."""
    w = name_words(m.group(1))
    if len(w) >= 2 and w[-1] in ("pool", "pools") and w[-2] in POOL_WORDS:
        return True
    body = code[m.end() - 1:close_brace(code, m.end() - 1)] if code[m.end() - 1] == "{" else ""
    return bool(THREADS.search(body) and TASK_QUEUE.search(body))


def is_system_spawn(code, m):
    """A call of the system's fork, vfork, posix_spawn or clone: not a
    member, not some namespace's own function, not a definition."""
    if re.search(r"\w\s*::$", code[max(0, m.start() - 80):m.start()]):
        return False
    return not is_definition(code, m)


for path in sources():
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    if not WORDS.search(text):
        continue
    source_lines = text.split("\n")
    code, literals = blank_out(text)
    folder = os.path.dirname(path)
    for home, pattern, rule, what in HOMED:
        if not inside(folder, home):
            for m in words(pattern, code):
                at = m.start(1) if pattern.groups else m.start()
                report(path, code, at, rule, what.format(*(m.groups() or ("",))))
    if not inside(folder, STRINGS_LIB):
        for at, name, params in definitions(code, lambda name: helper_name(name) or "hex" in name.lower()):
            if helper_name(name):
                report(path, code, at, "helper", f"{name} defined outside {STRINGS_LIB} (use vask::strings)")
            elif "hex" in name_words(name) and CHAR_PARAM.fullmatch(params):
                report(path, code, at, "hex", f"hex digit {name} defined outside {STRINGS_LIB} (use vask::strings::HexDigit)")
        for m in HEX_ARITHMETIC.finditer(code):
            report(path, code, m.start(), "hex",
                   f"hex digit arithmetic outside {STRINGS_LIB} (use vask::strings::HexDigit)")
        for m in PERCENT.finditer(code):
            if HEX_READ.search(code, m.end(), m.end() + 400):
                report(path, code, m.start(), "percent",
                       f"percent-decoding outside {STRINGS_LIB} (use vask::strings::PercentDecode)")
        # Letters moved by arithmetic, or by 32 on a line that tests a letter
        # (that line or the one before it).
        case_bits = [m for m in CASE_BIT.finditer(code)
                     if LETTER_RANGE.search(code, code.rfind("\n", 0, code.rfind("\n", 0, m.start())) + 1,
                                            line_end(code, m.end()))]
        for m in list(CASE_LETTERS.finditer(code)) + case_bits:
            report(path, code, m.start(), "case",
                   f"ASCII case arithmetic outside {STRINGS_LIB} (use vask::strings LowerAscii/UpperAscii)")
    if not inside(folder, TIME_LIB):
        for m in words(SSCANF, code):
            end = close_paren(code, m.end() - 1)
            end = len(code) if end < 0 else end
            formats = [body for at, body in literals if m.end() <= at < end]
            if any(TIME_FORMAT.search(body) for body in formats):
                report(path, code, m.start(), "time",
                       f"sscanf reading a date or time outside {TIME_LIB} (use vask::timeutil)")
    if not inside(folder, POOL_LIB):
        for m in words(POOL_CLASS, code):
            if is_pool(code, m):
                report(path, code, m.start(1), "pool", f"worker pool {m.group(1)} outside {POOL_LIB} (use vask::workers)")
    if not inside(folder, SPAWN_LIB):
        for m in words(SPAWN, code):
            if is_system_spawn(code, m):
                report(path, code, m.start(), "spawn", f"{m.group(1)} outside {SPAWN_LIB} (use pkg/osext's Run or Spawn)")

findings.sort()
for path, lineno, what in findings:
    print(f"{path}:{lineno}: {what}")
print(f"helpers written again: {len(findings)}")
sys.exit(1 if findings else 0)
PY

#!/usr/bin/env bash
# Lists every error-code constant (kErr…) defined outside an errors.h, and
# every code literal ("E_…" or "Err…") written outside one, so that a
# family's codes stay together in the errors.h of its folder and handlers
# answer by the constant. Literals in comments are left alone.
#
#   bash scripts/check_error_codes.sh [repo]
#
# Product code only: tests (*_test.cpp, *_test*.h, testing_*.h, testing/
# folders), fixtures (*_fixture.h, test_fixture.h), fuzz harnesses
# (fuzz_*.cpp), benchmarks (*_bench.cpp, bench/) and the stand-ins (platform/)
# may write what they like. Exits 1 when it reports anything, 0
# otherwise.
set -euo pipefail

repo="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

exec python3 - "$repo" <<'PY'
import os
import re
import sys

repo = sys.argv[1]

ROOTS = ["cmd", "client", "internal", "orvane", "pkg", "vask"]
# A definition: a const or constexpr declaration naming kErr<Something>,
# with an initialiser ("= …" or "{…}"), plain or as a character array.
DEFINITION = re.compile(
    r"^\s*(?:inline\s+|static\s+)*(?:constexpr|const)\b[^=;()]*?"
    r"\b(kErr[A-Z]\w*)\s*(?:\[\s*\])?\s*(?:=(?!=)|\{)")
# A code literal: "E_FILE_NAME_TOO_LONG", "ErrNotFound".
CODE_LITERAL = re.compile(r'"(E_[A-Z0-9_]+|Err[A-Z][A-Za-z0-9]+)"')
# String and character literals and comments, in the order they start, so
# that a quote inside a comment or a "//" inside a string is read right.
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def exempt(rel):
    name = os.path.basename(rel)
    parts = rel.split("/")
    stem = os.path.splitext(name)[0]
    return ("_test" in name or name.startswith("fuzz_") or name.endswith("_bench.cpp")
            or stem.startswith("testing_") or stem.endswith("_fixture") or stem == "test_fixture"
            or "testing" in parts[:-1] or "bench" in parts[:-1] or "platform" in parts[:-1])


found = []
for root in ROOTS:
    top = os.path.join(repo, root)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("build"))
        for name in sorted(filenames):
            if not name.endswith((".h", ".cpp")) or name == "errors.h":
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, repo)
            if exempt(rel):
                continue
            folder = os.path.dirname(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, line in enumerate(text.splitlines(), 1):
                m = DEFINITION.match(line)
                if m:
                    found.append(f"{rel}:{number}: {m.group(1)} belongs in {folder}/errors.h")
            for token in TOKEN.finditer(text):
                m = CODE_LITERAL.fullmatch(token.group(0))
                if m:
                    number = text.count("\n", 0, token.start()) + 1
                    found.append(f"{rel}:{number}: code {m.group(0)} belongs in an errors.h as a constant")

for line in found:
    print(line)
sys.exit(1 if found else 0)
PY

#!/usr/bin/env bash
# Lists every error-code constant (kErr…) defined outside an errors.h, so that
# a family's codes stay together in the errors.h of its folder.
#
#   bash scripts/check_error_codes.sh [repo]
#
# Product code only: tests (*_test.cpp, *_test*.h, testing/ folders), fuzz
# harnesses (fuzz_*.cpp), benchmarks (*_bench.cpp, bench/) and the stand-ins
# (platform/) may define what they like. Exits 1 when it reports anything, 0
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


def exempt(rel):
    name = os.path.basename(rel)
    parts = rel.split("/")
    return ("_test" in name or name.startswith("fuzz_") or name.endswith("_bench.cpp")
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
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = DEFINITION.match(line)
                    if m:
                        folder = os.path.dirname(rel)
                        found.append(f"{rel}:{number}: {m.group(1)} belongs in {folder}/errors.h")

for line in found:
    print(line)
sys.exit(1 if found else 0)
PY

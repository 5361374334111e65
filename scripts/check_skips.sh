#!/usr/bin/env bash
# Lists the tests of a ctest run that skipped, each with its reason, and
# fails when one skipped for a reason that scripts/setup.sh could have
# removed (a tool, a package, the sandbox, PostgreSQL): on a machine set up by
# it, such a test must run. A test may skip only for what no install gives:
# a capability or kernel feature the machine lacks (loop devices, a second
# file system, extended attributes), the user it runs as, or because it is
# the child process of another test. FUSE (package fuse3) and the S3 front's
# npm packages (scripts/js) are install steps: a test that skips for want of
# either fails the check, so that the encryption engines and the S3-type
# remotes are never left untested.
#
#   bash scripts/check_skips.sh BUILD/Testing/Temporary/LastTest.log
set -euo pipefail

log=${1:?usage: check_skips.sh LastTest.log}
[[ -r "$log" ]] || { echo "check_skips: cannot read $log" >&2; exit 2; }

exec python3 - "$log" <<'PY'
import re
import sys

# Reasons a test may skip on a machine that scripts/setup.sh prepared, each a
# regular expression searched in the skip's text.
ALLOWED = [
    r"CAP_[A-Z_]+",                       # a capability outside the bounding set
    r"needs root",                        # run as another user than root
    r"^root reads unreadable folders",    # run as root, which reads them anyway
    r"loop device",
    r"second file system",
    r"extended attributes|xattrs",
    r"cannot mount a tmpfs",
    r"tmpfs keeps no birth times",
    r"small file system to fill",
    r"file system with quotas",
    r"runs only as the child of",
    r"^started by ",
    r"^run by \S+ only",
    r"run this test alone",
]

text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
# One block per test: from its "Test:" line to its end time.
blocks = re.split(r"\n(?=\d+/\d+ Test: )", text)
skipped = []
for block in blocks:
    head = re.match(r"\d+/\d+ Test: (\S+)", block)
    if not head or "[  SKIPPED ]" not in block:
        continue
    reason = ""
    m = re.search(r": Skipped\n(.*?)\n", block)
    if m:
        reason = m.group(1).strip()
    skipped.append((head.group(1), reason))

bad = []
for name, reason in skipped:
    ok = any(re.search(p, reason) for p in ALLOWED)
    print(f"check_skips: {'skipped' if ok else 'SKIPPED WITHOUT CAUSE'}: {name}: {reason or '(no reason given)'}")
    if not ok:
        bad.append(name)
print(f"check_skips: {len(skipped)} skipped, {len(bad)} for a reason setup.sh could remove")
sys.exit(1 if bad else 0)
PY

#!/usr/bin/env bash
# Where a build's and a test run's time goes. From the build folder's
# .ninja_log (the entries of its last ninja run that ran a step): the build's
# wall time, the compile seconds summed by top folder of the tree, the slowest
# units, the link seconds; from the last ctest run's log (Testing/Temporary/LastTest.log)
# the slowest tests.
#
#   bash scripts/build_profile.sh BUILD_DIR [COUNT]   (COUNT slowest, default 20)
#
# Exits 2 when the build folder holds no .ninja_log; a missing test log is
# only reported.
set -euo pipefail

build=${1:?usage: build_profile.sh BUILD_DIR [COUNT]}
count=${2:-20}
[[ "$count" =~ ^[1-9][0-9]*$ ]] || { echo "build_profile: COUNT must be a positive number, not '$count'" >&2; exit 2; }
log="$build/.ninja_log"
[[ -r "$log" ]] || { echo "build_profile: cannot read $log" >&2; exit 2; }

exec python3 - "$log" "$build/Testing/Temporary/LastTest.log" "$count" <<'PY'
import os
import re
import signal
import sys

# Piped into head, the report just stops.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)

ninja_log, test_log, count = sys.argv[1], sys.argv[2], int(sys.argv[3])

# .ninja_log v5: "start_ms end_ms mtime output command_hash", one line per
# output. Ninja appends an entry as each step ends, so within one run the end
# times never go down; a run starts again near zero, and a compacted log is in
# no order at all. The last run is the longest tail whose end times rise.
entries = []
with open(ninja_log, encoding="utf-8", errors="replace") as f:
    for line in f:
        if line.startswith("#"):
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 5:
            continue
        try:
            start, end = int(parts[0]), int(parts[1])
        except ValueError:
            continue
        entries.append((start, end, parts[3], parts[4]))

first = len(entries)
while first > 0 and (first == len(entries) or entries[first - 1][1] <= entries[first][1]):
    first -= 1
run = entries[first:]

# A step with several outputs (a generator writing a source and a header)
# has one entry per output with the same times and command: count it once.
steps = {}
for start, end, output, command in run:
    steps.setdefault((start, end, command), []).append(output)


def unit_name(output):
    # "pkg/x/CMakeFiles/pkg_x.dir/a/b.cpp.o" is the unit "pkg/x/a/b.cpp".
    name = re.sub(r"CMakeFiles/[^/]+\.dir/", "", output)
    name = name.replace("__/", "../")
    return re.sub(r"\.(o|obj)$", "", name)


def is_compile(output):
    return output.endswith((".o", ".obj", ".gch", ".pch"))


def is_link(output):
    base = os.path.basename(output)
    return base.endswith(".a") or re.search(r"\.so(\.\d+)*$", base) is not None or "." not in base


folders = {}
units = []
link_s, links = 0.0, 0
other_s, others = 0.0, 0
for (start, end, _), outputs in steps.items():
    seconds = (end - start) / 1000.0
    main = sorted(outputs)[0]
    if any(is_compile(o) for o in outputs):
        compiled = next(o for o in sorted(outputs) if is_compile(o))
        top = compiled.split("/", 1)[0] if "/" in compiled else "(top)"
        n, s = folders.get(top, (0, 0.0))
        folders[top] = (n + 1, s + seconds)
        units.append((seconds, unit_name(compiled)))
    elif all(is_link(o) for o in outputs):
        link_s += seconds
        links += 1
    else:
        other_s += seconds
        others += 1

print(f"build profile of {os.path.dirname(ninja_log) or '.'}")
if not steps:
    print("  the last build ran no step")
else:
    wall = (max(e for _, e, _ in steps) - min(s for s, _, _ in steps)) / 1000.0
    compile_s = sum(s for _, s in folders.values())
    print(f"  wall time: {wall:.1f} s for {len(steps)} steps")
    print(f"  compile: {compile_s:.1f} s summed over {len(units)} units")
    width = max(len(k) for k in folders) if folders else 0
    for top, (n, s) in sorted(folders.items(), key=lambda kv: -kv[1][1]):
        print(f"    {top:<{width}}  {s:9.1f} s  {n:5d} units")
    print(f"  link: {link_s:.1f} s summed over {links} links")
    if others:
        print(f"  other steps: {other_s:.1f} s summed over {others} steps")
    if units:
        print(f"  {min(count, len(units))} slowest units:")
        for seconds, name in sorted(units, key=lambda u: (-u[0], u[1]))[:count]:
            print(f"    {seconds:7.1f} s  {name}")

# LastTest.log: each test's block holds "N/M Test: NAME", its output, then
# "Test time = S sec" and its outcome.
if not os.path.isfile(test_log):
    print(f"no test log at {test_log}")
    sys.exit(0)
tests = []
name = None
seconds = None
after_output = False
with open(test_log, encoding="utf-8", errors="replace") as f:
    for line in f:
        line = line.rstrip("\n")
        m = re.match(r"^\d+/\d+ Test: (.*)$", line)
        if m:
            name, seconds, after_output = m.group(1), None, False
            continue
        if name is None:
            continue
        if line == "<end of output>":
            after_output = True
        elif after_output and seconds is None:
            m = re.match(r"^Test time =\s*([0-9.]+) sec", line)
            if m:
                seconds = float(m.group(1))
        elif after_output and seconds is not None and line.startswith("Test "):
            outcome = line[len("Test "):].rstrip(".")
            tests.append((seconds, name, outcome.lower()))
            name = None
print(f"test profile of {test_log}")
if not tests:
    print("  no test ran")
    sys.exit(0)
print(f"  {len(tests)} tests, {sum(t[0] for t in tests):.1f} s summed")
print(f"  {min(count, len(tests))} slowest tests:")
for seconds, name, outcome in sorted(tests, key=lambda t: (-t[0], t[1]))[:count]:
    note = "" if outcome == "passed" else f"  ({outcome})"
    print(f"    {seconds:7.1f} s  {name}{note}")
PY

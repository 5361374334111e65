#!/usr/bin/env bash
# Checks that ARCHITECTURE.md names every folder of the tree and every library
# the program does not link yet.
#
#   bash scripts/check_architecture_map.sh [repo]
#
# Every folder with a CMakeLists.txt must appear in the map as `path/`. The
# link graph comes from the CMake files (sundrel_library DEPS and
# target_link_libraries); a library that the program `sundrel` does not reach
# through it must be listed, as `path/`, under the heading "Libraries waiting
# for their feature", and a folder listed there must hold such a library, so
# that the list stays true as features land. Libraries for tests (names
# ending in "_testing", folders under platform/ and bench/) are left out of
# that list. A table cell holds a few words: one over 200 characters is
# reported. Prints what it finds; exits 1 when anything is missing, stale or
# too long.
set -euo pipefail

repo="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

exec python3 - "$repo" <<'PY'
import os
import re
import sys

repo = sys.argv[1]
PROGRAM = "sundrel"
WAITING_HEADING = "## Libraries waiting for their feature"
MAX_CELL = 200
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SOURCES", "DEPS", "LABELS", "SANDBOX", "STATIC", "SHARED"}


def cmake_files():
    for top, dirs, files in os.walk(repo):
        rel = os.path.relpath(top, repo)
        if rel == ".":
            dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")) and d != "cmake")
        else:
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for f in sorted(files):
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                yield os.path.normpath(rel), os.path.join(top, f)


def calls(text, names):
    """(command, argument tokens) of every call of one of `names`."""
    text = "\n".join(re.sub(r"(^|\s)#.*$", "", line) for line in text.splitlines())
    for m in re.finditer(r"\b(" + "|".join(names) + r")\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), text[m.end():i - 1].split()


folders = set()
library_folder = {}   # library -> folder
links = {}            # target -> set of targets it links
for folder, path in cmake_files():
    if os.path.basename(path) == "CMakeLists.txt" and folder != ".":
        folders.add(folder)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for command, args in calls(text, ["sundrel_library", "add_library", "add_executable", "target_link_libraries"]):
        if not args or args[0].startswith("$"):
            continue
        name, rest = args[0], args[1:]
        if command in ("sundrel_library", "add_library"):
            library_folder[name] = folder
        if command == "sundrel_library":
            rest = rest[rest.index("DEPS") + 1:] if "DEPS" in rest else []
        elif command != "target_link_libraries":
            rest = []
        links.setdefault(name, set()).update(t for t in rest if t not in KEYWORDS and not t.startswith("$"))

reached, todo = set(), [PROGRAM]
while todo:
    t = todo.pop()
    if t not in reached:
        reached.add(t)
        todo.extend(links.get(t, ()))


def for_tests(name, folder):
    return name.endswith("_testing") or folder.startswith(("platform/", "platform", "bench"))


unlinked = {}  # folder -> libraries the program does not link
for name, folder in library_folder.items():
    if name not in reached and not for_tests(name, folder):
        unlinked.setdefault(folder, []).append(name)
linked_folders = {folder for name, folder in library_folder.items() if name in reached}

with open(os.path.join(repo, "ARCHITECTURE.md"), encoding="utf-8") as f:
    doc = f.read()
named = set(re.findall(r"`([A-Za-z0-9_./-]+)/`", doc))
waiting_text = doc.split(WAITING_HEADING, 1)[1].split("\n## ", 1)[0] if WAITING_HEADING in doc else ""
waiting = set(re.findall(r"`([A-Za-z0-9_./-]+)/`", waiting_text))

long_cells = [(n, len(cell.strip())) for n, line in enumerate(doc.splitlines(), 1) if line.startswith("|")
              for cell in line.strip().strip("|").split("|") if len(cell.strip()) > MAX_CELL]
missing = sorted(folders - named)
unlisted = sorted(set(unlinked) - waiting)
stale = sorted(f for f in waiting if f not in unlinked)

print(f"folders with a CMakeLists.txt: {len(folders)}; not on the map: {len(missing)}")
for f in missing:
    print(f"  {f}/")
print(f"libraries the program does not link: {sum(len(v) for v in unlinked.values())}")
for f in sorted(unlinked):
    mark = "" if f in waiting else "   <- not under \"" + WAITING_HEADING[3:] + "\""
    print(f"  {f}/ ({', '.join(sorted(unlinked[f]))}){mark}")
if stale:
    print(f"listed as waiting but linked by the program, or not a library: {len(stale)}")
    for f in stale:
        print(f"  {f}/" + (" (linked)" if f in linked_folders else ""))

if long_cells:
    print(f"table cells over {MAX_CELL} characters: {len(long_cells)}")
    for n, length in long_cells:
        print(f"  ARCHITECTURE.md:{n} ({length} characters)")

sys.exit(1 if missing or unlisted or stale or long_cells else 0)
PY

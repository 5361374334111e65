#!/usr/bin/env bash
# Lists every include that goes against the layer order of the tree, every
# set of folders whose includes form a loop, and every set of groups that do.
#
#   bash scripts/check_layers.sh [repo]
#
# A folder is one library. Its layer comes from the longest matching prefix in
# the table below; an include from a folder into a folder of a higher layer is
# reported, and so is every loop between folders (a pair that includes each
# other, or a longer cycle), whatever their layers. A group is a folder's
# first two path segments (internal/zdc, vask/http, orvane/internal), and a
# loop between groups is reported too, even when the folders that make it form
# none (internal/a/x -> internal/b/y, internal/b/z -> internal/a/w); within a
# group only the folder rule holds. Tests (*_test.cpp),
# fuzz harnesses (fuzz_*.cpp), benchmarks (*_bench.cpp, bench/) and the
# stand-ins (platform/) are left out: they may include anything. It also lists
# every product header that includes the full JSON header
# (nlohmann/json.hpp): headers use nlohmann/json_fwd.hpp, and only sources
# include the full one. Test-only headers (*_testing.h, testing_*.h,
# *_fixture.h, test_fixture.h and headers in a testing/ folder) may.
# Exits 1 when it reports anything, 0 otherwise.
set -euo pipefail

repo="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

exec python3 - "$repo" <<'PY'
import os
import re
import sys

repo = sys.argv[1]

# Top to bottom; a lower number is a higher layer. Folders of the same layer
# may include each other as long as no loop forms.
LAYERS = [
    (0, "commands", ["cmd/"]),
    (1, "API handlers", ["internal/api/"]),
    (2, "domain managers and the framework's managers",
     ["internal/", "orvane/internal/", "orvane/auth/"]),
    (3, "records and paths",
     ["internal/model/", "internal/zdpath/", "internal/drives/",
      "internal/xattr/", "internal/zdc/", "internal/zdchelper/"]),
    (4, "console types and codecs, daemon client", ["orvane/pkg/", "client/"]),
    (5, "small utilities and tool adapters", ["pkg/", "internal/usb/", "internal/filesize/"]),
    # The service contracts bind the generated schemas to the foundation's
    # contexts and errors, so they sit between the two.
    (6, "service contracts", ["internal/contracts/"]),
    (7, "foundation", ["vask/", "internal/cron/", "internal/taskqueue/", "internal/grpc/", "internal/strchecker/"]),
    (8, "schemas", ["proto/"]),
]
PREFIXES = sorted(((p, n, name) for n, name, ps in LAYERS for p in ps), key=lambda t: -len(t[0]))
NAMES = {n: name for n, name, _ in LAYERS}

SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc")
SKIP_DIRS = {".git", "platform", "bench", "migrations", "configs", "scripts", "cmake"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FULL_JSON = re.compile(r'^\s*#\s*include\s*[<"]nlohmann/json\.hpp[>"]')
HEADER_EXT = (".h", ".hpp")


def layer_of(folder):
    key = folder + "/"
    for prefix, n, _ in PREFIXES:
        if key.startswith(prefix):
            return n
    return None


def is_test(name):
    stem = os.path.splitext(name)[0]
    return stem.endswith("_test") or stem.endswith("_bench") or stem.startswith("fuzz_")


def is_test_header(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return (stem.endswith("_testing") or stem.startswith("testing_") or stem.endswith("_fixture")
            or stem == "test_fixture" or "testing" in path.split(os.sep)[:-1])


def sources():
    for top, dirs, files in os.walk(repo):
        rel_top = os.path.relpath(top, repo)
        if rel_top == ".":
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        else:
            dirs[:] = sorted(dirs)
        for f in sorted(files):
            if f.endswith(SOURCE_EXT) and not is_test(f):
                yield os.path.normpath(os.path.join(rel_top, f))


def include_folder(target):
    # Generated headers (protobuf, gRPC) sit in the build tree under the
    # folder of their schema, so the folder part still names the library.
    folder = os.path.dirname(os.path.normpath(target))
    return folder if folder and layer_of(folder) is not None else None


edges = {}       # (from folder, to folder) -> first "file:line" that makes it
upward = []      # (file, line, target, from layer, to layer)
unplaced = set()
full_json = []   # (header, line) of a product header including the full JSON header
for path in sources():
    folder = os.path.dirname(path)
    here = layer_of(folder)
    if here is None:
        unplaced.add(folder)
        continue
    product_header = path.endswith(HEADER_EXT) and not is_test_header(path)
    with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            if product_header and FULL_JSON.match(line):
                full_json.append((path, lineno))
            m = INCLUDE.match(line)
            if not m:
                continue
            to = include_folder(m.group(1))
            if to is None or to == folder:
                continue
            edges.setdefault((folder, to), f"{path}:{lineno}")
            there = layer_of(to)
            if there < here:
                upward.append((path, lineno, m.group(1), here, there))

def loops(edge_map):
    """Loops of a graph given as {(from, to): where}: its strongly connected
    components of more than one node (Tarjan, without recursion)."""
    graph = {}
    for a, b in edge_map:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, components = {}, {}, [], set(), []
    counter = [0]

    def connect(v):
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            connect(v)
    return graph, sorted(components)


def group_of(folder):
    return "/".join(folder.split("/")[:2])


# A group is a folder's first two path segments (internal/zdc, vask/http,
# orvane/internal): the folders of one group may include each other without a
# loop, but two groups may not, so that each group can be read, built and
# moved as one piece above the groups it uses.
group_edges = {}  # (from group, to group) -> first "file:line" that makes it
for (a, b), where in sorted(edges.items(), key=lambda t: t[1]):
    ga, gb = group_of(a), group_of(b)
    if ga != gb:
        group_edges.setdefault((ga, gb), where)

graph, components = loops(edges)
group_graph, group_components = loops(group_edges)

mutual = sorted((a, b) for (a, b) in edges if a < b and (b, a) in edges)

print(f"upward includes: {len(upward)}")
for path, lineno, target, here, there in upward:
    print(f"  {path}:{lineno} includes {target} ({NAMES[here]} -> {NAMES[there]})")
print(f"folders that include each other: {len(mutual)}")
for a, b in mutual:
    print(f"  {a} <-> {b} ({edges[(a, b)]}; {edges[(b, a)]})")


def print_loops(what, found, graph, edge_map):
    print(f"loops between {what}: {len(found)}")
    for component in found:
        members = set(component)
        print(f"  {' '.join(component)}")
        for a in component:
            for b in sorted(graph[a] & members):
                print(f"    {a} -> {b} ({edge_map[(a, b)]})")


print_loops("folders", components, graph, edges)
print_loops("groups", group_components, group_graph, group_edges)
print(f"product headers including nlohmann/json.hpp: {len(full_json)}")
for path, lineno in full_json:
    print(f"  {path}:{lineno} (use nlohmann/json_fwd.hpp)")
if unplaced:
    print(f"folders with no layer: {len(unplaced)}")
    for folder in sorted(unplaced):
        print(f"  {folder}")

sys.exit(1 if upward or components or group_components or unplaced or full_json else 0)
PY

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
# include the full one. And it counts every product header that includes a
# heavy header (a generated protobuf or gRPC header `*.pb.h`, gRPC
# `grpcpp/`, `grpc/`, Beast or Asio `boost/beast`, `boost/asio`, libpqxx
# `pqxx/`): such a header must be listed in ARCHITECTURE.md under the heading
# "Headers that include heavy headers", one bullet each that begins with the
# header's path in backquotes ("- `path/x.h`: why"), and a header listed there
# must still include one, so that the list stays true. Test-only headers
# (*_testing.h, testing_*.h, *_fixture.h, test_fixture.h and headers in a
# testing/ folder) may include either.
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
HEAVY = re.compile(r'^\s*#\s*include\s*[<"]([^">]*\.pb\.h|grpcpp/[^">]*|grpc/[^">]*'
                   r'|boost/beast[/.][^">]*|boost/asio[/.][^">]*|pqxx/[^">]*)[>"]')
HEAVY_HEADING = "## Headers that include heavy headers"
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
heavy = {}       # product header -> (line, header) of its first heavy include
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
            heavy_include = HEAVY.match(line) if product_header else None
            if heavy_include and path not in heavy:
                heavy[path] = (lineno, heavy_include.group(1))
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

# The headers the map lists as including heavy headers.
allowed = set()
map_path = os.path.join(repo, "ARCHITECTURE.md")
if os.path.exists(map_path):
    with open(map_path, encoding="utf-8") as f:
        doc = f.read()
    if HEAVY_HEADING in doc:
        section = doc.split(HEAVY_HEADING, 1)[1].split("\n## ", 1)[0]
        # One header a bullet, named first: "- `path/header.h`: why".
        allowed = set(re.findall(r"^- `([A-Za-z0-9_./-]+\.(?:h|hpp))`", section, re.MULTILINE))
heavy_unlisted = sorted(p for p in heavy if p not in allowed)
heavy_stale = sorted(p for p in allowed if p not in heavy)
print(f"product headers including .pb.h, gRPC, Beast/Asio or libpqxx: {len(heavy)} "
      f"(listed in ARCHITECTURE.md: {len(allowed)})")
print(f"  not listed under \"{HEAVY_HEADING[3:]}\": {len(heavy_unlisted)}")
for path in heavy_unlisted:
    lineno, target = heavy[path]
    print(f"    {path}:{lineno} includes {target}")
if heavy_stale:
    print(f"  listed but including none (or not a product header): {len(heavy_stale)}")
    for path in heavy_stale:
        print(f"    {path}")
if unplaced:
    print(f"folders with no layer: {len(unplaced)}")
    for folder in sorted(unplaced):
        print(f"  {folder}")

sys.exit(1 if upward or components or group_components or unplaced or full_json or heavy_unlisted or heavy_stale else 0)
PY

#!/usr/bin/env bash
# Runs scripts/check_layers.sh on small planted trees and checks that it
# reports a product header including the full JSON header, and leaves alone
# the files that may include it; that it refuses a product header including a
# heavy header (generated schema, gRPC, Beast/Asio, libpqxx) unless the map
# lists it, and a listed header that includes none; and that it reports a loop between two
# groups (a folder's first two path segments) that no two folders form, and
# passes a tree whose groups include one way only.
#
#   bash scripts/check_layers_test.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/check_layers.sh"
source "$here/check_cases.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# case name | file planted | its include line | expected exit | text the report must hold
cases=(
  "product header, angle brackets|internal/foo/foo.h|#include <nlohmann/json.hpp>|1|internal/foo/foo.h:3"
  "product header, quotes|pkg/bar/bar.hpp|#include \"nlohmann/json.hpp\"|1|pkg/bar/bar.hpp:3"
  "product header, spaced directive|client/x.h|  #  include <nlohmann/json.hpp>|1|client/x.h:3"
  "product header, forward header|internal/foo/foo.h|#include <nlohmann/json_fwd.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "product source|internal/foo/foo.cpp|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "comment naming the header|internal/foo/foo.h|// callers include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "test source|internal/foo/foo_test.cpp|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "*_testing.h|internal/foo/foo_testing.h|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "testing_*.h|orvane/internal/foo/testing_core.h|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "*_fixture.h|cmd/sundrel/wiring_fixture.h|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "test_fixture.h|internal/foo/test_fixture.h|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "testing folder|vask/http/testing/testing.h|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "stand-in|platform/ncore/standin.h|#include <nlohmann/json.hpp>|0|product headers including nlohmann/json.hpp: 0"
  "header, generated schema|internal/foo/foo.h|#include \"proto/foo/foo.pb.h\"|1|internal/foo/foo.h:3 includes proto/foo/foo.pb.h"
  "header, generated service|internal/foo/foo.h|#include \"proto/foo/foo.grpc.pb.h\"|1|internal/foo/foo.h:3 includes proto/foo/foo.grpc.pb.h"
  "header, gRPC|pkg/bar/bar.h|#include <grpcpp/client_context.h>|1|pkg/bar/bar.h:3 includes grpcpp/client_context.h"
  "header, Asio|vask/net/net.h|  # include <boost/asio/ip/tcp.hpp>|1|vask/net/net.h:3 includes boost/asio/ip/tcp.hpp"
  "header, Beast|vask/net/net.hpp|#include <boost/beast.hpp>|1|vask/net/net.hpp:3 includes boost/beast.hpp"
  "header, libpqxx|vask/db/db.h|#include <pqxx/pqxx>|1|vask/db/db.h:3 includes pqxx/pqxx"
  "source, libpqxx|vask/db/db.cpp|#include <pqxx/pqxx>|0|Beast/Asio or libpqxx: 0 (listed in ARCHITECTURE.md: 0)"
  "header, other Boost|internal/foo/foo.h|#include <boost/uuid/uuid.hpp>|0|Beast/Asio or libpqxx: 0 (listed in ARCHITECTURE.md: 0)"
  "header, protobuf runtime|internal/foo/foo.h|#include <google/protobuf/message.h>|0|Beast/Asio or libpqxx: 0 (listed"
  "test header, gRPC|internal/foo/foo_testing.h|#include <grpcpp/client_context.h>|0|Beast/Asio or libpqxx: 0 (listed"
  "test fixture, schema|internal/foo/core_fixture.h|#include \"proto/foo/foo.pb.h\"|0|Beast/Asio or libpqxx: 0 (listed"
  "stand-in, Beast|platform/ncore/standin.h|#include <boost/beast/core.hpp>|0|Beast/Asio or libpqxx: 0 (listed"
)

run_planted_cases "$check" "$work" "${cases[@]}"

# Plants one header a line ("file|the header it includes", or "file|" for
# none) in a fresh tree.
plant_includes() {
  local tree="$1" entry file target
  shift
  rm -rf "$tree"
  for entry in "$@"; do
    IFS='|' read -r file target <<<"$entry"
    mkdir -p "$tree/$(dirname "$file")"
    {
      echo '#pragma once'
      [[ -z "$target" ]] || echo "#include \"$target\""
    } >"$tree/$file"
  done
}

# The map's list of headers that include heavy headers: a listed header
# passes, one listed in another section does not, and a listed header that
# includes none any more is reported.
# Writes a map whose section `heading` lists the headers given, one bullet
# each, and a section after it.
heavy_map() {
  local tree="$1" heading="$2" entry
  shift 2
  {
    printf '# Architecture\n\n%s\n\n' "$heading"
    for entry in "$@"; do printf -- '- `%s`: why it must.\n' "$entry"; done
    printf '\n## Where new code goes\n\n- A header.\n'
  } >"$tree/ARCHITECTURE.md"
}
tree="$work/heavy"
plant_includes "$tree" "vask/net/conn.h|" "internal/foo/foo.h|"
printf '#include <boost/asio/ip/tcp.hpp>\n' >>"$tree/vask/net/conn.h"
heavy_map "$tree" "## Headers that include heavy headers" vask/net/conn.h
expect_check "a listed header" bash "$check" "$tree" -- 0 \
  "product headers including .pb.h, gRPC, Beast/Asio or libpqxx: 1 (listed in ARCHITECTURE.md: 1)
  not listed under \"Headers that include heavy headers\": 0"
heavy_map "$tree" "## Rules that hold everywhere" vask/net/conn.h
expect_check "a header named in another section only" bash "$check" "$tree" -- 1 \
  "  not listed under \"Headers that include heavy headers\": 1
    vask/net/conn.h:2 includes boost/asio/ip/tcp.hpp"
heavy_map "$tree" "## Headers that include heavy headers" vask/net/conn.h internal/foo/foo.h
expect_check "a listed header that includes none" bash "$check" "$tree" -- 1 \
  "  listed but including none (or not a product header): 1
    internal/foo/foo.h"

# internal/a/x -> internal/b/y and internal/b/z -> internal/a/w: four folders
# in a line, but the groups internal/a and internal/b include each other.
tree="$work/groups"
plant_includes "$tree" "internal/a/x/x.h|internal/b/y/y.h" "internal/b/y/y.h|" \
  "internal/b/z/z.h|internal/a/w/w.h" "internal/a/w/w.h|"
expect_check "groups that include each other through other folders" bash "$check" "$tree" -- 1 \
  "loops between groups: 1
  internal/a internal/b
    internal/a -> internal/b (internal/a/x/x.h:2)
    internal/b -> internal/a (internal/b/z/z.h:2)"
expect_check "the same tree has no loop between folders" bash "$check" "$tree" -- 1 "loops between folders: 0"

# internal/b/z now includes a folder of its own group: the groups include
# one way, and folders of one group include each other's sub-folders freely.
plant_includes "$tree" "internal/a/x/x.h|internal/b/y/y.h" "internal/b/y/y.h|" \
  "internal/b/z/z.h|internal/b/y/y.h" "internal/a/w/w.h|internal/a/x/x.h" "internal/a/v.h|internal/a/w/w.h"
expect_check "groups that include one way" bash "$check" "$tree" -- 0 "loops between groups: 0"

finish_cases

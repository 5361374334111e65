#!/usr/bin/env bash
# Runs scripts/check_layers.sh on small planted trees and checks that it
# reports a product header including the full JSON header, and leaves alone
# the files that may include it; and that it reports a loop between two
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

#!/usr/bin/env bash
# Runs scripts/check_architecture_map.sh on small planted trees: a folder
# missing from the map, a library the program does not link and the map does
# not list as waiting, a waiting entry the program links after all, and the
# libraries that tests alone use, and a table cell too long to read.
#
#   bash scripts/check_architecture_map_test.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/check_architecture_map.sh"
source "$here/check_cases.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The planted tree: the program links pkg/a, which links pkg/b through a
# .cmake file and a target_link_libraries call, which links pkg/e through
# its DEPS; pkg/c is linked by tests only; vask/t holds a test support
# library, platform/s a stand-in.
plant() {
  local tree="$1"
  rm -rf "$tree"
  mkdir -p "$tree"/{cmd/prog,pkg/a,pkg/b,pkg/c,pkg/e,vask/t,platform/s}
  cat >"$tree/cmd/prog/CMakeLists.txt" <<'EOF'
add_executable(sundrel main.cpp)
target_link_libraries(sundrel PRIVATE pkg_a)  # pkg_c is not linked
EOF
  cat >"$tree/pkg/a/CMakeLists.txt" <<'EOF'
sundrel_library(pkg_a SOURCES a.cpp
  DEPS fmt::fmt)
sundrel_test(pkg_a_test SOURCES a_test.cpp DEPS pkg_a pkg_c vask_t_testing)
include(${CMAKE_CURRENT_SOURCE_DIR}/more.cmake)
EOF
  echo 'target_link_libraries(pkg_a PUBLIC pkg_b)' >"$tree/pkg/a/more.cmake"
  printf 'sundrel_library(pkg_b\n  DEPS vask_errors pkg_e)\n' >"$tree/pkg/b/CMakeLists.txt"
  echo 'sundrel_library(pkg_e SOURCES e.cpp)' >"$tree/pkg/e/CMakeLists.txt"
  echo 'sundrel_library(pkg_c SOURCES c.cpp)' >"$tree/pkg/c/CMakeLists.txt"
  echo 'sundrel_library(vask_t_testing DEPS pkg_c)' >"$tree/vask/t/CMakeLists.txt"
  echo 'sundrel_library(platform_s SOURCES s.cpp)' >"$tree/platform/s/CMakeLists.txt"
}

all="cmd/prog pkg/a pkg/b pkg/c pkg/e vask/t platform/s"

# case name | folders the map names | folders listed as waiting | folders named
# after that section | expected exit | text the report must hold
cases=(
  "every folder named, pkg/c waiting|$all|pkg/c||0|libraries the program does not link: 1"
  "a folder missing|cmd/prog pkg/a pkg/c pkg/e vask/t platform/s|pkg/c||1|not on the map: 1"
  "an unlinked library not listed as waiting|$all|||1|pkg/c/ (pkg_c)   <- not under"
  "waiting named after its section|$all||pkg/c|1|pkg/c/ (pkg_c)   <- not under"
  "a linked library listed as waiting|$all|pkg/c pkg/b||1|  pkg/b/ (linked)"
)

quoted() { local f; for f in $1; do printf '`%s/` ' "$f"; done; }

for entry in "${cases[@]}"; do
  IFS='|' read -r name named waiting after want_rc want_text <<<"$entry"
  tree="$work/tree"
  plant "$tree"
  {
    printf '# Architecture\n\n| layer | folders |\n|---|---|\n| all | %s|\n\n' "$(quoted "$named")"
    printf '## Libraries waiting for their feature\n\n- %s: the feature.\n\n' "$(quoted "$waiting")"
    printf '## Rules\n\n- %s\n' "$(quoted "$after")"
  } >"$tree/ARCHITECTURE.md"
  expect_check "$name" bash "$check" "$tree" -- "$want_rc" "$want_text"
done

# A row whose cell says too much, with every folder named and pkg/c waiting.
plant "$work/tree"
{
  printf '# Architecture\n\n| folder | owns |\n|---|---|\n'
  printf '| %s | %s |\n' "$(quoted "$all")" "$(printf 'word %.0s' {1..41})"
  printf '\n## Libraries waiting for their feature\n\n- `pkg/c/`: the feature.\n'
} >"$work/tree/ARCHITECTURE.md"
expect_check "a table cell over 200 characters" bash "$check" "$work/tree" -- 1 "table cells over 200 characters: 1
  ARCHITECTURE.md:5 (204 characters)"

finish_cases

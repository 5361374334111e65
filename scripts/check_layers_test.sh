#!/usr/bin/env bash
# Runs scripts/check_layers.sh on small planted trees and checks that it
# reports a product header including the full JSON header, and leaves alone
# the files that may include it.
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

finish_cases

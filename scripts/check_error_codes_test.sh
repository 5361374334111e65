#!/usr/bin/env bash
# Runs scripts/check_error_codes.sh on small planted trees and checks that it
# reports an error-code constant or a code literal written outside an
# errors.h, and leaves alone comments, longer texts, errors.h files and the
# files that may write what they like.
#
#   bash scripts/check_error_codes_test.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/check_error_codes.sh"
source "$here/check_cases.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# case name | file planted | its third line | expected exit | text the report must hold
cases=(
  "constant outside errors.h|internal/foo/foo.h|inline constexpr std::string_view kErrFoo = \"foo\";|1|internal/foo/foo.h:3: kErrFoo belongs in internal/foo/errors.h"
  "constant in errors.h|internal/foo/errors.h|inline constexpr std::string_view kErrFoo = \"foo\";|0|"
  "E_ code in a handler|internal/api/foo/foo.cpp|  Answer(c, 403, \"E_FOO_2_BAR\");|1|internal/api/foo/foo.cpp:3: code \"E_FOO_2_BAR\""
  "Err code in a header|pkg/bar/bar.h|  return \"ErrBarGone2\";|1|pkg/bar/bar.h:3: code \"ErrBarGone2\""
  "code after a string holding //|orvane/x/x.cpp|  Get(\"http://host/a\", \"E_GONE\");|1|orvane/x/x.cpp:3: code \"E_GONE\""
  "code after an escaped quote|vask/x/x.cpp|  Pair(\"say \\\"hi\\\"\", \"ErrSaid\");|1|vask/x/x.cpp:3: code \"ErrSaid\""
  "code literal in errors.h|internal/foo/errors.h|inline constexpr std::string_view kErrFoo = \"E_FOO\";|0|"
  "line comment naming a code|internal/foo/foo.h|// answers \"E_FOO\" when it fails|0|"
  "block comment naming a code|internal/foo/foo.cpp|/* answers \"ErrFoo\" */ int x = 0;|0|"
  "code inside a longer text|internal/foo/foo.cpp|  Log(\"no E_FOO here\", \"ErrFoo:\", \"E_foo\", \"Errno\");|0|"
  "errno names|internal/foo/foo.cpp|  if (code == \"ENOENT\" or code == \"EEXIST\") return;|0|"
  "test source|internal/foo/foo_test.cpp|  EXPECT_EQ(code, \"E_FOO\");|0|"
  "testing header|internal/foo/testing_codes.h|  return \"ErrFoo\";|0|"
  "fixture|cmd/sundrel/wiring_fixture.h|  return \"E_FOO\";|0|"
  "benchmark|internal/foo/foo_bench.cpp|  return \"E_FOO\";|0|"
  "stand-in|platform/ncore/standin.cpp|  return \"ErrFoo\";|0|"
)

run_planted_cases "$check" "$work" "${cases[@]}"

finish_cases

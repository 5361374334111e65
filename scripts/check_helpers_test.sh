#!/usr/bin/env bash
# Runs scripts/check_helpers.sh on small planted trees and checks that it
# reports each kind of helper written again outside its library, and leaves
# alone calls, the owning libraries, comments, texts and tests.
#
#   bash scripts/check_helpers_test.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/check_helpers.sh"
source "$here/check_cases.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

clean="helpers written again: 0"
# case name | file planted | its third line | expected exit | text the report must hold
cases=(
  "Split defined|internal/foo/foo.cpp|std::vector<std::string> Split(std::string_view s, char sep) { return {}; }|1|internal/foo/foo.cpp:3: Split defined outside vask/strings"
  "trim_space defined|pkg/bar/bar.cpp|static std::string trim_space(const std::string& s) { return s; }|1|pkg/bar/bar.cpp:3: trim_space defined"
  "member Lower defined|internal/foo/foo.cpp|std::string Text::Lower() const { return s_; }|1|internal/foo/foo.cpp:3: Lower defined"
  "toUpper with a trailing return type|internal/foo/foo.h|inline auto toUpper(std::string s) noexcept -> std::string {|1|internal/foo/foo.h:3: toUpper defined"
  "lambda named lower|internal/foo/foo.cpp|  auto lower = [](std::string s) { return s; };|1|internal/foo/foo.cpp:3: lower defined"
  "tolower loop|internal/foo/foo.cpp|  for (auto& c : s) c = std::tolower(static_cast<unsigned char>(c));|1|internal/foo/foo.cpp:3: tolower outside vask/strings"
  "transform with ::toupper|orvane/x/x.cpp|  std::transform(s.begin(), s.end(), s.begin(), ::toupper);|1|orvane/x/x.cpp:3: toupper outside vask/strings"
  "strncasecmp|internal/foo/foo.cpp|  return ::strncasecmp(a.data(), b.data(), a.size()) == 0;|1|internal/foo/foo.cpp:3: strncasecmp outside vask/strings"
  "strcasecmp|client/x.cpp|  if (strcasecmp(a, b) == 0) return;|1|client/x.cpp:3: strcasecmp outside vask/strings"
  "struct Fd|internal/foo/foo.cpp|struct Fd {|1|internal/foo/foo.cpp:3: descriptor owner Fd outside vask/files"
  "class ScopedFd|pkg/bar/bar.h|class ScopedFd final {|1|pkg/bar/bar.h:3: descriptor owner ScopedFd outside vask/files"
  "strptime|pkg/bar/bar.cpp|  if (strptime(text.c_str(), \"%Y-%m-%d\", &tm) == nullptr) return 0;|1|pkg/bar/bar.cpp:3: strptime outside vask/timeutil"
  "sscanf of a date|internal/foo/foo.cpp|  std::sscanf(s.c_str(), \"%4d-%2d-%2d\", &y, &m, &d);|1|internal/foo/foo.cpp:3: sscanf reading a date or time"
  "sscanf of an offset|internal/foo/foo.cpp|  std::sscanf(s.c_str() + i, \"%2d:%2d\", &h, &m);|1|internal/foo/foo.cpp:3: sscanf reading a date or time"
  "curl_easy_init|internal/foo/foo.cpp|  CURL* h = curl_easy_init();|1|internal/foo/foo.cpp:3: curl_easy_init outside vask/http/client"
  "a former client|pkg/rclone/client.cpp|  return curl_easy_init();|1|pkg/rclone/client.cpp:3: curl_easy_init outside vask/http/client"
  "calls of the shared helpers|internal/foo/foo.cpp|  auto v = vask::strings::Split(s, ','); f(Trim(s)); return ToLowerAscii(Upper(s));|0|$clean"
  "declaration only|internal/foo/foo.h|std::vector<std::string> Split(std::string_view s, char sep);|0|$clean"
  "member calls|internal/foo/foo.cpp|  x.Split(','); p->Trim(); if (r.Lower() < 3) { }|0|$clean"
  "longer names|internal/foo/foo.cpp|std::string SplitPath(std::string_view s) { return LowerBound(s); }|0|$clean"
  "sscanf of a number|internal/foo/foo.cpp|  std::sscanf(line, \"%d %d\", &a, &b);|0|$clean"
  "descriptor users|internal/foo/foo.cpp|class FdPassing { vask::files::UniqueFd fd_; };|0|$clean"
  "names in a comment|internal/foo/foo.cpp|// Split() once used strncasecmp, std::tolower and curl_easy_init(); struct Fd {|0|$clean"
  "names in a text|internal/foo/foo.cpp|  Log(\"Split(x) { strptime( tolower curl_easy_init\");|0|$clean"
  "strings library|vask/strings/strings.cpp|std::string ToLowerAscii(std::string_view s) { return std::string(1, std::tolower(s[0])); }|0|$clean"
  "files library|vask/files/fd.h|class UniqueFd {|0|$clean"
  "time library|vask/timeutil/timeutil.cpp|  if (strptime(s, \"%Y\", &tm) == nullptr) return {};|0|$clean"
  "the client library|vask/http/client/client.cpp|  return curl_easy_init();|0|$clean"
  "test source|internal/foo/foo_test.cpp|std::string Trim(std::string s) { return std::tolower(s[0]) ? s : s; }|0|$clean"
  "benchmark|bench/foo/foo.cpp|struct Fd {|0|$clean"
  "testing header|internal/foo/testing_fds.h|struct Fd {|0|$clean"
  "stand-in|platform/ncore/standin.cpp|  CURL* h = curl_easy_init();|0|$clean"
)

run_planted_cases "$check" "$work" "${cases[@]}"

# A definition whose body starts on the next line.
tree="$work/tree"
rm -rf "$tree"
mkdir -p "$tree/internal/foo"
printf '#pragma once\n\nstd::vector<std::string>\nSplit(std::string_view s,\n      char sep)\n    const {\n  return {};\n}\n' >"$tree/internal/foo/foo.h"
expect_check "definition across lines" bash "$check" "$tree" -- 1 "internal/foo/foo.h:4: Split defined"

finish_cases

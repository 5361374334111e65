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
  "longer Split name|internal/foo/foo.cpp|std::string SplitPath(std::string_view s) { return LowerBound(s); }|1|internal/foo/foo.cpp:3: SplitPath defined outside vask/strings"
  "SplitOnCommas|internal/foo/foo.cpp|std::vector<std::string> SplitOnCommas(const std::string& s) {|1|internal/foo/foo.cpp:3: SplitOnCommas defined"
  "TrimWhitespace|pkg/bar/bar.cpp|static std::string TrimWhitespace(std::string s) { return s; }|1|pkg/bar/bar.cpp:3: TrimWhitespace defined"
  "a word Upper inside a name|internal/foo/foo.h|inline std::string AsciiUpperCopy(std::string s) { return s; }|1|internal/foo/foo.h:3: AsciiUpperCopy defined"
  "snake-case lower name|internal/foo/foo.cpp|std::string to_lower_copy(std::string s) { return s; }|1|internal/foo/foo.cpp:3: to_lower_copy defined"
  "lambda split_csv|internal/foo/foo.cpp|  auto split_csv = [](std::string_view s) { return std::vector<std::string>{}; };|1|internal/foo/foo.cpp:3: split_csv defined"
  "ASCII case loop by letters|internal/foo/foo.cpp|  for (auto& c : s) if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';|1|internal/foo/foo.cpp:3: ASCII case arithmetic"
  "ASCII case by 32|internal/foo/foo.cpp|  for (char& c : s) c = (c >= 'a' && c <= 'z') ? c - 32 : c;|1|internal/foo/foo.cpp:3: ASCII case arithmetic"
  "ASCII case by a bit|internal/foo/foo.cpp|  if (c >= 'a' && c <= 'z') c ^= 0x20;|1|internal/foo/foo.cpp:3: ASCII case arithmetic"
  "ASCII case by a difference|internal/foo/foo.cpp|  c += 'a' - 'A';|1|internal/foo/foo.cpp:3: ASCII case arithmetic"
  "class FileHandle|internal/foo/foo.h|class FileHandle {|1|internal/foo/foo.h:3: descriptor owner FileHandle outside vask/files"
  "std::get_time|internal/foo/foo.cpp|  in >> std::get_time(&tm, \"%Y-%m-%d\");|1|internal/foo/foo.cpp:3: get_time outside vask/timeutil"
  "std::chrono::parse|internal/foo/foo.cpp|  in >> std::chrono::parse(\"%F\", day);|1|internal/foo/foo.cpp:3: chrono::parse outside vask/timeutil"
  "Hex(char)|internal/foo/foo.cpp|int Hex(char c) { return std::string_view(\"0123456789abcdef\").find(c); }|1|internal/foo/foo.cpp:3: hex digit Hex defined outside vask/strings"
  "hex digit lambda|internal/foo/foo.cpp|  auto digit = [](char h) -> int { return h >= 'a' ? h - 'a' + 10 : h - '0'; };|1|internal/foo/foo.cpp:3: hex digit arithmetic"
  "percent-decoding|internal/foo/foo.cpp|  if (s[i] == '%') { out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16)); i += 2; }|1|internal/foo/foo.cpp:3: percent-decoding outside vask/strings"
  "thread pool class|internal/foo/foo.h|class ThreadPool final {|1|internal/foo/foo.h:3: worker pool ThreadPool outside vask/workers"
  "pool by its parts|internal/foo/foo.cpp|struct Runner::Impl { std::deque<std::function<void()>> queue; std::vector<std::thread> threads; };|1|internal/foo/foo.cpp:3: worker pool Runner::Impl outside vask/workers"
  "Headers class|internal/protect/x/x.h|class Headers {|1|internal/protect/x/x.h:3: headers class Headers outside vask/http"
  "fork|internal/foo/foo.cpp|  const pid_t pid = ::fork();|1|internal/foo/foo.cpp:3: fork outside pkg/osext"
  "posix_spawnp|internal/foo/foo.cpp|  posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);|1|internal/foo/foo.cpp:3: posix_spawnp outside pkg/osext"
  "clone|internal/foo/foo.cpp|  pid_t pid = clone(Child, stack + size, SIGCHLD, nullptr);|1|internal/foo/foo.cpp:3: clone outside pkg/osext"
  "allowed on its line|internal/foo/foo.cpp|void LowerPriority() {}  // helpers-check: allow the process priority, no text|0|$clean"
  "an allow marker needs a reason|internal/foo/foo.cpp|void LowerPriority() {}  // helpers-check: allow|1|internal/foo/foo.cpp:3: LowerPriority defined"
  "other words in names|internal/foo/foo.cpp|int FollowerCount(int n) { return ResplitCount(n) + IsTrimmed(n); }|0|$clean"
  "storage and connection pools|internal/foo/foo.h|struct StoragePool { int id; }; class ConnectionPool { };|0|$clean"
  "headers records and members|internal/foo/foo.cpp|  auto h = r.clone(); struct RequestHeader { }; obj->fork(); using Headers = vask::http::server::Headers;|0|$clean"
  "letters not in case arithmetic|internal/foo/foo.cpp|  if (c >= 'a' && c <= 'z') n = n * 32 + (c - 'a');|0|$clean"
  "a percent not decoded|internal/foo/foo.cpp|  if (format[i] == '%' && format[i + 1] == 's') out += arg;|0|$clean"
  "the shared hex and percent helpers|internal/foo/foo.cpp|  auto d = vask::strings::PercentDecode(s); int v = vask::strings::HexDigit(c);|0|$clean"
  "sscanf of a number|internal/foo/foo.cpp|  std::sscanf(line, \"%d %d\", &a, &b);|0|$clean"
  "descriptor users|internal/foo/foo.cpp|class FdPassing { vask::files::UniqueFd fd_; };|0|$clean"
  "names in a comment|internal/foo/foo.cpp|// Split() once used strncasecmp, std::tolower and curl_easy_init(); struct Fd {|0|$clean"
  "names in a text|internal/foo/foo.cpp|  Log(\"Split(x) { strptime( tolower curl_easy_init\");|0|$clean"
  "strings library|vask/strings/strings.cpp|std::string ToLowerAscii(std::string_view s) { return std::string(1, std::tolower(s[0])); }|0|$clean"
  "the hex helper's home|vask/strings/hex.h|constexpr int HexDigit(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }|0|$clean"
  "the workers library|vask/workers/worker_pool.h|class WorkerPool { std::deque<std::function<void()>> q_; std::vector<std::thread> t_; };|0|$clean"
  "the HTTP library's headers|vask/http/server/http.h|class Headers {|0|$clean"
  "the spawner's home|pkg/osext/run.cpp|  const pid_t pid = ::fork();|0|$clean"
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

# Case by a mask on the line after the test of the letter.
rm -rf "$tree"
mkdir -p "$tree/internal/foo"
printf '#pragma once\n\n  if (c >= '"'"'a'"'"' && c <= '"'"'z'"'"')\n    c &= ~0x20;\n' >"$tree/internal/foo/foo.cpp"
expect_check "ASCII case by a mask on the next line" bash "$check" "$tree" -- 1 "internal/foo/foo.cpp:4: ASCII case arithmetic"

# The line above a finding may hold its marker.
rm -rf "$tree"
mkdir -p "$tree/internal/foo"
printf '#pragma once\n\n// helpers-check: allow an rsync module and the path beneath it\nstd::pair<std::string, std::string> SplitModule(const std::string& s) {\n  return {};\n}\n' >"$tree/internal/foo/foo.cpp"
expect_check "allowed on the line above" bash "$check" "$tree" -- 0 "$clean"

# A source that only a test binary builds is test code, whatever its name.
rm -rf "$tree"
mkdir -p "$tree/internal/foo"
printf 'sundrel_library(internal_foo SOURCES foo.cpp)\nsundrel_test(internal_foo_test SOURCES servers.cpp foo_test.cpp DEPS internal_foo)\n' >"$tree/internal/foo/CMakeLists.txt"
printf '#pragma once\n\n  const pid_t pid = ::fork();\n' >"$tree/internal/foo/servers.cpp"
cp "$tree/internal/foo/servers.cpp" "$tree/internal/foo/foo.cpp"
expect_check "test-only source" bash "$check" "$tree" -- 1 "helpers written again: 1"
expect_check "product source beside it" bash "$check" "$tree" -- 1 "internal/foo/foo.cpp:3: fork outside pkg/osext"

finish_cases

// The JSON answer path on a listing-shaped tree: the former two-pass form
// (a copy of the tree through the builder, one dump, then a second copy of
// the text with <, > and & escaped byte by byte) against the one-pass writer
// that the answer helpers use now. Prints each pair's ratio after the table.
//
//   json_answer_bench [--entries=N] [benchmark flags]      default 10000 entries
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "vask/jsonx/jsonx.h"
#include "vask/jsonx/two_pass_reference.h"

namespace {

using nlohmann::json;
using sundrel::api::frame::JsonTime;

int entries = 10000;

// One v2 listing page as the folder listing answers it.
const json& Listing() {
  static const json tree = [] {
    json files = json::array();
    for (int i = 0; i < entries; ++i) {
      const JsonTime t{std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(1'700'000'000'000'000'000LL + i * 1'234'567'891LL))};
      json f = json::object();
      f["name"] = "photo " + std::to_string(i) + (i % 10 == 0 ? " <draft> & notes.jpg" : ".jpg");
      f["extension"] = ".jpg";
      f["isDir"] = i % 17 == 0;
      f["isSymlink"] = false;
      f["birthTime"] = t;
      f["modifyTime"] = t;
      f["size"] = 1'000'000 + i * 37;
      f["type"] = "image";
      f["owner"] = {{"id", "0b3c5a52-6f1e-4f43-9f5e-0c4d3e2a1b00"}, {"firstName", "Ada"}, {"lastName", "Byron"}};
      f["syncId"] = "6f1e4f43-9f5e-5c4d-8e2a-" + std::to_string(100000000000 + i);
      files.push_back(std::move(f));
    }
    return json{{"files", std::move(files)}, {"nextToken", "eyJvZmZzZXQiOjEwMDAwfQ=="}};
  }();
  return tree;
}

// The former v2 encode: the builder returned the tree by value (a deep copy),
// then the dump was copied once more to escape <, > and &.
std::string TwoPassV2(const std::function<json()>& build) {
  const json value = build();
  return *vask::jsonx::TwoPassReference(value, {.escape_line_separators = false, .replace_invalid_utf8 = false});
}

// The former compact writer: dump, then a copy with the HTML characters and
// the line separators escaped.
std::string TwoPassCompact(const json& value) { return *vask::jsonx::TwoPassReference(value, {}); }

void BM_V2TwoPass(benchmark::State& state) {
  const json& tree = Listing();
  for (auto _ : state) benchmark::DoNotOptimize(TwoPassV2([&tree] { return tree; }));
}
void BM_V2OnePass(benchmark::State& state) {
  const json& tree = Listing();
  for (auto _ : state) benchmark::DoNotOptimize(sundrel::api::frame::EncodeJSON(tree));
}
void BM_CompactTwoPass(benchmark::State& state) {
  const json& tree = Listing();
  for (auto _ : state) benchmark::DoNotOptimize(TwoPassCompact(tree));
}
void BM_CompactOnePass(benchmark::State& state) {
  const json& tree = Listing();
  for (auto _ : state) benchmark::DoNotOptimize(vask::jsonx::Marshal(tree));
}
BENCHMARK(BM_V2TwoPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2OnePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactTwoPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactOnePass)->Unit(benchmark::kMillisecond);

// Keeps the CPU time of every run so that the ratios can follow the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The median when repetitions are asked for, else the one run.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !cpu_.count(r.run_name.str())) {
        cpu_[r.run_name.str()] = r.GetAdjustedCPUTime();
      }
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") cpu_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* label, const std::string& before, const std::string& after) const {
    auto b = cpu_.find(before), a = cpu_.find(after);
    if (b == cpu_.end() || a == cpu_.end() || a->second <= 0) return;
    std::printf("%s: one pass takes %.3f of the two-pass time (%.2fx faster)\n", label, a->second / b->second,
                b->second / a->second);
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--entries=", 10) == 0) {
      entries = std::atoi(argv[i] + 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (TwoPassV2([] { return Listing(); }) != sundrel::api::frame::EncodeJSON(Listing()) ||
      TwoPassCompact(Listing()) != vask::jsonx::Marshal(Listing())) {
    std::fprintf(stderr, "the one-pass text differs from the two-pass text\n");
    return 1;
  }
  std::printf("listing of %d entries, %zu bytes of JSON\n", entries, vask::jsonx::Marshal(Listing()).size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("v2 answer (RespondJSON)", "BM_V2TwoPass", "BM_V2OnePass");
  reporter.PrintRatio("compact writer (v1 envelopes)", "BM_CompactTwoPass", "BM_CompactOnePass");
  benchmark::Shutdown();
  return 0;
}

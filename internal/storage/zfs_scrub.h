#pragma once

// Scrub results of a ZFS pool for the data-scrubbing job: the scan
// statistics from the pool status, and the list of damaged files. Each call
// runs one tool command through sudo, with a deadline of its own (the
// operation timeout) inside the caller's context, and decodes standard
// output only; standard error goes into the error texts.
//
//   auto [processed, uncorrected, errors] = RunZFSScrubStat(ctx, "pool-a");
//   if (errors > 0) auto [count, files] = RunZFSPoolErrors(ctx, "pool-a");

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vask/ctx/context.h"

namespace sundrel::storage {

// (processed, 0, errors) of the pool's scan statistics. Throws "zstgcore
// pool status <pool>: <cause>, <output>", "parse zstgcore pool status:
// ...", or "pool <pool> or scan stats not found in zstgcore output for
// scrub recovery" (kind not found).
std::tuple<std::int64_t, std::int64_t, std::int64_t> RunZFSScrubStat(const vask::ctx::Context& ctx,
                                                                     const std::string& pool);
// (error count, damaged data). Throws "zstgcore pool errors <pool>: <cause>,
// <output>" or "parse zstgcore pool errors output: ...".
std::pair<std::int64_t, std::vector<std::string>> RunZFSPoolErrors(const vask::ctx::Context& ctx,
                                                                  const std::string& pool);

}  // namespace sundrel::storage

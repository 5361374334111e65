#include "internal/storage/zfs_scrub.h"

#include <fmt/format.h>

#include "internal/storage/firmware_tools.h"
#include "internal/storage/model.h"
#include "internal/storage/service.h"
#include "internal/storage/zfs_pool_status.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::storage {
namespace {

// A tool that hangs on a dying disk must not hold the scrubbing job for
// ever: each run ends at the operation timeout at the latest.
vask::ctx::Context Bounded(const vask::ctx::Context& ctx) {
  return ctx.WithTimeout(std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(OperationTimeout()));
}

[[noreturn]] void ThrowToolFailure(const CommandResult& r, std::string context) {
  throw vask::errors::Error(std::move(context),
                            vask::errors::Error(r.error->kind(),
                                                fmt::format("{}, {}{}", r.error->what(), r.output, r.stderr_text),
                                                r.error->code()));
}

}  // namespace

std::tuple<std::int64_t, std::int64_t, std::int64_t> RunZFSScrubStat(const vask::ctx::Context& ctx,
                                                                     const std::string& pool) {
  // Standard output is the document; a warning on standard error (one from
  // sudo is enough) must not spoil it, but belongs in the error text.
  const CommandResult r = firmware::ZFSPoolStatus(Bounded(ctx), pool).Output();
  if (!r.Ok()) ThrowToolFailure(r, fmt::format("zstgcore pool status {}", pool));
  ZstgcorePoolStatus status;
  try {
    status = ParseZstgcorePoolStatus(r.output);
  } catch (const std::exception& e) {
    throw vask::errors::Error("parse zstgcore pool status", e);
  }
  auto it = status.find(pool);
  if (it == status.end() || !it->second.scan_stats) {
    throw vask::errors::NotFound(
        fmt::format("pool {} or scan stats not found in zstgcore output for scrub recovery", pool));
  }
  const ScanStats& scan = *it->second.scan_stats;
  return {static_cast<std::int64_t>(scan.processed), 0, static_cast<std::int64_t>(scan.errors)};
}

std::pair<std::int64_t, std::vector<std::string>> RunZFSPoolErrors(const vask::ctx::Context& ctx,
                                                                  const std::string& pool) {
  const CommandResult r = firmware::ZFSPoolErrors(Bounded(ctx), pool).Output();
  if (!r.Ok()) ThrowToolFailure(r, fmt::format("zstgcore pool errors {}", pool));
  ZFSPoolErrors errors;
  try {
    vask::meta::Unmarshal(r.output, errors);
  } catch (const std::exception& e) {
    throw vask::errors::Error("parse zstgcore pool errors output", e);
  }
  return {errors.error_count, std::move(errors.error_list)};
}

}  // namespace sundrel::storage

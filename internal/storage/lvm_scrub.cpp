/*
 * Reads the scrub state of a pool from two sources: the stack tool's JSON for mismatch amounts,
 * and the kernel's sync_action files for arrays that are frozen. A failing tool or bad JSON
 * throws, while an unreadable sync_action file yields an empty string and so counts as not frozen.
 * Both pool variants go through the same filter and differ in locking: the LVM one holds the
 * pool's read lock while it reads the files.
 */
#include "internal/storage/lvm_scrub.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/storage/firmware_tools.h"
#include "internal/storage/service.h"
#include "vask/errors/error.h"

namespace sundrel::storage {

std::tuple<std::int64_t, std::int64_t, std::int64_t> RunScrubStat(const vask::ctx::Context& ctx,
                                                                  const std::string& volume) {
  // A tool that hangs on a dying disk must not hold the caller for ever.
  auto bounded = ctx.WithTimeout(std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(OperationTimeout()));
  CommandResult r = firmware::StackScrubStat(bounded, volume).Output();
  // The inner error keeps the tool's kind and exit code and adds its output, so callers can still
  // tell failures apart.
  if (!r.Ok()) throw vask::errors::Error(fmt::format("scrub-stat {}", volume), vask::errors::Error(
      r.error->kind(), fmt::format("{}, {}", r.error->what(), r.output), r.error->code()));
  try {
    // A missing key or a value of the wrong type throws here too and ends up as the same parse
    // error as broken JSON.
    auto j = nlohmann::json::parse(r.output);
    return {j.at("discovered_mismatch_bytes").get<std::int64_t>(), j.at("uncorrectable_mismatch_bytes").get<std::int64_t>(),
            0};
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "parse scrub-stat output", e);
  }
}

std::string ReadMDSyncAction(const std::string& md_device, std::string_view sys_block) {
  // A device name never walks out of the block folder.
  if (md_device.empty() || md_device.find('/') != std::string::npos || md_device == "." || md_device == "..") return "";
  std::ifstream in(fmt::format("{}/{}/md/sync_action", sys_block, md_device));
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For "frozen\n", b is 0 and the last other character is at 5, so 6 characters remain and the
  // newline is gone.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

namespace {

bool Frozen(bool is_ssd_cache, const RaidLevel& level, const std::string& device, std::string_view root) {
  // Decided before the file is touched, so groups that do not qualify cost no read.
  if (is_ssd_cache || (level != kRaidLevel5 && level != kRaidLevel6)) return false;
  return ReadMDSyncAction(device, root) == "frozen";
}

}  // namespace

std::vector<std::string> FrozenDevicesForLvmPool(const LvmPool& pool, std::string_view sys_block) {
  std::shared_lock l(pool.mu);
  std::vector<std::string> out;
  for (const auto& [_, g] : pool.raid_groups) {
    if (Frozen(g.is_ssd_cache, g.current_level, g.device, sys_block)) out.push_back(g.device);
  }
  return out;
}

std::vector<std::string> FrozenDevicesForPool(const Pool& pool, std::string_view sys_block) {
  std::vector<std::string> out;
  for (const auto& g : pool.raid_groups) {
    if (Frozen(g.is_ssd_cache, g.current_level, g.device, sys_block)) out.push_back(g.device);
  }
  return out;
}

}  // namespace sundrel::storage

#include "internal/storage/disk_health.h"

#include <algorithm>

#include <fmt/format.h>

#include "proto/norvi/firmware/storage/v2/disk.pb.h"

namespace sundrel::storage {

namespace fw = norvi::firmware::storage::v2;

std::optional<std::uint32_t> GetDiskInfoLifeSpan(const fw::DiskInfo* info) {
  if (info == nullptr || !info->has_smart_attr() || !info->smart_attr().has_ssd()) return std::nullopt;
  const fw::DiskSmartAttrSSD& ssd = info->smart_attr().ssd();
  if (ssd.has_lifespan()) return ssd.lifespan();
  std::uint32_t percent = ssd.lifespan_percent();
  if (percent == 0) {
    const auto& reasons = info->abnormal_info().risk_reasons();
    bool short_life = std::any_of(reasons.begin(), reasons.end(),
                                  [](int r) { return r == fw::DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN; });
    if (short_life) return 0u;
    return std::nullopt;
  }
  if (percent == 255) return std::nullopt;
  return percent;
}

int DiskHealthScore(const DiskState& state, const DiskType& type, const fw::DiskInfo* info) {
  if (state == kDiskStateEmpty || state == kDiskStateFailed || info == nullptr || !info->has_smart_attr()) return 0;
  const fw::DiskSmartAttr& attr = info->smart_attr();
  int points = 0;
  int penalties = 0;
  if (type == kDiskTypeHDD) {
    std::uint32_t bad = attr.has_hdd() ? attr.hdd().bad_sector_count() : 0;
    if (bad <= 2) {
      points += 2;
    } else if (bad <= 9) {
      points += 1;
    } else {
      penalties += 1;
    }
  } else if (type == kDiskTypeSSD) {
    std::optional<std::uint32_t> life = GetDiskInfoLifeSpan(info);
    if (!life || *life >= 70) {
      points += 2;
    } else if (*life >= 31) {
      points += 1;
    } else {
      penalties += 1;
    }
  }
  std::uint32_t uncorrectable = attr.uncorrectable_sector_count();
  if (uncorrectable <= 2) {
    points += 1;
  } else if (uncorrectable >= 5) {
    penalties += 1;
  }
  if (attr.smart_self_assessment()) {
    points += 1;
  } else {
    penalties += 1;
  }
  if (attr.failed_smart_request_count() < 60) {
    points += 1;
  } else {
    penalties += 1;
  }
  int score = penalties == 0 ? points : std::min(points, 2) - penalties + 1;
  return std::clamp(score, 1, 5);
}

std::string ExpansionSlotID(std::uint32_t index, const std::string& slot) { return fmt::format("exp-{}-{}", index, slot); }

ExpansionDeviceLayout TransformExpansionDeviceLayout(std::uint32_t index, std::string version, std::uint32_t slot_count,
                                                     const std::vector<std::string>& slot_ids,
                                                     const std::vector<std::vector<ExpansionSlot>>& rows) {
  ExpansionDeviceLayout layout;
  layout.version = std::move(version);
  layout.slot_count = slot_count;
  for (const auto& id : slot_ids) layout.slot_ids.push_back(ExpansionSlotID(index, id));
  for (const auto& row : rows) {
    auto& out = layout.data.emplace_back();
    for (const auto& slot : row) out.push_back(ExpansionSlot{ExpansionSlotID(index, slot.slot_id), slot.type});
  }
  return layout;
}

ExpansionDeviceLayout GenerateDefaultExpansionDeviceLayout(std::uint32_t index) {
  constexpr int kRows = 4;
  constexpr int kPerRow = 4;
  std::vector<std::string> ids;
  std::vector<std::vector<ExpansionSlot>> rows(kRows);
  for (int k = 1; k <= kRows * kPerRow; ++k) {
    ids.push_back(std::to_string(k));
    rows[(k - 1) / kPerRow].push_back(ExpansionSlot{std::to_string(k), "slot"});
  }
  return TransformExpansionDeviceLayout(index, "v1", kRows * kPerRow, ids, rows);
}

}  // namespace sundrel::storage

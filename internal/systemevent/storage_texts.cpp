/*
 * Builds the wording for disks, pools and their places from plain values. Disk lists are reduced
 * to display names and pool numbers to theirs, and both pass through JoinEnglishList, so the two
 * kinds of list read alike. LocationSuffix adds the place to sentence texts, while
 * GetPoolLocationText gives a standalone form of it.
 */
#include "internal/systemevent/storage_texts.h"

#include <fmt/format.h>

#include "proto/sysevent/panel.pb.h"

namespace sundrel::systemevent {
namespace {

// The match is exact and case-sensitive; another type falls to the console and its index is
// ignored, so type "" with index 9 gives " on console". The leading space is part of the result,
// as callers append it straight to a name.
std::string LocationSuffix(std::string_view enclosure_type, std::uint32_t enclosure_index) {
  if (enclosure_type == storage::kEnclosureTypeExpansion) return fmt::format(" on enclosure {}", enclosure_index);
  return " on console";
}

}  // namespace

std::string PoolDisplayName(int number) { return fmt::format("Storage Pool {}", number); }

std::string JoinEnglishList(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return names[0];
    case 2:
      return names[0] + " and " + names[1];
    default:
      break;
  }
  // From three names on, each name but the last gets a trailing ", ", so {"A", "B", "C"} builds
  // "A, B, " before "and C" is added.
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
  return out + "and " + names.back();
}

std::string GetDiskTextWithEnclosure(std::string_view disk_type, std::string_view slot_id,
                                     std::string_view enclosure_type, std::uint32_t enclosure_index) {
  // The views are copied into a DiskName so that the name comes from the same String() the list
  // functions use.
  const storage::DiskName name{std::string(disk_type), std::string(slot_id), std::string(enclosure_type),
                               enclosure_index};
  return name.String() + LocationSuffix(enclosure_type, enclosure_index);
}

std::string GetSmartTestDiskText(std::string_view disk_type, std::string_view slot_id, bool cache_slot) {
  // The type is checked before the cache flag, so a cache slot without a type reads "Bay 5" and
  // not "M.2" with a gap.
  if (disk_type.empty()) return fmt::format("Bay {}", slot_id);
  if (cache_slot) return fmt::format("M.2 {} {}", disk_type, slot_id);
  return fmt::format("{} {}", disk_type, slot_id);
}

std::string FormatDrivesMailText(const std::vector<storage::DiskName>& disks) {
  std::vector<std::string> names;
  names.reserve(disks.size());
  for (const auto& disk : disks) names.push_back(disk.String());
  return JoinEnglishList(names);
}

std::string FormatDrivesTextWithEnclosure(const std::vector<storage::DiskName>& disks) {
  // An empty list has to leave here, because the next line reads disks[0]. The empty type selects
  // the console branch.
  if (disks.empty()) return LocationSuffix("", 0);
  return FormatDrivesMailText(disks) + LocationSuffix(disks[0].enclosure_type, disks[0].enclosure_index);
}

std::string GetPoolLocationText(const std::vector<storage::DiskName>& disks) {
  if (!disks.empty() && disks[0].enclosure_type == storage::kEnclosureTypeExpansion) {
    return fmt::format("Enclosure {}", disks[0].enclosure_index);
  }
  return "Console";
}

std::vector<sysevent::PanelDataHardDrives::Drive> GetHardDrivesPanelData(const std::vector<storage::DiskName>& disks) {
  std::vector<sysevent::PanelDataHardDrives::Drive> out;
  out.reserve(disks.size());
  for (const auto& disk : disks) {
    auto& entry = out.emplace_back();
    entry.set_name(disk.String());
    entry.set_id(disk.slot_id);
  }
  return out;
}

std::string FormatStoragePoolsText(const std::vector<int>& numbers) {
  std::vector<std::string> names;
  names.reserve(numbers.size());
  for (int number : numbers) names.push_back(PoolDisplayName(number));
  return JoinEnglishList(names);
}

std::vector<sysevent::PanelDataStoragePools::StoragePool> GetStoragePoolsPanelData(const std::vector<int>& numbers,
                                                                                  const std::vector<std::string>& ids) {
  std::vector<sysevent::PanelDataStoragePools::StoragePool> out;
  out.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto& entry = out.emplace_back();
    entry.set_name(PoolDisplayName(numbers[i]));
    // The bound check keeps a short id list from being read past its end; the entry is still
    // added, with its id unset.
    if (i < ids.size()) entry.set_id(ids[i]);
  }
  return out;
}

}  // namespace sundrel::systemevent

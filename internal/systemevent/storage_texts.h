#pragma once

// Display texts and panel references of disks and pools, as storage events
// show them to users ("{storagePool} was created with {drives}.").
//
//   GetDiskTextWithEnclosure("HDD", "exp-1-3", "expansion", 1) == "HDD 3 on enclosure 1";
//   FormatDrivesMailText(disks) == "HDD 1, HDD 2, and HDD 3";
//   FormatStoragePoolsText({1, 2}) == "Storage Pool 1 and Storage Pool 2";
//
// Every function is pure: it reads only its arguments, never fails and never
// logs. The wording, spacing and joining are what users read, so they stay as
// they are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/model.h"

// Generated from proto/sysevent/panel.proto (PanelDataHardDrives::Drive and
// PanelDataStoragePools::StoragePool by their generated names); callers that
// read the entries include proto/sysevent/panel.pb.h.
namespace sundrel::sysevent {
class PanelDataHardDrives_Drive;
class PanelDataStoragePools_StoragePool;
}  // namespace sundrel::sysevent

namespace sundrel::systemevent {

// "Storage Pool <number>".
std::string PoolDisplayName(int number);

// The disk's display name (DiskName::String) and where it sits:
// " on enclosure <index>" for an expansion enclosure, else " on console".
std::string GetDiskTextWithEnclosure(std::string_view disk_type, std::string_view slot_id,
                                     std::string_view enclosure_type, std::uint32_t enclosure_index);

// The disk a SMART test ran on: "Bay <slot>" without a type, else
// "M.2 <type> <slot>" for a cache slot or "<type> <slot>". The slot goes in
// as given (no expansion prefix is cut, no location added).
std::string GetSmartTestDiskText(std::string_view disk_type, std::string_view slot_id, bool cache_slot);

// Display names joined as an English list: "", "A", "A and B",
// "A, B, and C" (a comma before the last "and" from three names on).
std::string FormatDrivesMailText(const std::vector<storage::DiskName>& disks);

// FormatDrivesMailText followed by the location of the first disk only;
// " on console" for no disk.
std::string FormatDrivesTextWithEnclosure(const std::vector<storage::DiskName>& disks);

// "Enclosure <index>" when the first disk sits in an expansion enclosure,
// else (also for no disk) "Console".
std::string GetPoolLocationText(const std::vector<storage::DiskName>& disks);

// One entry per disk, in order: its display name and its raw slot id.
std::vector<sysevent::PanelDataHardDrives_Drive> GetHardDrivesPanelData(const std::vector<storage::DiskName>& disks);

// Pool display names joined as FormatDrivesMailText joins disks.
std::string FormatStoragePoolsText(const std::vector<int>& numbers);

// One entry per pool number, in order, with the id at the same position, or
// an empty id where the ids run out; surplus ids are ignored.
std::vector<sysevent::PanelDataStoragePools_StoragePool> GetStoragePoolsPanelData(const std::vector<int>& numbers,
                                                                                 const std::vector<std::string>& ids);

// Names joined as above: "", "A", "A and B", "A, B, and C".
std::string JoinEnglishList(const std::vector<std::string>& names);

}  // namespace sundrel::systemevent

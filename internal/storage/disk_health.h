#pragma once

// Pure helpers that turn a disk's firmware SMART attributes and an
// expansion unit's slots into the public model. None keeps state or fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/model.h"

namespace norvi::firmware::storage::v2 {
class DiskInfo;
}  // namespace norvi::firmware::storage::v2

namespace sundrel::storage {

// A disk's health from 1 (worst) to 5 (best); 0 for an empty or failed
// slot and for a disk without SMART attributes. Any penalty caps the score
// at 2, two or more give 1.
int DiskHealthScore(const DiskState& state, const DiskType& type, const norvi::firmware::storage::v2::DiskInfo* info);

// The remaining life of an SSD in percent, or none (not an SSD, or not
// reported).
std::optional<std::uint32_t> GetDiskInfoLifeSpan(const norvi::firmware::storage::v2::DiskInfo* info);

// "exp-<index>-<slot>": the ID of a slot of an expansion unit.
std::string ExpansionSlotID(std::uint32_t index, const std::string& slot);

// The layout with every slot ID, in SlotIDs and in Data, given as the
// expansion slot ID of `index`; version, count, shape and types unchanged.
ExpansionDeviceLayout TransformExpansionDeviceLayout(std::uint32_t index, std::string version, std::uint32_t slot_count,
                                                     const std::vector<std::string>& slot_ids,
                                                     const std::vector<std::vector<ExpansionSlot>>& rows);

// Version "v1", 16 slots in 4 rows of 4, slot k with ID "exp-<index>-k".
ExpansionDeviceLayout GenerateDefaultExpansionDeviceLayout(std::uint32_t index);

}  // namespace sundrel::storage

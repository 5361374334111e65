#include "internal/storage/model.h"

#include <fmt/format.h>

#include "proto/norvi/firmware/storage/v2/slot.pb.h"

namespace sundrel::storage {

std::string DiskName::String() const {
  std::string_view slot = slot_id;
  if (enclosure_type == kEnclosureTypeExpansion) {
    const std::string prefix = fmt::format("exp-{}-", enclosure_index);
    if (slot.starts_with(prefix)) slot.remove_prefix(prefix.size());
  }
  return fmt::format("{} {}", type.empty() ? std::string_view("Bay") : std::string_view(type), slot);
}

std::string SlotIDOf(std::string_view enclosure_type, std::uint32_t enclosure_index, std::string_view number) {
  if (enclosure_type != kEnclosureTypeExpansion) return std::string(number);
  return fmt::format("{}-{}", LocationOf(enclosure_type, enclosure_index), number);
}

std::string LocationOf(std::string_view enclosure_type, std::uint32_t enclosure_index) {
  if (enclosure_type != kEnclosureTypeExpansion) return std::string(kLocationMain);
  return fmt::format("exp-{}", enclosure_index);
}

std::string SlotDisk::GetSlotID() const {
  const std::uint32_t index = slot ? slot->index() : 0;
  return SlotIDOf(enclosure_type, enclosure_index, std::to_string(index));
}

std::string SlotDisk::GetLocation() const { return LocationOf(enclosure_type, enclosure_index); }

}  // namespace sundrel::storage

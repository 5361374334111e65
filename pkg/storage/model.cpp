/*
 * Builds location texts, slot IDs and disk names, and converts times to JSON text and back. An
 * expansion enclosure's slot ID is its location text plus the slot number, and the disk name
 * strips that same prefix again, so the prefix format has to stay equal in both places.
 */
#include "pkg/storage/model.h"

#include <fmt/format.h>

#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::storage {

// For enclosure 2, slot ID "exp-2-5" and an empty type this gives "Bay 5". A slot ID without the
// expected prefix is shown whole.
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
  // A record without a slot gets number 0, so in expansion enclosure 2 its ID is "exp-2-0".
  const std::uint32_t index = slot ? slot->index() : 0;
  return SlotIDOf(enclosure_type, enclosure_index, std::to_string(index));
}

std::string SlotDisk::GetLocation() const { return LocationOf(enclosure_type, enclosure_index); }

}  // namespace sundrel::storage

void vask::meta::Codec<sundrel::storage::Time>::Encode(const sundrel::storage::Time& v, JsonOut& out) {
  out.String(vask::timeutil::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(v), true));
}

void vask::meta::Codec<sundrel::storage::Time>::Decode(const JsonView& in, sundrel::storage::Time& v) {
  if (in.Kind() != JsonKind::kString) {
    throw vask::errors::Invalid(fmt::format("json: cannot unmarshal {} into a time", JsonKindName(in.Kind())));
  }
  // The zero time lies outside the range of nanosecond time points.
  if (in.String() == "0001-01-01T00:00:00Z") {
    v = sundrel::storage::Time{};
    return;
  }
  // The cast goes to the clock's own tick, which may be coarser than a nanosecond and then drops
  // the finer digits.
  v = std::chrono::time_point_cast<sundrel::storage::Time::duration>(vask::timeutil::ParseRFC3339(in.String()));
}

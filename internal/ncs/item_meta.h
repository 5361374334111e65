#pragma once

// The JSON record of one backed-up item in the cloud storage.

#include <cstdint>
#include <string>
#include <string_view>

namespace sundrel::ncs {

struct CloudItemMeta {
  std::uint64_t version = 0;
  std::string item_type;
  bool deleted = false;
  std::string deleted_at;  // left out when empty
  std::string drive_item;  // raw JSON, left out when empty
};

// {"version", "item_type", "deleted", "deleted_at"?, "drive_item"?}.
std::string EncodeCloudItemMeta(const CloudItemMeta& meta);
// Throws vask::errors::Error (invalid) for a record that is not one.
CloudItemMeta DecodeCloudItemMeta(std::string_view json);

}  // namespace sundrel::ncs

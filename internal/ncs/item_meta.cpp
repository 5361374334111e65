/*
 * Converts the item record to and from JSON text, holding drive_item as raw text in the struct but
 * as a nested value in the JSON. Bad input in either direction surfaces as an Invalid error.
 */
#include "internal/ncs/item_meta.h"

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::ncs {

using nlohmann::json;

std::string EncodeCloudItemMeta(const CloudItemMeta& meta) {
  json j = {{"version", meta.version}, {"item_type", meta.item_type}, {"deleted", meta.deleted}};
  if (!meta.deleted_at.empty()) j["deleted_at"] = meta.deleted_at;
  if (!meta.drive_item.empty()) {
    // The non-throwing parse marks bad text as discarded. Storing the parsed value nests it as
    // JSON instead of as a quoted string.
    json item = json::parse(meta.drive_item, nullptr, false);
    if (item.is_discarded()) throw vask::errors::Invalid("cloud item record: drive_item is not JSON");
    j["drive_item"] = std::move(item);
  }
  return j.dump();
}

CloudItemMeta DecodeCloudItemMeta(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  // A discarded parse is not an object either, so this one test covers malformed text as well as
  // valid JSON of another type, such as an array.
  if (!j.is_object()) throw vask::errors::Invalid("cloud item record: not a JSON object");
  CloudItemMeta meta;
  try {
    // The defaults stand in for absent keys only; a key that holds null or text where a number
    // belongs throws and is translated below.
    meta.version = j.value("version", std::uint64_t{0});
    meta.item_type = j.value("item_type", std::string());
    meta.deleted = j.value("deleted", false);
    meta.deleted_at = j.value("deleted_at", std::string());
  } catch (const json::exception& e) {
    throw vask::errors::Invalid(std::string("cloud item record: ") + e.what());
  }
  if (j.contains("drive_item") && !j["drive_item"].is_null()) meta.drive_item = j["drive_item"].dump();
  return meta;
}

}  // namespace sundrel::ncs

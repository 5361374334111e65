/*
 * Builds the JSON text of a resource change and the key-value view of an attachment.
 */
#include "internal/model/system/client_notification.h"

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/jsonx/jsonx.h"

namespace sundrel::model {

std::string ResourceNotification::MarshalJSON() const {
  // Parses the encoded form back into an object that can take one more key.
  nlohmann::json j = nlohmann::json::parse(vask::meta::Marshal(resource));
  if (!j.is_object()) throw vask::errors::Invalid("resource notification: the resource form is not an object");
  // Written even when old_path is empty, and replaces an oldPath already present in the brief
  // form.
  j["oldPath"] = old_path;
  return vask::jsonx::Marshal(j);
}

View ResourceAttachmentNotification::ToView() const {
  View v;
  if (!name.empty()) v.emplace("name", name);
  if (!path.empty()) v.emplace("path", path);
  if (!type.empty()) v.emplace("type", type);
  if (modify_time != Time{}) v.emplace("modifyTime", JSONTime(modify_time));
  if (!resource_path.empty()) v.emplace("resourcePath", resource_path);
  if (!resource_endpoint.empty()) v.emplace("resourceEndpoint", resource_endpoint);
  return v;
}

}  // namespace sundrel::model

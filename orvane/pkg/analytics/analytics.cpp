#include "orvane/pkg/analytics/analytics.h"

#include <nlohmann/json.hpp>

namespace orvane::analytics {

using nlohmann::ordered_json;

namespace {
void PutText(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
}  // namespace

ordered_json Metainfo::ToJSON() const {
  ordered_json j = ordered_json::object();
  PutText(j, "console_model", console_model);
  PutText(j, "console_firmware_version", console_firmware_version);
  PutText(j, "anonymous_console_id", anonymous_console_id);
  PutText(j, "anonymous_application_id", anonymous_application_id);
  PutText(j, "application_version", application_version);
  if (is_internal) j["is_internal"] = true;
  return j;
}

ordered_json Meta::ToJSON() const {
  ordered_json j = ordered_json::object();
  j["namespace"] = namespace_;
  j["type"] = type;
  j["meta"] = meta.ToJSON();
  return j;
}

ordered_json Trace::ToJSON() const {
  ordered_json j = ordered_json::object();
  if (meta) j["meta"] = *meta;
  j["payload"] = ordered_json{{"data", payload_data}};
  return j;
}

ordered_json TraceRequest::ToJSON() const {
  ordered_json j = ordered_json::object();
  j["meta"] = meta.ToJSON();
  j["traces"] = ordered_json::array({trace.ToJSON()});
  return j;
}

ordered_json CrashReport::ToJSON() const {
  ordered_json j = ordered_json::object();
  j["product_line"] = product_line;
  j["type"] = type;
  j["console_model"] = console_model;
  j["console_firmware_version"] = console_firmware_version;
  j["anonymous_console_id"] = anonymous_console_id;
  j["anonymous_application_id"] = anonymous_application_id;
  j["version"] = version;
  j["is_internal"] = is_internal;
  j["system_time"] = system_time;
  j["crash_log"] = crash_log;
  return j;
}

}  // namespace orvane::analytics

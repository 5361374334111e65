/*
 * Renders a device as one line of text by appending the set fields in a fixed order, each followed
 * by a blank that is trimmed at the end.
 */
#include "orvane/pkg/ncore/device.h"

#include <fmt/format.h>

namespace orvane::ncore {

namespace {
std::string Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string Device::String() const {
  std::string out;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) out += fmt::format("{}[{}] ", key, v);
  };
  // Zero stands for unset, so a time of 0 is not printed.
  auto number = [&](std::string_view key, std::int64_t v) {
    if (v != 0) out += fmt::format("{}[{}] ", key, v);
  };
  text("uniqueId", unique_id);
  text("mac", mac);
  text("ip", ip);
  text("name", name);
  text("status", status);
  text("firmwareStatus", firmware_status);
  // Presence alone decides here: an empty record is still printed, as "updateAvailable &{Version:
  // ReleaseNotesURL:}". The doubled braces in the format yield single ones.
  if (update_available) {
    out += fmt::format("updateAvailable &{{Version:{} ReleaseNotesURL:{}}} ", update_available->version,
                       update_available->release_notes_url);
  }
  text("firmware", firmware);
  number("startUptime", startup_time);
  number("adoptionTime", adoption_time);
  text("guid", guid);
  text("shortname", shortname);
  if (metadata) {
    out += fmt::format("metadata &{{WifiExperience:{} Has24GHz:{} Has5GHz:{}}} ", metadata->wifi_experience,
                       Bool(metadata->has_24ghz), Bool(metadata->has_5ghz));
  }
  if (features) out += fmt::format("features &{{HomeKit:{}}} ", Bool(features->home_kit));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // A device with nothing set gives an empty string.
  return out;
}

}  // namespace orvane::ncore

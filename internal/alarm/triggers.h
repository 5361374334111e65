#pragma once

// The fixed alarm tables: the hardware events' general names mapped to
// legacy event types, the triggers that get alarms (title and e-mail
// default), and the filter that removes from the alarm manifest the
// triggers a console cannot raise for lack of hardware.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/features/features.h"
#include "internal/model/sys_event.h"

namespace sundrel::alarm {

// The prefix of every trigger id in the console's alarm service.
inline constexpr std::string_view kTriggerIDPrefix = "drive:";
// The most the manifest file may hold.
inline constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;

struct Trigger {
  std::string_view id;
  std::string_view title;
  bool email_by_default;
};

// The triggers that get alarms, in manifest order.
const std::vector<Trigger>& Triggers();
// The title of a trigger id; empty outside the table.
std::string TriggerTitle(std::string_view trigger_id);
// Off outside the table.
bool IsEmailOnByDefault(std::string_view trigger_id);

// General hardware event name to legacy event type.
const std::map<std::string, model::SysEventType, std::less<>>& GeneralEventNameToSysEventType();

// The trigger ids of the names, in their order; names without a legacy type
// or a trigger are skipped.
std::vector<std::string> ConvertGeneralEventNamesToTriggerIDs(const std::vector<std::string>& names);

// Category id to the trigger ids to drop from it.
using ManifestFilters = std::map<std::string, std::vector<std::string>>;
using HasFeature = std::function<bool(features::HardwareFeature)>;

ManifestFilters BuildManifestFilters(const HasFeature& has);
// The same trigger ids as one set.
std::set<std::string> FilteredTriggerIDsByHardwareFeatures(const HasFeature& has);

// Drops the filtered triggers from their categories of a manifest
// {"trigger_categories": [{"id", "triggers": [{"id"}, ...]}, ...]}; every
// other element stays where it is. Without filters, or without a list under
// "trigger_categories", the input comes back unchanged. Throws kind invalid
// ("failed to unmarshal manifest: ...") when the text is no JSON object.
std::string FilterManifest(const std::string& manifest, const ManifestFilters& filters);

// Reads the manifest file; throws when it cannot be read or is larger than
// kMaxManifestBytes.
std::string ReadManifestFile(const std::filesystem::path& path);

}  // namespace sundrel::alarm

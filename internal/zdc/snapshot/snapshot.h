#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/model/schedule/snapshot.h"
#include "internal/model/uuid/uuid.h"
#include "vask/retry/retry.h"

namespace sundrel::client {
class Daemon;
}

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::zdc::snapshot {

// Pauses between the coverage attempts (vask/retry): two retries after the
// first try, the first pause about 500 ms, each next 1.5 times longer, each
// randomised by up to half its length either way.
struct RetryPolicy : vask::retry::Policy {
  RetryPolicy()
      : vask::retry::Policy{.max_interval = std::chrono::milliseconds::max(), .max_retries = 2} {}
};

// Snapshot space of one snapshot (its OS path, DrivePath::SnapshotPath) or
// of a user's personal drive. "missing target coverage info" when the
// daemon answers no entry; its own error, unchanged, after the retries.
model::SnapshotStorageInfo GetDriveSingleSnapshotStorageInfo(client::Daemon& zdc, const std::string& snapshot_path,
                                                            const RetryPolicy& retry = {});
model::SnapshotStorageInfo GetPersonalDriveStorageInfo(client::Daemon& zdc, const zdpath::ServicePaths& paths,
                                                      const std::string& username, const RetryPolicy& retry = {});

// One request per storage pool, as `paths` places the drives. Names without a drive path, and names past
// the end of their pool's reply, are left out; a failed pool fails the call.
std::map<std::string, model::SnapshotStorageInfo> GetPersonalDrivesStorageInfo(
    client::Daemon& zdc, const zdpath::ServicePaths& paths, const std::vector<std::string>& usernames,
    const RetryPolicy& retry = {});
std::map<std::string, model::SnapshotStorageInfo> GetSharedDrivesStorageInfo(
    client::Daemon& zdc, const zdpath::ServicePaths& paths, const std::vector<std::string>& drive_names,
    const RetryPolicy& retry = {});

// "<kind>_<drive id>_<random id>" where kind is "user" or "sd", preceded by
// "p_" when prioritized. Empty for the nil drive id.
std::string DeferredDeletionName(bool prioritized, bool personal, const model::Uuid& drive_id);

struct ParsedDeferredDeletionName {
  bool prioritized = false;
  bool personal = false;
  model::Uuid drive_id;
};
// None for a name that is not of that form.
std::optional<ParsedDeferredDeletionName> ParseDeferredDeletionName(std::string_view name);

}  // namespace sundrel::zdc::snapshot

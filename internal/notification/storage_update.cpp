// The storage figures of a drive after its files changed: the console's
// overall usage ("STORAGE_UPDATED") and the drive's own figures under the
// name of its kind, both to the drive's audience.
#include <nlohmann/json.hpp>

#include "internal/model/drivepath/path.h"
#include "internal/notification/manager.h"
#include "internal/zdc/quotagroup/quotagroup.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::notification {
namespace {

std::string KindEventName(const std::string& type) {
  if (type == drive::kTypeShared) return "SHARED_UPDATED";
  if (type == drive::kTypeUSB) return "DRIVE_UPDATED";
  if (type == drive::kTypeUsersTrashcan) return "USERS_TRASHCAN_UPDATED";
  return "MY_DRIVE_UPDATED";
}

// The usage of the lowest-numbered ready pool by quota group; empty (with
// one error line) when it cannot be read.
std::string StorageSummary(client::Daemon* zdc, const zdpath::ServicePaths& paths, const vask::logger::Logger& log) {
  try {
    if (zdc == nullptr) throw vask::errors::Unavailable("no configuration daemon client");
    const auto u = zdc::quotagroup::GetMinPoolGroupUsage(*zdc, paths);
    if (u.error) throw *u.error;
    nlohmann::ordered_json j;
    const std::int64_t total = u.personal_drive_usage + u.shared_drive_usage + u.other_usage + u.free;
    if (total != 0) j["totalQuota"] = total;
    j["usage"] = {{"myDrives", u.personal_drive_usage},
                  {"sharedDrives", u.shared_drive_usage},
                  {"system", u.other_usage},
                  {"unassigned", u.free}};
    return j.dump();
  } catch (const std::exception& e) {
    log.Errorf("[notification] get group quota err: {}", e.what());
    return {};
  }
}

// The two events, or none when the audience has no storage figures.
template <typename Add>
void AddStorageEvents(drive::Drive& audience, client::Daemon* zdc, const zdpath::ServicePaths& paths,
                      const vask::logger::Logger& log, Add add) {
  const auto figures = audience.Storage();
  if (!figures) return;
  const auto ids = audience.UserIDs();
  add(event::Event{"STORAGE_UPDATED", false, ids, StorageSummary(zdc, paths, log)});
  add(event::Event{KindEventName(audience.Type()), false, ids, *figures});
}

}  // namespace

NotificationPtr Manager::NewStorageUpdateNotification(std::string path) {
  return std::make_unique<FnNotification>(
      deps_.logger, [this, path = model::drivepath::ToAbsolutePath(path)](FnNotification& n) {
        auto audience = drive::New(drive_deps_, path);
        if (!audience) return;
        AddStorageEvents(*audience, deps_.zdc, *deps_.service_paths, n.Logger(), [&n](event::Event e) {
          n.AddEvent(std::move(e.name), e.to_all, std::move(e.to), std::move(e.body));
        });
      });
}

event::Events Manager::NewStorageUpdateEvents(const zdpath::DriveFilePath& path) {
  event::Events out;
  auto audience = drive::NewWithZDFilePath(drive_deps_, path);
  if (!audience) return out;
  AddStorageEvents(*audience, deps_.zdc, *deps_.service_paths, deps_.logger,
                   [&out](event::Event e) { out.push_back(std::move(e)); });
  return out;
}

}  // namespace sundrel::notification

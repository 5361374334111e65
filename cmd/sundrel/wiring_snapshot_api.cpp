// The v1 snapshot and snapshot-setting routes' collaborators: the snapshot
// manager as the factory of drive and setting controllers, the user,
// directory and shared-drive lookups, the client notices and journal entries
// of finished takes, the event center, and the deletion progress over the
// subvolume cleaner's queue.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/shared/services.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/snapshotapi/resources.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/drives/drive.h"
#include "internal/eventcenter/center.h"
#include "internal/fileactivity/service.h"
#include "internal/notification/manager.h"
#include "internal/snapshot/deletion/manager.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/subvol/cleaner.h"
#include "orvane/internal/application/application.h"
#include "pkg/nlpgo/client.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

template <class T>
T& Need(const std::shared_ptr<T>& p, const char* what) {
  if (!p) throw Error(Kind::kUnavailable, std::string(what) + " is not available");
  return *p;
}

}  // namespace

sundrel::api::snapshotapi::Deps SnapshotAPIDeps(orvane::application::Application& app, Sundrel& s,
                                                std::shared_ptr<sundrel::api::shared::Services> services) {
  auto notifications = ClientNotifications(s);
  return sundrel::api::snapshotapi::Deps{
      .log = app.Logger("api"),
      .controllers = s.snapshots,
      .pool_states = {},  // the table's own
      .check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
        return sundrel::access::CheckManager(Need(service, "database service"), id);
      },
      .user_by_id = [services](const std::string& id) { return Need(services, "handler services").GetUserByID(id); },
      .directory_user = [directory = s.directory](const model::Uuid& id) {
        return Need(directory, "directory").GetUser(id.String());
      },
      .shared_drive_id = [db = app.RawDB()](const std::string& name) {
        return sundrel::access::GetSharedDriveID(Need(db, "database"), name);
      },
      .shared_drive_by_name = [db = app.RawDB()](const std::string& name) {
        try {
          return sundrel::access::GetSharedDriveByName(Need(db, "database"), name);
        } catch (const std::exception& e) {
          if (vask::errors::KindOf(e) == Kind::kNotFound) return model::SharedDrive{};
          throw;
        }
      },
      .user_drive_id = [drives = s.drives](const std::string& user_id) {
        return Need(drives, "drive registry").GetUserDriveID(user_id);
      },
      .my_drive_path = {},
      .shared_drive_path = {},
      .report = [events = s.event_center](model::SysEvent event, std::unique_ptr<google::protobuf::Message> message) {
        if (events) events->ProcessAndReportNewEvent(std::move(event), std::move(message));
      },
      .notify_personal_take =
          [notifications](const model::Uuid& user, const model::PersonalDriveSnapshot& snapshot,
                          const std::string& code) {
            if (notifications) {
              notifications->NotifyClients(
                  notifications->NewPDSnapshotCreateNotification(user, snapshot, code)->Events());
            }
          },
      .notify_shared_take =
          [notifications](const model::Uuid& user, const model::SharedDriveSnapshot& snapshot,
                          const std::string& code) {
            if (notifications) {
              notifications->NotifyClients(
                  notifications->NewSDSnapshotCreateNotification(user, snapshot, code)->Events());
            }
          },
      .journal_take = [journal = s.file_activities](const std::string& user, const std::string& drive_id,
                                                    const std::string& snapshot_id, model::Time at, bool shared) {
        if (journal) journal->ReportTakeSnapshot(user, drive_id, snapshot_id, at, shared);
      },
      .subvol_items = [cleaner = s.subvol_cleaner] { return Need(cleaner, "subvolume cleaner").Items(); },
      .deletion_status = [deletions = s.snapshot_deletions](const model::Uuid& user,
                                                            const std::vector<std::string>& names) {
        return Need(deletions, "snapshot deletion manager").GetSnapshotDeletion(user, names);
      },
      .personal_settings = s.snapshots,
      .shared_settings = s.snapshots,
      .user_details = [services](const model::Uuid& id) {
        return Need(services, "handler services").GetUserDetails(id);
      },
  };
}

sundrel::api::snapshotapi::ResourceDeps SnapshotResourceDeps(orvane::application::Application& app, Sundrel& s,
                                                             std::shared_ptr<sundrel::api::shared::Services> services) {
  return sundrel::api::snapshotapi::ResourceDeps{
      .log = app.Logger("api"),
      .pool_states = {},  // the table's own
      .services = services,
      .check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
        return sundrel::access::CheckManager(Need(service, "database service"), id);
      },
      .unlocker = DriveUnlockerOf(s),
      .copy = {.log = app.Logger("api"),
               .files = s.files,
               .services = services,
               .activities = std::make_shared<sundrel::api::fileactivities::BatchOpsJournal>(s.file_activities),
               .spawn = {}},
      .lookup_username = {},
  };
}

}  // namespace sundrel::cmd

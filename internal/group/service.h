#pragma once

// The group service: the one object through which the program reads and
// changes groups and group drive roles. It owns the group cache and the role
// store, keeps the cache in step with the directory, and carries membership
// and role changes on to the drives' SMB shares and the directory's drive
// assignments.
//
//   auto groups = group::New(logger, {.db = db, .nlp = directory, .report_assignments = report,
//                                     .update_samba_config = write_share});
//   groups->RefreshGroups(ctx);
//   groups->UpdateDriveGroupRoles(ctx, admin, drive_id, {{group_id, "editor"}}, {});
//   groups->Close();

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/group/cache.h"
#include "internal/group/drive_db_helper.h"
#include "internal/group/drive_role_db_helper.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/shared_drive.h"
#include "internal/nlpgo/client.h"
#include "vask/ctx/context.h"
#include "vask/database/database.h"
#include "vask/logger/logger.h"
#include "vask/observer/subscriber/subscriber.h"

namespace vask::database {
class Executor;
}  // namespace vask::database
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter

namespace sundrel::group {

// Replaces the directory's drive assignments of the users with what the
// database grants them; throws on failure.
using ReportUserAssignmentsFn =
    std::function<void(const vask::ctx::Context& ctx, const vask::logger::Logger& logger,
                       const std::vector<std::string>& user_ids)>;
// Writes one shared drive's SMB share; `db` may be null. Throws on failure.
using UpdateSambaConfigFn = std::function<void(vask::database::Executor* db, const model::SharedDrive& drive)>;

struct ServiceDeps {
  std::shared_ptr<vask::database::Service> db;
  std::shared_ptr<nlpgo::Client> nlp;
  // Registers the handler of the console core's user changes; absent: none.
  std::function<void(vask::observer::subscriber::Callback)> subscribe_user_changed;
  // Absent: no assignment is reported.
  ReportUserAssignmentsFn report_assignments;
  // Absent: no system event is reported.
  std::shared_ptr<eventcenter::EventCenter> events;
  // Absent: SMB shares are not written.
  UpdateSambaConfigFn update_samba_config;
};

// The replaceable collaborators, set by New and then handed to the options.
struct ServiceConfig {
  std::shared_ptr<GroupDriveRoleDBHelper> roles;
  std::shared_ptr<GroupCacheManager> cache;
  std::shared_ptr<DriveDBHelper> drives;
};
using ServiceOption = std::function<void(ServiceConfig&)>;

class Service : public grouptypes::Service {
 public:
  // Starts the directory event listeners; none exist yet, so it does
  // nothing.
  virtual void Start() = 0;
  // Ends every operation that runs on a bounded context and waits for the
  // change-event and system-event tasks. Never call it from a subscriber of
  // the change subject.
  virtual void Close() = 0;
  // The group cache, shared with the user service.
  virtual std::shared_ptr<GroupCacheManager> Cache() = 0;
  // On a shared drive's "delete" event, its group roles go.
  virtual void OnSharedDriveChanged(vask::observer::subject::Observable& changes) = 0;
  // The handler of the console core's "userChanged" bodies.
  virtual void OnUserChanged(const std::any& body) = 0;
};

// The logger should carry the topic "groupService". Nothing is read from the
// directory yet.
std::shared_ptr<Service> New(vask::logger::Logger logger, ServiceDeps deps, std::vector<ServiceOption> options = {});

// The user ids found in exactly one of the two lists, each once.
std::vector<std::string> FindAffectedUserIDs(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace sundrel::group

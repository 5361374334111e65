/*
 * Turns changes of shared drives and of their group roles into events and sends them to the
 * clients concerned. A subscriber receives an untyped value, casts it to the event it expects,
 * lets the manager build the matching notification and hands the resulting events to
 * `NotifyClients`. Where a drive's audience is needed it is resolved when the notification is
 * built, and a failure there is logged and replaced by a dummy audience, so that building goes on.
 * People who were in the audience before the change are passed in separately, because the present
 * state no longer names them.
 */
#include "internal/notification/sharing.h"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/group/grouptypes/service.h"
#include "internal/shareddriveevent/event.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;

// The audience of a shared drive (or, for a USB drive, of its id); the
// dummy audience and the error when it cannot be built.
drive::Built ResolveDrive(const drive::Deps& deps, const std::string& pool_id, const model::Uuid& id,
                          const model::DriveTypeColumn& type, const std::string& name) {
  // A USB drive is found by its id alone; the storage pool and the name play no part, and no
  // service path is looked up.
  if (type.value == "usb") return {drive::NewWithUsbDriveID(deps, id), {}};
  try {
    auto srv = deps.service_paths->GetServicePathByStoragePoolID(pool_id);
    // Turned into an exception so that an unknown pool and a failing lookup both end in the catch
    // below.
    if (!srv) throw vask::errors::NotFound("no service path of storage pool " + pool_id);
    zdpath::DrivePath path(srv, zdpath::DriveType::kShared, name);
    // The result can carry an error of its own without anything being thrown, so callers have to
    // look at `error` in every case.
    return drive::NewWithZDPath(deps, path);
  } catch (const std::exception& e) {
    // The callers use the drive without a null test, so a failure hands back a dummy along with
    // the error text.
    return {drive::NewDummy(), e.what()};
  }
}

}  // namespace

// Tells the present audience and those who were members before the change. With present users a
// and b and original members b and c, the recipients are a, b, c: the present ones in their own
// order, then c, who would otherwise not learn of the removal.
NotificationPtr Manager::NewSharedDriveNotification(const std::string& storage_pool_id, const model::Uuid& id,
                                                    const model::DriveTypeColumn& drive_type, const std::string& name,
                                                    std::vector<model::Member> original_members) {
  auto built = ResolveDrive(drive_deps_, storage_pool_id, id, drive_type, name);
  if (!built.error.empty()) {
    deps_.logger.Warnf("failed to create shared drive notification: poolID: {}, sharedName: {}, err: {}",
                       storage_pool_id, name, built.error);
  }
  // Shared ownership keeps the closure below copyable; a captured `unique_ptr` would make it
  // move-only.
  std::shared_ptr<drive::Drive> audience = std::move(built.drive);
  return std::make_unique<FnNotification>(deps_.logger, [audience, members = std::move(original_members)](
                                                            FnNotification& n) {
    auto storage = audience->Storage();
    // Without a storage record there is no body to send, so nobody is told, former members
    // included.
    if (!storage) return;
    auto to = audience->UserIDs();
    // Built from the present users so that an original member who still has access is not added a
    // second time.
    std::set<std::string> now(to.begin(), to.end());
    for (const auto& m : members) {
      const std::string id = m.user.basic.id.String();
      if (!now.count(id)) to.push_back(id);
    }
    n.AddEvent("SHARED_UPDATED", false, std::move(to), *storage);
  });
}

// Looks nothing up about the drive itself. The id, the name and the members travel inside the
// closure, so the event does not depend on the drive still existing.
NotificationPtr Manager::NewSharedDriveDeletedNotification(const model::Uuid& id, std::string name,
                                                           std::vector<model::Member> original_members) {
  return std::make_unique<FnNotification>(
      deps_.logger, [db = deps_.db, id, name = std::move(name), members = std::move(original_members)](
                        FnNotification& n) {
        std::vector<std::string> to;
        try {
          // A missing database joins the path of a failed query: it is logged, and the members
          // below are still told, only without the administrators.
          if (!db) throw vask::errors::Unavailable("no database");
          to = drive::AdminUserIDs(*db);
        } catch (const std::exception& e) {
          n.Logger().Errorf("failed to get drive admin IDs: {}", e.what());
        }
        for (const auto& m : members) to.push_back(m.user.basic.id.String());
        n.AddEvent("SHARED_DELETED", false, std::move(to), json{{"id", id.String()}, {"name", name}}.dump());
      });
}

// Unlike the two notifications above, this one settles recipients and body at once, and the
// closure only emits them. Later changes to the audience therefore do not alter it.
NotificationPtr Manager::NewDriveGroupRolesNotification(const std::string& storage_pool_id,
                                                        const model::Uuid& drive_id, const std::string& drive_name,
                                                        const model::DriveTypeColumn& drive_type,
                                                        const std::vector<group::grouptypes::GroupRoleItem>& group_roles,
                                                        const std::vector<std::string>& user_ids) {
  auto built = ResolveDrive(drive_deps_, storage_pool_id, drive_id, drive_type, drive_name);
  if (!built.error.empty()) {
    deps_.logger.Warnf("failed to create drive group roles notification: driveID: {}, driveName: {}, err: {}",
                       drive_id.String(), drive_name, built.error);
  }
  // The set merges the users passed in with the present audience, dropping duplicates and sorting
  // by id: c and a joined with a and b give a, b, c.
  std::set<std::string> recipients(user_ids.begin(), user_ids.end());
  for (auto& id : built.drive->UserIDs()) recipients.insert(std::move(id));
  // Starts as an array so that a change which leaves no group roles is sent as `[]` and not as
  // null.
  json roles = json::array();
  for (const auto& r : group_roles) {
    roles.push_back({{"group", {{"id", r.group.id.String()}, {"name", r.group.name}}}, {"role", r.role}});
  }
  std::string body = json{{"storagePoolID", storage_pool_id},
                          {"driveID", drive_id.String()},
                          {"driveName", drive_name},
                          {"groupRoles", roles}}
                         .dump();
  return std::make_unique<FnNotification>(
      deps_.logger, [to = std::vector<std::string>(recipients.begin(), recipients.end()), body](FnNotification& n) {
        if (to.empty()) return;
        n.AddEvent("DRIVE_GROUP_ROLES_UPDATED", false, to, body);
      });
}

// The event name is passed on as the caller gave it, and the null in second place means that no
// body is supplied.
NotificationPtr Manager::NewADIntegrationNotification(std::string event_type) {
  return AdminNotification(std::move(event_type), nullptr, "failed to get drive admin IDs");
}

namespace {

// A registration over the subject with the one subscriber.
std::unique_ptr<vask::observer::subject::Registrations> Follow(
    std::shared_ptr<vask::observer::subject::Observable> changes, vask::observer::subscriber::Callback callback) {
  auto registrations = std::make_unique<vask::observer::subject::Registrations>(std::move(changes));
  registrations->Register(vask::observer::subscriber::New(std::move(callback)));
  return registrations;
}

}  // namespace

std::unique_ptr<vask::observer::subject::Registrations> OnSharedDriveChanged(
    std::shared_ptr<Manager> manager, std::shared_ptr<vask::observer::subject::Observable> changes) {
  return Follow(std::move(changes), [manager](const std::any& v) {
    // The pointer form of `any_cast` gives null for a value of another type instead of throwing,
    // so such a value is ignored.
    const auto* e = std::any_cast<shareddriveevent::Event>(&v);
    if (!e) return;
    const auto& d = e->shared_drive;
    NotificationPtr n;
    switch (e->action) {
      case shareddriveevent::Action::kCreate:
        n = manager->NewSharedDriveNotification(d.settings.storage_pool_id, d.basic.id, d.type, d.name, {});
        break;
      // The braces are needed: `former` is initialised in this case, and C++ forbids a later label
      // from jumping past it within the same scope.
      case shareddriveevent::Action::kUpdate: {
        std::vector<model::Member> former;
        // The original members are present only when the update touched membership. Otherwise the
        // list stays empty and just the present audience is told.
        if (const auto* x = e->Extras(); x && x->update_members) former = x->update_members->original_members;
        n = manager->NewSharedDriveNotification(d.settings.storage_pool_id, d.basic.id, d.type, d.name,
                                                std::move(former));
        break;
      }
      // The drive may come without its member list; the administrators are then the only ones
      // told.
      case shareddriveevent::Action::kDelete:
        n = manager->NewSharedDriveDeletedNotification(d.basic.id, d.name,
                                                       d.members.value_or(std::vector<model::Member>{}));
        break;
    }
    // `n` is still null if the action matched no case. The events are built and sent within the
    // callback, so the publisher waits for the audience reads.
    if (n) manager->NotifyClients(n->Events());
  });
}

std::unique_ptr<vask::observer::subject::Registrations> OnDriveGroupRolesChanged(
    std::shared_ptr<Manager> manager, std::shared_ptr<vask::observer::subject::Observable> changes) {
  return Follow(std::move(changes), [manager](const std::any& v) {
    const auto* value = std::any_cast<group::grouptypes::DriveGroupRoleChangedValue>(&v);
    // Two things can be missing: the cast fails on a foreign type, or the value is of the right
    // type but an empty pointer. Both are tested before the double dereference.
    if (!value || !*value) return;
    const auto& e = **value;
    // The original user ids go along so that someone who lost access through the role change is
    // told as well.
    manager->NotifyClients(manager
                               ->NewDriveGroupRolesNotification(e.storage_pool_id, e.drive_id, e.drive_name,
                                                                e.drive_type, e.group_roles, e.original_user_ids)
                               ->Events());
  });
}

}  // namespace sundrel::notification

// Group role changes and what they set off: the SMB shares of the affected
// drives, the directory's assignments of the affected users, one change
// event per affected drive and a pair of system events per changed row.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join

#include "internal/eventcenter/center.h"
#include "internal/group/grouptypes/errors.h"
#include "internal/group/service_impl.h"
#include "internal/model/shared_drive.h"
#include "internal/systemevent/builders.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/database/db.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::group {

using vask::errors::Error;
using vask::errors::Wrapf;

namespace {

// Writes the ids as one Postgres array literal, to be bound to a single parameter and cast with
// ::uuid[]. In the format string {{ and }} are literal braces, so ids A and B give "{A,B}" and an
// empty list gives "{}", for which = ANY matches no row. UUID texts hold no comma or quote, so
// nothing has to be escaped.
std::string ArrayParam(const std::vector<model::Uuid>& ids) {
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.String());
  return fmt::format("{{{}}}", fmt::join(texts, ","));
}

// The ids once each, in first-seen order.
void AppendOnce(std::vector<model::Uuid>& out, std::set<model::Uuid>& seen, const model::Uuid& id) {
  if (seen.insert(id).second) out.push_back(id);
}

std::string RoleName(const model::Uuid& role_id) {
  for (std::string_view name : {"owner", "admin", "editor", "viewer"}) {
    if (DriveRoleID(name) == role_id) return std::string(name);
  }
  return {};
}

// "Owners", "Admins", "Editors" or "Viewers".
std::string PermissionLabel(const model::Uuid& role_id) {
  std::string name = RoleName(role_id);
  // An id that is none of the four roles gives an empty name, and it returns here because name[0]
  // below needs a first character to overwrite. The id of "editor" goes on to become "Editor",
  // then "Editors".
  if (name.empty()) return name;
  name[0] = vask::strings::UpperAscii(name[0]);
  return name + "s";
}

std::unique_ptr<google::protobuf::Message> RemovedMessage(const model::NosUser& admin, const model::Group& group,
                                                          const model::SharedDrive& drive) {
  auto m = std::make_unique<sysevent::SharedDriveRemovedFromUserGroupV1>();
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_usergroup(group.name);
  m->mutable_data()->set_shareddrive(drive.name);
  return m;
}

std::unique_ptr<google::protobuf::Message> AddedMessage(const model::NosUser& admin, const model::Group& group,
                                                        const std::string& label, const model::SharedDrive& drive) {
  auto m = std::make_unique<sysevent::SharedDriveAddedToUserGroupV1>();
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_usergroup(group.name);
  m->mutable_data()->set_role(label);
  m->mutable_data()->set_shareddrive(drive.name);
  return m;
}

// The legacy and the catalog event of one added or removed role row.
void ReportRoleEvent(eventcenter::EventCenter& events, const model::NosUser& admin, const model::Group& group,
                     const model::SharedDrive& drive, const model::Uuid& role_id, bool added) {
  const std::string label = PermissionLabel(role_id);
  events.ProcessAndReportNewEvent(
      systemevent::GenSharedDriveUserGroupPermissionSysEvent(
          added ? "sharedDriveUserGroupPermissionAdded" : "sharedDriveUserGroupPermissionDeleted", label, admin, drive,
          group),
      added ? AddedMessage(admin, group, label, drive) : RemovedMessage(admin, group, drive));
}

}  // namespace

// Brackets the role change with two membership reads: the first feeds the change events, the
// second the assignment report. A failure up to and in the role change throws at once unless it is
// a partial success; later ones are gathered and thrown together at the end.
void ServiceImpl::UpdateGroupDriveRoles(const vask::ctx::Context& caller, const model::NosUser& admin,
                                        const model::Group& group,
                                        const std::vector<grouptypes::UpdateDriveRole>& updates,
                                        const std::vector<model::Uuid>& revoke_drive_ids) {
  BoundContext bound(caller, lifetime_.get_token());
  const auto& ctx = bound.ctx();
  // Held to the end of the method, so an update here and one in UpdateDriveGroupRoles cannot
  // interleave on the same service. The spawned tasks do not take it and may run after it is
  // released.
  std::unique_lock lock(role_mu_);
  const std::string group_id = group.basic.id.String();

  std::vector<std::string> original;
  try {
    original = GetUserIDsByGroupIDs(ctx, {group_id});
  } catch (const std::exception& e) {
    throw Wrapf(e, "get original users for group {} failed", group_id);
  }

  std::vector<Error> errors;
  auto post = [&](const UpdateGroupDriveRoleResult& result) {
    // SMB shares of the shared drives among the rows; USB drives have none.
    std::vector<model::Uuid> drives;
    std::set<model::Uuid> seen;
    // A drive whose role was swapped, say viewer removed and editor added, has a row on both
    // sides; the shared seen set keeps it to one config update.
    for (const auto* rows : {&result.added_roles, &result.removed_roles}) {
      for (const auto& row : *rows) {
        if (row.drive_type == model::kDriveTypeShared) AppendOnce(drives, seen, row.drive_id);
      }
    }
    try {
      // The first drive that fails ends the loop, and the exception leaves the callback before the
      // two tasks below are started.
      for (const auto& drive_id : drives) {
        try {
          TriggerSambaConfigUpdate(drive_id);
        } catch (const std::exception& e) {
          throw Wrapf(e, "update samba config for drive {} failed", drive_id.String());
        }
      }
    } catch (const std::exception& e) {
      throw Wrapf(e, "update samba config for group drive roles failed");
    }
    // Both tasks can outlive this call, so they hold their own copies of result, original, group
    // and admin rather than references.
    Spawn([this, result, original] { SendGroupDriveRolesNotifications(result, original); });
    Spawn([this, group, result, admin] { SendGroupDriveRolesSystemLogs(group, result, admin); });
  };
  try {
    cfg_.roles->UpdateGroupDriveRoles(group.basic.id, updates, revoke_drive_ids, post);
  } catch (const std::exception& e) {
    // After a partial success some rows did change, so the method goes on to report assignments
    // and keeps the error for ThrowJoined. FromCurrent takes the exception being handled and has
    // to stay inside this handler.
    if (!vask::errors::HasCode(e, grouptypes::kCodePartiallySucceeded)) {
      throw Wrapf(e, "update group drive roles failed");
    }
    errors.emplace_back(vask::errors::FromCurrent());
  }

  std::vector<std::string> members;
  try {
    members = GetUserIDsByGroupIDs(ctx, {group_id});
  } catch (const std::exception& e) {
    errors.push_back(Wrapf(e, "get user ids for group {} failed", group_id));
    // At least one error has been pushed by now, so this call throws and the report below never
    // sees a list that failed to load.
    ThrowJoined(errors);
  }
  try {
    ReportAssignments(ctx, members);
  } catch (const std::exception& e) {
    errors.push_back(Wrapf(e, "update user assignments failed"));
  }
  ThrowJoined(errors);
}

void ServiceImpl::UpdateDriveGroupRoles(const vask::ctx::Context& caller, const model::NosUser& admin,
                                        const model::Uuid& drive_id,
                                        const std::vector<grouptypes::UpdateGroupRole>& updates,
                                        const std::vector<model::Uuid>& revoke_group_ids) {
  BoundContext bound(caller, lifetime_.get_token());
  const auto& ctx = bound.ctx();
  std::unique_lock lock(role_mu_);

  // A private copy of the groups as they were before the change. It serves to check the ids, goes
  // into the role update, names the groups in the system events and supplies the earlier members
  // for the change event.
  std::map<model::Uuid, model::Group> index;
  try {
    for (const auto& g : *cfg_.cache->GetAllGroups(ctx)) index.emplace(g.basic.id, g);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get all groups failed");
  }
  // A group the cache has not seen yet is looked up (and cached); an id no
  // group has fails the whole update before anything changes.
  auto known = [&](const model::Uuid& id) {
    if (index.contains(id)) return;
    index.emplace(id, GetGroup(ctx, id));
  };
  for (const auto& u : updates) known(u.group_id);
  for (const auto& id : revoke_group_ids) known(id);

  std::vector<Error> errors;
  std::vector<UpdateGroupDriveRoleResult> done;
  auto post = [&](const UpdateGroupDriveRoleResult& result) {
    // Results are collected rather than acted on here, since the SMB update, the assignments and
    // the change event are each done once for the drive after the role call returns. Only the
    // system events start per result, with a copy of the index for the task.
    done.push_back(result);
    Spawn([this, index, result, admin, drive_id] { SendDriveGroupRolesSystemLogs(index, result, admin, drive_id); });
  };
  try {
    cfg_.roles->UpdateDriveGroupRoles(drive_id, updates, revoke_group_ids, index, post);
  } catch (const std::exception& e) {
    if (!vask::errors::HasCode(e, grouptypes::kCodePartiallySucceeded)) {
      throw Wrapf(e, "update drive group roles failed");
    }
    errors.emplace_back(vask::errors::FromCurrent());
  }

  std::vector<model::Uuid> affected_groups;
  std::set<model::Uuid> seen;
  for (const auto& result : done) {
    for (const auto* rows : {&result.added_roles, &result.removed_roles}) {
      for (const auto& row : *rows) AppendOnce(affected_groups, seen, row.group_id);
    }
  }
  // With no changed row there is nothing to pass on. ThrowJoined returns when the list is empty,
  // hence the explicit return; a kept partial success is thrown instead.
  if (affected_groups.empty()) {
    ThrowJoined(errors);
    return;
  }

  try {
    TriggerSambaConfigUpdate(drive_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "update samba config for drive {} failed", drive_id.String());
  }

  std::vector<std::string> group_texts;
  for (const auto& id : affected_groups) group_texts.push_back(id.String());
  // The nested handlers keep two failures apart, members that could not be read and a report that
  // failed. Either is kept for the end, and the change event below is still sent.
  try {
    const auto members = GetUserIDsByGroupIDs(ctx, group_texts);
    try {
      ReportAssignments(ctx, members);
    } catch (const std::exception& e) {
      errors.push_back(Wrapf(e, "update user assignments failed"));
    }
  } catch (const std::exception& e) {
    errors.push_back(Wrapf(e, "get user ids for groups [{}] failed", fmt::join(group_texts, " ")));
  }

  // The users that reached the drive through the changed groups before the
  // change, as the index read at the start holds them.
  std::set<std::string> original;
  // Groups that had to be looked up by known are in the index too. The set drops a user who is in
  // several of the groups: members {u1, u2} and {u2, u3} give u1, u2 and u3.
  for (const auto& id : affected_groups) {
    if (auto it = index.find(id); it != index.end()) {
      for (const auto& uid : it->second.user_ids) original.insert(uid.String());
    }
  }
  Spawn([this, drive_id, users = std::vector<std::string>(original.begin(), original.end())] {
    SendDriveGroupRolesChangeEvents({drive_id}, users);
  });
  ThrowJoined(errors);
}

void ServiceImpl::SendGroupDriveRolesNotifications(const UpdateGroupDriveRoleResult& result,
                                                   const std::vector<std::string>& original_users) {
  // One seen set spans both sides, so a drive with a removed and an added row gets a single event.
  // That event carries the roles as they stand when it is built, not the rows themselves.
  std::vector<model::Uuid> drives;
  std::set<model::Uuid> seen;
  for (const auto& row : result.removed_roles) AppendOnce(drives, seen, row.drive_id);
  for (const auto& row : result.added_roles) AppendOnce(drives, seen, row.drive_id);
  SendDriveGroupRolesChangeEvents(drives, original_users);
}

void ServiceImpl::SendDriveGroupRolesChangeEvents(const std::vector<model::Uuid>& drive_ids,
                                                  const std::vector<std::string>& original_users) {
  if (drive_ids.empty()) return;
  vask::database::Result rows;
  try {
    // Name, pool and type come from the drive's row, so an id without a row gets no event. A
    // failed query is logged and ends the method, which runs in a task where no caller waits for
    // an exception.
    rows = vask::database::postgres::RawDB(*deps_.db)
               ->Query("SELECT id, name, storage_pool_id, type FROM shared_drives WHERE id = ANY($1::uuid[])",
                       {ArrayParam(drive_ids)});
  } catch (const std::exception& e) {
    logger_.Warnf("get storage pool IDs for group drive role change events failed: {}", e.what());
    return;
  }
  // The context of the original call may be over by the time the task runs, so just the service's
  // lifetime can stop it.
  const auto ctx = vask::ctx::Background().WithStopToken(lifetime_.get_token());
  for (const auto& row : rows) {
    grouptypes::DriveGroupRoleChangedEvent event{.storage_pool_id = row.Get<std::string>("storage_pool_id"),
                                                 .drive_id = row.Get<model::Uuid>("id"),
                                                 .drive_name = row.Get<std::string>("name"),
                                                 .drive_type = {row.Get<std::string>("type")},
                                                 .group_roles = {},
                                                 .original_user_ids = original_users};
    try {
      // Roles are read anew after the change. A drive missing from the map keeps the empty
      // group_roles, while a failed read skips this drive and goes on to the next.
      auto roles = GetDriveGroupRolesMap(ctx, {event.drive_id});
      if (auto it = roles.find(event.drive_id.String()); it != roles.end()) event.group_roles = it->second;
    } catch (const std::exception& e) {
      logger_.Warnf("get drive group roles for event failed: {}", e.what());
      continue;
    }
    const std::string name = event.drive_name, id = event.drive_id.String(), pool = event.storage_pool_id;
    changes_.Update(grouptypes::DriveGroupRoleChangedValue(std::move(event)));
    logger_.Debugf("sent drive group role change event for drive {} ({}) in storage pool {}", name, id, pool);
  }
}

void ServiceImpl::SendGroupDriveRolesSystemLogs(const model::Group& group, const UpdateGroupDriveRoleResult& result,
                                                const model::NosUser& admin) {
  if (!deps_.events) return;
  // Removed rows first, then added ones; each drive read once per side.
  struct Side {
    const std::vector<model::GroupsDrivesRoles>* rows;
    bool added;
  };
  for (const Side side : {Side{&result.removed_roles, false}, Side{&result.added_roles, true}}) {
    if (side.rows->empty()) continue;
    std::vector<model::Uuid> ids;
    for (const auto& row : *side.rows) ids.push_back(row.drive_id);
    std::vector<model::SharedDrive> drives;
    try {
      vask::database::postgres::RawDB(*deps_.db)
          ->Find(model::SharedDrivesTable(), drives, vask::database::Where{"id = ANY($1::uuid[])", {ArrayParam(ids)}});
    } catch (const std::exception& e) {
      logger_.Warnf("get {} shared drives for group drive role change events failed: {}",
                    side.added ? "added" : "removed", e.what());
      continue;
    }
    for (const auto& drive : drives) {
      const model::GroupsDrivesRoles* row = nullptr;
      // The query sets no order, so each drive is matched to its role row by id. The scan runs to
      // the end and the last match counts.
      for (const auto& r : *side.rows) {
        if (r.drive_id == drive.basic.id) row = &r;
      }
      if (row == nullptr) {
        logger_.Warnf("drive role not found for {} drive {}", side.added ? "added" : "removed", drive.basic.id.String());
        continue;
      }
      ReportRoleEvent(*deps_.events, admin, group, drive, row->role_id, side.added);
    }
  }
}

void ServiceImpl::SendDriveGroupRolesSystemLogs(const std::map<model::Uuid, model::Group>& groups,
                                                const UpdateGroupDriveRoleResult& result, const model::NosUser& admin,
                                                const model::Uuid& drive_id) {
  if (!deps_.events) return;
  model::SharedDrive drive;
  try {
    vask::database::postgres::RawDB(*deps_.db)
        ->First(model::SharedDrivesTable(), drive, vask::database::Where{"id = $1", {drive_id.String()}});
  } catch (const std::exception& e) {
    logger_.Errorf("get shareddrive {} failed: {}", drive_id.String(), e.what());
    return;
  }
  // Groups come from the copy taken before the update, not from the cache, so a group removed in
  // the meantime is still named.
  auto report = [&](const model::GroupsDrivesRoles& row, bool added) {
    auto it = groups.find(row.group_id);
    if (it == groups.end()) {
      logger_.Warnf("group: {} not found", row.group_id.String());
      return;
    }
    ReportRoleEvent(*deps_.events, admin, it->second, drive, row.role_id, added);
  };
  // Removals go first, so a swapped role reads as the old one taken away and then the new one
  // given.
  for (const auto& row : result.removed_roles) report(row, false);
  for (const auto& row : result.added_roles) report(row, true);
}

}  // namespace sundrel::group

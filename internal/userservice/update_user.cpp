// The single alignment steps of a stored user with its directory record:
// manager rights, group rows, shared-drive names, profile name, password.
#include <fmt/format.h>

#include <algorithm>

#include "internal/userservice/service.h"
#include "internal/userservice/wrap.h"

namespace sundrel::userservice {

namespace {

using vask::database::Executor;
using vask::database::Row;
using vask::errors::Error;

}  // namespace

bool UserService::IsRoleChanged(bool manager, const model::User& stored) {
  bool member = false;
  try {
    member = db_->QueryRow("SELECT 1 FROM groups_users WHERE group_id = $1 AND user_id = $2",
                           {model::ManagerGroupID.String(), stored.basic.id.String()})
                 .has_value();
  } catch (const std::exception& e) {
    log_.Errorf("failed to check manager status for user {}: {}", stored.basic.id.String(), e.what());
    return false;
  }
  return manager != member;
}

void UserService::UpdateUserPermissions(const model::User& stored,
                                        const std::vector<OptionFn<PermissionOptions>>& options) {
  const bool manager = ApplyOptions<PermissionOptions>(options).with_manager_perm;
  const std::string id = stored.basic.id.String();
  UndoFn undo;
  if (stored.HasSambaAccess()) {
    WrapStep("update samba admin err", [&] {
      if (manager) {
        UpdateUserSharedDrivesSambaConfig(stored.basic.id);
        undo = CreateSambaAdmin(stored.username);
      } else {
        undo = DeleteSambaAdmin(stored.username);
      }
    });
  }
  model::User user = stored;
  if (manager) {
    if (std::find(user.group_ids.begin(), user.group_ids.end(), model::ManagerGroupID) == user.group_ids.end()) {
      user.group_ids.push_back(model::ManagerGroupID);
    }
  } else if (auto it = std::find(user.group_ids.begin(), user.group_ids.end(), model::ManagerGroupID);
             it != user.group_ids.end()) {
    user.group_ids.erase(it);
  }
  try {
    UpdateUserGroups(user.group_ids, user.basic.id);
  } catch (const std::exception& e) {
    Error err("update user groups err", e);
    if (undo) {
      try {
        undo();
      } catch (const std::exception& u) {
        log_.Errorf("undo user ({}) samba admin change err: {}", id, u.what());
      }
    }
    throw err;
  }
  Background([this, user, manager](std::stop_token) mutable {
    FillUserSharedDrives(user);
    const std::string uid = user.basic.id.String();
    if (manager) {
      bool usb = false;
      try {
        usb = HasDriveType(model::kDriveTypeUSB);
      } catch (const std::exception& e) {
        log_.Errorf("failed to check USB drive existence for user {}: {}", uid, e.what());
      }
      nlpgo::UserPermission p;
      p.user_id = uid;
      p.has_shared_drives = user.HasSharedDrives();
      p.has_usb_drives = usb;
      try {
        directory_->AddUserAssignments(p);
      } catch (const std::exception& e) {
        log_.Errorf("failed to add drive assignments for admin user {}: {}", uid, e.what());
      }
      return;
    }
    try {
      ReportUserAssignmentsToNLP(log_, *db_, *directory_, {}, collaborators_.groups.get());
    } catch (const std::exception& e) {
      log_.Errorf("failed to report user assignments to NLP: {}", e.what());
    }
  });
  log_.Infof("updated user ({}) permission to manager({}) successfully", id, manager);
}

void UserService::UpdateUserGroups(const std::optional<std::vector<Uuid>>& group_ids, const Uuid& user_id) {
  if (!group_ids) return;
  std::vector<Uuid> before;
  db_->Transaction([&](Executor& tx) {
    before.clear();
    for (const Row& r : tx.Query("DELETE FROM groups_users WHERE user_id = $1 RETURNING group_id", {user_id.String()})) {
      before.push_back(r.Get<Uuid>("group_id"));
    }
    for (const auto& g : *group_ids) {
      // A row already there (a list naming a group twice, or a change that
      // wrote it meanwhile) is what was wanted.
      tx.Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
              {g.String(), user_id.String()});
    }
  });
  Background([this, user_id, before, after = *group_ids](std::stop_token) {
    if (auto err = RunPostUserGroupsChangeFns(user_id, before, after)) {
      log_.Errorf("failed to run post user groups change functions: {}", err->what());
    }
  });
}

void UserService::FillUserSharedDrives(model::User& user) {
  const std::string id = user.basic.id.String();
  auto manager = collaborators_.shared_drives;
  if (!manager) {
    log_.Debugf("no shared drive manager: user ({}) shared drives not filled", id);
    return;
  }
  std::vector<model::SharedDrive> drives;
  try {
    drives = manager->ListSharedDrives(user.basic.id, "");
  } catch (const std::exception& e) {
    log_.Errorf("fill user ({}) shared drives name: get user shared drives err: {}", id, e.what());
    return;
  }
  if (drives.empty()) return;
  // Entries are the drives' rendered forms (UserSharedDrive::ToBrief).
  if (user.IsManager()) {
    std::vector<vask::meta::Any> all;
    all.reserve(drives.size());
    for (const auto& d : drives) {
      model::UserSharedDrive entry{d.basic.id, d.name, "admin", {}};
      entry.type.value.clear();
      all.emplace_back(entry.ToBrief());
    }
    user.shared_drives = std::move(all);
    return;
  }
  for (auto& entry : user.shared_drives) {
    const auto* known = entry.Get<model::View>();
    if (!known) continue;
    // A fresh value: copies of the record share the old one.
    model::View named = *known;
    std::optional<Uuid> drive_id;
    if (auto it = named.find("id"); it != named.end()) {
      if (const auto* text = it->second.Get<std::string>()) drive_id = Uuid::Parse(*text);
    }
    auto listed = std::find_if(drives.begin(), drives.end(),
                               [&](const auto& d) { return drive_id && d.basic.id == *drive_id; });
    named["name"] = listed == drives.end() ? std::string() : listed->name;
    entry = std::move(named);
  }
  log_.Debugf("filled user ({}) shared drives name successfully", id);
}

void UserService::UpdateUserStorageProfileName(const model::User& user, const std::string& name) {
  WrapStep("update db err", [&] {
    db_->Exec("UPDATE policies SET name = $1, updated_at = now() WHERE id = $2",
              {name, user.applied_policy_id.String()});
  });
  log_.Infof("updated user ({}) storage profile name successfully", user.basic.id.String());
}

void UserService::UpdateUserPassword(const std::string& username, const std::string& password) {
  WrapStep("zdc update password err", [&] { zdc_->UserPasswd(username, password); });
  log_.Infof("updated user ({}) password successfully", username);
}

}  // namespace sundrel::userservice

// Local credentials, user status and the small undoable steps that several
// user operations share.
#include <fmt/format.h>

#include "internal/eventcenter/center.h"
#include "internal/userservice/service.h"
#include "internal/userservice/wrap.h"
#include "internal/userservice/user_events.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::userservice {

namespace {

using vask::errors::Error;
using vask::errors::Kind;


// Runs the undo steps in reverse and rethrows the failure.
[[noreturn]] void Abort(rollback::Collection& undo) {
  auto current = std::current_exception();
  undo.Rollback();
  std::rethrow_exception(current);
}

}  // namespace

UndoFn UserService::RenameUserDrive(const std::string& pool_id, const std::string& old_name,
                                    const std::string& new_name) {
  std::string old_path = zdpath::NewPersonalDrivePath(paths_, pool_id, old_name)->String();
  std::string new_path = zdpath::NewPersonalDrivePath(paths_, pool_id, new_name)->String();
  WrapStep("drive rename err", [&] { zdc_->DriveRename(old_path, new_path); });
  return [this, old_path, new_path] {
    WrapStep("restore drive name err", [&] { zdc_->DriveRename(new_path, old_path); });
    log_.Debugf("rolled back user drive name successfully");
  };
}

UndoFn UserService::UpdateUsername(const std::string& new_name, model::User user) {
  WrapStep("update username in db err", [&] {
    db_->Exec("UPDATE users SET username = $1, updated_at = now() WHERE id = $2", {new_name, user.basic.id.String()});
  });
  return [this, old_name = user.username, id = user.basic.id.String()] {
    WrapStep("restore username in db err",
            [&] { db_->Exec("UPDATE users SET username = $1, updated_at = now() WHERE id = $2", {old_name, id}); });
    log_.Debugf("rolled back username in db successfully");
  };
}

UndoFn UserService::UpdateSambaUserOnOff(const model::User& user, std::string_view status) {
  bool off = status == model::kUserStatusDeactivated;
  if (off) {
    zdc_->SambaUserOff(user.username);
  } else {
    zdc_->SambaUserOn(user.username);
  }
  log_.Debugf("update samba user on/off successfully");
  return [this, off, name = user.username] {
    WrapStep("restore samba user on/off err", [&] {
      if (off) {
        zdc_->SambaUserOn(name);
      } else {
        zdc_->SambaUserOff(name);
      }
    });
    log_.Debugf("restore samba user on/off successfully");
  };
}

UndoFn UserService::CreateSambaAdmin(const std::string& username) {
  zdc_->SambaAdminAdd(username);
  log_.Debugf("created samba admin successfully");
  return [this, username] {
    WrapStep("del samba admin failed", [&] { zdc_->SambaAdminDel(username); });
    log_.Debugf("del samba admin successfully");
  };
}

UndoFn UserService::DeleteSambaAdmin(const std::string& username) {
  zdc_->SambaAdminDel(username);
  return [this, username] {
    WrapStep("add back samba admin failed", [&] { zdc_->SambaAdminAdd(username); });
    log_.Debugf("add back samba admin successfully");
  };
}

void UserService::AddLocalCred(const model::User& user, const std::string& new_username, const std::string& password) {
  auto undo = NewOperationUndo(OperationKind::kAddLocalCred, user, log_);
  try {
    bool has_drive = WrapStep("check user's drive err", [&] { return user.HasPersonalDrive(); });
    const std::string& pool_id = user.applied_policy->storage_pool_id;
    if (has_drive) undo->Append(WrapStep("rename user drive err", [&] { return RenameUserDrive(pool_id, user.username, new_username); }));
    undo->Append(WrapStep("update username err", [&] { return UpdateUsername(new_username, user); }));
    std::string shadow = WrapStep("gen shadow username", [&] { return model::GenShadowUsername(user.basic.id); });
    std::string root = paths_.GetServicePathByStoragePoolID(pool_id)->String();
    WrapStep("zdc transform qx user to local user err", [&] {
      zdc_->TransQXUserToLocalUser(user.username, new_username, password, has_drive,
                                   {client::WithRootPath(root), client::WithAdditionalUsernamesForSMBSessionKill({shadow})});
    });
    // Without this undo a later failure would leave the account converted
    // while the row and the drive carry the system name again.
    undo->Append([this, user, new_username, root, shadow] {
      WrapStep("rollback to qx user err", [&] {
        zdc_->RollbackQXUser(new_username, user.username,
                             {client::WithRootPath(root), client::WithAdditionalUsernamesForSMBSessionKill({shadow})});
      });
    });
    if (user.IsManager()) undo->Append(WrapStep("create samba admin err", [&] { return CreateSambaAdmin(new_username); }));
  } catch (...) {
    Abort(*undo);
  }
  UpdateUserSharedDrivesSambaConfig(user.basic.id);
  log_.Infof("added user ({}, {}) local credential successfully", new_username, user.basic.id.String());
  Background([this, user, new_username](std::stop_token) {
    if (auto err = RunPostUsernameChangeFns(user, new_username)) {
      log_.Errorf("add user ({}) local cred: failed to run post username update functions: {}", user.basic.id.String(),
                  err->what());
    }
  });
}

void UserService::UpdateUserStatus(const std::optional<model::User>& performer, model::User user, std::string status,
                                   const std::vector<OptionFn<StatusOptions>>& options) {
  auto undo = NewOperationUndo(OperationKind::kUpdateUserStatus, user, log_);
  auto opts = ApplyOptions<StatusOptions>(options);
  if (status == model::kUserStatusUnknown) throw vask::errors::Invalid("invalid user status");
  if (status == model::kUserStatusActive && user.must_change_password) status = model::kUserStatusPending;
  bool has_drive = WrapStep("check user's drive err", [&] { return user.HasPersonalDrive(); });
  try {
    if (user.HasSambaAccess()) {
      undo->Append(WrapStep("update user samba user on off err", [&] { return UpdateSambaUserOnOff(user, status); }));
    }
    if (opts.update_nos_user) {
      try {
        directory_->UpdateUserStatus(user.basic.id.String(), status);
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "update user status to ({}) in nlp-go err", status);
      }
    }
  } catch (...) {
    Abort(*undo);
  }
  try {
    auto row = db_->MustQueryRow("UPDATE users SET status = $1, updated_at = now() WHERE id = $2 RETURNING status",
                                 {status, user.basic.id.String()});
    user.status = row.Get<std::string>("status");
  } catch (const std::exception& e) {
    log_.Errorf("failed to update user {} status to {} in database: {}", user.basic.id.String(), status, e.what());
  }
  if (has_drive) {
    try {
      if (status == model::kUserStatusDeactivated) {
        DeactivatePersonalDrive(*user.applied_policy);
      } else {
        ActivatePersonalDrive(*user.applied_policy);
      }
    } catch (const Error& e) {
      if (!e.Has(kErrPersonalDriveNotActive) && !e.Has(kErrPersonalDriveNotDeactivated)) {
        log_.Errorf("failed to update user {} drive status: {}", user.basic.id.String(), e.what());
      }
    } catch (const std::exception& e) {
      log_.Errorf("failed to update user {} drive status: {}", user.basic.id.String(), e.what());
    }
  }
  if (auto center = collaborators_.events) {
    Background([this, center, performer, user](std::stop_token) {
      ProcessUserStatusUpdateSysEvents(log_, *center, performer, user, user.IsManager());
    });
  }
  log_.Infof("updated user {} status to {} successfully", user.basic.id.String(), status);
  Background([this, user](std::stop_token) {
    if (auto err = RunPostUserStatusUpdateFns(user)) {
      log_.Errorf("failed to run post user status update functions: {}", err->what());
    }
  });
}

}  // namespace sundrel::userservice

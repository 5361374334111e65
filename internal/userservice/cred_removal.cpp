// Removal of a local credential, SMB share refreshes and the small helpers
// several user operations share.
#include "internal/userservice/cred_removal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/model/drivepath/path.h"
#include "internal/model/store.h"
#include "internal/strchecker/strchecker.h"
#include "internal/userservice/service.h"
#include "internal/userservice/wrap.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"

namespace sundrel::userservice {

namespace {

using vask::errors::Error;


constexpr std::string_view kPersonalPrefix = "/personal/";

}  // namespace

void UserService::RemoveLocalCred(const model::User& user) {
  const std::string old_name = user.username;
  const std::string id = user.basic.id.String();
  std::string sys_name =
      WrapStep("generate system generated username err", [&] { return model::GenSystemUsername(user.basic.id); });
  auto undo = rollback::NewCollection(rollback::WithName(fmt::format("remove user ({}) local credential", id)),
                                      rollback::WithLogger(log_));
  model::User renamed = user;
  renamed.username = sys_name;
  try {
    bool has_drive = WrapStep("check user drive err", [&] { return user.HasPersonalDrive(); });
    const std::string& pool_id = user.applied_policy->storage_pool_id;
    if (has_drive) undo.Append(WrapStep("rename user drive err", [&] { return RenameUserDrive(pool_id, old_name, sys_name); }));
    undo.Append(WrapStep("update username err", [&] { return UpdateUsername(sys_name, user); }));
    if (renamed.IsManager() && !renamed.HasSambaAccess()) {
      undo.Append(WrapStep("delete samba admin err", [&] { return DeleteSambaAdmin(old_name); }));
    }
    std::string root = paths_.GetServicePathByStoragePoolID(pool_id)->String();
    std::string shadow = WrapStep("gen shadow username", [&] { return model::GenShadowUsername(user.basic.id); });
    WrapStep("rollback to qx user err", [&] {
      zdc_->RollbackQXUser(old_name, sys_name,
                           {client::WithRootPath(root), client::WithAdditionalUsernamesForSMBSessionKill({shadow})});
    });
  } catch (...) {
    auto current = std::current_exception();
    undo.Rollback();
    std::rethrow_exception(current);
  }
  if (renamed.status != model::kUserStatusDeactivated && renamed.HasSambaAccess()) {
    try {
      zdc_->SambaUserOn(sys_name);
    } catch (const std::exception& e) {
      log_.Warnf("remove local cred for user id {}: zdc samba user on: {}", id, e.what());
    }
  }
  UpdateUserSharedDrivesSambaConfig(user.basic.id);
  log_.Infof("removed user ({}, {}) local credential successfully", old_name, id);
  Background([this, user, sys_name, id](std::stop_token) {
    if (auto err = RunPostUsernameChangeFns(user, sys_name)) {
      log_.Errorf("remove user ({}) local cred: failed to run post username update functions: {}", id, err->what());
    }
  });
}

namespace {

// Regenerates the SMB configuration of the listed drives; every failure is
// one log line and the other drives are still done. The messages name the
// scope ("active" or "user (<id>)").
void RefreshSambaConfig(const vask::logger::Logger& log, SharedDriveSamba* drives, const std::optional<Uuid>& user_id) {
  std::string scope = user_id ? fmt::format("user ({})", user_id->String()) : std::string("active");
  if (!drives) {
    log.Debugf("no shared drive manager: skipped {} shared drives samba config", scope);
    return;
  }
  std::vector<model::SharedDrive> list;
  try {
    list = drives->ListSharedDrives(user_id, model::kSharedDriveStatusActive);
  } catch (const std::exception& e) {
    log.Errorf("get {} shared drives err: {}", scope, e.what());
    return;
  }
  for (const auto& d : list) {
    try {
      drives->UpdateSambaConfig(d);
    } catch (const std::exception& e) {
      log.Errorf("update {} shared drive ({}) samba config err: {}", scope, d.name, e.what());
    }
  }
  log.Debugf("updated {} shared drives samba config successfully", scope);
}

}  // namespace

void UserService::UpdateSharedDrivesSambaConfig() {
  RefreshSambaConfig(log_, collaborators_.shared_drives.get(), std::nullopt);
}

void UserService::UpdateUserSharedDrivesSambaConfig(const Uuid& user_id) {
  RefreshSambaConfig(log_, collaborators_.shared_drives.get(), user_id);
}

PostSyncADLogonNamesFn UserService::PostSyncADLogonNames() {
  return [this](const std::map<Uuid, std::string>& changed, const std::set<Uuid>& cleared) {
    std::set<Uuid> affected = cleared;
    for (const auto& [id, name] : changed) affected.insert(id);
    for (const auto& id : affected) {
      model::User user;
      try {
        model::FirstUser(*db_, user, {"id = $1", {id.String()}});
      } catch (const std::exception& e) {
        log_.Errorf("post sync ad logon names: failed to get user from db by id {}: {}", id.String(), e.what());
        continue;
      }
      model::NosUser nos;
      try {
        nos = directory_->GetUser(id.String());
      } catch (const std::exception& e) {
        log_.Errorf("post sync ad logon names: failed to get user from nlp by id {}: {}", id.String(), e.what());
        continue;
      }
      user.MergeNosUser(nos);
      try {
        UpdateADUserSambaPermission(user);
      } catch (const std::exception& e) {
        log_.Errorf("post sync ad logon names: failed to update samba user permission for id {}: {}", id.String(),
                    e.what());
      }
    }
    if (!affected.empty()) UpdateSharedDrivesSambaConfig();
  };
}

void UserService::UpdateADUserSambaPermission(model::User user) {
  const std::string& name = user.username;
  if (user.status == model::kUserStatusDeactivated || !user.HasSambaAccess()) {
    if (user.IsManager()) WrapStep("zdc samba admin del", [&] { zdc_->SambaAdminDel(name); });
    WrapStep("zdc samba user off", [&] { zdc_->SambaUserOff(name); });
    return;
  }
  WrapStep("zdc samba user on", [&] { zdc_->SambaUserOn(name); });
  if (user.IsManager()) WrapStep("zdc samba admin add", [&] { zdc_->SambaAdminAdd(name); });
}

namespace {
bool Verdict(const strchecker::CheckerFactory* factory, std::string_view kind, std::string_view s) {
  if (!factory) return false;
  try {
    auto checker = factory->Get(kind);
    return checker && checker->Check(s);
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

bool UserService::ValidateUsername(std::string_view name) const {
  return Verdict(collaborators_.checkers.get(), strchecker::kUserName, name);
}
bool UserService::ValidatePassword(std::string_view password) const {
  return Verdict(collaborators_.checkers.get(), strchecker::kUserPassword, password);
}
bool UserService::ValidateUsernamePassword(std::string_view name, std::string_view password) const {
  return ValidateUsername(name) && ValidatePassword(password);
}

int UserService::GetBackupRestoreState() const {
  return collaborators_.backup_restore_state ? collaborators_.backup_restore_state() : 0;
}

void UserService::FillSysUsername(model::User& user) const { user.username = model::GenSystemUsername(user.basic.id); }

void UserService::FillUserPassword(model::User& user) const {
  try {
    user.password = directory_->GetLocalCred(user.basic.id.String());
  } catch (const std::exception& e) {
    log_.Warnf("user {} local credential error: {}", user.basic.id.String(), e.what());
    user.password.clear();
  }
}

void ChangeOwner(const std::string& path, const std::string& username) {
  int uid = osext::GetUserIDInt(username);
  int rc;
  do {
    rc = ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    throw vask::errors::Internal(fmt::format("chown {}: {}", path, std::error_code(err, std::generic_category()).message()));
  }
}

TaskPersonalDrives CheckRemoteBackupTaskContainsPersonalDrive(const zdpath::ServicePaths& paths,
                                                              const std::string& root_dir,
                                                              const model::RemoteBackupTask& task) {
  TaskPersonalDrives out;
  std::vector<std::string> errors;
  for (const auto& src : task.source_dirs) {
    std::string cleaned = std::filesystem::path("/" + src).lexically_normal().generic_string();
    if (cleaned.starts_with(kPersonalPrefix)) {
      std::string rest = cleaned.substr(kPersonalPrefix.size());
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      if (auto id = model::Uuid::Parse(rest)) {
        out.ids.push_back(*id);
      } else {
        errors.push_back(fmt::format("invalid personal drive path {}", src));
      }
      continue;
    }
    try {
      auto helper = model::drivepath::NewPathHelper(paths, root_dir, task.created_by.username, src);
      if (helper.IsMyDrive() && helper.ResourcePath().empty()) out.ids.push_back(task.created_by.applied_policy_id);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
  }
  if (!errors.empty()) out.error = vask::errors::Invalid(fmt::format("{}", fmt::join(errors, "; ")));
  return out;
}

}  // namespace sundrel::userservice

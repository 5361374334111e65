// Creating drive users: from a record the caller fills, or from a directory
// user that shows up.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/eventcenter/center.h"
#include "internal/model/combined_error.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/systemevent/builders.h"
#include "internal/userservice/nos_user.h"
#include "internal/userservice/service.h"
#include "internal/userservice/wrap.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/model.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"

namespace sundrel::userservice {

namespace {

using vask::database::Executor;
using vask::errors::Error;

// The roles a shared-drive membership may name, with their fixed ids.
std::optional<Uuid> SharedDriveRoleID(std::string_view name) {
  const std::array<std::pair<std::string_view, const Uuid*>, 4> roles = {{
      {"admin", &model::RoleAdminID},
      {"owner", &model::RoleOwnerID},
      {"editor", &model::RoleEditorID},
      {"viewer", &model::RoleViewerID},
  }};
  for (const auto& [role, id] : roles) {
    if (role == name) return *id;
  }
  return std::nullopt;
}

struct Membership {
  Uuid drive_id;
  std::string role;
};

// A shared-drive entry of a user record, in its rendered form
// (UserSharedDrive::ToBrief: {"id", "name", "role"}).
std::optional<Membership> MembershipOf(const vask::meta::Any& entry) {
  const auto* view = entry.Get<model::View>();
  if (!view) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = view->find(key);
    return it == view->end() ? nullptr : it->second.Get<std::string>();
  };
  const std::string* id = text("id");
  const std::string* role = text("role");
  if (!id || !role) return std::nullopt;
  auto parsed = Uuid::Parse(*id);
  if (!parsed) return std::nullopt;
  return Membership{*parsed, *role};
}

// The membership rows of the record. A role name outside the four fixed
// roles would be stored as the nil id, which no role has: it is refused
// here, before anything is created.
std::vector<model::SharedDrivesUsersRoles> SharedDriveRoleRows(const model::User& user) {
  std::vector<model::SharedDrivesUsersRoles> rows;
  for (const auto& entry : user.shared_drives) {
    auto membership = MembershipOf(entry);
    if (!membership) throw vask::errors::Invalid("shared drive membership without drive id and role");
    auto role = SharedDriveRoleID(membership->role);
    if (!role) {
      throw vask::errors::Invalid(
          fmt::format("unknown role ({}) of shared drive ({}): must be admin, owner, editor or viewer",
                      membership->role, membership->drive_id.String()));
    }
    rows.push_back({membership->drive_id, Uuid(), *role, {}});
  }
  return rows;
}

// The properties of a new personal drive: on ZFS the compression level
// "default" (lz4) and nothing else, on other file systems none.
std::optional<client::Prop> NewPersonalDriveProp(std::string_view file_system_type) {
  if (file_system_type != storage::kFileSystemTypeZFS) return std::nullopt;
  client::Prop prop;
  prop.compression = client::PropCompression::kLz4;
  return prop;
}

// A copy whose storage profile is its own.
model::User DetachedCopy(const model::User& user) {
  model::User copy = user;
  if (copy.applied_policy) copy.applied_policy = std::make_shared<model::Policy>(*copy.applied_policy);
  return copy;
}

[[noreturn]] void Abort(rollback::Collection& undo) {
  auto current = std::current_exception();
  undo.Rollback();
  std::rethrow_exception(current);
}

}  // namespace

UserService::DirectoryCreationMark::DirectoryCreationMark(UserService& service) : service_(service) {
  std::lock_guard lock(service_.creations_mu_);
  ++service_.directory_creations_;
}

UserService::DirectoryCreationMark::~DirectoryCreationMark() {
  {
    std::lock_guard lock(service_.creations_mu_);
    --service_.directory_creations_;
  }
  service_.creations_cv_.notify_all();
}

std::unique_ptr<UserService::DirectoryCreationMark> UserService::MarkDirectoryCreation() {
  return std::make_unique<DirectoryCreationMark>(*this);
}

void UserService::WaitForDirectoryCreations(std::chrono::milliseconds limit) {
  std::unique_lock lock(creations_mu_);
  if (!creations_cv_.wait_for(lock, limit, [this] { return directory_creations_ == 0; })) {
    log_.Warnf("directory user creations still running after {} ms", limit.count());
  }
}

void UserService::CreateUser(model::User& user, const std::vector<OptionFn<CreateOptions>>& options) {
  auto undo = NewOperationUndo(OperationKind::kCreateUser, user, log_);
  auto opts = ApplyOptions<CreateOptions>(options);
  auto role_rows = SharedDriveRoleRows(user);
  // Until the row is written, a change event of the new directory user
  // waits instead of making the user a second time.
  std::unique_ptr<DirectoryCreationMark> creation = opts.create_nos_user ? MarkDirectoryCreation() : nullptr;
  try {
    if (opts.create_nos_user) {
      model::NosUser nos;
      nos.id = user.basic.id;
      nos.first_name = user.first_name;
      nos.last_name = user.last_name;
      nos.username = user.username;
      if (!user.must_change_password) nos.password = user.password;
      nos.user_email = user.email;
      nos.employee_number = user.employee_number;
      nos.onboard_time = user.onboard_time;
      nos.extras = user.extras;
      nos.scopes = user.scopes;
      // The acting manager, when the caller named one, goes along to the directory.
      auto ctx = vask::ctx::Background();
      if (!opts.acting_user_id.empty()) ctx = ctx.WithValue(std::string(nlpgo::kUserIDKey), opts.acting_user_id);
      auto created = WrapStep("failed to create nlp-go user", [&] { return directory_->CreateUser(ctx, nos); });
      user.basic.id = created.id;
      // The directory keeps the full name; the record answered shows it.
      user.full_name = !created.full_name.empty() ? created.full_name : user.Name();
      // ... and the name it took, which the views show as the user name.
      user.nos_username = !created.username.empty() ? created.username : user.username;
      log_.Debug("created nos user successfully");
      undo->Append([this, id = created.id] {
        WrapStep("failed to deavtivate nlp-go user",
                 [&] { directory_->UpdateUserStatus(id.String(), model::kUserStatusDeactivated); });
        WrapStep("failed to delete nlp-go user", [&] { directory_->DeleteUser(id); });
        log_.Debug("rolled back nos user successfully");
      });
    }

    if (user.username.empty()) WrapStep("fill system generated username err", [&] { FillSysUsername(user); });

    // Database rows, in one transaction.
    bool profile_inserted = false;
    WrapStep("failed to create db user", [&] {
      db_->Transaction([&](Executor& tx) {
        profile_inserted = false;
        WrapStep("failed to create user", [&] {
          if (user.applied_policy) {
            auto& profile = *user.applied_policy;
            if (profile.basic.id.IsNil() ||
                !tx.QueryRow("SELECT 1 FROM policies WHERE id = $1", {profile.basic.id.String()})) {
              model::CreatePolicy(tx, profile);
              profile_inserted = true;
            }
            user.applied_policy_id = profile.basic.id;
          }
          model::CreateUser(tx, user);
        });
        if (!user.group_ids.empty()) {
          WrapStep("failed to create user group relations", [&] {
            for (const auto& group_id : user.group_ids) {
              model::GroupsUsers row{group_id, user.basic.id, {}};
              model::CreateGroupsUsers(tx, row);
            }
          });
        }
        if (!role_rows.empty()) {
          WrapStep("failed to create user shared drive relations", [&] {
            for (auto& row : role_rows) {
              row.user_id = user.basic.id;
              model::CreateSharedDrivesUsersRoles(tx, row);
            }
          });
        }
      });
    });
    log_.Debug("created database user successfully");
    // The profile row goes too when this creation inserted it: a failed
    // creation leaves no row of the user behind.
    undo->Append([this, id = user.basic.id.String(),
                  profile_id = profile_inserted ? std::optional<std::string>(user.applied_policy_id.String())
                                                : std::nullopt] {
      WrapStep("failed to delete user", [&] {
        db_->Transaction([&](Executor& tx) {
          tx.Exec("DELETE FROM users WHERE id = $1", {id});
          if (profile_id) tx.Exec("DELETE FROM policies WHERE id = $1", {*profile_id});
        });
      });
      log_.Debug("rolled back database user successfully");
    });

    // The operating-system account.
    bool has_drive = WrapStep("check user drive err", [&] { return user.HasPersonalDrive(); });
    bool samba = user.HasSambaAccess();
    std::string root = paths_.GetServicePathByStoragePoolID(user.applied_policy->storage_pool_id)->String();
    if (samba) {
      WrapStep("zdc create local user err", [&] {
        zdc_->CreateLocalUser(user.username, user.password, has_drive, {client::WithRootPath(root)});
      });
    } else {
      WrapStep("zdc create qx user err", [&] { zdc_->CreateQXUser(user.username, {client::WithRootPath(root)}); });
    }
    undo->Append([this, name = user.username, samba] {
      model::ErrorList errs;
      if (samba) {
        try {
          zdc_->SambaUserOff(name);
        } catch (const std::exception& e) {
          errs.Add(Error("zdc samba user off err", e));
        }
      }
      try {
        zdc_->UserDel(name);
      } catch (const std::exception& e) {
        errs.Add(Error("zdc user del err", e));
      }
      if (errs.Empty()) {
        log_.Info("rolled back zdc user creation successfully");
      } else {
        log_.Errorf("failed to roll back zdc user creation: {}", model::CombinedError(errs.Errors()).what());
      }
    });

    if (samba && opts.create_manager_perm) {
      undo->Append(CreateSambaAdmin(user.username));
    } else {
      UpdateUserSharedDrivesSambaConfig(user.basic.id);
    }

    undo->Append(
        CreatePersonalDriveWithUndo(*user.applied_policy, NewPersonalDriveProp(collaborators_.file_system_type)));
  } catch (...) {
    Abort(*undo);
  }

  FillUserSharedDrives(user);
  log_.Infof("created user ({}, {}) successfully", user.username, user.basic.id.String());

  Background([this, copy = DetachedCopy(user), usb = opts.add_usb_drive_assignment](std::stop_token) {
    nlpgo::UserPermission perm;
    perm.user_id = copy.basic.id.String();
    perm.has_local_access = copy.HasSambaAccess();
    perm.has_personal_drive = copy.applied_policy && copy.applied_policy->quota != 0;
    perm.has_shared_drives = copy.HasSharedDrives();
    perm.has_usb_drives = usb;
    try {
      directory_->AddUserAssignments(perm);
    } catch (const std::exception& e) {
      log_.Errorf("add user assignments err: {}", e.what());
    }
  });
  if (opts.create_manager_perm) {
    if (auto alarms = collaborators_.alarm_defaults) {
      Background([this, alarms, id = user.basic.id.String()](std::stop_token) {
        try {
          alarms->PatchUserDefaultSetting(id);
        } catch (const std::exception& e) {
          log_.Errorf("Patch user({}) alarm default setting failed: {}", id, e.what());
        }
      });
    } else {
      log_.Debugf("no alarm default settings: skipped patching user ({})", user.basic.id.String());
    }
  }
}

void UserService::CreateUserFromNosUser(const std::optional<model::User>& performer, const model::NosUser& nos_user) {
  const bool manager = IsNosUserManager(nos_user);
  model::User user = GenDBUserFromNosUser(nos_user);
  FillUserPassword(user);
  // Without a valid local credential the user gets an account without SMB access.
  if (!ValidateUsernamePassword(user.username, user.password)) {
    WrapStep("fill system generated username err", [&] { FillSysUsername(user); });
  }
  bool usb = false;
  if (manager) {
    try {
      usb = HasDriveType(model::kDriveTypeUSB);
    } catch (const std::exception& e) {
      log_.Errorf("failed to check USB drive existence: {}", e.what());
    }
  }
  WrapStep("create user err",
           [&] { CreateUser(user, {WithCreateManagerPerm(manager), WithAddUsbDriveAssignment(usb)}); });

  auto center = collaborators_.events;
  if (!center) return;
  const std::string target_id = user.basic.id.String();
  if (manager) {
    auto message = std::make_unique<sysevent::AdminAddedV1>();
    message->mutable_data()->set_admin(nos_user.Name());
    message->mutable_panel_data()->mutable_targetuser()->set_id(target_id);
    center->ProcessAndReportNewEvent(systemevent::GenAdminSysEvent("adminAdded", std::nullopt, nos_user),
                                     std::move(message));
    return;
  }
  auto message = std::make_unique<sysevent::UserAddedV1>();
  message->mutable_data()->set_admin(performer ? performer->Name() : std::string("Host Admin"));
  message->mutable_data()->set_user(nos_user.Name());
  if (performer) message->mutable_panel_data()->mutable_performedby()->set_id(performer->basic.id.String());
  message->mutable_panel_data()->mutable_targetuser()->set_id(target_id);
  center->ProcessAndReportNewEvent(
      systemevent::GenUserSysEvent("userAdded", std::nullopt, performer ? performer->ToNosUser() : model::NosUser{},
                                   nos_user),
      std::move(message));
}

}  // namespace sundrel::userservice

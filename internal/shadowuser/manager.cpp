#include "internal/shadowuser/manager.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/model/drivepath/path.h"
#include "internal/shadowuser/errors.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/model.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::shadowuser {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Wrapf;

namespace {

db::Bytes ToBytes(const std::string& s) { return db::Bytes(s.begin(), s.end()); }
std::string FromBytes(const db::Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<sealedbox::SecretPassword::Option> FastHash() { return {sealedbox::WithNonceHashTime(1)}; }

bool ResolvesByName(const std::string& name) {
  std::vector<char> buf(16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 || rc == ENOENT || rc == ESRCH) return found != nullptr;
    throw vask::errors::Internal(fmt::format("lookup user {}: {}", name, std::strerror(rc)));
  }
}

bool InManagers(const std::vector<Uuid>& ids) {
  return std::find(ids.begin(), ids.end(), model::ManagerGroupID) != ids.end();
}

}  // namespace

bool IsPersonalDriveEncrypted(db::Executor& e, const Uuid& profile_id) {
  auto row = e.QueryRow(
      "SELECT status FROM personal_drive_encryptions WHERE policy_id = $1 ORDER BY updated_at DESC LIMIT 1",
      {profile_id.String()});
  if (!row) return false;
  const auto status = row->Get<std::string>("status");
  return status == "encrypted" || status == "encrypting" || status == "decrypting";
}

Manager::Manager(vask::logger::Logger logger, Deps deps)
    : log_(std::move(logger)), deps_(std::move(deps)), subject_(UpdateUserEvent{}) {
  if (deps_.zdc == nullptr) throw std::invalid_argument("shadow user manager: no configuration daemon client");
}

Manager::~Manager() { WaitAnnouncements(); }

void Manager::WaitAnnouncements() { announcements_.Stop(); }

std::string Manager::ShadowName(const Uuid& user_id, std::string_view failure) const {
  try {
    return model::GenShadowUsername(user_id);
  } catch (const std::exception& e) {
    log_.Errorf("{}: {}", failure, e.what());
    throw Wrapf(e, "shadow username");
  }
}

std::shared_ptr<std::mutex> Manager::UserLock(const Uuid& id) {
  std::lock_guard lock(locks_mu_);
  std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
  auto& slot = locks_[id];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

bool Manager::AccountExists(const std::string& name) const {
  return deps_.account_exists ? deps_.account_exists(name) : ResolvesByName(name);
}

client::SambaShareFilesystem Manager::Filesystem() const {
  const std::string type = deps_.filesystem ? deps_.filesystem() : std::string();
  if (type == storage::kFileSystemTypeZFS) return client::SambaShareFilesystem::kZfs;
  if (type == storage::kFileSystemTypeBtrfs) return client::SambaShareFilesystem::kBtrfs;
  return client::SambaShareFilesystem::kUnspecified;
}

std::string Manager::RootPath(const model::Policy& profile) const {
  return deps_.service_paths->GetServicePathByStoragePoolID(profile.storage_pool_id)->String();
}

bool Manager::MappedUserEncrypted(const std::string& username) {
  auto row = deps_.db->QueryRow("SELECT applied_policy_id FROM users WHERE username = $1 LIMIT 1", {username});
  if (!row) throw db::RecordNotFound();
  if (row->IsNull("applied_policy_id")) return false;
  return IsPersonalDriveEncrypted(*deps_.db, Uuid::MustParse(row->Get<std::string>("applied_policy_id")));
}

void Manager::UpdateShadowShare(const std::string& shadow, const std::string& username, const std::string& root) {
  bool encrypted = false;
  try {
    encrypted = MappedUserEncrypted(username);
  } catch (const std::exception& e) {
    log_.Warnf("shadow share {}: lookup encryption state for {}: {}", shadow, username, e.what());
  }
  try {
    deps_.zdc->SambaShadowShareUpdate(shadow, shadow, username,
                                      {client::WithRootPath(root), client::WithEncrypted(encrypted),
                                       client::WithFilesystem(Filesystem())});
  } catch (const std::exception& e) {
    log_.Errorf("failed to update samba shadow share: {}", e.what());
    throw;
  }
}

void Manager::DeleteShadowShare(const std::string& shadow) {
  try {
    deps_.zdc->SambaShadowShareDelete(shadow);
  } catch (const std::exception& e) {
    log_.Errorf("failed to delete samba shadow share: {}", e.what());
    throw;
  }
}

void Manager::SetOSUser(const std::string& shadow, const std::string& password, bool manager) {
  if (!AccountExists(shadow)) {
    try {
      deps_.zdc->CreateLocalUser(shadow, password, false);
    } catch (const std::exception& e) {
      throw Wrapf(e, "create local user");
    }
  } else {
    try {
      deps_.zdc->UserPasswd(shadow, password);
    } catch (const std::exception& e) {
      throw Wrapf(e, "set password");
    }
  }
  if (manager) {
    try {
      deps_.zdc->SambaAdminAdd(shadow);
    } catch (const std::exception& e) {
      throw Wrapf(e, "add samba admin");
    }
  }
}

void Manager::Announce(std::string_view type, const Uuid& user_id) {
  UpdateUserEvent event{.type = std::string(type), .user_ids = {user_id}};
  {
    std::lock_guard lock(tasks_mu_);
    event.change = ++change_;
  }
  // Subscribers hear the changes in the order they were made: each
  // announcement waits for the one before it.
  announcements_.Start([this, event = std::move(event)](std::stop_token) mutable {
    const std::uint64_t mine = event.change;
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, [&] { return delivered_ + 1 == mine; });
    }
    try {
      std::lock_guard lock(subject_mu_);
      subject_.Update(std::move(event));
    } catch (const std::exception& e) {
      log_.Errorf("shadow user announcement: {}", e.what());
    }
    std::lock_guard lock(tasks_mu_);
    ++delivered_;
    tasks_cv_.notify_all();
  });
}

Manager::NewPassword Manager::SetNewPassword(std::string_view step, const Uuid& user_id, bool manager) {
  NewPassword out;
  out.shadow = ShadowName(user_id, fmt::format("{}: failed to generate shadow user username", step));
  try {
    out.generated = deps_.pw->Generate(FastHash());
  } catch (const std::exception& e) {
    log_.Errorf("{}: failed to generate shadow user password: {}", step, e.what());
    throw Wrapf(e, "gen password");
  }
  try {
    SetOSUser(out.shadow, out.generated.password, manager);
  } catch (const std::exception& e) {
    log_.Errorf("{}: failed to set os user: {}", step, e.what());
    throw;
  }
  return out;
}

Credential Manager::CreateNewUser(const model::User& user, bool manager) {
  auto [shadow, generated] = SetNewPassword("create new user", user.basic.id, manager);
  try {
    deps_.db->Transaction([&](db::Executor& tx) {
      const Uuid secret_id = Uuid::NewRandom();
      tx.Exec("INSERT INTO drive_secrets (id, message) VALUES ($1, $2)",
              {secret_id.String(), ToBytes(generated.sealed)});
      tx.Exec("INSERT INTO shadow_user_secrets (user_id, secret_id) VALUES ($1, $2)",
              {user.basic.id.String(), secret_id.String()});
    });
  } catch (const std::exception& e) {
    log_.Errorf("create new user: failed to save shadow user secret: {}", e.what());
    throw Wrapf(e, "shadow user secret");
  }
  const auto& profile = user.applied_policy;
  if (profile && profile->enable && profile->quota != 0) {
    try {
      UpdateShadowShare(shadow, user.username, RootPath(*profile));
    } catch (const std::exception& e) {
      throw Wrapf(e, "update shadow share");
    }
  } else {
    log_.Infof("create new user: user {} does not have personal drive, skip updating shadow share",
               user.basic.id.String());
  }
  Announce(kEventCreate, user.basic.id);
  log_.Infof("created shadow user {}", shadow);
  return {shadow, generated.password};
}

std::string Manager::ResetUserPassword(const Stored& row, bool manager) {
  auto generated = SetNewPassword("reset user password", row.user_id, manager).generated;
  try {
    deps_.db->Transaction([&](db::Executor& tx) {
      tx.Exec("UPDATE drive_secrets SET message = $1, updated_at = now() WHERE id = $2",
              {ToBytes(generated.sealed), row.secret_id.String()});
    });
  } catch (const std::exception& e) {
    log_.Errorf("reset user password: failed to save secret: {}", e.what());
    throw Wrapf(e, "shadow user secret");
  }
  Announce(kEventUpdate, row.user_id);
  return generated.password;
}

Credential Manager::UserCred(const model::User& user, bool reset) {
  if (user.basic.id.IsNil() || user.username.empty()) {
    log_.Error("failed to get shadow user credentials: invalid user");
    throw vask::errors::Invalid(std::string(kErrInvalidUser), std::string(kErrInvalidUser));
  }
  if (!user.applied_policy) {
    log_.Error("failed to get shadow user credentials: user's applied policy is empty");
    throw vask::errors::Invalid(std::string(kErrInvalidUser), std::string(kErrInvalidUser));
  }
  const auto held = UserLock(user.basic.id);
  std::lock_guard lock(*held);
  std::optional<db::Row> found;
  try {
    found = deps_.db->QueryRow(
        "SELECT s.user_id, s.secret_id, d.message FROM shadow_user_secrets s "
        "JOIN drive_secrets d ON d.id = s.secret_id WHERE s.user_id = $1",
        {user.basic.id.String()});
  } catch (const std::exception& e) {
    log_.Errorf("failed to get shadow user secret: {}", e.what());
    throw;
  }
  if (!found) {
    try {
      return CreateNewUser(user, user.IsManager());
    } catch (const std::exception& e) {
      throw Wrapf(e, "create shadow user");
    }
  }
  Stored row{.user_id = user.basic.id,
             .secret_id = Uuid::MustParse(found->Get<std::string>("secret_id")),
             .message = found->IsNull("message") ? std::string() : FromBytes(found->Get<db::Bytes>("message"))};
  const std::string shadow = ShadowName(user.basic.id, "failed to generate shadow user username");
  if (reset) return {shadow, ResetUserPassword(row, user.IsManager())};
  try {
    return {shadow, deps_.pw->Decrypt(row.message, FastHash())};
  } catch (const std::exception& e) {
    log_.Warnf("failed to decrypt shadow user password: {}, reset password", e.what());
  }
  try {
    return {shadow, ResetUserPassword(row, user.IsManager())};
  } catch (const std::exception& e) {
    throw Wrapf(e, "reset user password");
  }
}

Credential Manager::GetUserCred(const model::User& user) { return UserCred(user, false); }

Credential Manager::ResetUserCred(const model::User& user) { return UserCred(user, true); }

void Manager::UpdateUserShadowShare(const model::User& user) {
  bool has_drive = false;
  try {
    has_drive = user.HasPersonalDrive();
  } catch (const std::exception& e) {
    log_.Errorf("failed to check user personal drive: {}", e.what());
    throw Wrapf(e, "has personal drive");
  }
  const std::string shadow = ShadowName(user.basic.id, "failed to generate shadow user username");
  if (has_drive) {
    try {
      UpdateShadowShare(shadow, user.username, RootPath(*user.applied_policy));
    } catch (const std::exception& e) {
      log_.Errorf("update user shadow share: failed to update shadow share, user id {}: {}", user.basic.id.String(),
                  e.what());
      throw Wrapf(e, "update shadow share");
    }
    return;
  }
  try {
    DeleteShadowShare(shadow);
  } catch (const std::exception& e) {
    log_.Errorf("update user shadow share: failed to delete shadow share, user id {}: {}", user.basic.id.String(),
                e.what());
    throw Wrapf(e, "delete shadow share");
  }
}

void Manager::DeleteUser(const Uuid& user_id) {
  const auto held = UserLock(user_id);
  std::lock_guard lock(*held);
  try {
    deps_.db->Exec(
        "DELETE FROM drive_secrets WHERE id IN (SELECT drive_secrets.id FROM drive_secrets JOIN shadow_user_secrets "
        "ON drive_secrets.id = shadow_user_secrets.secret_id WHERE shadow_user_secrets.user_id = $1)",
        {user_id.String()});
  } catch (const std::exception& e) {
    log_.Errorf("failed to delete drive secret: {}", e.what());
    throw;
  }
  const std::string shadow = ShadowName(user_id, "failed to generate shadow user name");
  if (!AccountExists(shadow)) return;
  try {
    deps_.zdc->SambaShadowShareDelete(shadow);
  } catch (const std::exception& e) {
    log_.Errorf("failed to delete shadow user share: {}", e.what());
    throw;
  }
  try {
    deps_.zdc->UserDel(shadow);
  } catch (const std::exception& e) {
    log_.Errorf("failed to delete shadow user: {}", e.what());
    throw;
  }
  Announce(kEventDelete, user_id);
  log_.Infof("removed shadow user {}", shadow);
}

void Manager::UpdateSambaAdmin(bool manager, const Uuid& user_id) {
  const std::string shadow = ShadowName(user_id, "failed to generate shadow user name");
  const auto held = UserLock(user_id);
  std::lock_guard lock(*held);
  if (!AccountExists(shadow)) return;
  if (manager) {
    try {
      deps_.zdc->SambaAdminAdd(shadow);
    } catch (const std::exception& e) {
      log_.Errorf("failed to add the shadow user to samba admins: {}", e.what());
      throw Wrapf(e, "add samba admin");
    }
    log_.Infof("added shadow user {} to samba admins", shadow);
    return;
  }
  try {
    deps_.zdc->SambaAdminDel(shadow);
  } catch (const std::exception& e) {
    log_.Errorf("failed to delete the shadow user from samba admins: {}", e.what());
    throw Wrapf(e, "del samba admin");
  }
  log_.Infof("removed shadow user {} from samba admins", shadow);
}

model::PostUserStatusUpdateFn Manager::PostUserStatusUpdate() {
  return [this](const model::User& user) {
    if (user.status != model::kUserStatusUnknown && user.status != model::kUserStatusDeactivated) return;
    try {
      DeleteUser(user.basic.id);
    } catch (const std::exception& e) {
      log_.Warnf("post user status update: failed to delete shadow user {}: {}", user.basic.id.String(), e.what());
    }
  };
}

model::PreUserDeleteFn Manager::PreUserDelete() {
  return [this](const model::User& user) {
    try {
      DeleteUser(user.basic.id);
    } catch (const std::exception& e) {
      log_.Warnf("pre user delete: failed to delete shadow user {}: {}", user.basic.id.String(), e.what());
    }
  };
}

model::PostUserGroupsChangeFn Manager::PostUserGroupsChange() {
  return [this](const Uuid& user_id, const std::vector<Uuid>& before, const std::vector<Uuid>& after) {
    const bool now = InManagers(after);
    if (InManagers(before) == now) return;
    try {
      UpdateSambaAdmin(now, user_id);
    } catch (const std::exception&) {
      // Logged by the update.
    }
  };
}

model::PostUsernameChangeFn Manager::PostUsernameChange() {
  return [this](const model::User& user, const std::string& new_name) {
    const std::string shadow = ShadowName(user.basic.id, "failed to generate shadow user name");
    model::Policy profile;
    if (user.applied_policy) {
      profile = *user.applied_policy;
    } else {
      try {
        profile = access::GetStorageProfileByID(*deps_.db, user.applied_policy_id);
      } catch (const std::exception& e) {
        log_.Errorf("failed to get user's storage profile: {}", e.what());
        throw;
      }
    }
    const auto held = UserLock(user.basic.id);
    std::lock_guard lock(*held);
    if (!AccountExists(shadow)) return;
    try {
      UpdateShadowShare(shadow, new_name, RootPath(profile));
    } catch (const std::exception& e) {
      log_.Errorf("post username change: failed to update shadow share: {}", e.what());
      throw;
    }
    log_.Infof("post username change: updated shadow share of shadow user {}", shadow);
  };
}

model::PostPersonalDriveUpdateFn Manager::PostPersonalDriveStatusUpdate() {
  return [this](const std::string& username, const std::string&, const model::Policy& profile) {
    Uuid user_id;
    try {
      user_id = access::GetUserIDByStorageProfileID(*deps_.db, profile.basic.id);
    } catch (const std::exception& e) {
      log_.Errorf("post personal drive status update: failed to get user id by storage profile id: {}", e.what());
      return;
    }
    std::string shadow;
    try {
      shadow = ShadowName(user_id, "post personal drive status update: failed to generate shadow user username");
    } catch (const std::exception&) {
      return;
    }
    const auto held = UserLock(user_id);
    std::lock_guard lock(*held);
    try {
      if (!AccountExists(shadow)) return;
    } catch (const std::exception& e) {
      log_.Errorf("post personal drive status update: {}", e.what());
      return;
    }
    if (profile.enable && profile.quota != 0) {
      try {
        UpdateShadowShare(shadow, username, RootPath(profile));
      } catch (const std::exception& e) {
        log_.Errorf("post personal drive status update: failed to update shadow share: {}", e.what());
      }
      return;
    }
    try {
      DeleteShadowShare(shadow);
    } catch (const std::exception& e) {
      log_.Errorf("post personal drive status update: failed to delete shadow share: {}", e.what());
    }
  };
}

PostTerminalSuccessFn Manager::PostEncryptionTerminalSuccess() {
  return [this](std::string_view, const model::drivepath::PathHelper& path, const Uuid& drive_id) {
    if (!path.IsMyDrive()) return;
    Uuid user_id;
    try {
      user_id = access::GetUserIDByStorageProfileID(*deps_.db, drive_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get user by policy {}", drive_id.String());
    }
    model::User user;
    try {
      user = access::GetUserByID(*deps_.db, user_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get user {}", user_id.String());
    }
    model::Policy profile;
    try {
      profile = access::GetStorageProfileByID(*deps_.db, drive_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get policy {}", drive_id.String());
    }
    PostPersonalDriveStatusUpdate()(user.username, "", profile);
  };
}

}  // namespace sundrel::shadowuser

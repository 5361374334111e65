#include "internal/usershare/manager.h"

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/model/drivepath/path.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/model.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::usershare {

namespace db = vask::database;
using vask::errors::Wrapf;

namespace {

bool Usable(const model::User& u) {
  return u.applied_policy && u.applied_policy->enable && u.applied_policy->quota != 0;
}

class BtrfsManager final : public Manager {
 public:
  BtrfsManager(vask::logger::Logger log, std::shared_ptr<db::DB> db, client::Daemon& zdc,
               const zdpath::ServicePaths& paths)
      : log_(std::move(log)), db_(std::move(db)), zdc_(&zdc), paths_(paths) {}

  void SyncForUser(const vask::ctx::Context&, const Uuid& user_id) override {
    model::User user;
    try {
      user = access::GetUserByID(*db_, user_id);
    } catch (const std::exception& e) {
      if (vask::errors::HasCode(e, db::kErrRecordNotFound)) return;
      throw Wrapf(e, "get user {}", user_id.String());
    }
    if (Usable(user) && !model::IsSysGenUsername(user.username)) {
      bool encrypted = false;
      try {
        encrypted = shadowuser::IsPersonalDriveEncrypted(*db_, user.applied_policy_id);
      } catch (const std::exception& e) {
        throw Wrapf(e, "check pd encryption for {}", user.username);
      }
      zdc_->SambaUserShareUpdate(
          user.username,
          {client::WithRootPath(paths_.GetServicePathByStoragePoolID(user.applied_policy->storage_pool_id)->String()),
           client::WithEncrypted(encrypted), client::WithFilesystem(client::SambaShareFilesystem::kBtrfs)});
      return;
    }
    DeleteIfPresent(user.username);
  }

  void SyncAll(const vask::ctx::Context& ctx) override {
    std::vector<std::pair<Uuid, std::string>> users;
    try {
      for (const auto& row : db_->WithContext(ctx).Query(
               "SELECT users.id, users.username FROM users JOIN policies ON policies.id = users.applied_policy_id "
               "ORDER BY users.created_at, users.id")) {
        users.emplace_back(Uuid::MustParse(row.Get<std::string>("id")), row.Get<std::string>("username"));
      }
    } catch (const std::exception& e) {
      throw Wrapf(e, "list users");
    }
    for (const auto& [id, name] : users) {
      try {
        SyncForUser(ctx, id);
      } catch (const std::exception& e) {
        log_.Warnf("sync user-share for {}: {}", name, e.what());
      }
    }
    log_.Info("synced user-share state for all users");
  }

  model::PostUserStatusUpdateFn PostUserStatusUpdate() override {
    return [this](const model::User& user) {
      if (user.status == model::kUserStatusUnknown || user.status == model::kUserStatusDeactivated) {
        try {
          DeleteIfPresent(user.username);
        } catch (const std::exception& e) {
          log_.Warnf("user-share: post-status delete {}: {}", user.username, e.what());
        }
        return;
      }
      try {
        SyncForUser(vask::ctx::Background(), user.basic.id);
      } catch (const std::exception& e) {
        log_.Warnf("user-share: post-status sync {}: {}", user.username, e.what());
      }
    };
  }

  model::PostPersonalDriveUpdateFn PostPersonalDriveUpdate() override {
    return [this](const std::string& username, const std::string&, const model::Policy& profile) {
      Uuid user_id;
      try {
        user_id = access::GetUserIDByStorageProfileID(*db_, profile.basic.id);
      } catch (const std::exception& e) {
        log_.Warnf("user-share: post-pd-update lookup user for policy {}: {}", profile.basic.id.String(), e.what());
        return;
      }
      try {
        SyncForUser(vask::ctx::Background(), user_id);
      } catch (const std::exception& e) {
        log_.Warnf("user-share: post-pd-update sync {}: {}", username, e.what());
      }
    };
  }

  model::PostUsernameChangeFn PostUsernameChange() override {
    return [this](const model::User& before, const std::string& new_name) {
      try {
        DeleteIfPresent(before.username);
      } catch (const std::exception& e) {
        log_.Warnf("user-share: rename delete {}: {}", before.username, e.what());
      }
      try {
        SyncForUser(vask::ctx::Background(), before.basic.id);
      } catch (const std::exception& e) {
        log_.Warnf("user-share: rename sync {} -> {}: {}", before.username, new_name, e.what());
      }
    };
  }

  model::PreUserDeleteFn PreUserDelete() override {
    return [this](const model::User& user) {
      try {
        DeleteIfPresent(user.username);
      } catch (const std::exception& e) {
        log_.Warnf("user-share: pre-user-delete {}: {}", user.username, e.what());
      }
    };
  }

  shadowuser::PostTerminalSuccessFn PostEncryptionTerminalSuccess() override {
    return [this](std::string_view, const model::drivepath::PathHelper& path, const Uuid& drive_id) {
      if (!path.IsMyDrive()) return;
      Uuid user_id;
      try {
        user_id = access::GetUserIDByStorageProfileID(*db_, drive_id);
      } catch (const std::exception& e) {
        throw Wrapf(e, "get user by policy {}", drive_id.String());
      }
      SyncForUser(vask::ctx::Background(), user_id);
    };
  }

 private:
  void DeleteIfPresent(const std::string& username) {
    if (username.empty()) return;
    try {
      zdc_->SambaUserShareDelete(username);
    } catch (const std::exception& e) {
      throw Wrapf(e, "zdc user-share delete {}", username);
    }
  }

  vask::logger::Logger log_;
  std::shared_ptr<db::DB> db_;
  client::Daemon* zdc_;
  const zdpath::ServicePaths& paths_;
};

class NoopManager final : public Manager {
 public:
  shadowuser::PostTerminalSuccessFn PostEncryptionTerminalSuccess() override {
    return [](std::string_view, const model::drivepath::PathHelper&, const Uuid&) {};
  }
  model::PostPersonalDriveUpdateFn PostPersonalDriveUpdate() override {
    return [](const std::string&, const std::string&, const model::Policy&) {};
  }
  model::PostUserStatusUpdateFn PostUserStatusUpdate() override { return [](const model::User&) {}; }
  model::PostUsernameChangeFn PostUsernameChange() override { return [](const model::User&, const std::string&) {}; }
  model::PreUserDeleteFn PreUserDelete() override { return [](const model::User&) {}; }
  void SyncAll(const vask::ctx::Context&) override {}
  void SyncForUser(const vask::ctx::Context&, const Uuid&) override {}
};

}  // namespace

std::unique_ptr<Manager> NewBtrfsManager(vask::logger::Logger log, std::shared_ptr<db::DB> db,
                                         client::Daemon& zdc, const zdpath::ServicePaths& paths) {
  return std::make_unique<BtrfsManager>(std::move(log), std::move(db), zdc, paths);
}

std::unique_ptr<Manager> NewNoopManager() { return std::make_unique<NoopManager>(); }

std::unique_ptr<Manager> New(const std::string& filesystem, vask::logger::Logger log, std::shared_ptr<db::DB> db,
                             client::Daemon& zdc, const zdpath::ServicePaths& paths) {
  if (filesystem == storage::kFileSystemTypeBtrfs) return NewBtrfsManager(std::move(log), std::move(db), zdc, paths);
  return NewNoopManager();
}

}  // namespace sundrel::usershare

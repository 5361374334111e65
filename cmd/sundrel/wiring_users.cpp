// Users of the start-up: the identity directory, and the users with their
// personal drives on the pools and their assignments in the directory.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/filesharing/manager.h"
#include "internal/shareddrive/user_samba.h"
#include "internal/storage/multipool/manager.h"
#include "internal/strchecker/strchecker.h"
#include "internal/userservice/pools.h"
#include "internal/userservice/service.h"
#include "internal/userservice/storage_profiles.h"
#include "internal/userservice/transfer.h"
#include "internal/filebrowser/client.h"
#include "internal/notification/manager.h"
#include "internal/niddrivelist/manager.h"
#include "internal/encryption/system/checks.h"
#include "internal/consolebackup/service.h"
#include "internal/drives/drive.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/shadowuser/manager.h"
#include "internal/usershare/manager.h"
#include "internal/userservice/sambapermission/sync.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "pkg/sealedbox/sealedbox.h"
#include "pkg/sealedbox/secret_password.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "orvane/internal/event/manager.h"
#include "internal/nlpgo/client.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/retry/retry.h"

namespace sundrel::cmd {

void EnsureKeyFile(const vask::logger::Logger& log, const std::string& path, std::string_view what) {
  if (path.empty()) return;
  try {
    if (sundrel::sealedbox::GenerateKeyFileIfMissing(path)) log.Infof("created {} {}", what, path);
  } catch (const std::exception& e) {
    log.Errorf("failed to create {}: {}", what, e.what());
  }
}

namespace {

class DirectoryUsers final : public sundrel::access::DirectoryClient {
 public:
  explicit DirectoryUsers(std::shared_ptr<sundrel::nlpgo::Client> client) : client_(std::move(client)) {}
  sundrel::model::NosUser GetUser(const std::string& id) override { return client_->GetUser(id); }

 private:
  std::shared_ptr<sundrel::nlpgo::Client> client_;
};

// The share links of personal drives whose pool went away. The users are
// built before the share-link manager, which is set here once it exists.
class LateShareLinks final : public sundrel::userservice::ShareLinks {
 public:
  void Set(std::shared_ptr<sundrel::filesharing::Manager> links) {
    std::lock_guard lock(mu_);
    links_ = std::move(links);
  }
  void DeletePersonalDriveShareLinks(const std::vector<sundrel::model::Uuid>& profile_ids) override {
    std::shared_ptr<sundrel::filesharing::Manager> links;
    {
      std::lock_guard lock(mu_);
      links = links_.lock();
    }
    if (!links) return;
    std::vector<std::string> ids;
    for (const auto& id : profile_ids) ids.push_back(id.String());
    links->DeleteFileSharingByDriveIDs(ids);
  }

 private:
  std::mutex mu_;
  // Weak: the share-link family owns the links, and the users may outlive it.
  std::weak_ptr<sundrel::filesharing::Manager> links_;
};

// Calls fn until it succeeds: 1 s after the first failure, twice as long
// after each next one, at most 15 s of waiting in all, and no more once a
// stop is requested. Each failure goes to on_error; false when no attempt
// succeeded.
bool WithBackoff(std::stop_token stop, const std::function<void()>& fn,
                 const std::function<void(const std::exception&)>& on_error) {
  vask::retry::Backoff waits({.initial = std::chrono::seconds(1),
                              .multiplier = 2,
                              .randomization = 0,
                              .max_interval = std::chrono::seconds(15),
                              .max_elapsed = std::chrono::seconds(15)});
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      on_error(e);
    }
    const auto wait = waits.Next();
    if (!wait) return false;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, *wait, [] { return false; }) || stop.stop_requested()) return false;
  }
}

// A hook that keeps its manager alive as long as the list holding it.
template <typename Owner, typename Fn>
auto Held(std::shared_ptr<Owner> owner, Fn fn) {
  return [owner = std::move(owner), fn = std::move(fn)](const auto&... args) { fn(args...); };
}

// The file browser as the personal drive transfer uses it. The users are
// built before the file browser, which is reached at each call.
class TransferFiles final : public sundrel::userservice::TransferFiles {
 public:
  explicit TransferFiles(const Late<sundrel::filebrowser::Client>& files) : files_(files) {}
  std::string MkdirAllWithRename(const std::string& owner, const std::string& path) override {
    return Files([&](sundrel::filebrowser::Client& files) { return files.MkdirAllWithRename(owner, path); });
  }
  std::pair<int, std::string> MoveResource(const std::string& owner, const std::string& src,
                                           const std::string& dst) override {
    return Files([&](sundrel::filebrowser::Client& files) {
      auto r = files.CopyOrMoveResource(vask::ctx::Background(), owner, src, dst,
                                        {.action = "rename", .override = false, .rename = true, .cow = false});
      return std::pair<int, std::string>(r.status, r.destination);
    });
  }

 private:
  template <class F>
  std::invoke_result_t<F, sundrel::filebrowser::Client&> Files(F&& f) const {
    std::optional<std::invoke_result_t<F, sundrel::filebrowser::Client&>> out;
    if (!files_.Call([&](sundrel::filebrowser::Client& files) { out.emplace(f(files)); })) {
      throw vask::errors::Unavailable("file browser not ready");
    }
    return std::move(*out);
  }
  const Late<sundrel::filebrowser::Client>& files_;
};

// The clients' notifications of a transfer, through the client
// notification manager when there is one.
class TransferNotifier final : public sundrel::userservice::TransferNotifier {
 public:
  explicit TransferNotifier(std::shared_ptr<sundrel::notification::Manager> notifications)
      : n_(std::move(notifications)) {}
  void NotifyResourceMoved(const std::string& src_os_path, const std::string& dst_os_path) override {
    if (n_) n_->NotifyClients(n_->NewResUpdateEventsWithoutResource(src_os_path, dst_os_path));
  }
  void NotifyTransferred(const std::string& src_path, const std::string& dst_path) override {
    if (n_) n_->NotifyClients(n_->NewResTransferNotification(src_path, dst_path)->Events());
  }
  void NotifyStorageUpdated(const std::string& path) override {
    if (n_) n_->NotifyClients(n_->NewStorageUpdateNotification(path)->Events());
  }

 private:
  const std::shared_ptr<sundrel::notification::Manager> n_;
};

// The active shared drives a user reaches over SMB: the shared-drive
// manager's list without the NFS-isolated drives.
class NIDSharedDrives final : public sundrel::niddrivelist::SharedDrives {
 public:
  explicit NIDSharedDrives(std::shared_ptr<sundrel::userservice::SharedDriveSamba> drives)
      : drives_(std::move(drives)) {}
  std::vector<sundrel::model::SharedDrive> ListActiveSharedDrivesOfUser(const sundrel::model::Uuid& user_id) override {
    if (!drives_) throw vask::errors::Unavailable("shared drives not ready");
    auto drives = drives_->ListSharedDrives(user_id, sundrel::model::kSharedDriveStatusActive);
    std::erase_if(drives, [](const sundrel::model::SharedDrive& d) { return d.nfs_isolated; });
    return drives;
  }

 private:
  std::shared_ptr<sundrel::userservice::SharedDriveSamba> drives_;
};

std::vector<sundrel::model::NosUser> CachedDirectoryUsers(sundrel::nlpgo::Client& dir) {
  return std::vector<sundrel::model::NosUser>(*dir.GetAllUsersWithCache());
}

void UpdateProfileNames(const vask::logger::Logger& log, vask::database::Executor& db,
                        const std::shared_ptr<sundrel::nlpgo::Client>& dir) {
  sundrel::userservice::UpdateStorageProfileName(log, db, [dir] { return CachedDirectoryUsers(*dir); });
}

}  // namespace

std::function<void(const std::string& pool_id, bool first_init)> PersonalDriveConsistencyHook(
    orvane::application::Application& app, sundrel::client::Daemon& zdc,
    const sundrel::consolecontext::ConsoleContext& console) {
  return [log = app.Logger("userService"), db = app.RawDB(), zdc = &zdc, paths = &console.service_paths,
          drive_user_id = console.zdc.drive_user_id](const std::string& pool_id, bool first_init) {
    sundrel::userservice::EnsurePersonalDriveConsistency(log, *db, *zdc, *paths, pool_id, first_init, drive_user_id);
  };
}

void AppendUserPostRestore(orvane::application::Application& app, const UsersFamily* users,
                           const SystemServicesFamily& system_services,
                           const std::shared_ptr<sundrel::nlpgo::Client>& directory) {
  if (auto shadow = users ? users->ShadowUsers() : nullptr) {
    system_services.ConsoleBackup()->AppendPostRestore({[shadow] { shadow->CleanupOrphanedShadowUsers(); }});
  }
  system_services.ConsoleBackup()->AppendPostRestore({[log = app.Logger("userService"), db = app.RawDB(),
                                                       dir = directory] {
    try {
      UpdateProfileNames(log, *db, dir);
    } catch (const std::exception&) {
      // Logged by the update itself.
    }
  }});
}

std::shared_ptr<sundrel::access::DirectoryClient> NewDirectoryUsers(std::shared_ptr<sundrel::nlpgo::Client> client) {
  return std::make_shared<DirectoryUsers>(std::move(client));
}

std::shared_ptr<sundrel::nlpgo::Client> WireDirectory(orvane::application::Application& app) {
  // The identity directory client, shared by every task.
  const auto directory = Section(app, "nlpgo");
  const auto manifest = Section(app, "manifest");
  return std::make_shared<sundrel::nlpgo::Client>(sundrel::nlpgo::Options{
      .port = static_cast<int>(directory.IntegerIn("port", 0, 0, 65535)),
      .user_agent = fmt::format("{}/{}", manifest.Text("name"), manifest.Text("version")),
      .cache_expiration = std::chrono::duration_cast<std::chrono::milliseconds>(
          directory.Duration("getUsersCacheExpiration", std::chrono::nanoseconds(0))),
      .logger = app.Logger("nlpgo"),
  });
}

void WireUsersTeardown(const std::unique_ptr<UsersFamily>& users, Teardowns& teardowns) {
  // The hooks after a personal drive change and a new user's assignments
  // run on the user service's own threads, over the daemon client and the
  // database: they end before those close (the service outlives the
  // wiring's owner when something still holds it), and none starts after.
  teardowns.Add("stopping user service background tasks...", [users = &users] {
    if (*users) (*users)->StopBackground();
  });
}

UsersFamily::UsersFamily(orvane::application::Application& app, const Peers& peers,
                         sundrel::userservice::Collaborators collaborators, sundrel::userservice::TransferDeps transfer) {
  // The users: personal drives on the pools and the drive assignments in the
  // directory.
  users_ = sundrel::userservice::New(app.Logger("userService"), app.RawDB(), peers.directory, peers.zdc,
                                     *peers.service_paths, peers.storage_pools, std::move(collaborators));
  // The cron outlives the family: its job holds the service weakly.
  peers.cron.Add(
      Section(app, "userservice").Text("syncUsersSchedule"),
      [weak = std::weak_ptr<sundrel::userservice::UserService>(users_)] {
        if (auto u = weak.lock()) u->SyncUsers();
      },
      "add userservice sync users cronjob err: {}");
  peers.cron.Add(Section(app, "userservice").Text("updateUserNameSchedule"),
                 [log = app.Logger("userService"), db = app.RawDB(), dir = peers.directory] {
                   try {
                     UpdateProfileNames(log, *db, dir);
                   } catch (const std::exception&) {
                     // Logged by the update itself.
                   }
                 },
                 "add userservice update user name cronjob err: {}");
  hooks_.Adopt(peers.pools.AddOnStoragePoolCreatedCallback(
      [u = users_.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolCreatedData& d) {
        u->EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(d.id);
      }));
  hooks_.Adopt(peers.pools.AddOnStoragePoolRemovedCallback(
      [u = users_.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData& d) {
        u->DeletePersonalDrivesOnStoragePoolRemoved(d.id);
      }));
  hooks_.Adopt(users_->AddPostPersonalDriveUpdateFns(
      [u = users_.get()](const std::string& name, const std::string&, const sundrel::model::Policy& profile) {
        u->UpdatePersonalDriveAssignment(name, profile);
      }));

  // The hand-over of deactivated and removed personal drives; the storage
  // administration handlers call it.
  transfer_ = std::make_shared<sundrel::userservice::PersonalDriveTransfer>(
      app.Logger("userService"), app.RawDB(), peers.zdc, *peers.service_paths, *users_, std::move(transfer));

  // The drives each user reaches over SMB, asked for by the identity
  // product beside each user's credentials.
  drive_list_ = sundrel::niddrivelist::New(
      app.Logger("nidDriveList"),
      {.db = app.RawDB(),
       .shared_drives = std::make_shared<NIDSharedDrives>(peers.shared_drives),
       .service_paths = peers.service_paths,
       .is_locked = [type = peers.file_system_type, paths = peers.service_paths](const std::string& path) {
         return sundrel::encryption::system::CheckIfResourceDriveLocked(*paths, type, path);
       }});
  hooks_.Adopt(users_->AddPostUserDeleteFns(drive_list_->PostUserDelete()));

  // The users' shadow SMB accounts (passwords sealed with the console's MAC)
  // and, on Btrfs, their per-user shares; both follow the users through the
  // user service's hook lists in the lists' order.
  const std::string filesystem = peers.file_system_type;
  // The key that seals these passwords (and the legacy backup account's) is
  // made on first start and never replaced; one that cannot be used is
  // reported by the shadow-account check, which then keeps every account.
  const std::string sealing_key = Section(app, "secretPassword").Text("decryptKey");
  EnsureKeyFile(app.Logger("shadowUser"), sealing_key, "sealing key");
  shadow_users_ = std::make_shared<sundrel::shadowuser::Manager>(
      app.Logger("shadowUser"),
      sundrel::shadowuser::Deps{
          .db = app.RawDB(),
          .zdc = &peers.zdc,
          .service_paths = peers.service_paths,
          .directory_users = [dir = peers.directory] { return CachedDirectoryUsers(*dir); },
          .pw = std::make_shared<sundrel::sealedbox::SecretPassword>(
              sealing_key, [core = &app.NCore()] { return core->SysInfoSnapshot().mac; }),
          .filesystem = [filesystem] { return filesystem; }});
  user_shares_ =
      sundrel::usershare::New(filesystem, app.Logger("userShare"), app.RawDB(), peers.zdc, *peers.service_paths);
  auto shadow = shadow_users_;
  std::shared_ptr<sundrel::usershare::Manager> shares = user_shares_;
  hooks_.Adopt(users_->AddPostUserStatusUpdateFns(Held(shadow, shadow->PostUserStatusUpdate()),
                                                  Held(shares, shares->PostUserStatusUpdate())));
  hooks_.Adopt(users_->AddPostPersonalDriveUpdateFns(Held(shadow, shadow->PostPersonalDriveStatusUpdate()),
                                                     Held(shares, shares->PostPersonalDriveUpdate())));
  hooks_.Adopt(users_->AddPostUsernameChangeFns(Held(shadow, shadow->PostUsernameChange()),
                                                Held(shares, shares->PostUsernameChange())));
  hooks_.Adopt(users_->AddPreUserDeleteFns(Held(shadow, shadow->PreUserDelete()), Held(shares, shares->PreUserDelete())));
  hooks_.Adopt(users_->AddPostUserGroupsChangeFns(Held(shadow, shadow->PostUserGroupsChange())));
  if (peers.storage) migrated_ = peers.storage->EventObservable(sundrel::storage::kEventPoolLegacyPoolMigrated);
  if (migrated_) {
    migrations_ = std::make_unique<vask::observer::subject::Registrations>(*migrated_);
    sundrel::userservice::OnLegacyPoolMigrated(
        app.Logger("userService"), app.RawDB(), [shadow](const sundrel::model::User& u) { shadow->UpdateUserShadowShare(u); },
        *migrations_);
  }

  // After set-up, in this order: profile names, the SMB permission list,
  // the users' directory assignments, the shadow-account check and the
  // per-user shares.
  // The profile names are retried on a task of their own, which a stop of
  // the program ends at once.
  peers.after_setup.Add("update storage profile names", [retry = &profile_names_retry_, log = app.Logger("userService"),
                                                         db = app.RawDB(), dir = peers.directory] {
    *retry = std::jthread([log, db, dir](std::stop_token stop) {
      if (WithBackoff(stop, [&] { UpdateProfileNames(log, *db, dir); }, [](const std::exception&) {})) {
        log.Info("update profile name in delay init successfully");
      }
    });
  });
  peers.after_setup.Add("sync samba permissions", [log = app.Logger("sambaPermissionSync"), db = app.RawDB(),
                                                   zdc = &peers.zdc, dir = peers.directory] {
    sundrel::userservice::sambapermission::Sync(log, *db, *zdc, [dir] { return dir->GetUsers(""); });
  });
  peers.after_setup.Add("report user assignments", [log = app.Logger("userService"), db = app.RawDB(),
                                                    dir = peers.directory] {
    if (WithBackoff({}, [&] { sundrel::userservice::ReportUserAssignmentsToNLP(log, *db, *dir, {}); },
                    [&log](const std::exception& e) { log.Errorf("report user assignment err: {}", e.what()); })) {
      log.Info("report user assignment in delay init successfully");
    }
  });
  peers.after_setup.Add("sync shadow users", [shadow] { shadow->Init(); });
  peers.after_setup.Add("sync user shares", [shares, log = app.Logger("userShare")] {
    try {
      shares->SyncAll(vask::ctx::Background());
    } catch (const std::exception& e) {
      log.Warnf("user-share initial sync: {}", e.what());
    }
  });
}

UsersFamily::~UsersFamily() = default;

void UsersFamily::StopBackground() { users_->StopBackground(); }

void UsersFamily::DropTransfer() { transfer_.reset(); }

std::unique_ptr<UsersFamily> WireUsers(orvane::application::Application& app, const UsersInputs& in) {
  auto log = app.Logger("app");

  // Without the blocked-names list no name passes its check.
  std::shared_ptr<const sundrel::strchecker::CheckerFactory> name_checkers;
  try {
    name_checkers = sundrel::strchecker::NewCheckerFactory(
        sundrel::strchecker::NewBlackListChecker(Section(app, "nameBlacklist").Text("path")));
  } catch (const std::exception& e) {
    log.Errorf("init name checkers err: {}", e.what());
  }
  in.handoff.name_checkers = name_checkers;
  auto late_share_links = std::make_shared<LateShareLinks>();
  in.handoff.set_user_share_links = [late_share_links](std::shared_ptr<sundrel::filesharing::Manager> links) {
    late_share_links->Set(std::move(links));
  };
  const auto center = in.events ? in.events->SharedCenter() : nullptr;
  const auto drives = in.shared_drives ? in.shared_drives->SharedManager() : nullptr;
  sundrel::userservice::Collaborators collaborators{
      .groups = in.groups.Membership(),
      .encryption = in.encryption.PersonalDriveEncryptions(),
      .share_links = late_share_links,
      .console_owner =
          [dir = in.directory] {
            for (const auto& user : *dir->GetAllUsersWithCache()) {
              if (user.IsOwner()) return user.id;
            }
            // The cache may predate the owner (a console set up moments
            // ago): ask the directory itself before saying there is none.
            for (const auto& user : dir->GetUsers("")) {
              if (user.IsOwner()) return user.id;
            }
            return sundrel::model::Uuid();
          },
      .events = center,
      .shared_drives = sundrel::shareddrive::UserServiceSharedDrives(drives),
      .checkers = name_checkers,
      .alarm_defaults = in.alarms ? in.alarms->AlarmDefaultSettings() : nullptr,
      .notifications = in.alarms ? in.alarms->DriveNotifications() : nullptr,
      .subscribe_user_changed =
          [events = &app.Events()](vask::observer::subscriber::Callback callback) {
            events->Subscribe(orvane::event::kUserChanged, vask::observer::subscriber::New(std::move(callback)));
          },
      .personal_drive_sources = {.snapshot_summaries = in.snapshot_summaries,
                                 .remote_backup_tasks = in.remote_backup_tasks,
                                 // Weak, like the migrator below.
                                 .encryptions = [weak = std::weak_ptr(in.encryption.SharedStatuses())] {
        auto enc = weak.lock();
        return enc ? enc->GetPersonalDriveEncryptions() : std::vector<sundrel::model::PersonalDriveEncryption>{};
      },
                                 // The migrator is built before the users; held weakly so the user
                                 // service never keeps it alive past the wiring.
                                 .is_migrating = [m = std::weak_ptr(in.encryption.SharedMigrator())](const sundrel::model::Uuid& id) {
                                   auto migrator = m.lock();
                                   return migrator && migrator->IsPersonalDriveMigrating(id);
                                 }},
      .file_system_type = in.console.file_system_type,
      .drive_config = in.console.zdc};
  sundrel::userservice::TransferDeps transfer{
      .files = std::make_shared<TransferFiles>(in.late_files),
      .notifier = std::make_shared<TransferNotifier>(in.alarms ? in.alarms->Notifications() : nullptr),
      .events = center,
      .encryption = in.encryption.PersonalDriveEncryptions()};
  return std::make_unique<UsersFamily>(
      app,
      UsersFamily::Peers{.directory = in.directory,
                         .zdc = in.zdc,
                         .pools = *in.storage.Pools(),
                         .storage_pools = sundrel::userservice::MultiPoolStoragePools(in.storage.Pools()),
                         .storage = in.storage.Service().get(),
                         .shared_drives = sundrel::shareddrive::UserServiceSharedDrives(drives),
                         .file_system_type = in.console.file_system_type,
                         .service_paths = &in.console.service_paths,
                         .cron = in.cron,
                         .after_setup = in.after_setup},
      std::move(collaborators), std::move(transfer));
}

void WireUsersTransferTeardown(const std::unique_ptr<UsersFamily>& users, Teardowns& teardowns) {
  teardowns.Add("stopping personal drive transfers...", [users = &users] {
    if (*users) (*users)->DropTransfer();
  });
}

}  // namespace sundrel::cmd

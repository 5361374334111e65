// The v1 remote backup task routes' and cloud storage adoption routes'
// collaborators: the task manager with its runs, the accounts and SMB
// destinations behind the re-authorisation flag, the destination folders and
// space, the source folder checks over the drive registry (every folder
// opened beneath its drive's root), and the event center; the cloud storage
// backup service's restorations when the cloud storage is configured.
#include <fcntl.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/ncsapi/ncsapi.h"
#include "internal/api/remotebackupapi/accounts.h"
#include "internal/api/remotebackupapi/destinations.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/api/remotebackupapi/rsync_settings.h"
#include "internal/api/shared/services.h"
#include "internal/model/drivepath/path.h"
#include "internal/drives/drive.h"
#include "internal/eventcenter/center.h"
#include "internal/service/manager.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/kelvo_comm.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/remotebackup/oauth2_manager.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/rsyncd/service.h"
#include "internal/remotebackup/s3_manager.h"
#include "internal/remotebackup/smb_manager.h"
#include "internal/zdpath/beneath.h"
#include "orvane/internal/application/application.h"
#include "internal/ncs/api_client.h"
#include "internal/nlpgo/client.h"
#include "pkg/rclone/client.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

namespace rba = sundrel::api::remotebackupapi;
using vask::errors::Error;
using vask::errors::Kind;

// The drive a source folder names and the folder's path inside it.
struct SourceDrive {
  sundrel::drives::Drive drive;
  // Path handed to GetDataPath on the drive's path object. It is "/" for a personal drive
  // addressed by id, otherwise the helper's resource path.
  std::string rel;
};

// Resolves a source folder to its registry entry by trying three forms in turn: a personal drive
// URL, a shared drive, then the user's own drive. Registry errors pass through to the caller, and
// a folder that fits none of the forms raises kInvalid, which source_exists turns into a plain
// false.
SourceDrive DriveOf(sundrel::drives::Drives& registry, const sundrel::zdpath::ServicePaths& paths,
                    const std::string& root_dir, const model::User& user, const std::string& dir) {
  // The URL form is tested before a PathHelper is built, because it carries the drive id itself
  // and needs neither the username nor the service paths.
  if (sundrel::model::drivepath::IsPersonalDriveURLPath(dir)) {
    // A personal drive by its id: only its root counts.
    return {registry.GetDrive(sundrel::model::drivepath::ParsePersonalDriveID(dir).String()), "/"};
  }
  auto helper = sundrel::model::drivepath::NewPathHelper(paths, root_dir, user.username, dir);
  if (helper.IsSharedDrive()) {
    // A shared drive is named in the path, so it takes two lookups: name to id, then id to drive.
    // A failure in either one leaves this function as an exception.
    return {registry.GetDrive(registry.GetSharedDriveIDByName(helper.SharedDriveName())), helper.ResourcePath()};
  }
  if (helper.IsMyDrive()) {
    // The drive is found by the id of the user passed in, so the same folder string resolves to
    // different drives for different users.
    return {registry.GetDrive(registry.GetUserDriveID(user.basic.id.String())), helper.ResourcePath()};
  }
  throw Error(Kind::kInvalid, "not a drive folder: " + dir);
}

// The restorations of the cloud storage backup service as the task handlers
// read them: the restorable flag and the restorations' error logs.
class NCSCloudBackup final : public rba::CloudBackup {
 public:
  // Shares ownership of the service, so it stays alive as long as the task handlers hold this
  // adapter.
  explicit NCSCloudBackup(std::shared_ptr<sundrel::remotebackup::ncsbackup::Service> service)
      : service_(std::move(service)) {}

  std::string ActiveRestoreStatusForTask(const rba::Ctx&, const model::Uuid& task_id) override {
    // The storage is asked for on each call and not kept from construction, so its absence shows
    // up as kUnavailable on the request that needs it and not as a wiring failure.
    const auto& store = service_->RestoreStorage();
    if (!store) throw Error(Kind::kUnavailable, "cloud restorations are not available");
    return store->ActiveRestoreStatusForTask(task_id);
  }
  DriveErrorLog OpenDriveErrorLog(const rba::Ctx& ctx, const model::Uuid& restoration_id,
                                  const model::Uuid& drive_id) override {
    const auto& restores = service_->Restores();
    if (!restores) throw Error(Kind::kUnavailable, "cloud restorations are not available");
    auto log = restores->OpenDriveErrorLog(ctx, restoration_id, drive_id);
    // The restoration and the file are moved out of the service's result into the handlers' own
    // type, so the caller ends up holding both and the local log must not be used afterwards.
    return DriveErrorLog{std::move(log.restoration), std::move(log.file)};
  }

 private:
  std::shared_ptr<sundrel::remotebackup::ncsbackup::Service> service_;
};

}  // namespace

// Fills the part of the task dependencies that this family owns. The callbacks capture copies of
// the members and not this, so they do not depend on the family object outliving them. Missing
// collaborators are checked when a callback runs, which lets the wiring finish without them.
void RemoteBackupFamily::ServeTasks(rba::Deps& d) const {
  d.tasks = std::make_shared<rba::TaskManagerService>(tasks_);
  d.credential_decryptable = [accounts = accounts_](const vask::ctx::Context& ctx, const model::Uuid& id) {
    return Need(accounts, "remote backup accounts").CredentialDecryptable(ctx, id);
  };
  d.smb_config = [smb = smb_](const vask::ctx::Context& ctx, const std::string& remote) {
    try {
      return Need(smb, "SMB destinations").GetConfig(ctx, remote);
    } catch (const std::exception& e) {
      // Only rclone's missing-config error is translated, so that callers can test for kNotFound
      // without knowing rclone. Anything else is rethrown with its own type and kind.
      if (sundrel::rclone::IsConfigNotFound(e)) throw Error(Kind::kNotFound, "config not found");
      throw;
    }
  };
  d.decrypt = [cryptor = cryptor_](const std::string& sealed) {
    if (!cryptor) throw Error(Kind::kUnavailable, "credential cryptor not initialized");
    return cryptor->Decrypt(sealed);
  };
  d.list_dir = [dirs = remote_dirs_](const vask::ctx::Context& ctx, const std::string& remote,
                                     const std::string& path) {
    // ListDir takes a RemoteOption, which can hold either a full server config or the name of a
    // saved remote. Tasks refer to saved remotes, so the name alternative is set here.
    sundrel::remotebackup::RemoteOption opt;
    opt.remote = remote;
    return Need(dirs, "destination folders").ListDir(ctx, opt, path);
  };
  d.storage_usage = [usage = remote_storage_](const vask::ctx::Context& ctx, const std::string& remote) {
    return Need(usage, "destination space").GetStorageUsage(ctx, remote);
  };
}

// Builds the dependencies of the task routes. The family, cloud storage, HTTP API and events
// pointers are tested or passed on as they are, so a null one does not stop the wiring. With a
// null remote_backup the fields that ServeTasks would set keep their defaults. The console object
// must outlive the result, since two callbacks keep a pointer to its service paths.
sundrel::api::remotebackupapi::Deps RemoteBackupAPIDeps(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup, const NCSFamily* ncs,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory, const sundrel::consolecontext::ConsoleContext& console,
    const HTTPAPIFamily* http_api, const EventsFamily* events,
    std::shared_ptr<sundrel::api::shared::Services> services) {
  rba::Deps d;
  d.log = app.Logger("api");
  if (remote_backup) remote_backup->ServeTasks(d);
  // WireNCSBackup runs before the HTTP API is wired; no service: the cloud
  // storage is not configured and the handlers leave its parts out.
  if (ncs && ncs->SharedBackup()) d.ncs = std::make_shared<NCSCloudBackup>(ncs->SharedBackup());
  d.check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
    return sundrel::access::CheckManager(Need(service, "database service"), id);
  };
  d.directory_user = [directory](const model::Uuid& id) {
    return Need(directory, "directory").GetUser(id.String());
  };
  d.user_details = [services](const model::Uuid& id) { return Need(services, "handler services").GetUserDetails(id); };
  // Classifies a source folder without touching the file system. root_dir is copied into the
  // callback, but the service paths are held by pointer.
  d.source_location = [db = app.RawDB(), paths = &console.service_paths, root_dir = console.zdc.root_dir](
                          const model::User& user, const std::string& dir) {
    rba::SourceLocation loc;
    if (sundrel::model::drivepath::IsPersonalDriveURLPath(dir)) {
      auto drive = sundrel::access::GetPersonalDriveByID(Need(db, "database"),
                                                         sundrel::model::drivepath::ParsePersonalDriveID(dir));
      // The database lookup can return a drive whose user has a nil id. That is read as a personal
      // drive whose user is gone, and it gets its own kind so it is not mistaken for a live one.
      loc.kind = drive.user.basic.id.IsNil() ? rba::SourceLocation::Kind::kRemovedPersonalDrive
                                             : rba::SourceLocation::Kind::kMyDrive;
      return loc;
    }
    auto helper = sundrel::model::drivepath::NewPathHelper(*paths, root_dir, user.username, dir);
    if (helper.IsMyDrive()) {
      loc.kind = rba::SourceLocation::Kind::kMyDrive;
    } else if (helper.IsSharedDrive()) {
      loc.kind = rba::SourceLocation::Kind::kSharedDrive;
      loc.shared_drive = helper.SharedDriveName();
    }
    // A folder that is neither form returns with the default kind and no shared drive name. Unlike
    // DriveOf, this callback does not raise an error for it.
    return loc;
  };
  // Taken once here and shared by the two callbacks below. Without the HTTP API family it is null,
  // and that is dealt with on each call through Need.
  auto registry = http_api ? http_api->SharedDrives() : nullptr;
  d.nfs_isolated = [registry](const std::string& name) {
    return Need(registry, "drive registry").IsSharedDriveNFSIsolated(name);
  };
  // Answers whether a source folder can be opened as a directory, in two stages: find the drive,
  // then open the folder inside it. Expected failures become false, while unexpected ones are
  // rethrown so that a broken lookup is not reported as a missing folder.
  d.source_exists = [registry, paths = &console.service_paths, root_dir = console.zdc.root_dir](
                        const model::User& user, const std::string& dir) {
    SourceDrive src;
    try {
      src = DriveOf(Need(registry, "drive registry"), *paths, root_dir, user, dir);
    } catch (const std::exception& e) {
      // Only a missing drive or a malformed folder counts as absent here. For example, DriveOf's
      // own "not a drive folder" error is kInvalid and gives false, but a kForbidden from the
      // lookup is rethrown.
      if (vask::errors::KindOf(e) == Kind::kNotFound || vask::errors::KindOf(e) == Kind::kInvalid) return false;
      throw;
    }
    try {
      // Opened beneath the drive's root: a link that leads out of the drive
      // is an escape, not a folder.
      (void)sundrel::zdpath::OpenInDrive(src.drive.DrivePath(*paths)->GetDataPath(src.rel), O_PATH | O_DIRECTORY | O_CLOEXEC);
      return true;
    } catch (const std::exception& e) {
      const auto kind = vask::errors::KindOf(e);
      // kForbidden joins the list at this stage, so a folder whose open is refused is reported as
      // not existing instead of failing the request.
      if (kind == Kind::kNotFound || kind == Kind::kForbidden || kind == Kind::kInvalid) return false;
      throw;
    }
  };
  d.report = SystemEventReport(events);
  return d;
}

// --- accounts and destinations ---

namespace {

// The destination managers by kind, for listings and buckets: SMB servers
// and peer consoles, the S3 kinds and the OAuth2 kinds have theirs; local
// destinations and every refusal go through the directory operator.
class DestinationFolders {
 public:
  // Takes the managers by value and keeps its own shares of them, so the callbacks that hold this
  // object need nothing else from the family.
  DestinationFolders(std::shared_ptr<sundrel::remotebackup::DirOperator> dirs,
                     std::shared_ptr<sundrel::remotebackup::RemoteTypeDetector> types,
                     std::shared_ptr<sundrel::remotebackup::SMBManager> smb, RemoteBackupFamily::S3Destinations s3,
                     RemoteBackupFamily::OAuth2Destinations oauth2)
      : dirs_(std::move(dirs)), types_(std::move(types)), smb_(std::move(smb)), s3_(std::move(s3)),
        oauth2_(std::move(oauth2)) {}

  // Picks a manager from what the option holds. A full config is listed with that config, so it
  // need not be saved first, while a name is resolved to its kind. Branches that find no manager
  // fall through to the directory operator, so the order of the tests and the final return belong
  // together.
  std::vector<model::DirEntry> List(const vask::ctx::Context& ctx, const sundrel::remotebackup::RemoteOption& opt,
                                    const std::string& path) const {
    namespace rb = sundrel::remotebackup;
    if (const auto* c = std::get_if<model::SMBServerConfig>(&opt.remote)) {
      return Need(smb_, "SMB destinations").ListDirWithOverwriteRemote(ctx, *c, path);
    }
    if (const auto* c = std::get_if<model::S3CompatibleServerConfig>(&opt.remote)) {
      // An unknown type does not fail here. If c->type is not a key of s3_, the find gives end,
      // the two later get_if tests give null, and the directory operator handles the request.
      if (auto it = s3_.find(c->type); it != s3_.end()) return it->second->ListDirWithOverwriteRemote(ctx, *c, path);
    }
    if (const auto* c = std::get_if<model::OAuth2ServerConfig>(&opt.remote)) {
      // The map is keyed by remote type, while a config is matched against each manager's
      // ServerType(), so this scans instead of using find. The first match wins.
      for (const auto& [type, m] : oauth2_) {
        if (m->ServerType() == c->type) return m->ListDirWithOverwriteRemote(ctx, *c, path);
      }
    }
    if (const auto* name = std::get_if<std::string>(&opt.remote)) {
      // A saved remote carries only its name, so the kind has to be looked up before a manager can
      // be chosen. If that lookup throws, nothing is listed.
      const std::string kind = Need(types_, "remote types").GetRemoteType(ctx, *name);
      // Peer consoles share the SMB manager, so both kinds must stay in this test. Without the
      // second one, peer remotes would drop to the directory operator.
      if (kind == model::kRemoteTypeSMB || kind == model::kRemoteTypeKelvo) {
        return Need(smb_, "SMB destinations").ListDir(ctx, *name, path);
      }
      if (auto it = s3_.find(kind); it != s3_.end()) return it->second->ListDir(ctx, *name, path);
      if (auto it = oauth2_.find(kind); it != oauth2_.end()) return it->second->ListDir(ctx, *name, path);
    }
    return Need(dirs_, "destination folders").ListDir(ctx, opt, path);
  }

  // Creates a folder or, for the S3 kinds, a bucket. The region reaches only the S3 managers; for
  // other kinds, SMB and OAuth2 included, it is ignored and the directory operator does the work.
  void Mkdir(const vask::ctx::Context& ctx, const std::string& remote, const std::string& name,
             const std::string& region) const {
    const std::string kind = Need(types_, "remote types").GetRemoteType(ctx, remote);
    if (auto it = s3_.find(kind); it != s3_.end()) return it->second->Mkdir(ctx, remote, name, {region});
    Need(dirs_, "destination folders").Mkdir(ctx, remote, name);
  }

 private:
  std::shared_ptr<sundrel::remotebackup::DirOperator> dirs_;
  std::shared_ptr<sundrel::remotebackup::RemoteTypeDetector> types_;
  std::shared_ptr<sundrel::remotebackup::SMBManager> smb_;
  std::map<std::string, std::shared_ptr<sundrel::remotebackup::S3Manager>> s3_;
  std::map<std::string, std::shared_ptr<sundrel::remotebackup::OAuth2Manager>> oauth2_;
};

}  // namespace

// Wraps the same task manager as ServeTasks in a separate TaskManagerService, so the two route
// groups share the tasks but not the wrapper object.
void RemoteBackupFamily::ServeAccounts(rba::AccountDeps& d) const {
  d.accounts = accounts_;
  d.tasks = std::make_shared<rba::TaskManagerService>(tasks_);
}

// Builds the dependencies of the account routes. The subscription and owner callbacks have an
// answer for a missing collaborator, while the manager check and the directory lookup go through
// Need.
sundrel::api::remotebackupapi::AccountDeps RemoteBackupAccountDeps(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup, const NCSFamily* ncs,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory) {
  rba::AccountDeps d;
  d.log = app.Logger("api");
  if (remote_backup) remote_backup->ServeAccounts(d);
  d.check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
    return sundrel::access::CheckManager(Need(service, "database service"), id);
  };
  // Without the cloud storage configured the subscription reads as failed.
  d.subscription_status = [api = ncs ? ncs->SharedAPI() : nullptr](
                               const vask::ctx::Context& ctx) -> std::string {
    if (!api) return std::string(model::kAccountStatusUnknown);
    try {
      return std::string(api->GetSubscription(ctx).is_active ? model::kAccountStatusActive
                                                             : model::kAccountStatusExpired);
    } catch (const std::exception& e) {
      // The service reports a missing or lapsed subscription as an error, but for the console both
      // are an ordinary state, so they map to expired just as is_active == false does. Other
      // errors are rethrown, so an outage is not shown as an expiry.
      if (vask::errors::HasCode(e, sundrel::ncs::kNoSubscription) ||
          vask::errors::HasCode(e, sundrel::ncs::kSubscriptionExpired)) {
        return std::string(model::kAccountStatusExpired);
      }
      throw;
    }
  };
  // Returns the first owner in the cached user list. An empty id covers three cases the caller
  // cannot tell apart: no directory, no user list, and a list without an owner.
  d.owner = [dir = directory]() -> model::Uuid {
    if (!dir) return {};
    if (auto users = dir->GetAllUsersWithCache()) {
      for (const auto& user : *users) {
        if (user.IsOwner()) return user.id;
      }
    }
    return {};
  };
  d.directory_user = [directory](const model::Uuid& id) {
    return Need(directory, "directory").GetUser(id.String());
  };
  return d;
}

// Fills the destination dependencies from this family's managers. Listing and folder creation
// share one DestinationFolders, and the remaining callbacks hold their own copies of the members
// they need.
void RemoteBackupFamily::ServeDestinations(rba::DestinationDeps& d) const {
  d.accounts = accounts_;
  auto folders =
      std::make_shared<DestinationFolders>(remote_dirs_, remote_types_, smb_, s3_destinations_, oauth2_destinations_);
  d.list_dir = [folders](const vask::ctx::Context& ctx, const sundrel::remotebackup::RemoteOption& opt,
                         const std::string& path) { return folders->List(ctx, opt, path); };
  d.mkdir = [folders](const vask::ctx::Context& ctx, const std::string& remote, const std::string& name,
                      const std::string& region) { folders->Mkdir(ctx, remote, name, region); };
  {
    // A map of pointers to a derived class does not convert to a map of pointers to its base, so
    // each map is rebuilt from its iterators, converting element by element. The managers
    // themselves are shared, not copied.
    std::map<std::string, std::shared_ptr<sundrel::remotebackup::S3CompatibleServerManager>> s3(
        s3_destinations_.begin(), s3_destinations_.end());
    std::map<std::string, std::shared_ptr<sundrel::remotebackup::OAuth2ServerManager>> oauth2(
        oauth2_destinations_.begin(), oauth2_destinations_.end());
    d.s3 = sundrel::remotebackup::S3Provider(std::move(s3));
    d.oauth2 = sundrel::remotebackup::OAuth2ServerManagerProvider(std::move(oauth2));
  }
  d.smb = smb_;
  d.local = local_remotes_;
  // Connects to a peer console over SMB by handing the manager a probe to try candidate configs
  // with. The probe lists the empty path and drops the entries, so only an exception tells that a
  // candidate failed. It refers to the manager by reference, which holds because this callback
  // owns a share of it.
  d.kelvo_smb = [smb = smb_](const vask::ctx::Context& ctx, const std::string& device_id,
                                      const std::string& sso_id) {
    auto& m = Need(smb, "SMB destinations");
    return m.TryConnectKelvoSMB(ctx, device_id, sso_id,
                                [&m](const vask::ctx::Context& c, const model::SMBServerConfig& candidate) {
                                  (void)m.ListDirWithOverwriteRemote(c, candidate, "");
                                });
  };
  d.kelvo_list = [peers = kelvo_peers_](const vask::ctx::Context& ctx, const std::string& sso_id) {
    std::vector<model::RemoteBackupKELVO> out;
    for (const auto& p : Need(peers, "peer consoles").GetKelvoList(ctx, sso_id)) {
      // The fields are filled by position, so this order has to match the declaration of
      // RemoteBackupKELVO.
      out.push_back({p.name, p.model, p.device_id, p.state});
    }
    return out;
  };
  // Returns the two region lists together, so both managers are required. With "s3" present and
  // "wasabi" absent the call raises kUnavailable and does not return half a result. The first list
  // is from "s3" and the second from "wasabi", again by position.
  d.regions = [s3 = s3_destinations_] {
    const auto aws = s3.find("s3");
    const auto wasabi = s3.find("wasabi");
    if (aws == s3.end() || wasabi == s3.end()) throw Error(Kind::kUnavailable, "s3 or wasabi manager is missing");
    return model::RemoteBackupRegionList{aws->second->GetAllRegions(), wasabi->second->GetAllRegions()};
  };
  d.rsync = rsync_;
  d.rsync_credentials = rsync_credentials_;
  d.get_task = [tasks = tasks_](const vask::ctx::Context& ctx, const model::Uuid& id) {
    return Need(tasks, "task manager").GetTask(ctx, id);
  };
  d.schedule_overview = [tasks = tasks_](
                            const vask::ctx::Context& ctx,
                            const std::vector<sundrel::remotebackup::ScheduleOverviewOption>& options) {
    return Need(tasks, "task manager").GetScheduleOverview(ctx, options);
  };
  // The cryptor is tested on each call, so destinations can be wired without one and only requests
  // that need a stored secret fail.
  d.decrypt = [cryptor = cryptor_](const std::string& sealed) {
    if (!cryptor) throw Error(Kind::kUnavailable, "credential cryptor not initialized");
    return cryptor->Decrypt(sealed);
  };
}

// Builds the dependencies of the destination routes. A null remote_backup leaves out what
// ServeDestinations sets, but the manager check, the user details and the B2 address are still
// filled in.
sundrel::api::remotebackupapi::DestinationDeps RemoteBackupDestinationDeps(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup,
    const std::map<std::string, std::string>& test_endpoints,
    std::shared_ptr<sundrel::api::shared::Services> services) {
  rba::DestinationDeps d;
  d.log = app.Logger("api");
  d.check_manager = [service = app.DatabaseService()](const model::Uuid& id) {
    return sundrel::access::CheckManager(Need(service, "database service"), id);
  };
  d.user_details = [services](const model::Uuid& id) { return Need(services, "handler services").GetUserDetails(id); };
  if (remote_backup) remote_backup->ServeDestinations(d);
  // The B2 address of the S3 kinds' endpoints when set (tests), else B2's.
  if (auto it = test_endpoints.find("b2"); it != test_endpoints.end()) {
    d.b2_api_url = it->second;
  }
  return d;
}

sundrel::api::ncsapi::Deps NCSAPIDeps(orvane::application::Application& app) {
  // Only the logger and the database come from the application; now is deliberately passed empty.
  return sundrel::api::ncsapi::Deps{.log = app.Logger("api"), .db = app.RawDB(), .now = {}};
}

// Builds the rsync settings API around the running rsync service. It returns null when there are
// no system services, no service manager, or no rsync service of the expected type, so callers
// must test the result.
std::shared_ptr<const sundrel::api::remotebackupapi::RsyncServiceAPI> RsyncSettingsAPIOf(
    orvane::application::Application& app, const SystemServicesFamily* system_services,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory) {
  if (!system_services || !system_services->SharedServices()) return nullptr;
  const auto& services = system_services->SharedServices();
  // The manager hands out services under a common type, so the cast is checked. A missing service
  // and one of another type both give null.
  auto rsync = std::dynamic_pointer_cast<sundrel::remotebackup::rsyncd::Service>(
      services->GetService(sundrel::model::kServiceNameRsync));
  if (!rsync) return nullptr;
  rba::RsyncServiceDeps d;
  d.log = app.Logger("api");
  d.enabled = [rsync] { return rsync->Settings().enable; };
  d.account = [rsync] { return rsync->GetSettings().username; };
  // Switching goes through the service manager and not the rsync object, with the acting user
  // passed along. The manager is held weakly so this callback does not prolong its life, and the
  // lock keeps it alive for the length of one call.
  d.set_enabled = [services = std::weak_ptr(services)](const model::NosUser& by, bool enable) {
    const auto held = services.lock();
    auto& manager = Need(held, "service manager");
    if (enable) {
      manager.ActivateService(by, sundrel::model::kServiceNameRsync);
    } else {
      manager.DeactivateService(by, sundrel::model::kServiceNameRsync);
    }
  };
  d.upsert_account = [rsync](const vask::ctx::Context& ctx, const model::NosUser& by, const std::string& username,
                             const std::string& password) { rsync->UpsertRsyncAccount(ctx, by, username, password); };
  d.is_validation_error = [](const std::exception& e) { return sundrel::remotebackup::rsyncd::IsValidationError(e); };
  d.directory_user = [directory](const model::Uuid& id) {
    return Need(directory, "directory").GetUser(id.String());
  };
  return std::make_shared<const rba::RsyncServiceAPI>(std::move(d));
}

}  // namespace sundrel::cmd

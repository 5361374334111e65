// The remote backup accounts of the start-up: the OAuth2 application
// credentials asked of the console core, the account manager over them with
// its collaborators set once the task manager exists, the accounts' status
// check as a cron job, the removal of a deleted user's accounts after the
// user's tasks, and the one-time move of per-task credentials onto accounts
// once the console is set up; the credential-injecting rclone clients the
// accounts and their migration read through, and the cleanup of stale
// remotes, old runs and export logs.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/oauth2/flows.h"
#include "internal/cleanup/manager.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/cleanup.h"
#include "internal/remotebackup/oauth2_manager.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "internal/remotebackup/s3_manager.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/client_adapter.h"
#include "pkg/rclone/client.h"
#include "internal/system/manager.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::cmd {

namespace {

namespace rb = sundrel::remotebackup;

// What the console core reports, read at every call.
class ConsoleSystemInfo final : public sundrel::oauth2::SystemInfo {
 public:
  ConsoleSystemInfo(orvane::ncore::CoreClient& ncore, const sundrel::system::Manager* system)
      : ncore_(ncore), system_(system) {}
  bool ApplicationEventsHttp() const override {
    return ncore_.SysInfoSnapshot().features.cloud.application_events_http;
  }
  bool RemoteAccessEnabled() const override { return system_ && system_->IsRemoteAccessEnabled(); }

 private:
  orvane::ncore::CoreClient& ncore_;
  const sundrel::system::Manager* system_;
};

// The provider hosts of remoteBackup.oauth2.hosts over the public defaults.
sundrel::oauth2::Hosts HostsOf(const nlohmann::json& oauth2) {
  sundrel::oauth2::Hosts h;
  const auto it = oauth2.find("hosts");
  if (it == oauth2.end() || !it->is_object()) return h;
  auto set = [&](const char* key, std::string& field) {
    if (auto v = it->find(key); v != it->end() && v->is_string() && !v->get<std::string>().empty()) {
      field = v->get<std::string>();
    }
  };
  set("dropboxWeb", h.dropbox_web);
  set("dropboxApi", h.dropbox_api);
  set("googleAccounts", h.google_accounts);
  set("googleOAuth2", h.google_oauth2);
  set("googleApi", h.google_api);
  set("microsoftLogin", h.microsoft_login);
  set("microsoftGraph", h.microsoft_graph);
  set("googleDriveFileScope", h.google_drive_file_scope);
  return h;
}

std::string Text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json& Object(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

// The console's cloud API as the start-up holds it when called: the HTTP
// API's wiring makes it after the remote backup's, which keep this.
class LateCloudAPI final : public orvane::cloudapi::Manager {
 public:
  explicit LateCloudAPI(const Late<orvane::cloudapi::Manager>& cloud) : cloud_(cloud) {}
  orvane::cloudapi::CloudStatus GetCloudStatus(const vask::ctx::Context& ctx) override {
    return Get([&](orvane::cloudapi::Manager& c) { return c.GetCloudStatus(ctx); });
  }
  std::vector<orvane::cloudapi::ConsoleApplication> GetConsoleApplications(const vask::ctx::Context& ctx) override {
    return Get([&](orvane::cloudapi::Manager& c) { return c.GetConsoleApplications(ctx); });
  }
  std::vector<orvane::cloudapi::ConsoleInfo> GetConsoleList(const vask::ctx::Context& ctx,
                                                            const std::string& sso_id) override {
    return Get([&](orvane::cloudapi::Manager& c) { return c.GetConsoleList(ctx, sso_id); });
  }
  void RegisterDM(std::shared_ptr<orvane::cloudapi::DMListener> listener) override {
    if (!cloud_.Call([&](orvane::cloudapi::Manager& c) { c.RegisterDM(std::move(listener)); })) throw NotReady();
  }
  orvane::cloudapi::EventResponse SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                                               const nlohmann::json& payload, bool use_http) override {
    return Get([&](orvane::cloudapi::Manager& c) { return c.SendAppEvent(ctx, event_name, payload, use_http); });
  }
  orvane::cloudapi::Response SendDM(const vask::ctx::Context& ctx, const std::string& device_id,
                                    const std::string& user_sso_id, const nlohmann::json& payload) override {
    return Get([&](orvane::cloudapi::Manager& c) { return c.SendDM(ctx, device_id, user_sso_id, payload); });
  }

 private:
  static vask::errors::Error NotReady() { return vask::errors::Unavailable("cloud api not ready"); }
  // f's answer while the cloud API is set; "not ready" before.
  template <class F>
  std::invoke_result_t<F&, orvane::cloudapi::Manager&> Get(F&& f) const {
    std::optional<std::invoke_result_t<F&, orvane::cloudapi::Manager&>> out;
    if (!cloud_.Call([&](orvane::cloudapi::Manager& c) { out.emplace(f(c)); })) throw NotReady();
    return std::move(*out);
  }
  const Late<orvane::cloudapi::Manager>& cloud_;
};

std::chrono::milliseconds Millis(const nlohmann::json& section, const char* key, const vask::logger::Logger& log) {
  const std::string d = Text(section, key);
  if (d.empty()) return std::chrono::milliseconds(0);
  try {
    return std::chrono::duration_cast<std::chrono::milliseconds>(vask::timeutil::ParseDuration(d));
  } catch (const std::exception& e) {
    log.Warnf("remoteBackup {}: {}", key, e.what());
    return std::chrono::milliseconds(0);
  }
}

}  // namespace

// Both credential-injecting clients over the daemon's client; the accounts
// they read are set once the account manager exists.
void RemoteBackupFamily::WireAdapters(orvane::application::Application& app) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& s3 = Object(section.Raw(), "s3");
  sundrel::rclone::WasabiHosts wasabi{Text(s3, "wasabiHost"), Text(s3, "wasabiDomain")};
  rclone_accounts_ = std::make_shared<rb::rcloneadapter::LateAccounts>();
  rclone_oauth2_ = rb::rcloneadapter::NewOAuth2ClientAdapter(rclone_, cryptor_, oauth2_config_, rclone_accounts_,
                                                             app.Logger("oauth2Adapter"));
  rclone_s3_ =
      rb::rcloneadapter::NewS3ClientAdapter(rclone_, cryptor_, wasabi, rclone_accounts_, app.Logger("s3Adapter"));
}

// Stale remotes and old runs on the schedule "clean.schedule"; the export
// log folders through the data-retention cleanup. A setting that does not
// read as a duration (such as a bare number of runs) stops the start-up.
void RemoteBackupFamily::WireCleanup(orvane::application::Application& app, const AccountPeers& peers) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  const nlohmann::json& clean = Object(raw, "clean");
  rb::CleanSettings settings;
  try {
    settings = rb::CleanSettingsFrom(clean);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  auto log = app.Logger("remoteBackupCleanManager");
  auto manager = std::make_shared<rb::CleanManager>(log, app.RawDB(), rclone_oauth2_, settings);
  peers.cron.Add(Text(clean, "schedule"), [manager] { manager->Cleanup(); },
                 "add remote backup cleanup cronjob err: {}");

  if (!peers.cleanup) return;
  rb::ExportLogKeeperDeps d;
  d.log = log;
  d.db = app.RawDB();
  d.export_log_dir = Text(Object(raw, "syncTaskWorker"), "exportLogDir");
  auto tasks = tasks_;
  d.freeze = [tasks] { return tasks->Executor().Freeze(); };
  d.unfreeze = [tasks] { tasks->Executor().Unfreeze(); };
  d.pool_of = [paths = peers.service_paths](const std::string& path) {
    const auto split = paths->ParseServicePath(path);
    const std::string id = split.service_path ? split.service_path->StoragePoolID() : std::string();
    if (id.empty()) throw std::runtime_error(path + " is in no storage pool's service folder");
    return id;
  };
  peers.cleanup->Append(sundrel::cleanup::housekeeper::NewServiceFunc(
      [d](const std::vector<std::string>& pool_ids) { return rb::NewExportLogHouseKeeper(d, pool_ids); }));
}

void RemoteBackupFamily::WireAccounts(orvane::application::Application& app, const AccountPeers& peers) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  const nlohmann::json& account = Object(raw, "account");
  auto log = app.Logger("remoteBackupAccountManager");
  const std::shared_ptr<sundrel::oauth2::ConfigManager>& cfg = oauth2_config_;

  // Unset, zero or negative: 14 days.
  std::chrono::nanoseconds idle{0};
  if (const std::string d = Text(account, "idleCleanupAfter"); !d.empty()) {
    try {
      idle = vask::timeutil::ParseDuration(d);
    } catch (const std::exception& e) {
      log.Warnf("remoteBackup.account.idleCleanupAfter {}: {}", d, e.what());
    }
  }
  accounts_ = std::make_shared<rb::AccountManager>(app.RawDB(), cryptor_, cfg, log, idle);
  late_accounts_.Set(accounts_.get());

  // Revocations at the providers: Dropbox revokes, the others only read
  // the token (their grants lapse on their own).
  auto revokers = std::make_shared<rb::TokenRevokerProvider>();
  (*revokers)["dropbox"] = rb::NewDropboxTokenRevoker(cfg->ProviderHosts(), log);
  (*revokers)["googleDrive"] = rb::NewParseOnlyTokenRevoker(log);
  (*revokers)["oneDrive"] = rb::NewParseOnlyTokenRevoker(log);
  accounts_->SetOAuth2ServerMgrProvider(revokers);

  accounts_->SetHealthChecker(rb::NewRemoteHealthChecker(remote_dirs_));
  accounts_->SetTaskManager(rb::TasksOf(tasks_));
  // The credential-injecting clients over the daemon's client: the
  // accounts' health checks and the migration read remotes through them.
  // The accounts hold the clients that reach back to them: the remote
  // backup worker's teardown cuts that loop.
  rclone_accounts_->Set(rb::rcloneadapter::AccountsOf(accounts_));
  accounts_->SetOAuth2Adapter(rclone_oauth2_);
  accounts_->SetS3Adapter(rclone_s3_);
  WireCleanup(app, peers);

  peers.cron.Add(
      Text(account, "statusCheckSchedule"),
      [accounts = std::weak_ptr(accounts_), log] {
        auto a = accounts.lock();
        if (!a) return;
        try {
          a->CheckAccountsStatus(vask::ctx::Background());
        } catch (const std::exception& e) {
          log.Errorf("failed to check remote backup accounts status: {}", e.what());
        }
      },
      "add remote backup account status check cronjob err: {}");
  // After the task manager's hook: the user's tasks go first, so that their
  // accounts are free to go.
  if (peers.users) hooks_.Adopt(peers.users->AddPostUserDeleteFns(accounts_->PostUserDelete()));
  peers.post_setup.Add("remote backup accounts migration", [accounts = accounts_] { accounts->Migrate(); });
}

void RemoteBackupFamily::WireDestinations(orvane::application::Application& app, const Peers& peers) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  if (!rclone_) return;
  oauth2_config_ = std::make_shared<sundrel::oauth2::DriveCloudConfigManager>(
      std::make_shared<ConsoleSystemInfo>(app.NCore(), peers.system_manager), peers.cloud_api,
      HostsOf(Object(raw, "oauth2")), app.Logger("remoteBackupOAuth2"));
  WireAdapters(app);
  auto log = app.Logger("remoteBackup");

  const nlohmann::json& oauth2 = Object(raw, "oauth2");
  const rb::OAuth2ManagerSettings os{Millis(oauth2, "connectionTimeout", log),
                                     Millis(oauth2, "rcloneOperationTimeout", log)};
  const auto hosts = oauth2_config_->ProviderHosts();
  const std::tuple<const char*, rb::OAuth2Kind, const char*> oauth2_kinds[] = {
      {"dropbox", rb::OAuth2Kind::kDropbox, "remoteBackupDropboxManager"},
      {"googleDrive", rb::OAuth2Kind::kGoogleDrive, "remoteBackupGoogleDriveManager"},
      {"oneDrive", rb::OAuth2Kind::kOneDrive, "remoteBackupOneDriveManager"}};
  for (const auto& [type, kind, topic] : oauth2_kinds) {
    oauth2_destinations_[type] = std::make_shared<rb::OAuth2Manager>(kind, app.Logger(topic), rclone_oauth2_, hosts, os);
  }

  const nlohmann::json& s3 = Object(raw, "s3");
  rb::S3ManagerSettings ss;
  ss.connection_timeout = Millis(s3, "connectionTimeout", log);
  ss.rclone_operation_timeout = Millis(s3, "rcloneOperationTimeout", log);
  ss.wasabi = {Text(s3, "wasabiHost"), Text(s3, "wasabiDomain")};
  ss.test_endpoints = peers.test_endpoints;
  const std::tuple<const char*, rb::S3Kind, const char*> s3_kinds[] = {
      {"s3", rb::S3Kind::kS3, "remoteBackupS3ServerManager"},
      {"wasabi", rb::S3Kind::kWasabi, "remoteBackupWasabiServerManager"},
      {"b2", rb::S3Kind::kB2, "remoteBackupB2ServerManager"}};
  for (const auto& [type, kind, topic] : s3_kinds) {
    s3_destinations_[type] = std::make_shared<rb::S3Manager>(kind, app.Logger(topic), rclone_s3_, ss);
  }
}

std::shared_ptr<orvane::cloudapi::Manager> CloudAPIWhenSet(const Late<orvane::cloudapi::Manager>& cloud) {
  return std::make_shared<LateCloudAPI>(cloud);
}

std::vector<std::pair<const char*, std::weak_ptr<const void>>> RemoteBackupFamily::Lifetimes() const {
  std::vector<std::pair<const char*, std::weak_ptr<const void>>> out;
  auto add = [&out](const char* name, const auto& p) {
    if (p) out.emplace_back(name, std::weak_ptr<const void>(std::static_pointer_cast<const void>(p)));
  };
  add("remote backup tasks", tasks_);
  add("remote backup schedules", schedules_);
  add("remote configs", remote_configs_);
  add("remote storage", remote_storage_);
  add("remote types", remote_types_);
  add("local remotes", local_remotes_);
  add("local destinations", local_destinations_);
  add("local backups", local_backups_);
  add("remote dirs", remote_dirs_);
  add("remote accounts", accounts_);
  add("remote backup drives", drives_);
  add("rclone accounts", rclone_accounts_);
  add("rclone oauth2", rclone_oauth2_);
  add("rclone s3", rclone_s3_);
  add("oauth2 config", oauth2_config_);
  for (const auto& [type, m] : oauth2_destinations_) add("oauth2 destination", m);
  for (const auto& [type, m] : s3_destinations_) add("s3 destination", m);
  add("smb backups", smb_);
  add("kelvo peers", kelvo_peers_);
  add("cloud dm", cloud_dm_);
  add("rclone", rclone_);
  add("rsync", rsync_);
  add("rsync credentials", rsync_credentials_);
  add("rsync backend", rsync_backend_);
  add("credential cryptor", cryptor_);
  return out;
}

}  // namespace sundrel::cmd

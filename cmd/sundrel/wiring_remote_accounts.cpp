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

std::shared_ptr<sundrel::oauth2::ConfigManager> NewOAuth2Config(orvane::application::Application& app, Sundrel& s,
                                                                const nlohmann::json& raw) {
  return std::make_shared<sundrel::oauth2::DriveCloudConfigManager>(
      std::make_shared<ConsoleSystemInfo>(app.NCore(), s.system_manager.get()), LateCloudAPIOf(s),
      HostsOf(Object(raw, "oauth2")), app.Logger("remoteBackupOAuth2"));
}

// Both credential-injecting clients over the daemon's client; the accounts
// they read are set once the account manager exists.
void WireAdapters(orvane::application::Application& app, Sundrel& s, const nlohmann::json& raw,
                  std::shared_ptr<sundrel::oauth2::ConfigManager> cfg) {
  const nlohmann::json& s3 = Object(raw, "s3");
  sundrel::rclone::WasabiHosts wasabi{Text(s3, "wasabiHost"), Text(s3, "wasabiDomain")};
  s.rclone_accounts = std::make_shared<rb::rcloneadapter::LateAccounts>();
  s.rclone_oauth2 = rb::rcloneadapter::NewOAuth2ClientAdapter(s.rclone, s.credential_cryptor, std::move(cfg),
                                                              s.rclone_accounts, app.Logger("oauth2Adapter"));
  s.rclone_s3 =
      rb::rcloneadapter::NewS3ClientAdapter(s.rclone, s.credential_cryptor, wasabi, s.rclone_accounts,
                                            app.Logger("s3Adapter"));
}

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

// Stale remotes and old runs on the schedule "clean.schedule"; the export
// log folders through the data-retention cleanup. A setting that does not
// read as a duration (such as a bare number of runs) stops the start-up.
void WireRemoteBackupCleanup(orvane::application::Application& app, Sundrel& s, const nlohmann::json& raw,
                             std::shared_ptr<sundrel::rclone::RcloneClient> rclone) {
  const nlohmann::json& clean = Object(raw, "clean");
  rb::CleanSettings settings;
  try {
    settings = rb::CleanSettingsFrom(clean);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  auto log = app.Logger("remoteBackupCleanManager");
  auto manager = std::make_shared<rb::CleanManager>(log, app.RawDB(), std::move(rclone), settings);
  s.cron->Add(Text(clean, "schedule"), [manager] { manager->Cleanup(); }, "add remote backup cleanup cronjob err: {}");

  if (!s.cleanup || !s.remote_backup_tasks) return;
  rb::ExportLogKeeperDeps d;
  d.log = log;
  d.db = app.RawDB();
  d.export_log_dir = Text(Object(raw, "syncTaskWorker"), "exportLogDir");
  auto tasks = s.remote_backup_tasks;
  d.freeze = [tasks] { return tasks->Executor().Freeze(); };
  d.unfreeze = [tasks] { tasks->Executor().Unfreeze(); };
  d.pool_of = [](const std::string& path) {
    const auto split = sundrel::zdpath::ParseServicePath(path);
    const std::string id = split.service_path ? split.service_path->StoragePoolID() : std::string();
    if (id.empty()) throw std::runtime_error(path + " is in no storage pool's service folder");
    return id;
  };
  s.cleanup->Append(sundrel::cleanup::housekeeper::NewServiceFunc(
      [d](const std::vector<std::string>& pool_ids) { return rb::NewExportLogHouseKeeper(d, pool_ids); }));
}

}  // namespace

void WireRemoteAccounts(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  const nlohmann::json& account = Object(raw, "account");
  auto log = app.Logger("remoteBackupAccountManager");

  std::shared_ptr<sundrel::oauth2::ConfigManager> cfg = s.oauth2_config;
  if (!cfg) cfg = NewOAuth2Config(app, s, raw);

  // Unset, zero or negative: 14 days.
  std::chrono::nanoseconds idle{0};
  if (const std::string d = Text(account, "idleCleanupAfter"); !d.empty()) {
    try {
      idle = vask::timeutil::ParseDuration(d);
    } catch (const std::exception& e) {
      log.Warnf("remoteBackup.account.idleCleanupAfter {}: {}", d, e.what());
    }
  }
  auto accounts = std::make_shared<rb::AccountManager>(app.RawDB(), s.credential_cryptor, cfg, log, idle);
  s.remote_accounts = accounts;
  s.late_remote_accounts.Set(accounts.get());

  // Revocations at the providers: Dropbox revokes, the others only read
  // the token (their grants lapse on their own).
  auto revokers = std::make_shared<rb::TokenRevokerProvider>();
  (*revokers)["dropbox"] = rb::NewDropboxTokenRevoker(cfg->ProviderHosts(), log);
  (*revokers)["googleDrive"] = rb::NewParseOnlyTokenRevoker(log);
  (*revokers)["oneDrive"] = rb::NewParseOnlyTokenRevoker(log);
  accounts->SetOAuth2ServerMgrProvider(revokers);

  if (s.remote_backup_tasks) {
    if (s.remote_dirs) accounts->SetHealthChecker(rb::NewRemoteHealthChecker(s.remote_dirs));
    accounts->SetTaskManager(rb::TasksOf(s.remote_backup_tasks));
  }
  // The credential-injecting clients over the daemon's client: the
  // accounts' health checks and the migration read remotes through them.
  if (!s.rclone_oauth2) WireAdapters(app, s, raw, cfg);
  s.rclone_accounts->Set(rb::rcloneadapter::AccountsOf(accounts));
  // The accounts hold the clients that reach back to them: the remote
  // backup worker's teardown cuts that loop, or this one without tasks.
  if (!s.remote_backup_tasks) {
    s.teardowns.Add("releasing remote backup accounts...",
                    [late = s.rclone_accounts, accounts = &s.late_remote_accounts] {
                      late->Set(nullptr);
                      accounts->Clear();
                    });
  }
  accounts->SetOAuth2Adapter(s.rclone_oauth2);
  accounts->SetS3Adapter(s.rclone_s3);
  WireRemoteBackupCleanup(app, s, raw, s.rclone_oauth2);

  s.cron->Add(
      Text(account, "statusCheckSchedule"),
      [accounts, log] {
        try {
          accounts->CheckAccountsStatus(vask::ctx::Background());
        } catch (const std::exception& e) {
          log.Errorf("failed to check remote backup accounts status: {}", e.what());
        }
      },
      "add remote backup account status check cronjob err: {}");
  // After the task manager's hook: the user's tasks go first, so that their
  // accounts are free to go.
  if (s.users) s.users->AddPostUserDeleteFns(accounts->PostUserDelete());
  s.post_setup.Add("remote backup accounts migration", [accounts] { accounts->Migrate(); });
}

void WireRemoteDestinations(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  if (!s.rclone) return;
  if (!s.oauth2_config) s.oauth2_config = NewOAuth2Config(app, s, raw);
  WireAdapters(app, s, raw, s.oauth2_config);
  auto log = app.Logger("remoteBackup");

  const nlohmann::json& oauth2 = Object(raw, "oauth2");
  const rb::OAuth2ManagerSettings os{Millis(oauth2, "connectionTimeout", log),
                                     Millis(oauth2, "rcloneOperationTimeout", log)};
  const auto hosts = s.oauth2_config->ProviderHosts();
  const std::tuple<const char*, rb::OAuth2Kind, const char*> oauth2_kinds[] = {
      {"dropbox", rb::OAuth2Kind::kDropbox, "remoteBackupDropboxManager"},
      {"googleDrive", rb::OAuth2Kind::kGoogleDrive, "remoteBackupGoogleDriveManager"},
      {"oneDrive", rb::OAuth2Kind::kOneDrive, "remoteBackupOneDriveManager"}};
  for (const auto& [type, kind, topic] : oauth2_kinds) {
    s.oauth2_destinations[type] = std::make_shared<rb::OAuth2Manager>(kind, app.Logger(topic), s.rclone_oauth2, hosts, os);
  }

  const nlohmann::json& s3 = Object(raw, "s3");
  rb::S3ManagerSettings ss;
  ss.connection_timeout = Millis(s3, "connectionTimeout", log);
  ss.rclone_operation_timeout = Millis(s3, "rcloneOperationTimeout", log);
  ss.wasabi = {Text(s3, "wasabiHost"), Text(s3, "wasabiDomain")};
  ss.test_endpoints = s.remote_backup_test_endpoints;
  const std::tuple<const char*, rb::S3Kind, const char*> s3_kinds[] = {
      {"s3", rb::S3Kind::kS3, "remoteBackupS3ServerManager"},
      {"wasabi", rb::S3Kind::kWasabi, "remoteBackupWasabiServerManager"},
      {"b2", rb::S3Kind::kB2, "remoteBackupB2ServerManager"}};
  for (const auto& [type, kind, topic] : s3_kinds) {
    s.s3_destinations[type] = std::make_shared<rb::S3Manager>(kind, app.Logger(topic), s.rclone_s3, ss);
  }
}

std::shared_ptr<orvane::cloudapi::Manager> LateCloudAPIOf(const Sundrel& s) {
  return std::make_shared<LateCloudAPI>(s.late_cloud_api);
}

void AddCloudDestinations(const Sundrel& s, rb::DestinationManagers& managers) {
  std::map<std::string, std::shared_ptr<rb::OAuth2ServerManager>> oauth2(s.oauth2_destinations.begin(),
                                                                         s.oauth2_destinations.end());
  std::map<std::string, std::shared_ptr<rb::S3CompatibleServerManager>> s3(s.s3_destinations.begin(),
                                                                           s.s3_destinations.end());
  managers.oauth2 = rb::OAuth2ServerManagerProvider(std::move(oauth2));
  managers.s3 = rb::S3Provider(std::move(s3));
}

void AddCloudDestinationHooks(const Sundrel& s, std::map<std::string, rb::ExecuteHook>& hooks) {
  for (const auto& [type, m] : s.oauth2_destinations) hooks[type] = m->Hook();
  for (const auto& [type, m] : s.s3_destinations) hooks[type] = m->Hook();
}

}  // namespace sundrel::cmd

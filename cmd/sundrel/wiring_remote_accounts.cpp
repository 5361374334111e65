// The remote backup accounts of the start-up: the OAuth2 application
// credentials asked of the console core, the account manager over them with
// its collaborators set once the task manager exists, the accounts' status
// check as a cron job, the removal of a deleted user's accounts after the
// user's tasks, and the one-time move of per-task credentials onto accounts
// once the console is set up.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "internal/oauth2/flows.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/system/manager.h"
#include "internal/userservice/service.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::cmd {

namespace {

namespace rb = sundrel::remotebackup;

// What the console core reports, read at every call.
class ConsoleSystemInfo final : public sundrel::oauth2::SystemInfo {
 public:
  ConsoleSystemInfo(orvane::application::Application& app, Sundrel& s) : app_(app), s_(s) {}
  bool ApplicationEventsHttp() const override {
    return app_.NCore().SysInfoSnapshot().features.cloud.application_events_http;
  }
  bool RemoteAccessEnabled() const override { return s_.system_manager && s_.system_manager->IsRemoteAccessEnabled(); }

 private:
  orvane::application::Application& app_;
  Sundrel& s_;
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

}  // namespace

void WireRemoteAccounts(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  const nlohmann::json& account = Object(raw, "account");
  auto log = app.Logger("remoteBackupAccountManager");

  auto cfg = std::make_shared<sundrel::oauth2::DriveCloudConfigManager>(
      std::make_shared<ConsoleSystemInfo>(app, s), s.cloud_api, HostsOf(Object(raw, "oauth2")),
      app.Logger("remoteBackupOAuth2"));

  // Unset, zero or negative: 14 days.
  std::chrono::nanoseconds idle{0};
  if (const std::string d = Text(account, "idleCleanupAfter"); !d.empty()) {
    try {
      idle = vask::timeutil::ParseDuration(d);
    } catch (const std::exception& e) {
      log.Warnf("remoteBackup.account.idleCleanupAfter {}: {}", d, e.what());
    }
  }
  auto accounts = std::make_shared<rb::AccountManager>(app.RawDB(), cfg, log, idle);
  s.remote_accounts = accounts;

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
  // Not built yet: the credential-injecting rclone adapters; until they are
  // set, the migration postpones itself at every start.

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

}  // namespace sundrel::cmd

#pragma once

// Active Directory for SMB: while the directory holds an active AD
// configuration and the "ad-integration" service is on, the console's SMB
// server is joined to the domain through the configuration daemon; when
// either goes, it leaves the domain. One watcher task re-evaluates every
// pass interval (5 s), retries failed joins with a slowing schedule (three
// quick attempts, then one every 300 s, none after the twentieth failure),
// reports system events and admin notifications, mails the administrators
// once when a configuration waits for the service, and brings the users'
// logon names and Samba's username map up to date after each new import.
//
//   auto ad = std::make_shared<Manager>(deps);
//   ad->PreSetup();                       // before the console is set up
//   ad->Start();                          // once it is
//   users->AddPostUsernameChangeFns(ad->PostUsernameChange());
//   ad->Stop();                           // "stopping ad integration..."

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "client/daemon.h"
#include "client/types.h"
#include "internal/email/email.h"
#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/userservice/ad/logon_sync.h"
#include "internal/userservice/ad/lookups.h"
#include "internal/userservice/ad/username_map.h"
#include "internal/nlpgo/client.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice::ad {

inline constexpr const char* kADIntegrationService = "ad-integration";
inline constexpr const char* kADSMBSetupNotifiedKey = "ad-smb-setup-notified";
inline constexpr const char* kADSMBSetupMailTemplate = "drive-app-ad-smb-setup";
inline constexpr int kImportStatusDone = 3;

// The program's reading of the daemon's Samba AD test.
inline constexpr const char* kStatusUnsupported = "unsupported";
inline constexpr const char* kStatusUnknown = "unknown";
inline constexpr const char* kStatusEnabled = "enabled";
inline constexpr const char* kStatusDisabled = "disabled";
inline constexpr const char* kStatusError = "error";

// The status of a test result (nothing: none cached yet). A config status
// counts as true when it is "enabled".
std::string ADStatusOf(const std::optional<client::SambaADTestResult>& result);

struct ManagerDeps {
  // The directory, for the console owner's id (36-character lower-case text).
  std::function<nlpgo::ADConfig(const vask::ctx::Context&, const std::string&)> get_ad_config;
  std::function<nlpgo::ADImportRecord(const vask::ctx::Context&, const std::string&)> get_last_import_record;
  std::function<nlpgo::ADUsersPage(const vask::ctx::Context&, const std::string&, int, int)> get_ad_users;
  // The directory's users by id.
  std::function<std::map<model::Uuid, model::NosUser>()> directory_users;
  std::function<bool()> is_setup;
  std::function<model::Uuid()> owner;
  std::shared_ptr<vask::database::DB> db;
  client::Daemon* zdc = nullptr;  // required; outlives the manager
  // A legacy event (empty data) with its catalog message, to the event center.
  std::function<void(model::SysEvent, std::unique_ptr<google::protobuf::Message>)> report_event;
  // An AD notification of the given type to the drive administrators.
  std::function<void(const std::string&)> notify_admins;
  // The users' "AD available" e-mail.
  std::shared_ptr<email::Sender> mailer;
  // The administrators' e-mail through the alarm manager: (SSO ids, template).
  std::function<void(const std::vector<std::string>&, const std::string&)> admin_mail;
  // Whether the "ad-integration" service is on; throws on failure.
  std::function<bool()> service_enabled;
  // The identity product's credential update: (reason, user ids).
  std::function<void(std::string_view, const std::vector<model::Uuid>&)> update_user_credentials;
  // Post-sync hooks receive the changed logon names (see LogonNameSync).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds pass_interval{5000};
  std::chrono::milliseconds username_map_interval{2000};
  LookupOptions lookups;
  Backoff writes;
  Backoff attempts{5};
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(vask::logger::Logger logger, ManagerDeps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void PreSetup();
  void Start();
  void Stop();

  // The user service's hooks: each asks for a username-map rewrite.
  model::PostUsernameChangeFn PostUsernameChange();
  model::PostUserDeleteFn PostUserDelete();

  template <typename... F>
  void AddPostSyncADLogonNamesFns(F&&... fns) {
    sync_->AddPostSyncADLogonNamesFns(std::forward<F>(fns)...);
  }

  // One pass of the watcher (the watcher's own job; tests run it directly
  // on a started manager whose pass interval keeps the watcher idle).
  void UpdateADConfig(const vask::ctx::Context& ctx);
  // The passes the watcher has finished since the manager was built.
  int WatcherPasses() const { return passes_.load(); }
  // The status as the watcher sees it.
  std::string Status();
  // Rewrites the username map through the throttler and waits.
  void UpdateUsernameMap();

 private:
  std::string StatusLocked() const;
  void TestLocked(std::string_view prefix);
  void EnableAD(const vask::ctx::Context& ctx, const nlpgo::ADConfig& cfg);
  void DisableAD(bool remove);
  void ResetFailuresLocked();
  void CancelWatcherLocked();
  void ClearSetupNotified();
  void NotifySetup();
  void SendADEnabledAdminEmail();
  void UpdateNIDUserCredentials();
  void Report(const char* type, std::unique_ptr<google::protobuf::Message> message);
  void Notify(const char* type);
  void Watch(std::stop_token stop);
  std::optional<JoinedDomain> Joined();
  IntegrationState SyncState();

  vask::logger::Logger logger_;
  ManagerDeps deps_;
  LDAPLimit ldap_limit_{5};
  std::shared_ptr<LogonNameSync> sync_;

  std::atomic<int> passes_ = 0;
  std::mutex mu_;
  bool started_ = false;
  std::stop_source stop_;
  std::jthread watcher_;
  std::optional<std::stop_source> observe_cancel_;
  std::shared_ptr<UsernameMap> username_map_;
  std::optional<nlpgo::ADConfig> ad_cfg_;
  std::optional<client::SambaADTestResult> samba_ad_status_;
  bool nlpgo_unsupported_ = false;
  bool first_enable_done_ = false;
  bool ad_disabled_temporary_ = false;
  std::int64_t last_import_time_ = 0;
  int fatal_enable_fail_ = 0;
  std::optional<std::chrono::steady_clock::time_point> fatal_enable_fail_last_check_;
  bool err_no_perm_noti_sent_ = false;
  bool err_dns_lookup_noti_sent_ = false;
  bool nlp_enabled_noti_sent_ = false;
};

}  // namespace sundrel::userservice::ad

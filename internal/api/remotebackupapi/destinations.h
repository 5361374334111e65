#pragma once

// The v1 destination routes of the system handler: connecting a backup
// destination (a temporary remote or a temporary rsync credential that a
// task is then created from), listing its folders, making a bucket on it,
// the consoles of the family that can serve as destinations, the S3 and
// Wasabi regions, and the calendar of remote backup runs. Their failures
// answer through SendDestinationError, which has rules of its own (the task
// and account routes answer through SendRemoteBackupError).
//
//   auto api = std::make_shared<remotebackupapi::DestinationAPI>(std::move(deps));
//   router.POST("/v1/systems/remote-backup/connect", [api](Context& c) { api->ConnectRemoteBackupServer(c); });
//
// No secret of a request (passwords, keys, tokens) is logged or answered:
// failures are logged with those values cut out of their text.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/model/user.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/rsync_credential_store.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/rsyncclient/client.h"
#include "vask/ctx/context.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"
#include "vask/meta/meta.h"

namespace sundrel::api::remotebackupapi {

struct DestinationDeps {
  vask::logger::Logger log;
  // Whether the user is a console manager; throws when it cannot tell.
  std::function<bool(const model::Uuid&)> check_manager;
  // The stored user merged with the directory (SSO id among them); throws
  // the access-prohibited error for a user without record.
  std::function<model::User(const model::Uuid&)> user_details;
  std::shared_ptr<remotebackup::AccountManager> accounts;
  // Folder listings of a stored remote or of a destination not stored yet,
  // and bucket creation on a stored remote (region may be empty).
  std::function<std::vector<model::DirEntry>(const vask::ctx::Context&, const remotebackup::RemoteOption&,
                                             const std::string& path)>
      list_dir;
  std::function<void(const vask::ctx::Context&, const std::string& remote, const std::string& name,
                     const std::string& region)>
      mkdir;
  // The destination managers by kind.
  remotebackup::S3Provider s3;
  remotebackup::OAuth2ServerManagerProvider oauth2;
  std::shared_ptr<remotebackup::SMBServerManager> smb;
  std::shared_ptr<remotebackup::LocalServerConfigs> local;
  // A working SMB configuration of a peer console for the SSO id.
  std::function<model::SMBServerConfig(const vask::ctx::Context&, const std::string& device_id,
                                       const std::string& sso_id)>
      kelvo_smb;
  // The peer consoles the SSO id reaches.
  std::function<std::vector<model::RemoteBackupKELVO>(const vask::ctx::Context&, const std::string& sso_id)> kelvo_list;
  // The fixed region lists of "s3" and "wasabi"; throws when a manager is
  // missing.
  std::function<model::RemoteBackupRegionList()> regions;
  // rsync servers: the client and the temporary credentials.
  std::shared_ptr<rsyncclient::Client> rsync;
  std::shared_ptr<remotebackup::RsyncCredentialStore> rsync_credentials;
  // The tasks: one task by id (throws not found), the calendar.
  std::function<model::RemoteBackupTask(const vask::ctx::Context&, const model::Uuid&)> get_task;
  std::function<model::RemoteBackupScheduleOverview(const vask::ctx::Context&,
                                                    const std::vector<remotebackup::ScheduleOverviewOption>&)>
      schedule_overview;
  // The account cryptor's decryption of a task's stored secret; throws.
  std::function<std::string(const std::string& sealed)> decrypt;
  // The base address of the B2 native API ("https://api.backblazeb2.com").
  std::string b2_api_url = "https://api.backblazeb2.com";
};

class DestinationAPI {
 public:
  explicit DestinationAPI(DestinationDeps deps);

  void ConnectRemoteBackupServer(vask::http::router::Context& c);
  void ListRemoteBackupServerDir(vask::http::router::Context& c);
  void CreateRemoteBackupBucket(vask::http::router::Context& c);
  void GetRemoteBackupKelvoList(vask::http::router::Context& c);
  void GetRemoteBackupRegionList(vask::http::router::Context& c);
  void GetRemoteBackupScheduleOverview(vask::http::router::Context& c);

  // The body of a connect call.
  struct ConnectReq {
    std::string type;
    std::string user;
    std::string password;
    std::string host;
    std::int64_t port = 0;
    std::string transport;
    std::string kelvo_device_id;
    std::string root_path;
    std::string account_id;
    std::string access_key;
    std::string secret_key;
    std::string region_id;
    static constexpr auto Fields() {
      using vask::meta::F;
      using R = ConnectReq;
      return vask::meta::Record("connectRemoteServerReq", F("Type", "", &R::type), F("User", "", &R::user),
                                F("Password", "", &R::password), F("Host", "", &R::host), F("Port", "", &R::port),
                                F("Transport", "transport", &R::transport),
                                F("KelvoDeviceID", "kelvoDeviceId", &R::kelvo_device_id),
                                F("RootPath", "rootPath", &R::root_path), F("AccountID", "accountId", &R::account_id),
                                F("AccessKey", "accessKey", &R::access_key), F("SecretKey", "secretKey", &R::secret_key),
                                F("RegionID", "regionId", &R::region_id));
    }
    // The binding rules: a type, a port from 0 to 65535, a device id for
    // "kelvo", a region for "wasabi".
    void Bind() const;
    // user, password and host for smb and rsync; the rsync transport.
    void Validate() const;
    // The text with every secret of the request cut out.
    std::string Redact(std::string text) const;
  };

 private:
  struct Caller {
    model::Uuid id;
    model::User user;  // with record: only when asked for
  };
  std::optional<Caller> Guard(vask::http::router::Context& c, bool with_record, bool fixed_check_error = false) const;
  void Fail(vask::http::router::Context& c, const std::string& what, const std::exception& e,
            const ConnectReq* req = nullptr) const;

  void OverwriteAccessSecretKey(const vask::ctx::Context& ctx, const Caller& caller, ConnectReq& req) const;
  void CheckB2Permission(const vask::ctx::Context& ctx, const std::string& key, const std::string& secret) const;
  std::string AddS3CompatibleServer(const vask::ctx::Context& ctx, const Caller& caller, const ConnectReq& req) const;
  std::string AddThirdPartySMBServer(const vask::ctx::Context& ctx, const ConnectReq& req) const;
  std::string AddKelvoSMBServer(const vask::ctx::Context& ctx, const Caller& caller, const ConnectReq& req) const;
  std::string AddLocalServerConfig(const vask::ctx::Context& ctx, const Caller& caller) const;
  std::string AddRsyncServer(const vask::ctx::Context& ctx, const ConnectReq& req) const;
  std::string AddOAuth2ServerConfig(const vask::ctx::Context& ctx, const Caller& caller, const ConnectReq& req) const;
  model::RemoteBackupAccount AccountOf(const vask::ctx::Context& ctx, const Caller& caller, const ConnectReq& req,
                                       bool refresh) const;

  rsyncclient::RemoteConfig RsyncConfigOfTask(const vask::ctx::Context& ctx, const std::string& remote_id) const;
  std::vector<model::DirEntry> ListRsync(const vask::ctx::Context& ctx, const rsyncclient::RemoteConfig& cfg,
                                         const std::string& path) const;

  DestinationDeps d_;
};


// The failure answers of the destination routes.
void SendDestinationError(vask::http::router::Context& c, const std::exception& err);

// The query values pastDays and futureDays of the calendar: decimal, 0 to
// 2147483646; absent ones stay absent. Throws "past days: ..." or "future
// days: ...".
struct ScheduleOverviewParams {
  std::optional<int> past_days, future_days;
};
ScheduleOverviewParams GetScheduleOverviewParams(const std::map<std::string, std::string>& query);

// "module/sub/path" as module and sub-path; no "/": all module.
std::pair<std::string, std::string> SplitRsyncPath(const std::string& path);

// A listing path from the route: cleaned beneath "/" (nothing climbs above
// the root), without its leading "/".
std::string CleanResourcePath(const std::string& path);

// Whether a B2 account authorisation answer allows writing and listing
// files; throws when the body is not JSON.
bool B2CapabilitiesAllow(const std::string& body);

}  // namespace sundrel::api::remotebackupapi

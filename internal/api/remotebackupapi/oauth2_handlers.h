#pragma once

// The v1 OAuth2 sign-ins of cloud drive destinations: the device-code flow
// of OneDrive and Google Drive (the user enters a code at the provider; the
// console waits for the consent in the background and tells the starting
// user by a client notification) and the code flow with proof key of
// Dropbox (the user brings the code back). A successful flow stores the
// account with its token and a temporary destination whose name the front
// end uses like that of a connect call. Managers only.
//
//   auto api = std::make_shared<remotebackupapi::OAuth2API>(std::move(deps));
//   router.GET("/v1/systems/remote-backup/code-auth-url", [api](Context& c) { api->GetRemoteBackupCodeAuthURL(c); });
//
// Pending device flows are bounded: at most 4 per user and 64 in all; one
// more answers 429 "too many pending sign-ins". Tokens are never logged nor
// answered.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/oauth2/flows.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/remote_config.h"
#include "vask/ctx/context.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::remotebackupapi {

inline constexpr std::string_view kEventDeviceAuthSucceeded = "REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED";
inline constexpr std::string_view kEventDeviceAuthFailed = "REMOTE_BACKUP_DEVICE_AUTH_FAILED";

struct OAuth2Deps {
  vask::logger::Logger log;
  // Whether the user is a console manager; throws when it cannot tell.
  std::function<bool(const model::Uuid&)> check_manager;
  // The destination managers by remote type ("dropbox", "oneDrive",
  // "googleDrive"); another type is "remote type <t>: not supported".
  remotebackup::OAuth2ServerManagerProvider oauth2;
  // The device authorisations of "oneDrive" and "googleDrive".
  std::map<std::string, std::shared_ptr<oauth2::DeviceAuthorization>> device_auths;
  std::shared_ptr<oauth2::DropboxCodeAuth> dropbox;
  // The folder listing of a destination not stored yet (the probe).
  std::function<std::vector<model::DirEntry>(const vask::ctx::Context&, const remotebackup::RemoteOption&,
                                             const std::string& path)>
      list_dir;
  // The account's insert or update on user, remote type and remote account.
  std::function<void(const vask::ctx::Context&, model::RemoteBackupAccount&)> create_account;
  // OneDrive: the id and type of the drive the token reaches; throws.
  std::function<std::pair<std::string, std::string>(const vask::ctx::Context&, const std::string& token_json)>
      onedrive_drive;
  // A client notification to one user (event name, JSON body).
  std::function<void(const model::Uuid& user, std::string_view event, const std::string& body)> notify;
  // Runs a background task; absent: the handler's own tasks, which Stop and
  // the destructor end and wait for.
  std::function<void(std::function<void()>)> spawn;
  std::size_t max_pending_per_user = 4;
  std::size_t max_pending = 64;
  std::chrono::seconds flow_timeout{300};
};

// The OAuth2 failure's code ("E_TIMEOUT", "E_ACCESS_DENIED", ...,
// "E_UNKNOWN"); "" without a failure.
std::string OAuth2ErrCode(const std::exception* err);

class OAuth2API : public std::enable_shared_from_this<OAuth2API> {
 public:
  explicit OAuth2API(OAuth2Deps deps);

  void StartRemoteBackupDeviceAuth(vask::http::router::Context& c);
  void GetRemoteBackupCodeAuthURL(vask::http::router::Context& c);
  void CompleteRemoteBackupDropboxCodeAuth(vask::http::router::Context& c);

  // Device flows still waiting for their outcome.
  std::size_t Pending() const;
  // Tells the device flows to stop and waits until those of its own tasks
  // have ended (a spawner's owner waits for its own); a flow started later
  // ends at once. The destructor stops too.
  void Stop();

  struct Stored {
    std::string remote_id;
    std::string account;
    model::Uuid account_id;
  };
  // Probes the destination with the token, stores the account and a
  // temporary destination without the token.
  Stored AddOAuth2ServerConfig(const vask::ctx::Context& ctx, const model::Uuid& user, const std::string& remote_type,
                               const oauth2::AuthResult& auth) const;

 private:
  std::optional<model::Uuid> Open(vask::http::router::Context& c) const;
  void SendOAuth2Error(vask::http::router::Context& c, const std::exception& err) const;
  void CompleteDeviceAuth(const std::string& remote_type, std::shared_ptr<oauth2::DeviceCodeInfo> info,
                          const model::Uuid& user, const std::string& flow_id, std::stop_token stop);
  void Release(const model::Uuid& user);

  OAuth2Deps d_;
  mutable std::mutex mu_;
  // Flows taken by user and in all, from the start call to the flow's end.
  std::map<model::Uuid, std::size_t> pending_;
  std::size_t total_ = 0;
  // The device flows waiting for their outcome while no spawner is given;
  // last, so that they end before anything they use goes.
  vask::workers::TaskGroup flows_;
};


}  // namespace sundrel::api::remotebackupapi

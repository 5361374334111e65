#pragma once

// The destinations reached by an OAuth2 authorisation (Dropbox, Google
// Drive, OneDrive): their rclone remotes, kept through the credential-
// injecting client (no token is ever stored in rclone's configuration),
// folder listings and moves, token revocation, and the pre-sync hook that
// hands a run's rclone process the token and the application's client
// credentials through its environment only.
//
//   auto dbx = NewOAuth2Manager(OAuth2Kind::kDropbox, log, oauth2_adapter, hosts, settings);
//   dbx->CreateConfig(ctx, {.name = "task-…", .account = "ann@example.com", .account_id = id});
//   hooks["dropbox"] = dbx->Hook();

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/oauth2/flows.h"
#include "internal/remotebackup/client_adapter.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/remote_config.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

enum class OAuth2Kind { kDropbox, kGoogleDrive, kOneDrive };

struct OAuth2ManagerSettings {
  std::chrono::milliseconds connection_timeout{0};        // folder calls; zero: unbounded
  std::chrono::milliseconds rclone_operation_timeout{0};  // configuration calls; zero: unbounded
};

// The drive of a OneDrive token (GET /v1.0/me/drive of Microsoft Graph):
// "invalid token" when Graph refuses the token, "code: %d, body: %s" for
// another status.
std::pair<std::string, std::string> GetOneDriveDriveInfo(const Ctx& ctx, const oauth2::Hosts& hosts,
                                                         const std::string& token_json);

class OAuth2Manager final : public OAuth2ServerManager {
 public:
  OAuth2Manager(OAuth2Kind kind, vask::logger::Logger log, std::shared_ptr<RcloneClientAdapter> rc,
                oauth2::Hosts hosts, OAuth2ManagerSettings settings);

  OAuth2Kind Kind() const { return kind_; }
  // "dropbox", "googledrive", "onedrive".
  std::string ServerType() const;
  // "dropbox", "googleDrive", "oneDrive".
  std::string RemoteType() const;

  model::OAuth2ServerConfig GetConfig(const Ctx& ctx, const std::string& name) override;
  void CreateConfig(const Ctx& ctx, const model::OAuth2ServerConfig& cfg) override;
  void DeleteConfig(const Ctx& ctx, const std::string& name) override;
  // After a restore: the task's remote again, without a token.
  void RecreateConfig(const Ctx& ctx, const model::RemoteBackupTask& task,
                      const model::RemoteBackupAccount* account);
  void RevokeToken(const Ctx& ctx, const std::string& token_json);
  void Mkdir(const Ctx& ctx, const std::string& name, const std::string& path);
  std::vector<model::DirEntry> ListDir(const Ctx& ctx, const std::string& name, const std::string& path);
  std::vector<model::DirEntry> ListDirWithOverwriteRemote(const Ctx& ctx, const model::OAuth2ServerConfig& cfg,
                                                          const std::string& path);
  void MoveDir(const Ctx& ctx, const std::string& name, const std::string& from, const std::string& to);
  // The run's overwrite remote from the remote's whole configuration, then
  // the destination folder made.
  void PreSync(const Ctx& ctx, SyncParameters& p);
  ExecuteHook Hook();

  // For tests: the drive lookup of OneDrive configurations.
  using DriveInfoFn = std::function<std::pair<std::string, std::string>(const Ctx&, const std::string& token_json)>;
  void SetDriveInfo(DriveInfoFn fn) { drive_info_ = std::move(fn); }

 private:
  Ctx OpBounded(const Ctx& ctx) const;
  Ctx ConnBounded(const Ctx& ctx) const;
  rclone::RawConfig RawOf(const model::OAuth2ServerConfig& cfg, const std::string& drive_id,
                          const std::string& drive_type) const;
  std::pair<std::string, std::string> DriveIDAndType(const Ctx& ctx, const model::OAuth2ServerConfig& cfg);
  void EnsureDestinationDir(const Ctx& ctx, const std::string& name, const std::string& path);

  OAuth2Kind kind_;
  vask::logger::Logger log_;
  std::shared_ptr<RcloneClientAdapter> rc_;
  oauth2::Hosts hosts_;
  OAuth2ManagerSettings settings_;
  DriveInfoFn drive_info_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> drive_cache_;  // "<type>-<account>" -> (id, type)
};

}  // namespace sundrel::remotebackup

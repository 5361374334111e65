#pragma once

// The rclone remotes through which tasks write to SMB shares: ordinary SMB
// servers ("smb") and other consoles of the family ("kelvo"), whose
// credentials the peer hands out on request and which are fetched live
// before every run. A peer's personal drive appears to users as the folder
// "Personal-Drive" and is mapped onto the peer's share layout here.
//
//   auto smb = NewSMBServerManager({log, rclone, peers, settings});
//   managers.smb = smb;  hooks["smb"] = hooks["kelvo"] = smb->Hook();
//
// SMB passwords live in the remotes themselves, in rclone's obscured form.
// Every host is checked against the blocked set (loopback, link-local, ...)
// before anything is sent to it: at connect, at each listing, before each
// run; a peer's blocked interfaces are dropped before probing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/remote_config.h"
#include "pkg/rclone/client.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

inline constexpr std::string_view kPersonalDriveFolder = "Personal-Drive";
inline constexpr std::string_view kLegacyBackupShare = "sundrel-backup-only";

// One network interface of a peer console as its credential lists it.
struct KelvoNetworkInterface {
  std::string address;
  std::string link_speed;  // "GbE", "10 GbE", ...
  std::string max_speed;
};

// The SMB credential a peer console hands out for one of this console's
// users.
struct KelvoSMBCredential {
  std::string user, password;
  int port = 445;
  std::string remote_username;
  model::Uuid remote_user_id;
  bool is_shadow_user = false;
  std::vector<KelvoNetworkInterface> interfaces;
};

// The peer console side: asks a peer for the SMB credential of the user
// with the given SSO id.
class KelvoCommManager {
 public:
  virtual ~KelvoCommManager() = default;
  virtual KelvoSMBCredential GetSMBCredential(const Ctx& ctx, const std::string& device_id,
                                              const std::string& sso_id) = 0;
};

struct SMBSettings {
  std::chrono::milliseconds connection_timeout{0};
  std::chrono::milliseconds rclone_operation_timeout{0};
  int transfers = 0;
  int multi_thread_streams = 0;
  // Test-only: loopback hosts pass the blocked-host check.
  bool allow_loopback_hosts = false;
};

struct SMBManagerDeps {
  vask::logger::Logger log;  // topic "remoteBackupSMBServerManager"
  std::shared_ptr<rclone::RcloneClient> rclone;
  std::shared_ptr<KelvoCommManager> peers;  // none: peers cannot be reached
  SMBSettings settings;
  // This console's layout of a personal drive: the data folder relative to
  // the drive of the given user name (".data"); throws when the console
  // has no personal drive for it. None: no legacy mapping.
  std::function<std::string(const std::string& username)> personal_data_rel;
};

// A stored SMB remote read back.
model::SMBServerConfig SMBServerConfigFromRclone(const std::string& name, const rclone::RawConfig& raw);

// The link speed of an interface in Mbit/s ("GbE" 1000, ...); 0 when unknown.
int InterfaceSpeed(const KelvoNetworkInterface& i);

class SMBManager final : public SMBServerManager, public SMBFolders {
 public:
  explicit SMBManager(SMBManagerDeps deps);

  model::SMBServerConfig GetConfig(const Ctx& ctx, const std::string& name) override;
  void CreateConfig(const Ctx& ctx, const model::SMBServerConfig& cfg) override;
  void DeleteConfig(const Ctx& ctx, const std::string& name) override;
  void UpdateConfig(const Ctx& ctx, const model::SMBServerConfig& cfg);
  // After a restore: the task's remote without its password.
  void RecreatePasswordlessConfig(const Ctx& ctx, const model::RemoteBackupTask& task);
  // After a restore: the task's remote with the peer's live credential.
  void RecreateKelvoConfig(const Ctx& ctx, const model::RemoteBackupTask& task);
  bool RemoteHasPassword(const Ctx& ctx, const model::RemoteBackupTask& task);

  std::vector<model::DirEntry> ListDir(const Ctx& ctx, const std::string& name, const std::string& path) override;
  // A server without a remote yet; cfg.pass is plain.
  std::vector<model::DirEntry> ListDirWithOverwriteRemote(const Ctx& ctx, const model::SMBServerConfig& cfg,
                                                          const std::string& path) override;
  void MoveDir(const Ctx& ctx, const std::string& name, const std::string& from, const std::string& to) override;
  // The pre-sync hook of "smb" and "kelvo".
  void PreSync(const Ctx& ctx, SyncParameters& p);
  ExecuteHook Hook();

  // (is personal, mapped path); "personal drive unavailable".
  std::pair<bool, std::string> OverwriteDstPath(const std::string& path, const model::SMBServerConfig& cfg) const;
  std::string ReverseDstPath(const std::string& path, const model::SMBServerConfig& cfg) const;

  // A peer's credential tried over its interfaces, fastest first, through
  // `probe`; the first that answers wins.
  using Probe = std::function<void(const Ctx& ctx, const model::SMBServerConfig& candidate)>;
  model::SMBServerConfig TryConnectKelvoSMB(const Ctx& ctx, const std::string& device_id, const std::string& sso_id,
                                            const Probe& probe) const;

 private:
  Ctx OpBounded(const Ctx& ctx) const;
  Ctx ConnBounded(const Ctx& ctx) const;
  void CheckHost(const std::string& host) const;
  std::vector<model::DirEntry> Entries(const std::vector<rclone::DirEntry>& listed, bool personal,
                                       const model::SMBServerConfig& cfg) const;
  model::SMBServerConfig FetchLiveKelvoSMBCredential(const Ctx& ctx, const model::RemoteBackupTask& task);

  SMBManagerDeps d_;
};

}  // namespace sundrel::remotebackup

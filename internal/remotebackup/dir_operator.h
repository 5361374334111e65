#pragma once

// The one entry for listing, creating and moving folders on any backup
// destination: the destination's kind picks the manager that does it. A
// kind whose manager is not there is refused as "invalid remote" naming
// what is missing.
//
//   DirOperator dirs(detector, local_configs, local);
//   dirs.SetManagers({smb, oauth2_by_type, s3_by_type});  // at start-up, before any call

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/remotebackup/local_destination.h"
#include "internal/remotebackup/remote_config.h"

namespace sundrel::remotebackup {

// The remote a listing or a move works on: a stored remote by name, or a
// destination not stored yet; `user` is nil when not given.
struct RemoteOption {
  std::variant<std::monostate, std::string, model::LocalServerConfig, model::SMBServerConfig,
               model::OAuth2ServerConfig, model::S3CompatibleServerConfig>
      remote;
  model::Uuid user;
};

class DirLister {
 public:
  virtual ~DirLister() = default;
  virtual std::vector<model::DirEntry> ListDir(const Ctx& ctx, const RemoteOption& opt, const std::string& path) = 0;
};

class OAuth2Manager;
class S3Manager;

// The folders of SMB servers and peer consoles, as the SMB destination
// manager serves them.
class SMBFolders {
 public:
  virtual ~SMBFolders() = default;
  virtual std::vector<model::DirEntry> ListDir(const Ctx& ctx, const std::string& name, const std::string& path) = 0;
  // A server without a remote yet; cfg.pass is plain.
  virtual std::vector<model::DirEntry> ListDirWithOverwriteRemote(const Ctx& ctx, const model::SMBServerConfig& cfg,
                                                                  const std::string& path) = 0;
  virtual void MoveDir(const Ctx& ctx, const std::string& name, const std::string& from, const std::string& to) = 0;
};

// The managers of the kinds beyond local destinations; each may be absent.
struct DirManagers {
  std::shared_ptr<SMBFolders> smb;                              // "smb" and "kelvo"
  std::map<std::string, std::shared_ptr<OAuth2Manager>> oauth2;  // by remote type: "dropbox", "googleDrive", "oneDrive"
  std::map<std::string, std::shared_ptr<S3Manager>> s3;          // by remote type: "b2", "s3", "wasabi"
};

// A listing of an SMB server not stored yet, with no user.
RemoteOption WithSMBRemote(model::SMBServerConfig cfg);

class DirOperator final : public DirLister {
 public:
  DirOperator(std::shared_ptr<RemoteTypeDetector> detector, std::shared_ptr<LocalServerConfigs> local_configs,
              std::shared_ptr<const LocalDestinations> local);
  std::vector<model::DirEntry> ListDir(const Ctx& ctx, const RemoteOption& opt, const std::string& path) override;
  // Set once while the program starts, before any call.
  void SetManagers(DirManagers managers);
  // Bucket creation; only the S3 kinds make folders here. `regions`: the
  // options' regions (the last non-empty one counts).
  void Mkdir(const Ctx& ctx, const std::string& name, const std::string& path,
             const std::vector<std::string>& regions = {});
  // Only a remote given by name moves; the user plays no part.
  void MoveDir(const Ctx& ctx, const RemoteOption& opt, const std::string& src, const std::string& dst);

 private:
  model::LocalServerConfig LocalConfig(const Ctx& ctx, const std::string& name) const;
  SMBFolders& SMB(const std::string& kind) const;
  std::shared_ptr<RemoteTypeDetector> detector_;
  std::shared_ptr<LocalServerConfigs> local_configs_;
  std::shared_ptr<const LocalDestinations> local_;
  DirManagers m_;
};

}  // namespace sundrel::remotebackup

#pragma once

// The one entry for listing, creating and moving folders on any backup
// destination: the destination's kind picks the manager that does it. Only
// local destinations have their manager so far; the other kinds are
// refused as "invalid remote" naming what is missing.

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

class DirOperator final : public DirLister {
 public:
  DirOperator(std::shared_ptr<RemoteTypeDetector> detector, std::shared_ptr<LocalServerConfigs> local_configs,
              std::shared_ptr<const LocalDestinations> local);
  std::vector<model::DirEntry> ListDir(const Ctx& ctx, const RemoteOption& opt, const std::string& path) override;
  // Bucket creation; only the S3 kinds make folders here.
  void Mkdir(const Ctx& ctx, const std::string& name, const std::string& path);
  // Only a remote given by name moves; the user plays no part.
  void MoveDir(const Ctx& ctx, const RemoteOption& opt, const std::string& src, const std::string& dst);

 private:
  model::LocalServerConfig LocalConfig(const Ctx& ctx, const std::string& name) const;
  std::shared_ptr<RemoteTypeDetector> detector_;
  std::shared_ptr<LocalServerConfigs> local_configs_;
  std::shared_ptr<const LocalDestinations> local_;
};

}  // namespace sundrel::remotebackup

#pragma once

// The destinations reached with a key id and a secret: S3, Wasabi and B2.
// Their rclone remotes carry an empty secret (the account holds it; the
// credential-injecting client passes it per call), S3 buckets are made in a
// chosen region and located before a stat when the remote has none, and the
// pre-sync hook hands a run's rclone process the secret through its
// environment only.
//
// Regions become part of host names: only the providers' table entries and
// texts matching "^[a-z0-9-]{1,32}$" are taken, from users and from the
// S3 service's own answers alike.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/client_adapter.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/remote_config.h"
#include "pkg/rclone/configs.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

enum class S3Kind { kS3, kWasabi, kB2 };

struct S3ManagerSettings {
  std::chrono::milliseconds connection_timeout{0};        // zero: unbounded
  std::chrono::milliseconds rclone_operation_timeout{0};  // zero: unbounded
  rclone::WasabiHosts wasabi;
  // Test-only: the endpoint of the "s3" and "b2" remotes and of the region
  // request ("remoteBackup.s3.endpoints"); empty in production.
  std::map<std::string, std::string> test_endpoints;
  // The S3 service the region request goes to when no test endpoint is set.
  std::string s3_service_url = "https://s3.amazonaws.com";
};

// A bucket name the provider refused ("E_INVALID_BUCKET_NAME", with the
// provider's reason as its text) or another creation failure ("E_INTERNAL").
class S3CompatibleServerError : public vask::errors::Error {
 public:
  S3CompatibleServerError(std::string msg, std::string code, const std::exception& raw);
  const std::string& Code() const { return code_; }

 private:
  std::string code_;
};
S3CompatibleServerError ParseInvalidBucketNameError(const std::exception& rclone_error);

// Whether a region may be used: in `table`, or matching "^[a-z0-9-]{1,32}$".
bool RegionAllowed(const std::string& region, const std::vector<model::RemoteBackupRegion>& table);
std::vector<model::RemoteBackupRegion> AWSRegions();
std::vector<model::RemoteBackupRegion> WasabiRegions();

// GetBucketLocation with static credentials, signed for "us-east-1"; ""
// for a bucket in "us-east-1".
std::string GetRegionByS3Api(const Ctx& ctx, const std::string& service_url, const std::string& key_id,
                             const std::string& secret, const std::string& bucket);

class S3Manager final : public S3CompatibleServerManager {
 public:
  S3Manager(S3Kind kind, vask::logger::Logger log, std::shared_ptr<RcloneClientAdapter> rc, S3ManagerSettings settings);

  std::string RemoteType() const;  // "s3", "wasabi", "b2"
  std::vector<model::RemoteBackupRegion> GetAllRegions() const;

  model::S3CompatibleServerConfig GetConfig(const Ctx& ctx, const std::string& name) override;
  void CreateConfig(const Ctx& ctx, const model::S3CompatibleServerConfig& cfg) override;
  void DeleteConfig(const Ctx& ctx, const std::string& name) override;
  void RecreateConfig(const Ctx& ctx, const model::RemoteBackupTask& task, const model::RemoteBackupAccount* account);
  // `regions`: the last non-empty one is the bucket's region (S3 only).
  void Mkdir(const Ctx& ctx, const std::string& name, const std::string& path, const std::vector<std::string>& regions);
  std::vector<model::DirEntry> ListDir(const Ctx& ctx, const std::string& name, const std::string& path);
  std::vector<model::DirEntry> ListDirWithOverwriteRemote(const Ctx& ctx, const model::S3CompatibleServerConfig& cfg,
                                                          const std::string& path);
  void MoveDir(const Ctx& ctx, const std::string& name, const std::string& from, const std::string& to);
  void PreSync(const Ctx& ctx, SyncParameters& p);
  ExecuteHook Hook();

 private:
  Ctx OpBounded(const Ctx& ctx) const;
  Ctx ConnBounded(const Ctx& ctx) const;
  rclone::RawConfig RawOf(const model::S3CompatibleServerConfig& cfg) const;
  void CheckRegion(const std::string& region) const;
  std::string ServiceURL() const;
  void StatDir(const Ctx& ctx, const std::string& name, const std::string& path);
  void StatDirInline(const Ctx& ctx, model::S3CompatibleServerConfig cfg, const std::string& path);

  S3Kind kind_;
  vask::logger::Logger log_;
  std::shared_ptr<RcloneClientAdapter> rc_;
  S3ManagerSettings settings_;
};

}  // namespace sundrel::remotebackup

#pragma once

// The LUN datasets: created, deleted, measured and tuned through the
// configuration daemon, which does the root-only work. Only the space the
// backstore file takes is read from the file system directly. A dataset is
// named by (pool id, drive name); see ISCSILunDrivePath.
//
// Failures throw vask::errors::Error; an empty pool id or drive name is
// ErrInvalidFilePath (Exists answers false), except in Create.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/types.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::iscsi {

class DriveManager {
 public:
  virtual ~DriveManager() = default;
  // The dataset gets no quota: the LUN's size is its backstore file's length.
  virtual void Create(const std::string& pool_id, const std::string& drive_name, std::int64_t quota_gb,
                      const std::optional<client::Prop>& props) = 0;
  virtual void Delete(const std::string& pool_id, const std::string& drive_name) = 0;
  virtual bool Exists(const std::string& pool_id, const std::string& drive_name) = 0;
  virtual std::int64_t GetBackstoreUsage(const std::string& pool_id, const std::string& drive_name) = 0;
  virtual std::optional<client::Prop> GetProperties(const std::string& pool_id, const std::string& drive_name,
                                                    const std::vector<std::string>& fields) = 0;
  virtual std::uint64_t GetReserved(const std::string& pool_id, const std::string& drive_name) = 0;
  virtual std::int64_t GetUsage(const std::string& pool_id, const std::string& drive_name) = 0;
  virtual void UpdateProperties(const std::string& pool_id, const std::string& drive_name,
                                const client::Prop& props) = 0;
};

// `drive_user` owns the datasets (user and group): the setting "driveUser"
// of section "zdc". The daemon client and the service paths outlive the
// manager.
std::shared_ptr<DriveManager> NewDriveManager(vask::logger::Logger logger, client::Daemon& zdc,
                                              const zdpath::ServicePaths& paths, std::string drive_user);

}  // namespace sundrel::iscsi

#pragma once

// The iSCSI service: block storage of the console's pools exported as LUNs
// of host groups (one kernel target each). ISCSIService is the one way the
// HTTP API, the firmware hooks and start-up reach it. NewService gives the
// real service where this console can run a kernel target, otherwise one
// whose every operation fails with ErrISCSINotSupported.
//
//   auto iscsi = iscsi::NewService(deps);
//   iscsi->Init();
//   handle = pools->AddOnStoragePoolReadyCallback(iscsi->OnStoragePoolReady());
//   ...
//   iscsi->Shutdown();
//
// Operations throw vask::errors::Error (the values of errors.h through any
// wrapping).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/iscsi/exec_helper.h"
#include "internal/iscsi/model.h"
#include "internal/storage/multipool/manager.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::features {
class HardwareManager;
}  // namespace sundrel::features
namespace sundrel::network {
class Source;
}  // namespace sundrel::network
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace vask::database {
class DB;
}  // namespace vask::database

namespace sundrel::iscsi {

class TargetCLIManager;
class ConfigFSManager;
class DriveManager;

class ISCSIService {
 public:
  virtual ~ISCSIService() = default;
  virtual HostGroup CreateHostGroup(const Context& ctx, CreateHostGroupOptions opts) = 0;
  virtual LUN CreateLUN(const Context& ctx, const CreateLunOptions& opts) = 0;
  virtual void DeleteHostGroup(const Context& ctx, const DeleteHostGroupOptions& opts) = 0;
  virtual void DeleteLUN(const Context& ctx, const DeleteLunOptions& opts) = 0;
  virtual std::vector<SessionInfo> GetAllSessions(const Context& ctx) = 0;
  virtual HostGroup GetHostGroup(const Context& ctx, const Uuid& id) = 0;
  virtual LUN GetLUN(const Context& ctx, const Uuid& id) = 0;
  virtual void Init() = 0;
  virtual std::vector<HostGroup> ListHostGroups(const Context& ctx) = 0;
  virtual std::vector<LUN> ListLUNs(const Context& ctx, const std::optional<ListLunsOptions>& opts) = 0;
  virtual storage::multipool::OnStoragePoolReadyFn OnStoragePoolReady() = 0;
  virtual void Shutdown() = 0;
  virtual void UnmountLUNsByPoolID(const Context& ctx, const std::string& pool_id) = 0;
  virtual HostGroup UpdateHostGroup(const Context& ctx, const Uuid& id, UpdateHostGroupOptions opts) = 0;
  virtual LUN UpdateLUN(const Context& ctx, const Uuid& id, const UpdateLUNOptions& opts) = 0;
};

// What the service reads of the pools: the multi-pool manager's answers.
class PoolSource {
 public:
  virtual ~PoolSource() = default;
  virtual std::map<std::string, storage::multipool::ProvisionState> GetAllProvisionStates() const = 0;
  virtual std::vector<storage::multipool::StoragePool> GetAllStoragePools() const = 0;
};
std::shared_ptr<PoolSource> PoolsOf(std::shared_ptr<const storage::multipool::Manager> manager);

struct ServiceDeps {
  vask::logger::Logger logger;  // topic "iSCSI"
  std::shared_ptr<vask::database::DB> db;
  // The daemon client, the service paths and the network source outlive the
  // service; the real service needs the service paths.
  client::Daemon* zdc = nullptr;
  const zdpath::ServicePaths* service_paths = nullptr;
  const network::Source* network = nullptr;
  std::shared_ptr<const features::HardwareManager> hardware;
  std::shared_ptr<PoolSource> pools;
  std::shared_ptr<eventcenter::EventCenter> events;
  // The program's service account, owner of the per-pool ".iSCSI" datasets,
  // and the owner of the LUN datasets (setting "driveUser" of "zdc").
  std::string service_account = "sundrel";
  std::string drive_user = "sundrel";
  // The configuration file system's mount point.
  std::string configfs_root = "/config";
  // Built from the above when null.
  std::shared_ptr<TargetCLIManager> target_cli;
  std::shared_ptr<ConfigFSManager> configfs;
  std::shared_ptr<DriveManager> drives;
};

// The real service when the application features say iSCSI is supported,
// else the no-op service.
std::shared_ptr<ISCSIService> NewService(ServiceDeps deps);
std::shared_ptr<ISCSIService> NewNoOpService();

}  // namespace sundrel::iscsi

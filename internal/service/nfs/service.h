#pragma once

// The NFS server as the system service "nfs" of the service Manager, and the
// NFS advanced settings (the client connections and the drives they mount).
//
//   auto exports = std::make_shared<nfs::Exports>(db, zdc, service_paths, center, logger);
//   auto nfs = std::make_shared<nfs::NFSService>(nfs::Deps{db, zdc, center, notify, exports, logger});
//   services->RegisterService(nfs);
//   nfs->SetSharedDriveGetter([drives] { return drives->GetSharedDrives({...}); });
//   auto change = nfs->UpdateAdvancedSettings(user, settings);
//
// The choice is the services row behind a fixed id (a missing row reads as
// off). Every read compares it with the daemon's state of "nfs-server" and
// switches the unit to the stored choice when the two differ.
//
// Errors are vask::errors::Error.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon.h"
#include "internal/eventcenter/center.h"
#include "internal/model/basic.h"
#include "internal/model/nfs.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/service/nfs/helper.h"
#include "internal/service/service.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace google::protobuf {
class Message;
}

namespace sundrel::service::nfs {

inline constexpr std::string_view kServiceName = "nfs";
// The daemon's unit of the NFS server.
inline constexpr std::string_view kUnit = "nfs-server";
// The services row of NFS.
inline constexpr std::string_view kServiceRowID = "738fcc67-1b9c-4154-9ee0-8492a99d06ca";

// Legacy event types.
inline constexpr std::string_view kEventConnectivityEnabled = "nfsConnectivityEnabled";
inline constexpr std::string_view kEventConnectivityDisabled = "nfsConnectivityDisabled";
inline constexpr std::string_view kEventConnectionsAdded = "nfsConnectionsAdded";
inline constexpr std::string_view kEventConnectionRemoved = "nfsConnectionRemoved";

// Limits of one host-name test.
inline constexpr std::size_t kMaxTestHostnames = 256;
inline constexpr std::size_t kMaxParallelLookups = 16;

struct IsolationChange {
  std::vector<model::Uuid> newly_isolated_drive_ids;
};

using GetSharedDrivesFunc = std::function<std::vector<model::SharedDrive>()>;

// Resolves a host name within the time left; true when it gives an address.
using ResolveFunc = std::function<bool(const std::string& host, std::chrono::steady_clock::time_point deadline)>;

// The NFS advanced settings, as the system settings API calls them.
class AdvancedSettingsService {
 public:
  virtual ~AdvancedSettingsService() = default;
  virtual model::NFSSettings GetAdvancedSettings() = 0;
  virtual void SetSharedDriveGetter(GetSharedDrivesFunc getter) = 0;
  virtual model::NFSTestResolveHostnames TestResolveHostnames(const std::vector<std::string>& hostnames) = 0;
  virtual IsolationChange UpdateAdvancedSettings(const model::NosUser& user, const model::NFSSettings& settings) = 0;
};

struct Deps {
  std::shared_ptr<vask::database::DB> db;
  client::Daemon& zdc;
  // May be null: nothing is reported.
  std::shared_ptr<eventcenter::EventCenter> center;
  // Hands the NFS-enabled client notification out; may be empty.
  std::function<void()> notify_enabled;
  std::shared_ptr<Exports> exports;
  vask::logger::Logger logger;
  // The system resolver when empty.
  ResolveFunc resolve;
};

class NFSService final : public Service, public AdvancedSettingsService {
 public:
  explicit NFSService(Deps deps);
  ~NFSService() override;

  // Service.
  void Activate(const model::NosUser& user) override;
  void ActivateWithoutStorage() override;
  void Deactivate(const model::NosUser& user) override;
  std::vector<std::string> Dependencies() const override { return {}; }
  void EnsureState() override;
  bool IsActivated() override;
  std::string Name() const override { return std::string(kServiceName); }
  model::Service Settings() override;

  // AdvancedSettingsService.
  model::NFSSettings GetAdvancedSettings() override;
  void SetSharedDriveGetter(GetSharedDrivesFunc getter) override;
  model::NFSTestResolveHostnames TestResolveHostnames(const std::vector<std::string>& hostnames) override;
  // Refuses, before anything is written, a client that is neither an IP
  // address nor a host name, a permission other than "ro" and "rw", a drive
  // twice for one client (kind invalid) and an encrypted or encrypting drive
  // (kErrDriveIsEncrypted).
  IsolationChange UpdateAdvancedSettings(const model::NosUser& user, const model::NFSSettings& settings) override;

  // The events of a change made by `user` (none for the nil user, and none
  // for an empty client list of the connection events).
  void WriteSysEvents(std::string_view name, const std::vector<std::string>& clients, const model::NosUser& user);
  static std::unique_ptr<google::protobuf::Message> BuildNFSSquashChangedEvent(const std::string& drive,
                                                                              const model::NosUser& user);
  void ReportNFSSquashChangedEvent(const std::string& drive, const model::NosUser& user);

  // Waits for the background reports and host-name lookups started so far
  // (tests, shutdown).
  void WaitReports();

 private:
  void Switch(bool on, bool ask_daemon);
  void SyncState(const model::Service& row);
  void ReportSysEvents(std::string_view name, const std::vector<std::string>& clients, const model::NosUser& user);
  void Background(std::function<void()> fn);

  std::shared_ptr<vask::database::DB> db_;
  client::Daemon& zdc_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::function<void()> notify_enabled_;
  std::shared_ptr<Exports> exports_;
  vask::logger::Logger logger_;
  ResolveFunc resolve_;
  std::mutex getter_mu_;
  GetSharedDrivesFunc get_shared_drives_;
  // Last: the reports and lookups end before what they use goes.
  vask::workers::TaskGroup tasks_;
};

// The system resolver (getaddrinfo, either family), on a task of `tasks`;
// gives up at the deadline. The lookup itself ends only with the resolver's
// own time-out, and whoever stops `tasks` waits for it.
bool ResolveWithSystem(vask::workers::TaskGroup& tasks, const std::string& host,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace sundrel::service::nfs

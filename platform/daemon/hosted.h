#pragma once

// The console services platformd hosts beside its control API: the
// configuration daemon, the console core, the alarm service and the
// firmware's storage services, each on a listener of its own inside the
// sandbox.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/contracts/server.h"
#include "platform/daemon/daemon.h"

namespace sundrel::platform::alarm {
class StandIn;
}  // namespace sundrel::platform::alarm
namespace sundrel::platform::ncore {
class StandIn;
}  // namespace sundrel::platform::ncore
namespace sundrel::platform::zdcd {
class Daemon;
class SmbStatusFeed;
}  // namespace sundrel::platform::zdcd

namespace sundrel::platform::daemon {

// What the control API may do to one stand-in server stream, whatever its
// message types. Messages travel in the Protocol Buffers JSON mapping.
struct StreamControl {
  std::function<void(std::string_view json)> set;   // the state every stream gets
  std::function<void(std::string_view json)> push;  // one reply, not kept
  std::function<void(grpc::Status)> end;            // ends open streams with this status
  std::function<void(std::optional<grpc::Status>)> refuse;  // new streams fail with it while set
  std::function<nlohmann::json()> stats;            // {"open": n, "opened": m}
};

// A service that offers server streams to the control API, by name.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual const std::map<std::string, StreamControl>& Streams() const = 0;
};

// The configuration daemon on run/zdcd.sock. Inside a sandbox it works on
// the console's fixed paths ("/volume", "/srv", ... which the sandbox binds
// to its own folders) and may touch nothing else; outside one it is rooted
// at the sandbox's fs/ folder. Its recorded state lives in state/zdcd, so a
// restart keeps it.
class ZdcdService : public Service {
 public:
  // `btrfs`: the daemon's btrfs mode (zdcd::Options::btrfs); `real_smb`: its
  // real SMB mode, with the SMB server's state in state/smb; `zfs_datasets`:
  // drives are the datasets of a ZFS console (zdcd::Options::zfs_datasets),
  // inside a sandbox only.
  explicit ZdcdService(const ServiceEnv& env, bool btrfs = false, bool real_smb = false, bool zfs_datasets = false);
  ~ZdcdService() override;
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;
  nlohmann::json ConfigSections() const override;

  zdcd::Daemon& daemon() { return *daemon_; }

 private:
  ServiceEnv env_;
  std::unique_ptr<zdcd::Daemon> daemon_;
};

// The console core: websocket "/ipc" and its HTTP endpoints on one loopback
// port (the one of the previous start when it is free again, so a restart
// keeps it), the console status gRPC service on 127.0.0.1:11051.
class NcoreService : public Service, public StreamSource {
 public:
  explicit NcoreService(const ServiceEnv& env);
  ~NcoreService() override;
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;
  nlohmann::json ConfigSections() const override;
  const std::map<std::string, StreamControl>& Streams() const override { return streams_; }

  ncore::StandIn& standin() { return *standin_; }

 private:
  ServiceEnv env_;
  std::unique_ptr<ncore::StandIn> standin_;
  std::map<std::string, StreamControl> streams_;
};

// The alarm service: the alarm manager interface on 127.0.0.1:11010 and the
// per-user alarm API on 127.0.0.1:11011 (base path "/api"). The per-user
// alarms live in the model at "/alarms/drive/{user id}" (a list), so tests
// seed and read them through the model routes.
class AlarmService : public Service {
 public:
  explicit AlarmService(const ServiceEnv& env);
  ~AlarmService() override;
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;
  nlohmann::json ConfigSections() const override;

  alarm::StandIn& manager() { return *manager_; }

 private:
  class UserAPI;
  ServiceEnv env_;
  std::unique_ptr<alarm::StandIn> manager_;
  std::unique_ptr<UserAPI> user_api_;
};

// The firmware's gRPC services: storage (v2 and v1) with the accessory
// service on 127.0.0.1:11060, the file service on 127.0.0.1:11062.
class FirmwareService : public Service, public StreamSource {
 public:
  // With real_smb the file-service streams follow the configuration
  // daemon's real smbd (its status read every 250 ms) besides what the
  // control API pushes.
  explicit FirmwareService(const ServiceEnv& env, bool real_smb = false);
  ~FirmwareService() override;
  void Start() override;
  void Stop() override;
  void Reset() override;
  nlohmann::json Endpoints() const override;
  nlohmann::json ConfigSections() const override;
  const std::map<std::string, StreamControl>& Streams() const override { return streams_; }

  contracts::StandIns& state() { return state_; }

 private:
  ServiceEnv env_;
  contracts::StandIns state_;
  std::unique_ptr<contracts::Server> storage_;
  std::unique_ptr<contracts::Server> file_service_;
  std::map<std::string, StreamControl> streams_;
  bool real_smb_ = false;
  std::unique_ptr<zdcd::SmbStatusFeed> smb_feed_;
};

// Switches of the hosted services, from platformd's command line.
struct HostedOptions {
  // Drives are btrfs subvolumes with kernel-enforced quotas (the
  // configuration daemon's btrfs mode). The pools must then be btrfs
  // ("/storage/lvm/settings" with "fs": "btrfs"). Off: plain folders.
  bool btrfs = false;
  // The real rclone daemon behind a UNIX-socket relay (needs rclone and socat).
  bool rclone = false;
  // sshd and an rsync daemon on 127.0.0.2 as the pulls' source servers.
  bool rsync_sources = false;
  // Debian's smbd serves the installed share documents on loopback port 445
  // (the configuration daemon's real SMB mode). Off: shares are only recorded.
  bool real_smb = false;
  // Drives are the datasets of a ZFS console (the configuration daemon's ZFS
  // dataset mode): a mounted dataset's folder belongs to the owner it was
  // made for, so that only a locked one shows 0:0. For a console run on the
  // ZFS backend.
  bool zfs_datasets = false;
};

// Registers every hosted service (before the control API, which comes last
// so that its health check answers only once everything listens).
void RegisterHosted(Daemon& daemon, HostedOptions options = {});

// The gRPC status of a name ("UNAVAILABLE", "NOT_FOUND", ...); kind invalid otherwise.
grpc::StatusCode StatusCodeFromName(std::string_view name);

}  // namespace sundrel::platform::daemon

namespace sundrel::platform::daemon {

// The control routes of the hosted services (see control_service.h).
void AddHostedRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon

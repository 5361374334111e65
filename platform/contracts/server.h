#pragma once

// Stand-ins for the console's gRPC services that the program calls: the
// console core (console status, system log upload), the firmware's storage
// service in both versions, its accessory service, and the file-service
// daemon. Each called method is played by a hub in StandIns that a test (or
// the stand-in daemon) sets and feeds; every other method of these services
// answers UNIMPLEMENTED.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/contracts/hub.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

// The messages of the hubs. A unit that builds or reads them includes the
// service's generated header ("proto/norvi/.../api.pb.h") itself.
namespace norvi::core::console::v1 {
class ConsoleStatusRequest;
class ConsoleStatusResponse;
}  // namespace norvi::core::console::v1
namespace norvi::core::cloud_proxy::v1 {
class TramelSystemLogsRequest;
class TramelSystemLogsResponse;
}  // namespace norvi::core::cloud_proxy::v1
namespace norvi::firmware::storage::v2 {
class DiskStateRequest;
class DiskStateResponse;
class SpaceStateRequest;
class SpaceStateResponse;
class CacheSlotStateRequest;
class CacheSlotStateResponse;
}  // namespace norvi::firmware::storage::v2
namespace norvi::firmware::accessory::v1 {
class PeripheralExpandabilityStatusRequest;
class PeripheralExpandabilityStatusResponse;
class PeripheralStateRequest;
class PeripheralStateResponse;
}  // namespace norvi::firmware::accessory::v1
namespace norvi::firmware::storage::v1 {
class SpaceStateRequest;
class SpaceStateResponse;
class StorageSettingsRequest;
class StorageSettingsResponse;
}  // namespace norvi::firmware::storage::v1
namespace norvi::firmware::file_service::v1 {
class FileServiceEventRequest;
class FileServiceEventResponse;
class FileServiceSessionRequest;
class FileServiceSessionResponse;
}  // namespace norvi::firmware::file_service::v1

namespace sundrel::platform::contracts {

namespace console_v1 = norvi::core::console::v1;
namespace cloud_proxy_v1 = norvi::core::cloud_proxy::v1;
namespace storage_v1 = norvi::firmware::storage::v1;
namespace storage_v2 = norvi::firmware::storage::v2;
namespace accessory_v1 = norvi::firmware::accessory::v1;
namespace file_service_v1 = norvi::firmware::file_service::v1;

// The state of all stand-in services. One StandIns may back several servers
// (the console core and the firmware daemons listen on different addresses).
struct StandIns {
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

 private:
  // The hubs themselves, kept out of line so that their messages may stay
  // incomplete here; the members below name them.
  struct Hubs;
  std::unique_ptr<Hubs> hubs_;

 public:
  // norvi.core.console.v1.ConsoleAPI
  StreamHub<console_v1::ConsoleStatusRequest, console_v1::ConsoleStatusResponse>& console_status;
  // norvi.core.cloud_proxy.v1.CloudProxyAPI
  UnaryHub<cloud_proxy_v1::TramelSystemLogsRequest, cloud_proxy_v1::TramelSystemLogsResponse>& tramel_system_logs;
  // norvi.firmware.storage.v2.StorageAPI
  StreamHub<storage_v2::DiskStateRequest, storage_v2::DiskStateResponse>& disk_state;
  StreamHub<storage_v2::SpaceStateRequest, storage_v2::SpaceStateResponse>& space_state;
  StreamHub<storage_v2::CacheSlotStateRequest, storage_v2::CacheSlotStateResponse>& cache_slot_state;
  // norvi.firmware.accessory.v1.AccessoryAPI
  UnaryHub<accessory_v1::PeripheralExpandabilityStatusRequest, accessory_v1::PeripheralExpandabilityStatusResponse>&
      peripheral_expandability_status;
  StreamHub<accessory_v1::PeripheralStateRequest, accessory_v1::PeripheralStateResponse>& peripheral_state;
  // norvi.firmware.storage.v1.StorageAPI
  StreamHub<storage_v1::SpaceStateRequest, storage_v1::SpaceStateResponse>& space_state_v1;
  StreamHub<storage_v1::StorageSettingsRequest, storage_v1::StorageSettingsResponse>& storage_settings_v1;
  // norvi.firmware.file_service.v1.FileServiceAPI
  StreamHub<file_service_v1::FileServiceEventRequest, file_service_v1::FileServiceEventResponse>& file_service_event;
  StreamHub<file_service_v1::FileServiceSessionRequest, file_service_v1::FileServiceSessionResponse>&
      file_service_session;

  // Every hub back to its fresh state.
  void Reset();
};

// Services a Server can host, as bits.
enum ServiceSet : unsigned {
  kConsoleAPI = 1u << 0,
  kCloudProxyAPI = 1u << 1,
  kStorageV2API = 1u << 2,
  kAccessoryAPI = 1u << 3,
  kStorageV1API = 1u << 4,
  kFileServiceAPI = 1u << 5,
  // What answers at each of the console's endpoints.
  kConsoleCore = kConsoleAPI | kCloudProxyAPI,
  kFirmwareStorage = kStorageV2API | kAccessoryAPI,
  kAllServices = (1u << 6) - 1,
};

// One plain-text gRPC listener hosting some of the stand-in services.
class Server {
 public:
  // `address` is "host:port"; port 0 picks a free port at Start.
  explicit Server(StandIns& state, std::string address = "127.0.0.1:0", unsigned services = kAllServices);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening. Throws vask::errors::Error (kUnavailable) when the
  // address cannot be bound, kConflict when already started.
  void Start();
  // Ends open streams with UNAVAILABLE and stops listening; waits for every
  // call in progress. Safe to call twice; a stopped server can start again
  // (on a new port when the address asked for port 0).
  void Stop();

  int Port() const;
  // "127.0.0.1:<port>", ready to dial.
  std::string Address() const;

 private:
  StandIns& state_;
  std::string address_;
  unsigned services_;
  std::mutex mu_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> port_{0};
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<grpc::Service>> handlers_;
};

}  // namespace sundrel::platform::contracts

/*
 * Runs a gRPC server whose handlers hold no logic of their own: each passes its request to a hub,
 * and tests steer those hubs through the references that StandIns exposes. Start builds the
 * handlers picked by a bit mask and binds the port. Stop raises a flag that the streams poll,
 * shuts gRPC down and then frees the handlers. The hubs belong to StandIns and not to the server,
 * so what a test has set survives a stop and a new start.
 */
#include "platform/contracts/server.h"

#include <chrono>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/cloud_proxy/v1/api.grpc.pb.h"
#include "proto/norvi/core/console/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/accessory/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/file_service/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/storage/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"
#pragma GCC diagnostic pop
#include "platform/contracts/hub_serve.h"
#include "vask/errors/error.h"

namespace sundrel::platform::contracts {

// Owns the hubs; the public members of StandIns are references into this object. A new RPC needs a
// hub here, a reference bound in the constructor, a line in Reset and a handler below.
struct StandIns::Hubs {
  StreamHub<console_v1::ConsoleStatusRequest, console_v1::ConsoleStatusResponse> console_status;
  UnaryHub<cloud_proxy_v1::TramelSystemLogsRequest, cloud_proxy_v1::TramelSystemLogsResponse> tramel_system_logs;
  StreamHub<storage_v2::DiskStateRequest, storage_v2::DiskStateResponse> disk_state;
  StreamHub<storage_v2::SpaceStateRequest, storage_v2::SpaceStateResponse> space_state;
  StreamHub<storage_v2::CacheSlotStateRequest, storage_v2::CacheSlotStateResponse> cache_slot_state;
  UnaryHub<accessory_v1::PeripheralExpandabilityStatusRequest, accessory_v1::PeripheralExpandabilityStatusResponse>
      peripheral_expandability_status;
  StreamHub<accessory_v1::PeripheralStateRequest, accessory_v1::PeripheralStateResponse> peripheral_state;
  // The two storage versions use the same message names, so the v1 hubs carry a suffix to keep
  // them apart from the v2 ones.
  StreamHub<storage_v1::SpaceStateRequest, storage_v1::SpaceStateResponse> space_state_v1;
  StreamHub<storage_v1::StorageSettingsRequest, storage_v1::StorageSettingsResponse> storage_settings_v1;
  StreamHub<file_service_v1::FileServiceEventRequest, file_service_v1::FileServiceEventResponse> file_service_event;
  StreamHub<file_service_v1::FileServiceSessionRequest, file_service_v1::FileServiceSessionResponse>
      file_service_session;
};

// Members are initialised in the order the class declares them, not the order written here, so
// hubs_ has to be declared ahead of the references that are bound through it.
StandIns::StandIns()
    : hubs_(std::make_unique<Hubs>()),
      console_status(hubs_->console_status),
      tramel_system_logs(hubs_->tramel_system_logs),
      disk_state(hubs_->disk_state),
      space_state(hubs_->space_state),
      cache_slot_state(hubs_->cache_slot_state),
      peripheral_expandability_status(hubs_->peripheral_expandability_status),
      peripheral_state(hubs_->peripheral_state),
      space_state_v1(hubs_->space_state_v1),
      storage_settings_v1(hubs_->storage_settings_v1),
      file_service_event(hubs_->file_service_event),
      file_service_session(hubs_->file_service_session) {}

// Defined here because destroying the unique_ptr needs the complete Hubs type.
StandIns::~StandIns() = default;

// Each hub locks only itself, so the reset is not one atomic step: a client may see its disk
// stream end while its peripheral stream is still open. The server keeps running and accepts new
// streams.
void StandIns::Reset() {
  console_status.Reset();
  tramel_system_logs.Reset();
  disk_state.Reset();
  space_state.Reset();
  cache_slot_state.Reset();
  peripheral_expandability_status.Reset();
  peripheral_state.Reset();
  space_state_v1.Reset();
  storage_settings_v1.Reset();
  file_service_event.Reset();
  file_service_session.Reset();
}

namespace {

using grpc::ServerContext;
using grpc::ServerWriter;
using grpc::Status;

// Handlers read the server's stop flag through this.
struct Stopping {
  // A pointer, so that every copy handed to a handler or to Serve reads the same flag; the flag
  // must outlive them all.
  const std::atomic<bool>* flag;
  bool operator()() const { return flag->load(); }
};

// A generated service whose calls the stand-ins answer.
template <class Generated>
class StandInService : public Generated {
 public:
  StandInService(StandIns& s, Stopping stop) : s_(s), stop_(stop) {}

 protected:
  StandIns& s_;
  Stopping stop_;
};

class ConsoleService final : public StandInService<console_v1::ConsoleAPI::Service> {
 public:
  using StandInService::StandInService;
  Status ConsoleStatus(ServerContext* c, const console_v1::ConsoleStatusRequest* req,
                       ServerWriter<console_v1::ConsoleStatusResponse>* w) override {
    // Blocks until the stream ends, so an open stream occupies a server thread throughout. Passing
    // stop_ is what lets it finish when the server stops.
    return s_.console_status.Serve(c, *req, w, stop_);
  }
};

// A unary call is answered at once by its hub, so it needs neither the context nor the stop flag.
class CloudProxyService final : public StandInService<cloud_proxy_v1::CloudProxyAPI::Service> {
 public:
  using StandInService::StandInService;
  Status TramelSystemLogs(ServerContext*, const cloud_proxy_v1::TramelSystemLogsRequest* req,
                          cloud_proxy_v1::TramelSystemLogsResponse* reply) override {
    return s_.tramel_system_logs.Serve(*req, reply);
  }
};

// Each stream has a hub of its own, so a test can fail or stall one, such as the disk state, while
// the other two go on.
class StorageV2Service final : public StandInService<storage_v2::StorageAPI::Service> {
 public:
  using StandInService::StandInService;
  Status DiskState(ServerContext* c, const storage_v2::DiskStateRequest* req,
                   ServerWriter<storage_v2::DiskStateResponse>* w) override {
    return s_.disk_state.Serve(c, *req, w, stop_);
  }
  Status SpaceState(ServerContext* c, const storage_v2::SpaceStateRequest* req,
                    ServerWriter<storage_v2::SpaceStateResponse>* w) override {
    return s_.space_state.Serve(c, *req, w, stop_);
  }
  Status CacheSlotState(ServerContext* c, const storage_v2::CacheSlotStateRequest* req,
                        ServerWriter<storage_v2::CacheSlotStateResponse>* w) override {
    return s_.cache_slot_state.Serve(c, *req, w, stop_);
  }
};

class AccessoryService final : public StandInService<accessory_v1::AccessoryAPI::Service> {
 public:
  using StandInService::StandInService;
  Status PeripheralExpandabilityStatus(ServerContext*, const accessory_v1::PeripheralExpandabilityStatusRequest* req,
                                       accessory_v1::PeripheralExpandabilityStatusResponse* reply) override {
    return s_.peripheral_expandability_status.Serve(*req, reply);
  }
  Status PeripheralState(ServerContext* c, const accessory_v1::PeripheralStateRequest* req,
                         ServerWriter<accessory_v1::PeripheralStateResponse>* w) override {
    return s_.peripheral_state.Serve(c, *req, w, stop_);
  }
};

// Shares the method name SpaceState with the v2 service but feeds from a separate hub, so setting
// a v2 state sends nothing to v1 clients.
class StorageV1Service final : public StandInService<storage_v1::StorageAPI::Service> {
 public:
  using StandInService::StandInService;
  Status SpaceState(ServerContext* c, const storage_v1::SpaceStateRequest* req,
                    ServerWriter<storage_v1::SpaceStateResponse>* w) override {
    return s_.space_state_v1.Serve(c, *req, w, stop_);
  }
  Status StorageSettings(ServerContext* c, const storage_v1::StorageSettingsRequest* req,
                         ServerWriter<storage_v1::StorageSettingsResponse>* w) override {
    return s_.storage_settings_v1.Serve(c, *req, w, stop_);
  }
};

class FileService final : public StandInService<file_service_v1::FileServiceAPI::Service> {
 public:
  using StandInService::StandInService;
  Status FileServiceEvent(ServerContext* c, const file_service_v1::FileServiceEventRequest* req,
                          ServerWriter<file_service_v1::FileServiceEventResponse>* w) override {
    return s_.file_service_event.Serve(c, *req, w, stop_);
  }
  Status FileServiceSession(ServerContext* c, const file_service_v1::FileServiceSessionRequest* req,
                            ServerWriter<file_service_v1::FileServiceSessionResponse>* w) override {
    return s_.file_service_session.Serve(c, *req, w, stop_);
  }
};

}  // namespace

// Only stores its arguments; nothing listens until Start. The handlers keep a reference to
// `state`, so it must outlive the server.
Server::Server(StandIns& state, std::string address, unsigned services)
    : state_(state), address_(std::move(address)), services_(services) {}

Server::~Server() { Stop(); }

void Server::Start() {
  std::lock_guard lock(mu_);
  // A second Start without a Stop throws and leaves the running server as it is.
  if (server_) throw vask::errors::Conflict("stand-in server already started");
  // Must be cleared before any stream is served: left true by an earlier Stop, it would end each
  // new stream at once with UNAVAILABLE.
  stopping_ = false;
  Stopping stop{&stopping_};
  // A Start that failed to listen leaves its handlers behind; they are dropped here.
  handlers_.clear();
  // A service whose bit is not set is never registered, so gRPC itself answers its calls with
  // UNIMPLEMENTED.
  if (services_ & kConsoleAPI) handlers_.push_back(std::make_unique<ConsoleService>(state_, stop));
  if (services_ & kCloudProxyAPI) handlers_.push_back(std::make_unique<CloudProxyService>(state_, stop));
  if (services_ & kStorageV2API) handlers_.push_back(std::make_unique<StorageV2Service>(state_, stop));
  if (services_ & kAccessoryAPI) handlers_.push_back(std::make_unique<AccessoryService>(state_, stop));
  if (services_ & kStorageV1API) handlers_.push_back(std::make_unique<StorageV1Service>(state_, stop));
  if (services_ & kFileServiceAPI) handlers_.push_back(std::make_unique<FileService>(state_, stop));

  grpc::ServerBuilder builder;
  // Without this two stand-ins could share one port and split its calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  // gRPC fills in `port` during BuildAndStart, not here. For an address ending in ":0" it is the
  // port the system picked, and it stays 0 if the bind failed.
  builder.AddListeningPort(address_, grpc::InsecureServerCredentials(), &port);
  // The builder takes raw pointers, so handlers_ must keep these objects alive for as long as the
  // server exists.
  for (auto& h : handlers_) builder.RegisterService(h.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    // Without this, a server built without a port would make the next Start report a conflict
    // instead of trying again.
    server_.reset();
    throw vask::errors::Unavailable(fmt::format("stand-in server cannot listen on {}", address_));
  }
  port_ = port;
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  // Set before Shutdown, which waits for open calls: idle streams notice the flag within about 20
  // ms and return. Otherwise they would hold the shutdown until its deadline.
  stopping_ = true;
  // Calls still running after two seconds are cancelled, which Drain also checks for.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  // The server goes before the handlers, since it holds raw pointers to them.
  server_.reset();
  handlers_.clear();
  port_ = 0;
}

// Zero before a successful Start and again after Stop.
int Server::Port() const { return port_; }

// Gives the loopback address whatever address_ says, so a server bound to all interfaces is still
// reached locally.
std::string Server::Address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace sundrel::platform::contracts

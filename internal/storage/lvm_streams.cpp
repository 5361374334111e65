/*
 * Wires the firmware's three state calls to the service that reconciles their messages. The
 * constructor copies the service's logger, clock and time settings into one StreamEnv and
 * describes each stream as a StreamSource: how to open it, where its last receive time is kept and
 * which service method takes a message. Start then runs ObserveStream once for each description,
 * on tasks spawned through the service. Impl is shared between this object and the running
 * observers.
 */
#include "internal/storage/lvm_streams.h"

#include <algorithm>

#include <grpcpp/channel.h>

#include "internal/storage/firmware_stream_loop.h"
#include "internal/storage/lvm_service.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"

namespace sundrel::storage {

using std::chrono::nanoseconds;

namespace {

namespace fw = norvi::firmware::storage::v2;

// The mask lists the parts of a space that are asked for; space.info is the part that holds the
// file system, raid groups and cache.
fw::SpaceStateRequest SpaceRequest() {
  fw::SpaceStateRequest r;
  for (const char* p : {"space.device", "space.state", "space.type", "space.info", "space.stats"}) {
    r.mutable_mask()->add_paths(p);
  }
  return r;
}

fw::DiskStateRequest DiskRequest() {
  fw::DiskStateRequest r;
  for (const char* p :
       {"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info", "slot.disk.stats"}) {
    r.mutable_mask()->add_paths(p);
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// The streams of one connection.

struct LvmStateStreams::Impl {
  StreamEnv env;
  std::shared_ptr<grpc::Channel> channel;  // kept open while an observer runs
  std::shared_ptr<fw::StorageAPI::Stub> stub;
  StreamSource<fw::SpaceStateResponse> space;
  StreamSource<fw::DiskStateResponse> disk;
  StreamSource<fw::CacheSlotStateResponse> cache_slot;
};

// The callbacks built here keep a plain pointer to the service, so the service has to outlive the
// observers.
LvmStateStreams::LvmStateStreams(LvmService& service, std::shared_ptr<grpc::Channel> channel, vask::ctx::Context ctx)
    : impl_(std::make_shared<Impl>()) {
  LvmService* s = &service;
  StreamEnv& env = impl_->env;
  env.logger = service.logger_;
  // Spawning through the service is what puts the observers in its wait group.
  env.spawn = [s](std::function<void()> fn) { s->Go(std::move(fn)); };
  env.clock = service.options_.stream_clock ? service.options_.stream_clock : SystemStreamClock();
  env.ctx = std::move(ctx);
  env.staleness_check_interval = GrpcSettingDuration(service.config_, "stalenessCheckInterval");
  env.staleness_threshold = GrpcSettingDuration(service.config_, "stalenessThreshold");
  env.slow_processing = GrpcSettingDuration(service.config_, "slowProcessingWarnThreshold");
  env.retry_interval = GrpcSettingDuration(service.config_, "retryInterval");
  // A positive interval is used unchanged for the retries; zero or a negative value selects the
  // growing waits instead.
  if (env.retry_interval <= nanoseconds::zero()) env.backoff = kStreamBackoff;
  // Has to come before `channel` is moved from below. Without a channel the stub is null, and
  // Start returns before any callback could use it.
  impl_->stub = channel ? std::shared_ptr<fw::StorageAPI::Stub>(fw::StorageAPI::NewStub(channel)) : nullptr;
  impl_->channel = std::move(channel);
  fw::StorageAPI::Stub* stub = impl_->stub.get();

  impl_->space = {
      .name = "SpaceState",
      .label = "space state",
      .received = "Received Space State",
      .last_recv = &service.space_state_last_recv_,
      .open_error = "SpaceState",
      .recv_error = "SpaceState recv",
      .open = [stub](grpc::ClientContext* c) { return stub->SpaceState(c, SpaceRequest()); },
      .process = [s](const fw::SpaceStateResponse& m) { s->UpdatePools(m.space()); },
  };
  impl_->disk = {
      .name = "DiskState",
      .label = "disk state",
      .received = "Received Disk State",
      .last_recv = &service.disk_state_last_recv_,
      .open_error = "DiskState",
      .recv_error = "DiskState recv",
      .open = [stub](grpc::ClientContext* c) { return stub->DiskState(c, DiskRequest()); },
      .process = [s](const fw::DiskStateResponse& m) { s->UpdateDisks(m.slot(), false); },
  };
  // Shares UpdateDisks with the disk stream; the flag `true` tells it that the bays are cache
  // bays. Only this source sets unsupported_line, the text logged when the firmware lacks the
  // call.
  impl_->cache_slot = {
      .name = "CacheSlotState",
      .label = "cache slot state",
      .received = "Received CacheSlotState",
      .last_recv = &service.cache_slot_last_recv_,
      .unsupported_line = "cache slot unsupported",
      .open_error = "CacheSlotState",
      .recv_error = "CacheSlotState recv",
      .open = [stub](grpc::ClientContext* c) { return stub->CacheSlotState(c, fw::CacheSlotStateRequest()); },
      .process = [s](const fw::CacheSlotStateResponse& m) { s->UpdateDisks(m.slot(), true); },
  };
}

LvmStateStreams::~LvmStateStreams() = default;

void LvmStateStreams::Start() {
  if (!impl_->stub) return;
  // Each task holds its own reference, so the environment, stub and sources live until the last
  // observer returns, even if this object is destroyed earlier.
  auto impl = impl_;
  impl->env.spawn([impl] { ObserveStream(impl->env, impl->space); });
  impl->env.spawn([impl] { ObserveStream(impl->env, impl->disk); });
  impl->env.spawn([impl] { ObserveStream(impl->env, impl->cache_slot); });
}

}  // namespace sundrel::storage

/*
 * Feeds the service's slot caches and disk refresh from the firmware's gRPC streams.
 * StartZfsStateStreams builds one shared Streams object with the environment, the stubs and three
 * stream descriptions, then spawns background tasks that hold a reference to it. ObserveStream
 * runs a description, whose process callback turns a message into slots or units and passes them
 * to the service. The expansion description is filled in with the other two but is watched only
 * after the expandability probe answers yes. The callbacks keep a raw pointer to the service, so
 * the service must outlive its tasks.
 */
#include "internal/storage/zfs_streams.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "internal/storage/firmware_stream_loop.h"
#include "internal/storage/zfs_service.h"
#include "proto/norvi/firmware/accessory/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"

namespace sundrel::storage {

namespace {

namespace fw = norvi::firmware::storage::v2;
namespace acc = norvi::firmware::accessory::v1;
using std::chrono::nanoseconds;

// The firmware trims its answer to the mask; the by-id name is asked for
// too, since it is what ties a disk to its pool.
fw::DiskStateRequest DiskRequest() {
  fw::DiskStateRequest r;
  for (const char* p : {"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info",
                        "slot.disk.stats", "slot.disk.identifier"}) {
    r.mutable_mask()->add_paths(p);
  }
  return r;
}

// The unit's index and presence are asked for too: a firmware that trims
// to the mask would leave every unit without them.
acc::PeripheralStateRequest PeripheralRequest() {
  acc::PeripheralStateRequest r;
  for (const char* p : {"peripheral.expansions.index", "peripheral.expansions.is_present",
                        "peripheral.expansions.info", "peripheral.expansions.status"}) {
    r.mutable_mask()->add_paths(p);
  }
  return r;
}

// The slots of one message as main-unit slots, in message order.
template <typename Slots>
std::vector<SlotDisk> MainUnitSlots(const Slots& slots) {
  std::vector<SlotDisk> out;
  out.reserve(static_cast<std::size_t>(slots.size()));
  for (const auto& s : slots) {
    // Each slot is copied out of the message into an object of its own, so the result stays valid
    // after the message is gone.
    out.push_back(SlotDisk{std::string(kEnclosureTypeMain), 0, std::make_shared<const FirmwareSlotDisk>(s)});
  }
  return out;
}

// Shared by the watcher tasks through a shared_ptr, so it lives until the last of them ends. The
// stubs are owned here because the open callbacks keep only raw pointers to them.
struct Streams {
  StreamEnv env;
  std::shared_ptr<grpc::Channel> channel;  // kept open while a watcher runs
  std::shared_ptr<fw::StorageAPI::Stub> storage;
  std::shared_ptr<acc::AccessoryAPI::Stub> accessory;
  StreamSource<fw::DiskStateResponse> disk;
  StreamSource<fw::CacheSlotStateResponse> cache_slot;
  StreamSource<acc::PeripheralStateResponse> expansion;
};

// Asks once whether expansion units are supported, retrying until an
// answer comes or the service stops; opens the expansion watcher on "yes".
void CheckPeripheralExpandabilityStatus(const std::shared_ptr<Streams>& st, nanoseconds retry) {
  const StreamEnv& env = st->env;
  while (!env.ctx.Done()) {
    // A ClientContext serves a single call, so each attempt builds a new one.
    grpc::ClientContext client;
    // Cancels the blocking call below when the service stops, and at once if the stop came
    // earlier. It is declared after the client context and so destroyed before it, which keeps the
    // callback from touching a dead context.
    std::stop_callback cancel(env.ctx.StopToken(), [&client] { client.TryCancel(); });
    acc::PeripheralExpandabilityStatusResponse reply;
    const grpc::Status status =
        st->accessory->PeripheralExpandabilityStatus(&client, acc::PeripheralExpandabilityStatusRequest(), &reply);
    if (status.ok()) {
      env.logger.Infof("console expansion support: {}", reply.supports_storage_expansion());
      // The watcher becomes a task of its own with its own reference to the streams, so the probe
      // can return.
      if (reply.supports_storage_expansion()) env.spawn([st] { ObserveStream(st->env, st->expansion); });
      return;
    }
    // A call cancelled by the stop fails too; leaving here keeps that from being logged as an
    // error.
    if (env.ctx.Done()) break;
    env.logger.Debugf("get peripheral expandability status error: {}", StreamStatusError(status).what());
    if (!env.clock->Sleep(env.ctx.StopToken(), retry)) return;
  }
  env.logger.Infof("grpc-stream: PeripheralExpandabilityStatus closed by client");
}

}  // namespace

void StartZfsStateStreams(ZfsService& svc, std::shared_ptr<grpc::Channel> channel, vask::ctx::Context ctx) {
  // Without a channel no watcher and no probe is started.
  if (!channel) return;
  auto st = std::make_shared<Streams>();
  ZfsService* s = &svc;
  const ZfsSettings& settings = svc.Settings();
  StreamEnv& env = st->env;
  env.logger = svc.Logger();
  env.spawn = [s](std::function<void()> fn) { s->Go(std::move(fn)); };
  env.clock = SystemStreamClock();
  env.ctx = std::move(ctx);
  env.staleness_check_interval = settings.staleness_check_interval;
  env.staleness_threshold = settings.staleness_threshold;
  env.slow_processing = settings.slow_processing_warn_threshold;
  // The settings already turned a missing or non-positive interval into 1 s.
  env.retry_interval = settings.retry_interval;
  st->storage = fw::StorageAPI::NewStub(channel);
  st->accessory = acc::AccessoryAPI::NewStub(channel);
  // The channel is moved last, since both stubs above are still made from it.
  st->channel = std::move(channel);
  // The callbacks below are stored inside the Streams object. If they captured the shared_ptr to
  // that object, it would own itself and never be freed, so they take plain stub pointers.
  fw::StorageAPI::Stub* storage = st->storage.get();
  acc::AccessoryAPI::Stub* accessory = st->accessory.get();

  st->disk = {
      .name = "DiskState",
      .label = "disk state",
      .received = "Received Disk State",
      .last_recv = &svc.disk_state_last_recv,
      .open_error = "DiskState",
      .recv_error = "DiskState recv",
      .open = [storage](grpc::ClientContext* c) { return storage->DiskState(c, DiskRequest()); },
      .process =
          [s](const fw::DiskStateResponse& m) {
            const std::vector<SlotDisk> slots = MainUnitSlots(m.slot());
            s->DiskSlotCache().MergeSlots(slots);
            UpdateZfsDisks(s->DiskRefresh(), slots);
          },
  };
  st->cache_slot = {
      .name = "CacheSlotState",
      .label = "cache slot state",
      .received = "Received CacheSlotState",
      .last_recv = &svc.cache_slot_last_recv,
      .unsupported_line = "cache slot unsupported",
      .open_error = "CacheSlotState",
      .recv_error = "CacheSlotState recv",
      .open = [storage](grpc::ClientContext* c) { return storage->CacheSlotState(c, fw::CacheSlotStateRequest()); },
      .process =
          [s](const fw::CacheSlotStateResponse& m) {
            const std::vector<SlotDisk> slots = MainUnitSlots(m.slot());
            s->CacheSlotSlotCache().MergeSlots(slots);
            s->UpdateCacheSlots(slots);
          },
  };
  const vask::logger::Logger logger = env.logger;
  st->expansion = {
      .name = "ExpansionState",
      .label = "expansion state",
      .received = "received expansions",
      .last_recv = &svc.expansion_last_recv,
      .open_error = "get peripheral state stream failed",
      .recv_error = "receive peripheral state failed",
      .open = [accessory](grpc::ClientContext* c) { return accessory->PeripheralState(c, PeripheralRequest()); },
      .usable =
          [logger](const acc::PeripheralStateResponse& m) {
            // An unset peripheral reads as a default message, whose unit list is empty as well.
            // Testing presence first lets the log tell the two cases apart.
            if (!m.has_peripheral()) {
              logger.Warnf("received peripheral state: peripheral is nil");
              return false;
            }
            if (m.peripheral().expansions_size() == 0) {
              logger.Warnf("received peripheral state: expansions is empty");
              return false;
            }
            return true;
          },
      .process = [s](const acc::PeripheralStateResponse& m) {
        UpdateExpansions(s->DiskRefresh(), s->ExpansionCache(), m.peripheral());
      },
  };

  const nanoseconds retry = settings.retry_interval;
  // All three descriptions must be complete before the first spawn, because from here on the tasks
  // read the shared object without a lock.
  env.spawn([st] { ObserveStream(st->env, st->disk); });
  env.spawn([st] { ObserveStream(st->env, st->cache_slot); });
  env.spawn([st, retry] { CheckPeripheralExpandabilityStatus(st, retry); });
}

}  // namespace sundrel::storage

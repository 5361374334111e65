/*
 * Keeps the service's pools and disks current from three gRPC server streams. Start runs one
 * Observe loop per stream through the service's Go; each loop calls Receive, which opens a
 * connection and hands its messages to the LvmService until the stream breaks, then waits and
 * connects again. A monitor beside each loop reads the stream's atomic `last_recv`, which Receive
 * stamps, and logs a warning when it grows old. Stopping the context ends reads, waits and
 * monitors alike. Settings come from the storage section, with fallbacks for those that are
 * missing or unreadable.
 */
#include "pkg/storage/lvm_streams.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>
#include <nlohmann/json.hpp>

#include "pkg/storage/lvm_service.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// Clock and settings.

namespace {

class SystemClock final : public StreamClock {
 public:
  std::int64_t NowNanos() const override {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  bool Sleep(const std::stop_token& stop, nanoseconds d) override {
    // Rounded up, so that a positive wait under a millisecond does not become zero.
    return SleepFor(stop, std::chrono::ceil<std::chrono::milliseconds>(d));
  }
};

std::optional<vask::config::Section> GrpcPart(const vask::config::Section& storage) {
  const nlohmann::json& raw = storage.Raw();
  if (!raw.is_object()) return std::nullopt;
  auto it = raw.find("grpc");
  if (it == raw.end() || !it->is_object()) return std::nullopt;
  return vask::config::Section(storage.Name() + ".grpc", *it);
}

// Looks for the key in the nested `grpc` object first, then asks the storage section itself for
// the dotted name, such as `grpc.retryInterval`. A read that throws a std::exception yields the
// fallback, so a malformed setting does not end an observer.
template <typename T, typename Read>
T GrpcSetting(const std::optional<vask::config::Section>& storage, std::string_view key, T fallback, Read read) {
  if (!storage) return fallback;
  try {
    if (auto part = GrpcPart(*storage); part && part->Has(key)) return read(*part, key, fallback);
    return read(*storage, fmt::format("grpc.{}", key), fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Positive values as they are, anything else as `fallback`.
nanoseconds PositiveOr(nanoseconds d, nanoseconds fallback) { return d > nanoseconds::zero() ? d : fallback; }

std::string Elapsed(nanoseconds d) { return vask::timeutil::FormatDuration(d); }

}  // namespace

std::shared_ptr<StreamClock> SystemStreamClock() {
  static const std::shared_ptr<StreamClock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::string GrpcSettingText(const std::optional<vask::config::Section>& storage, std::string_view key) {
  return GrpcSetting<std::string>(storage, key, {}, [](const vask::config::Section& s, std::string_view k,
                                                      std::string fallback) { return s.Text(k, fallback); });
}

// Zero stands for unset: the monitor and the slow-processing check then take their defaults, and
// Observe takes its growing backoff.
nanoseconds GrpcSettingDuration(const std::optional<vask::config::Section>& storage, std::string_view key) {
  return GrpcSetting<nanoseconds>(storage, key, nanoseconds::zero(),
                                  [](const vask::config::Section& s, std::string_view k, nanoseconds fallback) {
                                    return s.Duration(k, fallback);
                                  });
}

// ---------------------------------------------------------------------------
// Staleness monitor.

void StartStalenessMonitor(StalenessMonitorArgs a) {
  a.check_interval = PositiveOr(a.check_interval, kDefaultStalenessCheckInterval);
  a.threshold = PositiveOr(a.threshold, kDefaultStalenessThreshold);
  if (!a.clock) a.clock = SystemStreamClock();
  // Copied out first, because `a` is moved into the lambda before the call takes place, and
  // `a.spawn` can no longer be relied on by then.
  GroupSpawn spawn = a.spawn;
  spawn([a = std::move(a)] {
    // A false from Sleep ends the monitor. Until then a silent stream is reported anew at each
    // check, not just once.
    while (a.clock->Sleep(a.ctx.StopToken(), a.check_interval)) {
      // `last_recv` is a plain pointer, so the atomic behind it must outlive the monitor.
      const nanoseconds elapsed(a.clock->NowNanos() - a.last_recv->load());
      if (elapsed > a.threshold) {
        a.logger.Warnf("grpc-stream: {} no data received for {}, stream may be stalled", a.stream_name,
                       Elapsed(std::chrono::floor<std::chrono::seconds>(elapsed)));
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Observers.

namespace {

namespace fw = norvi::firmware::storage::v2;

// The error code of a stream the firmware does not implement.
inline constexpr std::string_view kCodeUnimplemented = "Unimplemented";

// Puts the status name both into the text and into the error's code, where Observe looks for
// Unimplemented. Statuses without a kind of their own stay kUnavailable, and one without a name
// here is shown by number: value 7 gives `Code(7)`.
errors::Error StatusError(const grpc::Status& status) {
  std::string name;
  errors::Kind kind = errors::Kind::kUnavailable;
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
      name = "Canceled";
      kind = errors::Kind::kCanceled;
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      name = "DeadlineExceeded";
      kind = errors::Kind::kTimeout;
      break;
    case grpc::StatusCode::UNIMPLEMENTED:
      name = std::string(kCodeUnimplemented);
      kind = errors::Kind::kUnsupported;
      break;
    case grpc::StatusCode::UNAVAILABLE: name = "Unavailable"; break;
    case grpc::StatusCode::INTERNAL: name = "Internal"; break;
    case grpc::StatusCode::UNKNOWN: name = "Unknown"; break;
    default: name = fmt::format("Code({})", static_cast<int>(status.error_code())); break;
  }
  return errors::Error(kind, fmt::format("rpc error: code = {} desc = {}", name, status.error_message()), name);
}

// What the observers of one connection share.
struct Env {
  vask::logger::Logger logger;
  std::optional<vask::config::Section> config;
  GroupSpawn spawn;
  std::shared_ptr<StreamClock> clock;
  vask::ctx::Context ctx;
  std::shared_ptr<grpc::Channel> channel;  // kept open while an observer runs
  std::shared_ptr<fw::StorageAPI::Stub> stub;
};

// One of the three streams.
template <typename Reply>
struct Stream {
  std::string_view name;      // in the receiver's lines and errors
  std::string_view label;     // in the observer's retry line
  std::string_view received;  // the debug line of each message
  // Points into the service; written by the observer and read by the monitor on another thread,
  // hence atomic.
  std::atomic<std::int64_t>* last_recv;
  // Whether an Unimplemented status ends the observer for good instead of leading to a retry.
  bool ends_when_unimplemented;
  std::function<std::unique_ptr<grpc::ClientReader<Reply>>(fw::StorageAPI::Stub&, grpc::ClientContext*)> open;
  std::function<void(const Reply&)> process;
};

// One stream connection: returns when the service is stopping, throws when
// the stream fails or ends. `got_message` tells whether anything arrived.
template <typename Reply>
void Receive(const Env& env, const Stream<Reply>& s, bool& got_message) {
  // A ClientContext serves a single call, so each connection makes a new one. It is declared
  // before the callback and the reader, which both use it and are destroyed first.
  grpc::ClientContext client;
  // Read blocks without a time-out; cancelling the call is what makes it return when the service
  // stops.
  std::stop_callback cancel(env.ctx.StopToken(), [&client] { client.TryCancel(); });
  auto closed = [&] { env.logger.Infof("grpc-stream: {} stream closed by client", s.name); };
  if (env.ctx.Done()) return closed();
  auto reader = s.open(*env.stub, &client);
  if (!reader) throw errors::Unavailable(fmt::format("{}: stream not opened", s.name));
  env.logger.Infof("grpc-stream: {} stream connected", s.name);
  Reply msg;
  // Read gives false both at a regular end and on failure; only Finish tells which it was.
  while (reader->Read(&msg)) {
    got_message = true;
    env.logger.Debugf("{}: {}", s.received, msg.ShortDebugString());
    // Stamped before processing, so that a slow reconciliation is not taken
    // for silence.
    s.last_recv->store(env.clock->NowNanos());
    const std::int64_t start = env.clock->NowNanos();
    try {
      s.process(msg);
    } catch (const std::exception& e) {
      // One message that cannot be applied must not end the observer; the
      // next message is the retry.
      env.logger.Errorf("grpc-stream: {} processing err: {}", s.name, e.what());
    }
    const nanoseconds took(env.clock->NowNanos() - start);
    const nanoseconds slow = PositiveOr(GrpcSettingDuration(env.config, "slowProcessingWarnThreshold"),
                                        kDefaultSlowProcessingWarnThreshold);
    if (took > slow) {
      env.logger.Warnf("grpc-stream: {} processing took {}", s.name,
                       Elapsed(std::chrono::floor<std::chrono::milliseconds>(took)));
    }
  }
  const grpc::Status status = reader->Finish();
  // Checked before the status, since a stop shows up as a cancelled call and would otherwise be
  // thrown as a failure.
  if (env.ctx.Done()) return closed();
  // Even a regular end is thrown, so that Observe waits before it reconnects rather than looping
  // without a pause.
  if (status.ok()) throw errors::Unavailable(fmt::format("{} recv: EOF", s.name));
  errors::Error err = StatusError(status);
  // Thrown without the `recv` wrapper, so that Observe finds the code on the error itself.
  if (s.ends_when_unimplemented && status.error_code() == grpc::StatusCode::UNIMPLEMENTED) throw err;
  throw errors::Error(fmt::format("{} recv", s.name), err);
}

// The observer loop of one stream, for the service's whole connection.
template <typename Reply>
void Observe(const Env& env, const Stream<Reply>& s) {
  // The monitor lives as long as this observer, and no longer than the service.
  auto monitor = std::make_shared<std::stop_source>();
  // Passes the service's stop on to the monitor, whose own source lets the end of this loop stop
  // it as well.
  std::stop_callback link(env.ctx.StopToken(), [monitor] { monitor->request_stop(); });
  // Counts silence from now on; an old or zero stamp would make the first check warn at once.
  s.last_recv->store(env.clock->NowNanos());
  StartStalenessMonitor(StalenessMonitorArgs{
      .ctx = env.ctx.WithStopToken(monitor->get_token()),
      .spawn = env.spawn,
      .logger = env.logger,
      .stream_name = std::string(s.name),
      .last_recv = s.last_recv,
      .check_interval = GrpcSettingDuration(env.config, "stalenessCheckInterval"),
      .threshold = GrpcSettingDuration(env.config, "stalenessThreshold"),
      .clock = env.clock,
  });

  nanoseconds backoff = nanoseconds::zero();
  while (!env.ctx.Done()) {
    bool got_message = false;
    try {
      Receive(env, s, got_message);
      // A normal return means the context is done, so the loop condition ends the loop here.
      continue;
    } catch (const std::exception& e) {
      // A connection that delivered at least one message starts the backoff over; only failures
      // without any message in between lengthen it.
      if (got_message) backoff = nanoseconds::zero();
      if (s.ends_when_unimplemented && errors::HasCode(e, kCodeUnimplemented)) {
        env.logger.Infof("cache slot unsupported: {}", e.what());
        break;
      }
      nanoseconds wait = GrpcSettingDuration(env.config, "retryInterval");
      if (wait <= nanoseconds::zero()) {
        // Used only without a positive `retryInterval`, which would give a constant wait. Failures
        // in a row wait one, two, then four times kStreamBackoffInitial, and so on up to
        // kStreamBackoffMax.
        backoff = backoff == nanoseconds::zero() ? kStreamBackoffInitial : std::min(backoff * 2, kStreamBackoffMax);
        wait = backoff;
      }
      env.logger.Warnf("{} stream disconnected, retrying in {}: {}", s.label, Elapsed(wait), e.what());
      // A false means the stop came during the wait, so no further connection is tried.
      if (!env.clock->Sleep(env.ctx.StopToken(), wait)) break;
    }
  }
  // Needed when the loop ended on an unsupported stream: the service runs on, and the monitor
  // would keep warning about a stream nobody reads.
  monitor->request_stop();
}

fw::SpaceStateRequest SpaceRequest() {
  fw::SpaceStateRequest r;
  // The mask names the fields the reply should carry; a field that UpdatePools comes to need has
  // to be listed here too.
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
  Env env;
  Stream<fw::SpaceStateResponse> space;
  Stream<fw::DiskStateResponse> disk;
  Stream<fw::CacheSlotStateResponse> cache_slot;
};

LvmStateStreams::LvmStateStreams(LvmService& service, std::shared_ptr<grpc::Channel> channel, vask::ctx::Context ctx)
    : impl_(std::make_shared<Impl>()) {
  // The lambdas below keep this bare pointer, so the service must outlive the observers that run
  // them.
  LvmService* s = &service;
  Env& env = impl_->env;
  env.logger = service.logger_;
  env.config = service.config_;
  env.spawn = [s](std::function<void()> fn) { s->Go(std::move(fn)); };
  env.clock = service.options_.stream_clock ? service.options_.stream_clock : SystemStreamClock();
  env.ctx = std::move(ctx);
  // The stub is made before the channel is moved away on the next line. Without a channel it stays
  // null, and Start then does nothing.
  env.stub = channel ? std::shared_ptr<fw::StorageAPI::Stub>(fw::StorageAPI::NewStub(channel)) : nullptr;
  env.channel = std::move(channel);

  impl_->space = {
      .name = "SpaceState",
      .label = "space state",
      .received = "Received Space State",
      .last_recv = &service.space_state_last_recv_,
      .ends_when_unimplemented = false,
      .open = [](fw::StorageAPI::Stub& stub, grpc::ClientContext* c) { return stub.SpaceState(c, SpaceRequest()); },
      .process = [s](const fw::SpaceStateResponse& m) { s->UpdatePools(m.space()); },
  };
  impl_->disk = {
      .name = "DiskState",
      .label = "disk state",
      .received = "Received Disk State",
      .last_recv = &service.disk_state_last_recv_,
      .ends_when_unimplemented = false,
      .open = [](fw::StorageAPI::Stub& stub, grpc::ClientContext* c) { return stub.DiskState(c, DiskRequest()); },
      .process = [s](const fw::DiskStateResponse& m) { s->UpdateDisks(m.slot(), false); },
  };
  // Cache slots go through UpdateDisks like the disk stream, told apart by the flag `true`. This
  // is the one stream whose observer gives up when the firmware does not implement it.
  impl_->cache_slot = {
      .name = "CacheSlotState",
      .label = "cache slot state",
      .received = "Received CacheSlotState",
      .last_recv = &service.cache_slot_last_recv_,
      .ends_when_unimplemented = true,
      .open = [](fw::StorageAPI::Stub& stub,
                 grpc::ClientContext* c) { return stub.CacheSlotState(c, fw::CacheSlotStateRequest()); },
      .process = [s](const fw::CacheSlotStateResponse& m) { s->UpdateDisks(m.slot(), true); },
  };
}

LvmStateStreams::~LvmStateStreams() = default;

void LvmStateStreams::Start() {
  if (!impl_->env.stub) return;
  // Each observer holds a share of the Impl, so destroying the LvmStateStreams neither stops the
  // observers nor frees what they use; the context's stop ends them.
  auto impl = impl_;
  impl->env.spawn([impl] { Observe(impl->env, impl->space); });
  impl->env.spawn([impl] { Observe(impl->env, impl->disk); });
  impl->env.spawn([impl] { Observe(impl->env, impl->cache_slot); });
}

}  // namespace sundrel::storage

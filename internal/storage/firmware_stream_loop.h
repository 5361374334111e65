#pragma once

// The observer loop of one firmware server stream, shared by both backends:
// open the stream, stamp and process every message (timing the processing),
// reopen after a pause when it fails or ends, and end with the service
// context. Only the stream adapters include this header (it pulls in gRPC).
//
//   StreamEnv env{.logger = l, .spawn = spawn, .clock = clock, .ctx = ctx, ...};
//   StreamSource<fw::DiskStateResponse> disk{.name = "DiskState", ...};
//   spawn([=] { ObserveStream(env, disk); });

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "internal/storage/firmware_streams.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::storage {

// The error code of a call the firmware does not implement.
inline constexpr std::string_view kStreamCodeUnimplemented = "Unimplemented";

// A failed call's status as an error, its code name as the error's code.
vask::errors::Error StreamStatusError(const grpc::Status& status);

// What the observers of one connection share.
struct StreamEnv {
  vask::logger::Logger logger;
  GroupSpawn spawn;
  std::shared_ptr<StreamClock> clock;
  vask::ctx::Context ctx;  // the service context
  std::chrono::nanoseconds staleness_check_interval{0};
  std::chrono::nanoseconds staleness_threshold{0};
  std::chrono::nanoseconds slow_processing{0};  // zero or less: 200 ms
  // The pause before the next attempt: `retry_interval` each time, or with
  // a back-off policy the pauses of each observer's own back-off, begun
  // again after a connection that delivered a message.
  std::chrono::nanoseconds retry_interval{0};
  std::optional<vask::retry::Policy> backoff;
};

// One stream.
template <typename Reply>
struct StreamSource {
  std::string_view name;      // in the receiver's lines and errors
  std::string_view label;     // in the observer's retry line
  std::string_view received;  // the debug line of each message
  std::atomic<std::int64_t>* last_recv = nullptr;
  // Whether an Unimplemented answer ends the observer for good, with this
  // info line ("... unsupported: <error>").
  std::string_view unsupported_line;
  // The error texts: a failed open, a failed receive.
  std::string_view open_error;  // "DiskState"
  std::string_view recv_error;  // "DiskState recv"
  std::function<std::unique_ptr<grpc::ClientReader<Reply>>(grpc::ClientContext*)> open;
  // Empty: every message is used. Else a message it refuses (after logging
  // why) neither stamps the stream nor is processed.
  std::function<bool(const Reply&)> usable;
  std::function<void(const Reply&)> process;
};

// One stream connection: returns when the service is stopping, throws when
// the stream fails or ends. `got_message` tells whether anything arrived.
template <typename Reply>
void ReceiveStream(const StreamEnv& env, const StreamSource<Reply>& s, bool& got_message) {
  namespace errors = vask::errors;
  grpc::ClientContext client;
  std::stop_callback cancel(env.ctx.StopToken(), [&client] { client.TryCancel(); });
  auto closed = [&] { env.logger.Infof("grpc-stream: {} stream closed by client", s.name); };
  if (env.ctx.Done()) return closed();
  auto reader = s.open(&client);
  if (!reader) throw errors::Unavailable(fmt::format("{}: stream not opened", s.open_error));
  env.logger.Infof("grpc-stream: {} stream connected", s.name);
  Reply msg;
  while (reader->Read(&msg)) {
    got_message = true;
    env.logger.Debugf("{}: {}", s.received, msg.ShortDebugString());
    if (s.usable && !s.usable(msg)) continue;
    // Stamped before processing, so that a slow update is not taken for
    // silence.
    s.last_recv->store(env.clock->NowNanos());
    const std::int64_t start = env.clock->NowNanos();
    try {
      s.process(msg);
    } catch (const std::exception& e) {
      // One message that cannot be applied must not end the observer; the
      // next message is the retry.
      env.logger.Errorf("grpc-stream: {} processing err: {}", s.name, e.what());
    }
    const std::chrono::nanoseconds took(env.clock->NowNanos() - start);
    if (took > PositiveOr(env.slow_processing, kDefaultSlowProcessingWarnThreshold)) {
      env.logger.Warnf("grpc-stream: {} processing took {}", s.name,
                       vask::timeutil::FormatDuration(std::chrono::floor<std::chrono::milliseconds>(took)));
    }
  }
  const grpc::Status status = reader->Finish();
  if (env.ctx.Done()) return closed();
  if (status.ok()) throw errors::Unavailable(fmt::format("{}: EOF", s.recv_error));
  errors::Error err = StreamStatusError(status);
  if (!s.unsupported_line.empty() && status.error_code() == grpc::StatusCode::UNIMPLEMENTED) throw err;
  throw errors::Error(std::string(s.recv_error), err);
}

// The observer loop of one stream, for the service's whole connection. Its
// staleness monitor lives exactly as long as the loop.
template <typename Reply>
void ObserveStream(const StreamEnv& env, const StreamSource<Reply>& s) {
  auto monitor = std::make_shared<std::stop_source>();
  std::stop_callback link(env.ctx.StopToken(), [monitor] { monitor->request_stop(); });
  s.last_recv->store(env.clock->NowNanos());
  StartStalenessMonitor(StalenessMonitorArgs{
      .ctx = env.ctx.WithStopToken(monitor->get_token()),
      .spawn = env.spawn,
      .logger = env.logger,
      .stream_name = std::string(s.name),
      .last_recv = s.last_recv,
      .check_interval = env.staleness_check_interval,
      .threshold = env.staleness_threshold,
      .clock = env.clock,
  });

  std::optional<vask::retry::Backoff> backoff;
  while (!env.ctx.Done()) {
    bool got_message = false;
    try {
      ReceiveStream(env, s, got_message);
      continue;
    } catch (const std::exception& e) {
      if (got_message) backoff.reset();
      if (!s.unsupported_line.empty() && vask::errors::HasCode(e, kStreamCodeUnimplemented)) {
        env.logger.Infof("{}: {}", s.unsupported_line, e.what());
        break;
      }
      std::chrono::nanoseconds wait = env.retry_interval;
      if (env.backoff) {
        if (!backoff) backoff.emplace(*env.backoff);
        // The policy sets no limit: a pause always comes.
        wait = backoff->Next().value_or(env.backoff->max_interval);
      }
      env.logger.Warnf("{} stream disconnected, retrying in {}: {}", s.label, vask::timeutil::FormatDuration(wait),
                       e.what());
      if (!env.clock->Sleep(env.ctx.StopToken(), wait)) break;
    }
  }
  monitor->request_stop();
}

}  // namespace sundrel::storage

#pragma once

// What both backends' firmware state streams share: the clock they read,
// the stream settings of the "grpc" part of the "storage" section, and the
// watchdog that warns when a stream has gone quiet. The observer loop
// itself is in firmware_stream_loop.h, for the few files that speak gRPC.
//
//   StartStalenessMonitor({.ctx = ctx, .spawn = spawn, .logger = logger,
//                          .stream_name = "DiskState", .last_recv = &stamp});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vask/config/section.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace sundrel::storage {

// Time as the observers and monitors see it; tests hand in one they move
// by hand.
class StreamClock {
 public:
  virtual ~StreamClock() = default;
  // Unix time in nanoseconds.
  virtual std::int64_t NowNanos() const = 0;
  // Waits `d`, or less when `stop` is asked to stop; false in that case.
  virtual bool Sleep(const std::stop_token& stop, std::chrono::nanoseconds d) = 0;
};

// The system's clock.
std::shared_ptr<StreamClock> SystemStreamClock();

// Defaults of the stream settings of the "grpc" part of the "storage" section.
inline constexpr std::chrono::nanoseconds kDefaultStalenessCheckInterval = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kDefaultStalenessThreshold = std::chrono::seconds(900);
inline constexpr std::chrono::nanoseconds kDefaultSlowProcessingWarnThreshold = std::chrono::milliseconds(200);
// Without a configured retry interval the LVM/Btrfs observers wait 1 s
// first and double the wait up to 30 s while failures go on, so that a
// firmware service that is down is not dialled in a tight loop.
inline constexpr vask::retry::Policy kStreamBackoff{.initial = std::chrono::seconds(1),
                                                   .multiplier = 2,
                                                   .randomization = 0,
                                                   .max_interval = std::chrono::seconds(30)};

// The value of `key` of the section's "grpc" object (or of the flat key
// "grpc.<key>"). A value of the wrong type reads as absent.
std::string GrpcSettingText(const std::optional<vask::config::Section>& storage, std::string_view key);
std::chrono::nanoseconds GrpcSettingDuration(const std::optional<vask::config::Section>& storage,
                                             std::string_view key);

// Positive durations as they are, anything else as `fallback`.
std::chrono::nanoseconds PositiveOr(std::chrono::nanoseconds d, std::chrono::nanoseconds fallback);

// Starts a task counted in a wait group; the task returns when it is done.
using GroupSpawn = std::function<void(std::function<void()>)>;

struct StalenessMonitorArgs {
  vask::ctx::Context ctx;  // its cancellation ends the monitor
  GroupSpawn spawn;
  vask::logger::Logger logger;
  std::string stream_name;  // "SpaceState", "DiskState", "CacheSlotState", ...
  const std::atomic<std::int64_t>* last_recv = nullptr;  // Unix nanoseconds
  std::chrono::nanoseconds check_interval{0};  // zero or less: 120 s
  std::chrono::nanoseconds threshold{0};       // zero or less: 900 s
  std::shared_ptr<StreamClock> clock;          // null: the system's
};

// Starts the watchdog and returns at once. On every check it warns
// "grpc-stream: <name> no data received for <elapsed>, stream may be
// stalled" while the silence is longer than the threshold; it never touches
// the stream itself.
void StartStalenessMonitor(StalenessMonitorArgs args);

}  // namespace sundrel::storage

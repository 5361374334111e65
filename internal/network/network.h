#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/network/errors.h"
#include "internal/network/source.h"
#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::network {

using orvane::network::Hook;
using orvane::network::Interface;
using orvane::network::Network;

// Current throughput summed over the physical interfaces.
struct NetworkIOStat {
  double receive_kbps = 0;   // KiB per second
  double transmit_kbps = 0;  // KiB per second
  // When the sample was taken; the zero (default) time means no sample.
  std::chrono::system_clock::time_point timestamp{};
  bool operator==(const NetworkIOStat&) const = default;
};

// {"receiveKBPS":..,"transmitKBPS":..,"timestamp":"RFC 3339 time"}; the zero
// time is written "0001-01-01T00:00:00Z".
void to_json(nlohmann::json& j, const NetworkIOStat& s);

// The kernel's running byte counters of one interface.
struct InterfaceStats {
  std::uint64_t receive_bytes = 0;
  std::uint64_t transmit_bytes = 0;
};
using Snapshot = std::map<std::string, InterfaceStats>;

// Reads the counters of every interface; throws on failure.
using CounterReader = std::function<Snapshot()>;

// The counters of /proc/net/dev.
Snapshot ReadProcNetDev(const std::string& path = "/proc/net/dev");

// True for interfaces that never count: loopback, container bridges, virtual
// pairs, link aggregates and bonds, in any letter case.
bool IsExcludedInterface(std::string_view name);

// KiB per second received and transmitted between two snapshots `elapsed`
// apart. Interfaces missing from `current` or whose counters went down are
// skipped (with a warning); under 10 ms nothing is computed.
std::pair<double, double> CalculateRates(const Snapshot& previous, const Snapshot& current,
                                         std::chrono::nanoseconds elapsed, const vask::logger::Logger& logger);

struct MonitorOptions {
  CounterReader reader;                                 // default: ReadProcNetDev
  std::chrono::milliseconds sample_interval{1000};      // sampler tick
  std::chrono::milliseconds idle_timeout{60000};        // sampler ends after this long without a request
  std::chrono::milliseconds wait_timeout{3000};         // GetLatestStats gives up after this
  std::chrono::milliseconds poll_interval{50};          // GetLatestStats re-checks this often
};

// Measures the console's current network throughput. Samples only while
// asked: GetLatestStats starts a sampler on demand, which ends by itself
// after the idle time-out without a request.
class Monitor {
 public:
  explicit Monitor(vask::logger::Logger logger, MonitorOptions options = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The latest sample, waiting up to the wait time-out for the first one.
  // Throws vask::errors::Error (kind timeout, code kErrStatsTimeout).
  NetworkIOStat GetLatestStats();
  bool Running() const { return running_.load(); }

 private:
  void StartSampler();
  void Sample(std::stop_token stop);
  void StoreStat(const NetworkIOStat& stat);
  static std::int64_t NowTicks();

  vask::logger::Logger logger_;
  MonitorOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> last_access_{0};  // steady-clock nanoseconds
  mutable std::shared_mutex stats_mu_;
  NetworkIOStat latest_stat_;
  std::mutex sampler_mu_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::jthread sampler_;
};

// Tells whether an address lies in one of the console's own IPv4 networks.
class Detector {
 public:
  explicit Detector(const Source& mgr) : mgr_(mgr) {}
  // Text that is no address matches nothing. Throws vask::errors::Error
  // (code kErrMissingNetworkInfo) while the console has not reported its
  // network.
  bool IsFromLocal(std::string_view address) const;

 private:
  const Source& mgr_;
};

// Receives the framework's network-changed notifications and hands them to
// the callbacks registered with it, in registration order. A callback runs
// until the handle its registration returned goes.
class Handler {
 public:
  using Callback = std::function<void(const network::Network&)>;

  explicit Handler(vask::logger::Logger logger);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const Hook& GetHook() const { return hook_; }
  vask::observer::hooks::Handle AddOnChangedCallback(Callback callback) {
    return on_changed_callbacks_.Add(std::move(callback));
  }
  void OnChangedHandler(const network::Network& network);

 private:
  Hook hook_;
  vask::logger::Logger logger_;
  vask::observer::hooks::List<void(const network::Network&)> on_changed_callbacks_;
};

}  // namespace sundrel::network

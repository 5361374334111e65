#pragma once

// The io-statistics monitor of the ZFS backend: one long-running
// "zstgcore pool iostat -p <pool> 60" per pool, each report line turned into
// a read and a write rate in KB/s for the service. A health check restarts
// every monitor whose process ended; stopping a pool's monitor or the whole
// manager ends its process.
//
//   ZfsIOStatMonitor m(logger, [&](auto& id, double r, double w) {...}, pool_ids);
//   m.Start();                    // a monitor per pool, and the health check
//   m.StartPoolMonitor("P2");     // a new pool
//   m.Close();                    // no pool tool process is left

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/storage/zfs_service.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

using ZfsIOStatUpdate = std::function<void(const std::string& pool_id, double read_kbps, double write_kbps)>;

// The rates of one report line: its last two fields in bytes per second,
// divided by 1024. None for a line of fewer than 7 fields or whose two last
// fields are no numbers (the tool's header and separator lines).
std::optional<std::pair<double, double>> ParseZfsIOStatLine(std::string_view line);

class ZfsIOStatMonitor : public ZfsComponent {
 public:
  ZfsIOStatMonitor(vask::logger::Logger logger, ZfsIOStatUpdate update,
                   std::function<std::vector<std::string>()> pool_ids,
                   std::chrono::nanoseconds health_interval = std::chrono::seconds(30));
  ~ZfsIOStatMonitor() override;

  // Starts a monitor for every pool and the health check. A closed manager
  // may be started again.
  void Start() override;
  void Close() override;
  // A monitor for the pool unless one runs; throws when its process cannot
  // be started (nothing is kept then).
  void StartPoolMonitor(const std::string& pool_id);
  void StopPoolMonitor(const std::string& pool_id);
  // The pools with a monitor, and how many of them have a running process.
  std::vector<std::string> Monitored() const;
  int Running() const;

 private:
  struct Monitor {
    std::string pool_id;
    std::atomic<bool> running{false};
    std::optional<std::stop_source> cancel;
    std::thread reader;
  };
  void StartMonitor(Monitor& m);
  static void Finish(Monitor& m);
  void HealthLoop(std::stop_token stop);
  void ProcessLine(const std::string& pool_id, std::string_view line);

  vask::logger::Logger logger_;
  ZfsIOStatUpdate update_;
  std::function<std::vector<std::string>()> pool_ids_;
  std::chrono::nanoseconds health_interval_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Monitor>> monitors_;
  bool started_ = false;
  std::optional<std::stop_source> cancel_;
  std::jthread health_;
};

}  // namespace sundrel::storage

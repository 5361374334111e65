#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/zdc/drivequota/errors.h"
#include "internal/zdc/throttle/throttle.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::client {
class Daemon;
}

namespace sundrel::zdc::drivequota {

// The quota of one drive. From the daemon all three are bytes; for a USB
// drive `limit` is in units of 10^9 bytes (the unit drive quotas are kept
// in) while `usage` and `avail` are bytes.
struct QuotaInfo {
  std::int64_t avail = 0;
  std::int64_t limit = 0;
  std::int64_t usage = 0;

  std::int64_t GetAvail() const { return avail; }
  std::int64_t GetLimit() const { return limit; }
  std::int64_t GetUsage() const { return usage; }
  bool operator==(const QuotaInfo&) const = default;
};

// The realtime quota of drives.
class Service {
 public:
  virtual ~Service() = default;
  // The quota of the drive at this OS path. Throws the parse error, the
  // daemon's or statfs's error, or kErrRequestThrottled.
  virtual QuotaInfo RealtimeQuota(const std::string& drive_path) = 0;
};

// Asks the configuration daemon at most once per interval per drive; a USB
// drive's quota comes from its file system instead. Each drive gets its own
// throttler on its first request, kept for the life of the service.
class DriveQuotaService : public Service {
 public:
  // `zdc` and `paths` (the pools' service paths, which place the drives)
  // must outlive the service; `throttle_time` is the drive-config setting
  // "realtimeQuotaThrottleTime".
  DriveQuotaService(client::Daemon& zdc, const zdpath::ServicePaths& paths, std::chrono::nanoseconds throttle_time);
  ~DriveQuotaService() override;

  QuotaInfo RealtimeQuota(const std::string& drive_path) override;
  // Ends every throttler's tasks and releases their pending requests.
  void Stop();

 private:
  std::shared_ptr<throttle::Throttler> ThrottlerOf(const std::string& key);

  client::Daemon& zdc_;
  const zdpath::ServicePaths& paths_;
  std::stop_source stop_;
  vask::ctx::Context ctx_;
  std::chrono::nanoseconds throttle_time_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<throttle::Throttler>> throttlers_;
};

// The quota of a USB drive from statfs of its folder; statfs's error is
// thrown unchanged.
QuotaInfo GetUSBQuotaInfo(const std::string& path);
// The same from the statfs figures: block size, total, free, and available
// to unprivileged users.
QuotaInfo USBQuotaFromStatfs(std::uint64_t block_size, std::uint64_t total, std::uint64_t free,
                             std::uint64_t avail);

}  // namespace sundrel::zdc::drivequota

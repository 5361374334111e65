#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vask/errors/error.h"

namespace sundrel::client {
class Daemon;
}
namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::zdc::quotagroup {

// The daemon's quota groups.
enum class QuotaGroup : int { kUnspecified = 0, kGlobal = 1, kPersonalDrive = 2, kShareDrive = 3, kInternal = 4 };

struct GroupQuota {
  std::int64_t avail = 0;
  std::int64_t limit = 0;
  std::int64_t usage = 0;
};

// The one daemon request this package needs.
class QuotaGroupGet {
 public:
  virtual ~QuotaGroupGet() = default;
  // A reply without a quota message gives zeros.
  virtual GroupQuota DriveQuotaGroupGet(const std::string& path, QuotaGroup group, bool with_writes_uncommitted) = 0;
};

// QuotaGroupGet over the configuration daemon client, which must outlive it.
class ClientQuotaGroupGet : public QuotaGroupGet {
 public:
  explicit ClientQuotaGroupGet(client::Daemon& zdc) : zdc_(zdc) {}
  GroupQuota DriveQuotaGroupGet(const std::string& path, QuotaGroup group, bool with_writes_uncommitted) override;

 private:
  client::Daemon& zdc_;
};

// A pool's usage split by quota group, in bytes. The four numbers add up to
// the global group's usage plus its free space. `error` holds the failures
// of the group requests, combined; the numbers are still usable then (a
// failed group counts as zeros).
struct PoolGroupUsage {
  std::int64_t personal_drive_usage = 0;
  std::int64_t shared_drive_usage = 0;
  std::int64_t other_usage = 0;
  std::int64_t free = 0;
  std::optional<vask::errors::Error> error;
};

// The usage of the minimum pool (its service path from `paths`).
PoolGroupUsage GetMinPoolGroupUsage(QuotaGroupGet& zdc, const zdpath::ServicePaths& paths);
PoolGroupUsage GetMinPoolGroupUsage(client::Daemon& zdc, const zdpath::ServicePaths& paths);
// The usage of the pool whose service folder is `path`: always all three
// requests (global, personal drive, share drive, with uncommitted writes).
PoolGroupUsage GetPoolGroupUsage(QuotaGroupGet& zdc, const std::string& path);

}  // namespace sundrel::zdc::quotagroup

/*
 * Finds the quota of the drive that a path belongs to, from statfs for a USB drive and from the
 * daemon for others. Requests pass through a throttler kept per drive, so drives do not use up
 * each other's turns. The throttlers share one context, which Stop and the destructor end.
 */
#include "internal/zdc/drivequota/drivequota.h"

#include <sys/statfs.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"

namespace sundrel::zdc::drivequota {

namespace errors = vask::errors;

// ctx_ takes its token from stop_, which therefore has to stay declared before it.
DriveQuotaService::DriveQuotaService(client::Daemon& zdc, const zdpath::ServicePaths& paths,
                                     std::chrono::nanoseconds throttle_time)
    : zdc_(zdc), paths_(paths), ctx_(vask::ctx::Background().WithStopToken(stop_.get_token())), throttle_time_(throttle_time) {}

DriveQuotaService::~DriveQuotaService() { Stop(); }

void DriveQuotaService::Stop() { stop_.request_stop(); }

// The lock covers just the map; the quota request itself runs without it.
std::shared_ptr<throttle::Throttler> DriveQuotaService::ThrottlerOf(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& t = throttlers_[key];
  if (!t) t = throttle::NewThrottler(ctx_, throttle_time_);
  return t;
}

QuotaInfo DriveQuotaService::RealtimeQuota(const std::string& drive_path) {
  zdpath::ParsedDrivePath parsed;
  try {
    parsed = zdpath::ParseDrivePath(paths_, drive_path);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "parse drive path '{}' failed", drive_path);
  }
  std::string key = parsed.drive->String();
  bool usb = parsed.drive->IsUSB();

  // If both stay empty, Run returned without calling the function, and the request counts as
  // throttled.
  std::optional<QuotaInfo> answer;
  std::exception_ptr failure;
  ThrottlerOf(key)->Run([&] {
    try {
      if (usb) {
        answer = GetUSBQuotaInfo(key);
      } else {
        std::optional<client::QuotaInfo> q = zdc_.DriveQuotaGet(key, false);
        // No quota from the daemon is no error: the answer is then all zeros.
        QuotaInfo info;
        if (q) info = QuotaInfo{q->avail, q->limit, q->usage};
        answer = info;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  if (!answer) throw errors::Error(errors::Kind::kCanceled, "request throttled", std::string(kErrRequestThrottled));
  return *answer;
}

// With 4096-byte blocks, 1000000 in total, 250000 free and 200000 available, limit is 4, usage
// 3072000000 and avail 819200000. The division rounds down, so a drive below 10^9 bytes has limit
// 0.
QuotaInfo USBQuotaFromStatfs(std::uint64_t block_size, std::uint64_t total, std::uint64_t free,
                             std::uint64_t avail) {
  QuotaInfo q;
  q.limit = static_cast<std::int64_t>(total * block_size / 1000000000ULL);
  q.usage = static_cast<std::int64_t>((total - free) * block_size);
  q.avail = static_cast<std::int64_t>(avail * block_size);
  return q;
}

QuotaInfo GetUSBQuotaInfo(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) throw osext::PathError("statfs", path, errno);
  return USBQuotaFromStatfs(static_cast<std::uint64_t>(st.f_bsize), st.f_blocks, st.f_bfree, st.f_bavail);
}

}  // namespace sundrel::zdc::drivequota

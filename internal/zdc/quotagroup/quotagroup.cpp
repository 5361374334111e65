/*
 * Splits a storage pool's usage into personal, shared, other and free bytes. Three group requests
 * go to the daemon through the QuotaGroupGet interface, and the remainder is computed from their
 * answers. A failure does not throw: it is collected in the result's error next to whatever
 * numbers could be had.
 */
#include "internal/zdc/quotagroup/quotagroup.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::zdc::quotagroup {

namespace errors = vask::errors;

GroupQuota ClientQuotaGroupGet::DriveQuotaGroupGet(const std::string& path, QuotaGroup group,
                                                   bool with_writes_uncommitted) {
  std::optional<client::QuotaInfo> q =
      zdc_.DriveQuotaGroupGet(path, static_cast<client::QuotaGroup>(group), with_writes_uncommitted);
  if (!q) return {};
  return GroupQuota{q->avail, q->limit, q->usage};
}

PoolGroupUsage GetPoolGroupUsage(QuotaGroupGet& zdc, const std::string& path) {
  std::vector<errors::Error> failures;
  // Turns a failed request into zeros plus a recorded error that names the group, so the remaining
  // requests still run.
  auto get = [&](QuotaGroup group, std::string_view what) {
    try {
      return zdc.DriveQuotaGroupGet(path, group, true);
    } catch (const std::exception& e) {
      failures.push_back(errors::Wrapf(e, "{}", what));
      return GroupQuota{};
    }
  };
  GroupQuota global = get(QuotaGroup::kGlobal, "group global quota");
  GroupQuota personal = get(QuotaGroup::kPersonalDrive, "group personal drive quota");
  GroupQuota shared = get(QuotaGroup::kShareDrive, "group shared drive quota");

  PoolGroupUsage out;
  out.personal_drive_usage = personal.usage;
  out.shared_drive_usage = shared.usage;
  // The rest is derived: with 9700 global, 4000 personal and 5000 shared bytes it is 700. It turns
  // negative when the global request failed but another one did not.
  out.other_usage = global.usage - personal.usage - shared.usage;
  out.free = global.avail;
  if (failures.size() == 1) {
    out.error = failures.front();
  } else if (!failures.empty()) {
    std::string text;
    for (const auto& f : failures) {
      if (!text.empty()) text += '\n';
      text += f.what();
    }
    // Several failures become one error, with a line for each in request order and the kind and
    // code of the first.
    out.error = errors::Error(failures.front().kind(), text, failures.front().code());
  }
  return out;
}

PoolGroupUsage GetMinPoolGroupUsage(QuotaGroupGet& zdc, const zdpath::ServicePaths& paths) {
  zdpath::ServicePathPtr sp;
  try {
    sp = paths.GetMinPoolServicePath();
  } catch (const std::exception& e) {
    // Without a service path there is nothing to ask about, so no request is sent and the numbers
    // stay zero.
    PoolGroupUsage out;
    out.error = errors::Wrapf(e, "get min service paths failed");
    return out;
  }
  return GetPoolGroupUsage(zdc, sp->String());
}

PoolGroupUsage GetMinPoolGroupUsage(client::Daemon& zdc, const zdpath::ServicePaths& paths) {
  ClientQuotaGroupGet get(zdc);
  return GetMinPoolGroupUsage(get, paths);
}

}  // namespace sundrel::zdc::quotagroup

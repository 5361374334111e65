#pragma once

// The system events of finished iSCSI changes: each report builds the
// catalog message (and, for most, the legacy event) and hands it to the
// event center. Reports never fail and return nothing; a null center drops
// them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/iscsi/model.h"

namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter

namespace sundrel::iscsi {

// A quota in decimal GB as the events show it: "999 GB", "1 TB", "1.10 TB".
std::string FormatLunSize(std::int64_t quota_gb);

class EventReporter {
 public:
  explicit EventReporter(std::shared_ptr<eventcenter::EventCenter> center) : center_(std::move(center)) {}

  void HostGroupCreated(const PerformedBy& user, const HostGroup& group) const;
  void HostGroupDeleted(const PerformedBy& user, const HostGroup& group) const;
  void HostGroupEnabled(const PerformedBy& user, const HostGroup& group) const;
  void HostGroupDisabled(const PerformedBy& user, const HostGroup& group) const;
  void LunMappedToHostGroup(const PerformedBy& user, const LUN& lun, const HostGroup& group) const;
  void LunUnmappedFromHostGroup(const PerformedBy& user, const LUN& lun, const HostGroup& group) const;

  // Created (legacy and new), then one mapped event per host group given.
  void LunCreated(const PerformedBy& user, const LUN& lun, int pool_number,
                  const std::vector<HostGroup>& groups) const;
  void LunRemoved(const PerformedBy& user, const LUN& lun) const;
  void LunSizeChanged(const PerformedBy& user, const LUN& lun) const;

 private:
  std::shared_ptr<eventcenter::EventCenter> center_;
};

}  // namespace sundrel::iscsi

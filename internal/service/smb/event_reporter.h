#pragma once

// The SMB and Time Machine services' on/off events, reported through the
// event center: the catalog message (data `user`, panel `performedBy`) and
// the legacy event with the acting user as its `admin`.
//
//   smb::Register(*services, {.db = db, .zdc = zdc,
//                             .reporter = std::make_shared<CenterEventReporter>(center), ...});

#include <memory>

#include "internal/eventcenter/center.h"
#include "internal/service/smb/smb.h"

namespace sundrel::service::smb {

class CenterEventReporter final : public EventReporter {
 public:
  explicit CenterEventReporter(std::shared_ptr<eventcenter::EventCenter> center) : center_(std::move(center)) {}

  // Throws vask::errors::Error (kInvalid) for an event that is none of the
  // four switch events.
  void ReportSwitch(const SwitchEvent& event, const model::NosUser& user) override;

 private:
  std::shared_ptr<eventcenter::EventCenter> center_;
};

}  // namespace sundrel::service::smb

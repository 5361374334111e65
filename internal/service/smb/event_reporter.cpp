/*
 * Turns one switch event of the SMB or Time Machine service into a legacy event and a protobuf
 * message, and hands both to the event center in a single call. ReportSwitch finds which of the
 * four known events it was given and picks the matching types; the two helpers fill in the acting
 * user. No state changes between calls.
 */
#include "internal/service/smb/event_reporter.h"

#include <string>

#include <fmt/format.h>

#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/errors/error.h"

namespace sundrel::service::smb {
namespace {

// Fits a message whose data has `user` and whose panel data has `performedby`; returning the base
// type lets the branches share one center call.
template <class Message>
std::unique_ptr<google::protobuf::Message> SwitchMessage(const model::NosUser& user) {
  auto message = std::make_unique<Message>();
  message->mutable_data()->set_user(user.Name());
  message->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
  return message;
}

template <class Data>
eventcenter::SysEvent LegacyEvent(std::string_view type, const model::NosUser& user) {
  Data data;
  data.admin = model::SysEventDataParam{.id = user.id.String(), .text = user.Name()};
  return eventcenter::NewSysEvent(std::string(type), data);
}

}  // namespace

void CenterEventReporter::ReportSwitch(const SwitchEvent& event, const model::NosUser& user) {
  // Equality covers both strings, so a known message name paired with another legacy type matches
  // no branch and reaches the throw.
  if (event == smb::kSMBConnectivityEnabled) {
    center_->ProcessAndReportNewEvent(LegacyEvent<model::SysEventDataSMBConnectivity>(event.legacy, user),
                                      SwitchMessage<sysevent::SMBConnectivityEnabledV1>(user));
  } else if (event == smb::kSMBConnectivityDisabled) {
    center_->ProcessAndReportNewEvent(LegacyEvent<model::SysEventDataSMBConnectivity>(event.legacy, user),
                                      SwitchMessage<sysevent::SMBConnectivityDisabledV1>(user));
  } else if (event == smb::kTimeMachineEnabled) {
    center_->ProcessAndReportNewEvent(LegacyEvent<model::SysEventDataTimeMachine>(event.legacy, user),
                                      SwitchMessage<sysevent::TimeMachineEnabledV1>(user));
  } else if (event == smb::kTimeMachineDisabled) {
    center_->ProcessAndReportNewEvent(LegacyEvent<model::SysEventDataTimeMachine>(event.legacy, user),
                                      SwitchMessage<sysevent::TimeMachineDisabledV1>(user));
  } else {
    // When called from the services' reporting task, this is caught and logged there, and the task
    // goes on with the next event.
    throw vask::errors::Invalid(fmt::format("no switch event {}/{}", event.message, event.legacy));
  }
}

}  // namespace sundrel::service::smb

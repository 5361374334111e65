#pragma once

// The events of a user deletion or status change: the legacy event for the
// alarm handlers and the catalog message, chosen by manager rights and
// personal drive, handed to the event center.
//
//   ProcessUserStatusUpdateSysEvents(log, center, performer, user, user.IsManager());
//
// Nothing here fails: a target without applied storage profile is logged
// and treated as a user without personal drive.

#include <google/protobuf/message.h>

#include <memory>
#include <optional>

#include "internal/eventcenter/center.h"
#include "internal/model/user.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice {

// The events of one change. Without a legacy event the message goes out
// alone (ReportNewEventOnly).
struct UserSysEvents {
  std::optional<model::SysEvent> legacy;
  std::unique_ptr<google::protobuf::Message> message;
};

// The admin flag is the deletion's manager-permission option.
UserSysEvents DeleteUserSysEvents(const vask::logger::Logger& log, const std::optional<model::User>& performer,
                                  const model::User& target, bool admin);
// The admin flag says whether the target is a manager.
UserSysEvents UserStatusUpdateSysEvents(const vask::logger::Logger& log, const std::optional<model::User>& performer,
                                        const model::User& target, bool admin);

void ProcessDeleteUserSysEvents(const vask::logger::Logger& log, eventcenter::EventCenter& center,
                                const std::optional<model::User>& performer, const model::User& target, bool admin);
void ProcessUserStatusUpdateSysEvents(const vask::logger::Logger& log, eventcenter::EventCenter& center,
                                      const std::optional<model::User>& performer, const model::User& target,
                                      bool admin);

}  // namespace sundrel::userservice

#pragma once

// The SMB server ("smb") and Time Machine over SMB ("time-machine", which
// needs "smb") as system services of the service Manager.
//
//   smb::Register(*services, db, zdc, reporter, app.Logger("service"));
//   services->ActivateService(user, "time-machine");  // "smb" must be on
//   services->DeactivateService(user, "smb");         // stops time-machine first
//
// The choice is the row of table services behind the service's fixed id (a
// missing row reads as off). Every read also asks the daemon for the state
// of the service's unit and switches the unit to the stored choice when the
// two differ; the stored choice always wins and the read never fails for it.
//
// Errors are vask::errors::Error: a daemon refusal keeps its kind under
// "failed to activate smb: ..." and the like; a database failure is returned
// as the database layer threw it.

#include <memory>
#include <string>
#include <string_view>

#include "client/daemon.h"
#include "internal/model/user.h"
#include "internal/service/manager.h"
#include "internal/service/service.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::service::smb {

inline constexpr std::string_view kServiceNameSMB = "smb";
inline constexpr std::string_view kServiceNameTimeMachine = "time-machine";
// The daemon's units of the two services.
inline constexpr std::string_view kUnitSMB = "smbd";
inline constexpr std::string_view kUnitTimeMachine = "time-machine";

// One on/off event: the catalog message's name and the legacy event's type.
struct SwitchEvent {
  std::string_view message;
  std::string_view legacy;
  bool operator==(const SwitchEvent&) const = default;
};
inline constexpr SwitchEvent kSMBConnectivityEnabled{"SMBConnectivityEnabledV1", "smbConnectivityEnabled"};
inline constexpr SwitchEvent kSMBConnectivityDisabled{"SMBConnectivityDisabledV1", "smbConnectivityDisabled"};
inline constexpr SwitchEvent kTimeMachineEnabled{"TimeMachineEnabledV1", "timeMachineEnabled"};
inline constexpr SwitchEvent kTimeMachineDisabled{"TimeMachineDisabledV1", "timeMachineDisabled"};

// Hands one on/off event to the event center: the catalog message with data
// `user` = the user's display name and panel `performedBy` = the user's id,
// together with its legacy event. Called from the services' own reporting
// task, one event at a time, in the order of the changes; a throw is logged.
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  virtual void ReportSwitch(const SwitchEvent& event, const model::NosUser& user) = 0;
};

struct Deps {
  std::shared_ptr<vask::database::Executor> db;
  client::Daemon& zdc;
  // May be null: nothing is reported.
  std::shared_ptr<EventReporter> reporter;
  vask::logger::Logger logger;
};

// Both services, sharing one reporting task. Time Machine depends on SMB.
struct Services {
  std::shared_ptr<Service> smb;
  std::shared_ptr<Service> time_machine;
};
Services New(Deps deps);

// Builds both services and registers them with `manager`, SMB first.
void Register(Manager& manager, Deps deps);

}  // namespace sundrel::service::smb

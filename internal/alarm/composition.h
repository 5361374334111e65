#pragma once

// Turns one event of an alarm-service action into one e-mail to the
// managers among its receivers: the template name, a flat map of text
// variables and the recipients' SSO ids, handed to the console's mailer.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/email/email.h"
#include "orvane/pkg/hardware/hardware.h"
#include "vask/logger/logger.h"

namespace sundrel::alarm {

using MailVars = std::map<std::string, std::string>;

// One row of the "alarm"."deviceTypes" setting: a console model and its
// device-type code. Without a short name the row matches every short name.
struct DeviceType {
  int sys_id = 0;
  std::optional<std::string> short_name;
  std::string code;
};
// Parses the setting's list; throws kind invalid on a malformed row.
std::vector<DeviceType> ParseDeviceTypes(const std::string& json);

// The code of the console model; throws "unknown device type" for a model
// outside the table or while the hardware is unknown.
std::string DeviceTypeCode(const std::optional<orvane::hardware::Hardware>& hardware,
                           const std::vector<DeviceType>& table);

// What the composition needs of the console.
class Console {
 public:
  virtual ~Console() = default;
  virtual bool IsRemoteAccessEnabled() const = 0;
  virtual std::string ConsoleName() const = 0;
  virtual std::string DeviceID() const = 0;
  virtual std::optional<orvane::hardware::Hardware> Hardware() const = 0;
};

// A console user as the identity directory lists it.
struct DirectoryUser {
  std::string id;  // canonical UUID text
  std::vector<std::string> scopes;
  std::string sso_id;
};

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  virtual std::vector<DirectoryUser> ListUsers() = 0;
};

// The title of a legacy event type in the generic mail; empty for types
// without one.
std::string SysEventTypeTitle(std::string_view type);

class Composer {
 public:
  Composer(vask::logger::Logger logger, Console& console, UserDirectory& users, email::Sender& sender,
           std::vector<DeviceType> device_types);

  // Mails one event of an action to the managers among `user_ids`. An empty
  // `template_name` marks a legacy event whose `event_data` is the legacy
  // record; otherwise `event_data` is the new event's mail data (texts only).
  void SendEventEmail(const std::vector<std::string>& user_ids, const std::string& event_id,
                      const std::string& template_name, const std::string& event_data,
                      const std::string& custom_content);

  // Sends one template with the console variables and `vars` (which win).
  void SendEmail(const std::vector<std::string>& sso_ids, const std::string& template_name, const MailVars& vars);

  // The template and variables of one event.
  std::pair<std::string, MailVars> TemplateAndVars(const std::string& event_id, const std::string& template_name,
                                                   const std::string& event_data,
                                                   const std::string& custom_content);
  // The SSO ids of the managers among `user_ids`, in directory order.
  std::vector<std::string> Recipients(const std::vector<std::string>& user_ids);

 private:
  MailVars ConsoleVars();
  void CheckRemoteAccess();

  vask::logger::Logger logger_;
  Console& console_;
  UserDirectory& users_;
  email::Sender& sender_;
  std::vector<DeviceType> device_types_;
};

}  // namespace sundrel::alarm

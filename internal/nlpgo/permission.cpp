#include "internal/nlpgo/permission.h"

#include "vask/strings/strings.h"

namespace sundrel::nlpgo {

UserAssignments UserPermission::ToUserAssignments() const {
  UserAssignments out{user_id, {}};
  if (has_local_access) out.assignments.emplace_back(kAssignmentLocalAccess);
  if (has_personal_drive) out.assignments.emplace_back(kAssignmentPersonalDrive);
  if (has_shared_drives) out.assignments.emplace_back(kAssignmentSharedDrives);
  if (has_usb_drives) out.assignments.emplace_back(kAssignmentUSBDrives);
  return out;
}

std::string UserPermission::ToUserAssignmentsString() const {
  return vask::strings::Join(ToUserAssignments().assignments, ",");
}

}  // namespace sundrel::nlpgo

#pragma once

// The drive permissions of a user as the directory knows them: the
// assignment strings of the storage application, always in one fixed order.

#include <string>
#include <string_view>
#include <vector>

namespace sundrel::nlpgo {

inline constexpr std::string_view kAssignmentLocalAccess = "drive:local-access";
inline constexpr std::string_view kAssignmentPersonalDrive = "drive:personal-drive";
inline constexpr std::string_view kAssignmentSharedDrives = "drive:shared-drives";
inline constexpr std::string_view kAssignmentUSBDrives = "drive:usb-drives";

// What the directory is told for one user: JSON {"user_id", "assignments"},
// both keys always written (an empty list, never null).
struct UserAssignments {
  std::string user_id;
  std::vector<std::string> assignments;
};

struct UserPermission {
  std::string user_id;
  bool has_local_access = false;
  bool has_personal_drive = false;
  bool has_shared_drives = false;
  bool has_usb_drives = false;

  // The strings of the true flags, in the fixed order.
  UserAssignments ToUserAssignments() const;
  // The same strings joined with "," ("" when no flag is true).
  std::string ToUserAssignmentsString() const;
};

// A permission that comes from group roles.
struct UserGroupPermission {
  std::string user_id;
  bool has_shared_drives = false;
  bool has_usb_drives = false;
};

}  // namespace sundrel::nlpgo

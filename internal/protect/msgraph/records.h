#pragma once

// The Graph resource records the client exchanges. Each decodes from the
// JSON of one resource (DecodeRecord) leniently: missing keys stay empty,
// unknown keys are ignored (the raw bytes keep them, see requests.h); a key
// of the wrong type is an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::protect::msgraph {

// The well-known application id of Microsoft Graph.
inline constexpr std::string_view kGraphApplicationID = "00000003-0000-0000-c000-000000000000";

struct Identity {
  std::string id, display_name, email;
};

struct Permission {
  std::string id;
  std::vector<std::string> roles;
  std::optional<Identity> granted_to_user, granted_to_group;
  std::vector<Identity> granted_to_identities_v2;  // their "user"
  std::optional<std::string> link_type, link_scope, link_web_url;
  std::optional<std::string> inherited_from_id, inherited_from_path;
  bool has_password = false;
  std::string share_id;
};

struct DriveItem {
  std::string id, name, e_tag, c_tag;
  std::int64_t size = 0;
  std::string created_date_time, last_modified_date_time;
  std::string parent_id, parent_path;
  std::string download_url;  // "@microsoft.graph.downloadUrl"
  std::string fs_created_date_time, fs_last_modified_date_time;
  bool has_file = false, has_folder = false, has_deleted = false, has_package = false, has_shared = false;
  std::string package_type;
  std::string shared_scope;
  std::vector<Permission> permissions;

  bool IsFile() const { return has_file; }
  bool IsFolder() const { return has_folder; }
  bool IsOneNote() const { return has_package && package_type == "oneNote"; }
  bool IsDeleted() const { return has_deleted; }
  bool IsShared() const { return has_shared; }
  bool IsNeverShared() const { return !has_shared; }
  const std::string& GetParentID() const { return parent_id; }
};

struct DriveQuota {
  std::int64_t total = 0, used = 0, remaining = 0, deleted = 0;
  std::string state;
};

struct Drive {
  std::string id, drive_type, name;
  DriveQuota quota;
};

struct User {
  std::string id, mail, display_name, user_principal_name, user_type, given_name, surname, job_title, mobile_phone,
      office_location;
  bool removed = false;  // "@removed" present
  bool IsRemoved() const { return removed; }
};

struct Organization {
  std::string id, display_name;
};

struct UploadSession {
  std::string upload_url, expiration_date_time;
  std::vector<std::string> next_expected_ranges;
};

struct InviteResponse {
  std::vector<Permission> value;
};

void DecodeRecord(std::string_view json, DriveItem& out);
void DecodeRecord(std::string_view json, Drive& out);
void DecodeRecord(std::string_view json, User& out);
void DecodeRecord(std::string_view json, Permission& out);
void DecodeRecord(std::string_view json, Organization& out);
void DecodeRecord(std::string_view json, UploadSession& out);
void DecodeRecord(std::string_view json, InviteResponse& out);

}  // namespace sundrel::protect::msgraph

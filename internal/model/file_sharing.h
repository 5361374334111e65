#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/basic.h"
#include "internal/model/duration_sec.h"
#include "internal/model/errors.h"
#include "internal/model/file_resource.h"
#include "internal/model/policy.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"

namespace sundrel::model {

inline constexpr std::string_view kFileSharingTypePublic = "public";
inline constexpr std::string_view kFileSharingTypeUsersOnly = "users-only";

inline constexpr std::string_view kFileSharingAuthPublic = "public";
inline constexpr std::string_view kFileSharingAuthPassword = "password";
inline constexpr std::string_view kFileSharingAuthUserLogin = "user-login";

// Table file_sharings: one link to a file or folder of a drive.
struct FileSharing {
  Uuid id;
  std::string token;
  std::string type;
  Time expires_at{};  // zero: never
  std::int64_t access_limit = 0;  // 0 or less: none
  std::string password;  // as hashed by the link manager; empty: none
  Uuid created_by;
  std::shared_ptr<User> created_by_user;
  Uuid shared_drive_id;  // nil for personal drives
  std::shared_ptr<SharedDrive> shared_drive;
  Uuid storage_profile_id;  // column policy_id; nil for shared drives
  std::shared_ptr<Policy> storage_profile;
  std::string resource_path;
  std::int64_t accessed_times = 0;
  std::vector<User> shared_with_users;  // join table file_sharings_users
  Time created_at{};
  Time updated_at{};
  bool drive_locked = false;  // not stored
  Time revoked_at{};  // zero: active

  std::string DriveID() const;
  bool HasPassword() const { return !password.empty(); }
  bool HasAccessLimit() const { return access_limit > 0; }
  bool Expired() const;
  bool BeyondAccessLimit() const { return access_limit > 0 && accessed_times >= access_limit; }
  // The owner's view. Throws the path helper's error for a resource path
  // that leaves its drive, and kind invalid for a personal-drive link with
  // a path whose creator is not loaded.
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

// The same row for the view a visitor sees before access.
struct FileSharingPublic {
  FileSharing link;
  // "public", "password" or "user-login"; throws kErrUnknownAuthType.
  std::string AuthType() const;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct FileSharingWithResource {
  std::shared_ptr<FileSharing> file_sharing;
  std::optional<model::drivepath::PathHelper> share_base_ph;
  std::optional<model::drivepath::PathHelper> resource_ph;
  std::shared_ptr<Resource> resource;
  // The link's view plus resource: null while the drive is locked.
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct FileSharingAccess {
  std::string access_token;
  View ToBrief() const { return View{{"accessToken", access_token}}; }
  View ToDetail() const { return ToBrief(); }
};

struct FileSharingDriveInfo {
  std::string version;
  View ToBrief() const { return View{{"version", version}}; }
  View ToDetail() const { return ToBrief(); }
};

struct FileSharingArchiveProgress {
  DurationSec eta;
  double speed = 0;
  double progress = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = FileSharingArchiveProgress;
    return vask::meta::Record("FileSharingArchiveProgress", F("ETA", "eta", &R::eta), F("Speed", "speed", &R::speed),
                              F("Progress", "progress", &R::progress));
  }
};

struct FileSharingArchiveStatus {
  bool ready = false;
  std::optional<FileSharingArchiveProgress> progress;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

// Empty for the zero time; else RFC 3339 with up to nine fraction digits
// (trailing zeros dropped) and the numeric zone ("Z" for UTC).
std::string FileSharingTimeText(Time t);

const vask::database::Table<FileSharing>& FileSharingsTable();
// Inserts the link (a nil id becomes a random one) and its user list.
void CreateFileSharing(vask::database::Executor& db, FileSharing& link);
// Loads the link by condition with its creator, drive, profile and users.
void FirstFileSharing(vask::database::Executor& db, FileSharing& link, const vask::database::Where& cond);

}  // namespace sundrel::model

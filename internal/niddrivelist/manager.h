#pragma once

// The drives a user reaches over SMB, as the identity product asks for them
// beside each user's credentials: the personal drive and the shared drives
// with their share names, the user's role, whether each is locked, and a
// change time that moves only when the share name or the role changes.
//
//   auto drives = niddrivelist::New(log.WithField("topic", "nidDriveList"), db, shared_drives, locks);
//   niddrivelist::NIDDriveList list = drives->GetUserDriveList(user);  // user with applied profile loaded
//   users->AddPostUserDeleteFns(drives->PostUserDelete());
//
// The change times live in memory only: the first list of a user after a
// start (or after the user was deleted) takes the latest times. Calls for
// one user merge one after the other; calls for different users run in
// parallel. Errors are vask::errors::Error: "no applied policy" (kind not
// found), and the failures of the shared-drive listing, the role read and
// the lock checks (an error of a lock check never counts as unlocked).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/model/shared_drive.h"
#include "internal/niddrivelist/errors.h"
#include "internal/zdpath/service_path.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::niddrivelist {

inline constexpr std::string_view kPersonalDriveShareName = "Personal-Drive";

struct NIDPersonalDrive {
  bool enabled = false;
  bool locked = false;
  std::string share_name;
  bool operator==(const NIDPersonalDrive&) const = default;
};

struct NIDSharedDrive {
  model::Uuid id;
  std::string share_name;
  std::string role;
  bool locked = false;
  std::int64_t updated_at = 0;  // Unix seconds
  bool operator==(const NIDSharedDrive&) const = default;
  // Same drive, share name and role (lock and time are not compared).
  bool Equal(const NIDSharedDrive& other) const {
    return id == other.id && share_name == other.share_name && role == other.role;
  }
};

struct NIDDriveList {
  NIDPersonalDrive personal;
  std::vector<std::string> shared;                  // unlocked share names, in detail order
  std::vector<NIDSharedDrive> shared_drive_detail;  // by share name in byte order
};

// {"personal": {...}, "shared": [...], "shared_drive_detail": [...]}; the
// lists are arrays, never null.
nlohmann::json ToJSON(const NIDDriveList& list);

// The shared drives a user reaches (the shared-drive manager): the active
// ones that are not NFS-isolated, all of them for a manager, else those
// where the user or one of its groups holds a role.
class SharedDrives {
 public:
  virtual ~SharedDrives() = default;
  virtual std::vector<model::SharedDrive> ListActiveSharedDrivesOfUser(const model::Uuid& user_id) = 0;
};

struct Deps {
  std::shared_ptr<vask::database::DB> db;
  std::shared_ptr<SharedDrives> shared_drives;
  // The pools' service paths the drives lie under; outlive the manager.
  // The pools' service paths, which outlive it; required.
  const zdpath::ServicePaths* service_paths = nullptr;
  // Whether the drive holding an OS path is locked; throws on failure, a
  // missing path with the code "ENOENT".
  std::function<bool(const std::string& path)> is_locked;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual NIDDriveList GetUserDriveList(const model::User& user) = 0;
  // The post-user-delete hook: forgets the user's remembered entries.
  virtual std::function<void(const model::User&)> PostUserDelete() = 0;
};

std::shared_ptr<Manager> New(vask::logger::Logger logger, Deps deps);

}  // namespace sundrel::niddrivelist

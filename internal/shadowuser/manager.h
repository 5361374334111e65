#pragma once

// Every console user may get a hidden operating-system account, its shadow
// account ("qxshd-" and 26 characters from the user id), with a random
// password known only to this program and stored sealed in drive_secrets.
// The account has SMB access, is an SMB administrator when the user is a
// manager, and owns a shadow share rooted at the service path of the pool of
// the user's personal drive.
//
//   shadowuser::Manager shadow(log, {.db = db, .zdc = zdc, .directory_users = users, .pw = pw});
//   users->AddPostUserStatusUpdateFns(shadow.PostUserStatusUpdate());
//   auto [name, password] = shadow.GetUserCred(user);
//
// The work on one user's account is serialised (a lock per user id), so two
// first credential requests make one account and both answer the password
// the account has. Every creation, password change and removal is announced
// on the subject; each announcement carries a new change number, so two
// resets in a row reach the subscribers twice. Passwords never reach a log.
// Errors are vask::errors::Error with the causes wrapped.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon.h"
#include "internal/model/user.h"
#include "pkg/sealedbox/secret_password.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/workers/task_group.h"

namespace sundrel::model::drivepath {
class PathHelper;
}

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::shadowuser {

using model::Uuid;

inline constexpr std::string_view kEventCreate = "create";
inline constexpr std::string_view kEventUpdate = "update";
inline constexpr std::string_view kEventDelete = "delete";

// One announcement: the change type and the one user it concerns. `change`
// grows with every announcement of this manager.
struct UpdateUserEvent {
  std::string type;
  std::vector<Uuid> user_ids;
  std::uint64_t change = 0;
  bool operator==(const UpdateUserEvent&) const = default;
};

struct Credential {
  std::string username;
  std::string password;
};

// (action, the drive's path helper, drive id); throws on failure.
using PostTerminalSuccessFn =
    std::function<void(std::string_view action, const model::drivepath::PathHelper& path, const Uuid& drive_id)>;

struct Deps {
  std::shared_ptr<vask::database::DB> db;
  client::Daemon* zdc = nullptr;  // required; outlives the manager
  // The pools' service paths (the shadow shares' roots); required, and
  // outliving the manager.
  const zdpath::ServicePaths* service_paths = nullptr;
  // Every directory user (the cached user list may answer).
  std::function<std::vector<model::NosUser>()> directory_users;
  std::shared_ptr<const sealedbox::SecretPassword> pw;
  // The storage file system ("ZFS", "Btrfs"); absent: neither.
  std::function<std::string()> filesystem;
  // Whether the system's user database resolves the name; absent: a lookup
  // by name. A failed lookup other than "no such user" throws.
  std::function<bool(const std::string&)> account_exists;
};

class Manager {
 public:
  Manager(vask::logger::Logger logger, Deps deps);
  // Waits for the announcements still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Removes the shadow shares and accounts that no stored record backs
  // (after a restore of the console backup); rows are not touched. Logs only.
  void CleanupOrphanedShadowUsers();
  // The user's shadow credential, creating the account or renewing its
  // password when the stored one does not open. "invalid user" for a user
  // without id, name or applied profile, before any database or daemon work.
  Credential GetUserCred(const model::User& user);
  // The start-up check: every stored account against the users and the
  // directory, old seals renewed, the shadow shares reconciled. Logs only.
  void Init();
  vask::observer::subject::Observable& Observable() { return subject_; }
  PostTerminalSuccessFn PostEncryptionTerminalSuccess();
  model::PostPersonalDriveUpdateFn PostPersonalDriveStatusUpdate();
  model::PostUserGroupsChangeFn PostUserGroupsChange();
  model::PostUserStatusUpdateFn PostUserStatusUpdate();
  model::PostUsernameChangeFn PostUsernameChange();
  model::PreUserDeleteFn PreUserDelete();
  // Always a new password (the account is made when there is none).
  Credential ResetUserCred(const model::User& user);
  // Writes or deletes the user's shadow share by whether the user has a
  // personal drive (quota not 0).
  void UpdateUserShadowShare(const model::User& user);

  // Waits until every announcement started so far has been delivered.
  void WaitAnnouncements();

 private:
  struct Stored {
    Uuid user_id;
    Uuid secret_id;
    std::string message;
  };
  // An account the start-up check keeps; `password` is empty when the
  // sealing key could not be used to open it.
  struct Kept {
    std::string username;
    std::string password;
    model::User user;
  };

  std::shared_ptr<std::mutex> UserLock(const Uuid& id);
  // The user's shadow name; a failure is logged as "<failure>: <error>" and
  // thrown as "shadow username: ...".
  std::string ShadowName(const Uuid& user_id, std::string_view failure) const;
  bool AccountExists(const std::string& name) const;
  client::SambaShareFilesystem Filesystem() const;
  bool MappedUserEncrypted(const std::string& username);
  std::string RootPath(const model::Policy& profile) const;
  void UpdateShadowShare(const std::string& shadow, const std::string& username, const std::string& root);
  void DeleteShadowShare(const std::string& shadow);
  void SetOSUser(const std::string& shadow, const std::string& password, bool manager);
  struct NewPassword {
    std::string shadow;
    sealedbox::SecretPassword::Generated generated;
  };
  // The shadow name, a new password and its seal, set on the account (made
  // when missing); each failure logged under the step's name.
  NewPassword SetNewPassword(std::string_view step, const Uuid& user_id, bool manager);
  Credential CreateNewUser(const model::User& user, bool manager);
  std::string ResetUserPassword(const Stored& row, bool manager);
  Credential UserCred(const model::User& user, bool reset);
  void DeleteUser(const Uuid& user_id);
  void UpdateSambaAdmin(bool manager, const Uuid& user_id);
  std::vector<Kept> SyncShadowUsers();
  void SyncShadowShares(std::vector<Kept> kept);
  void Announce(std::string_view type, const Uuid& user_id);

  vask::logger::Logger log_;
  Deps deps_;
  vask::observer::subject::Subject subject_;
  std::mutex subject_mu_;

  std::mutex locks_mu_;
  std::map<Uuid, std::weak_ptr<std::mutex>> locks_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::uint64_t change_ = 0;
  std::uint64_t delivered_ = 0;  // announcements handed to the subject, in change order
  // Last: joined before the members the announcements use go.
  vask::workers::TaskGroup announcements_;
};

// Whether the personal drive of the profile is encrypted or on its way in or
// out ("encrypted", "encrypting", "decrypting"); no record: not encrypted.
bool IsPersonalDriveEncrypted(vask::database::Executor& db, const Uuid& profile_id);

}  // namespace sundrel::shadowuser

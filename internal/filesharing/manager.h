#pragma once

// The share-link manager: the only writer of file_sharings and
// file_sharings_users. A link gives access to one file or folder of a
// personal or shared drive, publicly (with an optional password and access
// limit) or to named console users; its token is a console shared token.
//
//   auto links = filesharing::Manager::New(section, logger, deps);
//   auto made = links->CreateFileSharing({.type = "public", .user = user, .path = "/mydrive/a.txt"});
//   links->VerifyAndAccess(made.file_sharing->token, {"", "secret"}, {});
//
// Every operation throws vask::errors::Error with the codes of errors.h.
// Guests are refused a link whose expiry has passed, that is revoked, or
// whose drive's pool has been broken longer than the permanent-delete time,
// with kErrFileSharingNotFound. Link tokens, passwords and access tokens are
// never logged: logs name links by id and tokens by TokenFingerprint.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/access/lookups.h"
#include "internal/model/drivepath/path.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/errors.h"
#include "internal/model/file_sharing.h"
#include "internal/model/user.h"
#include "internal/shareddriveevent/event.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/pkg/sharedtoken/sharedtoken.h"
#include "vask/config/section.h"
#include "vask/database/database.h"
#include "vask/logger/logger.h"

namespace sundrel::filebrowser {
class Client;
class DriveLockChecker;
}  // namespace sundrel::filebrowser

namespace sundrel::zdstream {
class Stream;
}  // namespace sundrel::zdstream

namespace sundrel::sysevent {
class Reporter;
}  // namespace sundrel::sysevent

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::filesharing {

using model::Uuid;
using Time = model::Time;
using Clock = std::function<Time()>;

// The console core's shared tokens.
class SharedTokens {
 public:
  virtual ~SharedTokens() = default;
  // A new token with that lifetime; throws when the console refuses.
  virtual std::string Create(const orvane::sharedtoken::Config& config) = 0;
  virtual void Revoke(const std::string& token) = 0;
};

// The identity directory as links use it: users by id (for display data and
// the drive permission checks) and the password check of recipients.
class Directory : public access::DirectoryClient {
 public:
  // Returns when right; throws nlpgo::kErrTooManyRequests or
  // nlpgo::kErrInvalidUsernameOrPassword otherwise.
  virtual void VerifyUserPassword(const std::string& username, const std::string& password) = 0;
};

inline constexpr std::string_view kPermissionUpdate = "update";
inline constexpr std::string_view kPermissionDelete = "delete";

// Lifetime of a console token of a link without expiry: 3650 days.
inline constexpr std::int64_t kNoExpiryTokenTTL = 315360000;
inline constexpr int kTokenMaxConnections = 6;
inline constexpr auto kDefaultPermanentDeleteTime = std::chrono::hours(168);

struct CreateOptions {
  std::string type;  // model::kFileSharingTypePublic or kFileSharingTypeUsersOnly
  model::User user;  // the creator, with its applied storage profile id
  std::vector<std::string> group_ids;
  Time expires_at{};  // zero: never
  std::string path;   // the item's API URL path ("/mydrive/a", "/shared/D/a")
  std::int64_t access_limit = 0;
  std::string password;  // plain; empty: none
  std::vector<Uuid> shared_with;
};

// Absent fields stay as they are.
struct UpdateOptions {
  std::optional<std::int64_t> access_limit;
  std::optional<std::string> password;  // present and empty clears it
  std::optional<std::vector<Uuid>> shared_with;
};

using DeleteHook = std::function<void(const model::FileSharing&)>;

// Reports that all links were removed because remote access went off:
// the owner's display name (or id text) and the owner id.
using LinksRemovedReporter = std::function<void(const std::string& user, const std::string& owner_id)>;

struct Dependencies {
  std::shared_ptr<vask::database::Service> db;
  std::shared_ptr<SharedTokens> tokens;
  // May be null: users keep their stored data, recipients cannot log in,
  // and the drive permission checks fail.
  std::shared_ptr<Directory> directory;
  std::shared_ptr<const filebrowser::Client> files;
  // Null: no drive is ever locked.
  std::shared_ptr<filebrowser::DriveLockChecker> locks;
  // The durable stream of token revocations; null takes the in-memory queue.
  zdstream::Stream* stream = nullptr;
  // The group ids of a user; empty by default until the group service exists.
  std::function<std::vector<std::string>(const std::string& user_id)> group_ids;
  // The system event service; null: nothing is reported.
  std::shared_ptr<sysevent::Reporter> events;
  // Reports SharedLinksRemovedV1 through `events` by default.
  LinksRemovedReporter links_removed;
  Clock now;  // the wall clock by default
  // The configured drive root ("zdc" rootDir), for the URL paths of links.
  std::string root_dir;
  // The pools' service paths, which find the pool of a link's drive;
  // required (New refuses null), and they outlive the manager.
  const zdpath::ServicePaths* service_paths = nullptr;
};

class SharedTokenRevoker;

class Manager final : public LinkAccess {
 public:
  // Reads "hashParameters" (a missing or zero key keeps its built-in value,
  // with one warning) and "clean"/"permanentDeleteTime" (168h when absent or
  // unreadable), and registers the revocation stream service. Throws (kind
  // internal) without `deps.service_paths`.
  static std::shared_ptr<Manager> New(const vask::config::Section& section, vask::logger::Logger logger,
                                      Dependencies deps);
  ~Manager() override;

  // --- signed-in users
  model::FileSharingWithResource CreateFileSharing(const CreateOptions& opts);
  model::FileSharingWithResource UpdateFileSharing(const model::User& user, const std::vector<std::string>& group_ids,
                                                   const Uuid& id, const UpdateOptions& opts);
  model::FileSharingWithResource GetFileSharing(const model::User& user, const std::vector<std::string>& group_ids,
                                                const Uuid& id, const std::string& sub_path, bool with_resource);
  std::vector<model::FileSharingWithResource> GetAllFileSharings(const model::User& user, bool with_resource);
  std::vector<model::FileSharingWithResource> GetFileSharingsSharedWithUser(
      const model::User& user, const std::vector<std::string>& group_ids, bool with_resource);
  std::vector<model::FileSharing> GetFileSharingsByURLPath(const model::User& user,
                                                           const std::vector<std::string>& group_ids,
                                                           const std::string& url_path);

  // --- guests (LinkAccess)
  model::FileSharingWithResource GetFileSharingPublic(const std::string& token, const std::string& sub_path,
                                                      bool with_resource) override;
  std::shared_ptr<model::FileSharing> VerifyAndAccess(const std::string& token, const Challenge& challenge,
                                                      const std::vector<AccessCheckFunc>& checks) override;
  std::shared_ptr<model::FileSharing> Access(const std::string& token,
                                             const std::vector<AccessCheckFunc>& checks) override;
  std::string LinkIDByToken(const std::string& token) override;
  vask::observer::hooks::Handle AddDeleteHook(DeleteHook hook) override;
  vask::observer::hooks::Handle AddDeleteAllHook(std::function<void()> hook) override;

  // --- deletions
  model::FileSharing DeleteFileSharing(const model::User& user, const std::vector<std::string>& group_ids,
                                       const Uuid& id);
  // After too many failed passwords: no permission check.
  void DeleteFileSharingBySystem(const std::string& token);
  void DeleteAllFileSharings();
  // Remote access of the console went off: every link goes, and the event
  // names the console owner.
  void OnRemoteAccessDisabled(const std::string& owner_id);
  // Shared drive ids and storage profile ids (pool removed).
  void DeleteFileSharingByDriveIDs(const std::vector<std::string>& drive_ids);
  void DeletePDFileSharingsByUsername(const std::string& username);
  void DeleteSDFileSharings(const Uuid& shared_drive_id);
  // The trashed item and everything below it lose their links.
  void DeleteFileSharingsByDriveFilePath(const zdpath::DriveFilePath& path);

  // The cron job: marks expired and used-up links revoked, removes links
  // revoked, or on a pool broken, for longer than the permanent-delete
  // time, and links whose item is gone.
  void RevokeInvalidFileSharings();

  // --- path rules, public for the guest API and for tests
  model::drivepath::PathHelper GetPathFromFileSharing(const model::FileSharing& link) const;
  // The path below the shared item that a guest names as "/<item name>/...".
  static model::drivepath::PathHelper JoinSubPath(const model::drivepath::PathHelper& share_base, const std::string& sub_path);

  std::chrono::nanoseconds PermanentDeleteTime() const { return permanent_delete_; }

 private:
  struct Impl;
  Manager(vask::logger::Logger logger, Dependencies deps, std::chrono::nanoseconds permanent_delete);

  vask::logger::Logger logger_;
  Dependencies deps_;
  std::chrono::nanoseconds permanent_delete_;
  std::shared_ptr<SharedTokenRevoker> revoker_;
  vask::observer::hooks::List<void(const model::FileSharing&)> del_hooks_;
  vask::observer::hooks::List<void()> del_all_hooks_;

  friend struct Impl;
};

// Deletes the links of a shared drive that was deleted, deactivated or
// isolated from NFS clients.
void OnSharedDriveChanged(std::shared_ptr<Manager> manager, shareddriveevent::Observable& subject);

// The deadline of a link on a pool broken since `since`: since + D, moved to
// 23:59:59 (UTC) of that day. The link's expiry in memory becomes it when the
// link has none or a later one.
Time BrokenPoolDeadline(Time since, std::chrono::nanoseconds permanent_delete);
void OverwriteBrokenStoragePoolExpireTime(model::FileSharing& link, Time since,
                                          std::chrono::nanoseconds permanent_delete);

}  // namespace sundrel::filesharing

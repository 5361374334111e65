/*
 * Looks drives up in PostgreSQL and decides who may use them. Lookups of whole drives build a
 * DriveQuery, and ToDrive turns its rows into Drive values, so the difference between USB and pool
 * drives is settled in one place. Permission checks meet in GetDriveAccess, which takes the
 * statement's own answer when there is one and asks the group lookup otherwise. The path functions
 * lead from OS paths to drives and from a drive id to a full path below its data or trash root.
 */
#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/drives/drive.h"
#include "internal/drives/params.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::drives {

namespace db = vask::database;
using model::Uuid;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Reads a nullable text column; NULL and an empty text cannot be told apart afterwards.
std::string TextOrEmpty(const db::Row& row, std::size_t i) { return row.Get<std::optional<std::string>>(i).value_or(""); }

class DBGroupLookup : public GroupLookup {
 public:
  explicit DBGroupLookup(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  std::vector<std::string> GetGroupIDsByUserID(const std::string& user_id) override {
    std::vector<std::string> out;
    for (const db::Row& row :
         db_->Query("SELECT group_id::text FROM groups_users WHERE user_id = $1::uuid", {UuidParam(user_id)})) {
      out.push_back(row.Get<std::string>(0));
    }
    return out;
  }
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string& drive_id,
                                                       const std::vector<std::string>& user_ids) override {
    // The set gives the sorted, duplicate-free result the interface promises: ids {b, a} with
    // group members {a, c} come back as {a, b, c}. The given ids stay in the result even when no
    // group holds a role on the drive.
    std::set<std::string> all(user_ids.begin(), user_ids.end());
    for (const db::Row& row : db_->Query(
             "SELECT DISTINCT gu.user_id::text FROM groups_drives_roles AS gdr "
             "JOIN groups_users AS gu ON gu.group_id = gdr.group_id WHERE gdr.drive_id = $1::uuid",
             {UuidParam(drive_id)})) {
      all.insert(row.Get<std::string>(0));
    }
    return {all.begin(), all.end()};
  }

 private:
  std::shared_ptr<db::Executor> db_;
};

// The namespace is itself a name-based id, hashed from a fixed text under the nil UUID and
// computed once. Changing the text would change the id of every USB drive, and ids stored earlier
// would no longer match.
const boost::uuids::uuid& USBNamespace() {
  static const boost::uuids::uuid ns = boost::uuids::name_generator_sha1(boost::uuids::nil_uuid())("sundrel-usb-drive");
  return ns;
}

}  // namespace

std::shared_ptr<GroupLookup> NewDBGroupLookup(std::shared_ptr<db::Executor> db) {
  return std::make_shared<DBGroupLookup>(std::move(db));
}

DriveQueryOption WithActiveOnly() {
  return [](DriveQueryOptions& o) { o.active_only = true; };
}
DriveQueryOption WithEncryptionStatus() {
  return [](DriveQueryOptions& o) { o.encryption_status = true; };
}

Uuid USBVolumeUUIDToDriveID(const std::string& volume_uuid) {
  // The bytes are hashed as given, with no change of case or trimming, so the same volume UUID
  // written in another case yields a different drive id.
  boost::uuids::uuid u = boost::uuids::name_generator_sha1(USBNamespace())(volume_uuid.data(), volume_uuid.size());
  Uuid out;
  std::copy(u.begin(), u.end(), out.bytes.begin());
  return out;
}

Uuid GetUSBDriveIDFromDrivePath(const zdpath::DrivePath& path) {
  // A path that is not a USB path gives a default Uuid rather than an error, so callers have to
  // check for it.
  if (!path.IsUSB()) return {};
  std::string s = path.String();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The last path component is taken as the volume UUID. "/a/b//" is first cut to "/a/b" and gives
  // "b"; without the cut the component would be empty. A string with no slash is used whole, since
  // npos + 1 wraps to 0.
  return USBVolumeUUIDToDriveID(s.substr(s.rfind('/') + 1));
}
// Never throws for a path that cannot be parsed: the result then has ok false and an empty path,
// so ok must be read before the other fields.
DrivePathInDrive FullPathToDrivePath(const zdpath::ServicePaths& paths, const std::string& os_path) {
  try {
    zdpath::DriveFilePath f = zdpath::ParseDriveFilePath(paths, os_path);
    // A USB drive has no trash, so its files count as lying in the data root whatever Root() says.
    if (f.GetDrivePath()->IsUSB()) return {f.FilePath(), true, true};
    return {f.FilePath(), f.Root() != zdpath::kFileTrashRoot, true};
  } catch (const std::exception&) {
    return {};
  }
}
// For personal and shared drives volume_uuid carries the storage pool id, as ToDrive fills it,
// which is why it is passed as the pool here.
zdpath::DrivePathPtr Drive::DrivePath(const zdpath::ServicePaths& paths) const {
  if (type == kDriveTypeUSB) return zdpath::NewUSBDrivePath(paths, volume_uuid);
  if (type == kDriveTypePersonal) return zdpath::NewPersonalDrivePath(paths, volume_uuid, name);
  return zdpath::NewSharedDrivePath(paths, volume_uuid, name);
}

// The default lookup is built from the member db_, because the parameter db has already been moved
// from; this relies on db_ being declared before groups_. The parameter groups is copied, not
// moved, so that !groups still tells whether the caller gave a lookup of its own.
Drives::Drives(std::shared_ptr<db::Executor> db, std::shared_ptr<GroupLookup> groups)
    : db_(std::move(db)), groups_(groups ? groups : NewDBGroupLookup(db_)), groups_in_db_(!groups) {}

Drive Drives::ToDrive(const DriveQueryResult& row) const {
  Drive d;
  d.id = row.id;
  d.type = row.type;
  d.name = row.name;
  d.status = row.status;
  d.owner_id = row.owner_id;
  d.nfs_isolated = row.nfs_isolated;
  d.encryption_status = row.encryption_status;
  // volume_uuid has two meanings, chosen by the type: the volume's UUID on USB, the storage pool
  // id elsewhere. file_owner_not_supported is set only for USB volumes with exfat or vfat, file
  // systems that store no Unix owner.
  if (row.type == kDriveTypeUSB) {
    d.volume_uuid = row.usb.volume_uuid;
    d.file_owner_not_supported = row.usb.fs_type == "exfat" || row.usb.fs_type == "vfat";
  } else {
    d.volume_uuid = row.storage_pool_id;
  }
  return d;
}

Drive Drives::GetDrive(const std::string& drive_id, const std::vector<DriveQueryOption>& options) const {
  DriveQueryOptions o;
  for (const auto& opt : options) {
    // Empty option functions are skipped, since calling an empty std::function would throw
    // bad_function_call.
    if (opt) opt(o);
  }
  DriveQuery q(db_);
  q.SetDriveIDs({drive_id});
  if (o.active_only) q.SetActiveOnly();
  if (o.encryption_status) q.ExpandEncryptionStatus();
  return ToDrive(q.Get());
}

Drive Drives::GetDriveRow(const std::string& drive_id) const {
  DriveQuery q(db_);
  return ToDrive(q.SetDriveIDs({drive_id}).Get());
}

Drive Drives::GetUSBDriveByVolumeUUID(const std::string& volume_uuid) const {
  // The id is computed from the volume UUID, so the normal lookup by id serves and no search by
  // volume is needed.
  return GetDrive(USBVolumeUUIDToDriveID(volume_uuid).String());
}

std::vector<Drive> Drives::ListDrives() const {
  std::vector<Drive> out;
  for (const auto& r : DriveQuery(db_).Find()) out.push_back(ToDrive(r));
  return out;
}

std::vector<Drive> Drives::ListDrivesByIDs(const std::vector<std::string>& ids) const {
  std::vector<Drive> out;
  DriveQuery q(db_);
  for (const auto& r : q.SetDriveIDs(ids).Find()) out.push_back(ToDrive(r));
  return out;
}

std::vector<Drive> Drives::ListUserDrives(const std::string& user_id) const {
  std::vector<std::string> groups;
  try {
    // The groups are read in a step of their own before the drive query, so a change of membership
    // between the two may not show in the list.
    groups = groups_->GetGroupIDsByUserID(user_id);
  } catch (const std::exception& e) {
    throw Error("get group ids by user id failed", e);
  }
  DriveQuery q(db_);
  std::vector<Drive> out;
  for (const auto& r : q.SetUserAndGroups(user_id, groups).Find()) out.push_back(ToDrive(r));
  return out;
}

// A personal drive's id is the id of the policy applied to its user. A user whose
// applied_policy_id is NULL gives an empty string, not an error.
std::string Drives::GetUserDriveID(const std::string& user_id) const {
  return TextOrEmpty(db_->MustQueryRow("SELECT applied_policy_id::text FROM users WHERE id = $1::uuid ORDER BY id LIMIT 1",
                              {UuidParam(user_id)}),
                     0);
}

std::string Drives::GetSharedDriveIDByName(const std::string& name) const {
  return db_->MustQueryRow("SELECT id::text FROM shared_drives WHERE name = $1 ORDER BY id LIMIT 1", {name}).Get<std::string>(0);
}

bool Drives::IsSharedDriveNFSIsolated(const std::string& name) const {
  return db_->MustQueryRow("SELECT nfs_isolated FROM shared_drives WHERE name = $1 ORDER BY id LIMIT 1", {name}).Get<bool>(0);
}

Snapshot Drives::GetSnapshot(const std::string& snapshot_id) const {
  // The caller does not say which kind of drive the snapshot belongs to, so both tables are
  // searched with the same id. A NULL name becomes an empty string.
  db::Row row = db_->MustQueryRow(
      "(SELECT id, created_at, name FROM personal_drive_snapshots WHERE id = $1::uuid) UNION "
      "(SELECT id, created_at, name FROM shared_drive_snapshots WHERE id = $1::uuid) LIMIT 1",
      {UuidParam(snapshot_id)});
  return Snapshot{row.Get<Uuid>(0), row.Get<model::Time>(1), TextOrEmpty(row, 2)};
}
std::pair<DriveType, std::string> Drives::GetDriveIDByFilePath(const zdpath::ServicePaths& paths,
                                                               const std::string& os_path) const {
  zdpath::DrivePathPtr drive;
  try {
    drive = zdpath::ParseDriveFilePath(paths, os_path).GetDrivePath();
  } catch (const std::exception& e) {
    throw Error("parse drive file path failed", e);
  }
  // Shared drives are found by drive name and personal ones by username, each with a query. A USB
  // id is derived from the volume UUID alone, so it is returned even for a volume the database
  // does not know.
  switch (drive->GetDriveType()) {
    case zdpath::DriveType::kShared:
      try {
        return {std::string(kDriveTypeShared), GetSharedDriveIDByName(drive->DriveName())};
      } catch (const std::exception& e) {
        throw Error("get shared drive id failed", e);
      }
    case zdpath::DriveType::kPersonal:
      try {
        return {std::string(kDriveTypePersonal),
                TextOrEmpty(db_->MustQueryRow("SELECT applied_policy_id::text FROM users WHERE username = $1 ORDER BY id LIMIT 1",
                                     {drive->DriveName()}),
                            0)};
      } catch (const std::exception& e) {
        throw Error("get personal drive id failed", e);
      }
    case zdpath::DriveType::kUSB:
      return {std::string(kDriveTypeUSB), USBVolumeUUIDToDriveID(drive->DriveName()).String()};
  }
  // Reached only for a type that no case above handles, as each case returns or throws.
  throw vask::errors::Newf(Kind::kUnsupported, "unsupported drive type: {}", zdpath::DriveTypeString(drive->GetDriveType()));
}

bool Drives::CheckUserPermission(const std::string& user_id, const std::string& drive_id, bool is_owner,
                                 const model::Permission& permission) const {
  return GetDriveAccess(drive_id, user_id, is_owner, permission).allowed;
}

DriveAccess Drives::GetDriveAccess(const std::string& drive_id, const std::string& user_id, bool is_owner,
                                   const model::Permission& permission) const {
  DriveQueryResult row;
  try {
    // groups_in_db_ tells the query whether it may settle group roles in the same statement. With
    // a lookup supplied by the caller it may not, and the answer can stay open until
    // GroupsHoldPermission.
    row = DriveQuery(db_).SetDriveIDs({drive_id}).ExpandPermission(user_id, is_owner, permission, groups_in_db_).Get();
  } catch (const std::exception& e) {
    throw Error("get drive failed", e);
  }
  DriveAccess out{ToDrive(row), false};
  if (out.drive.IsPersonalDrive()) {
    // On a personal drive only the owner's id counts; is_owner and row.permitted are ignored. The
    // check for an empty owner_id keeps an empty user_id from matching a drive without an owner.
    out.allowed = !out.drive.owner_id.empty() && user_id == out.drive.owner_id;
  } else if (row.permitted) {
    // permitted is an optional: a set value, false included, is final, and only an unset one leads
    // to the group lookup.
    out.allowed = *row.permitted;
  } else {
    out.allowed = GroupsHoldPermission(user_id, out.drive, permission);
  }
  return out;
}

bool Drives::GroupsHoldPermission(const std::string& user_id, const Drive& drive, const model::Permission& p) const {
  std::vector<std::string> groups;
  try {
    groups = groups_->GetGroupIDsByUserID(user_id);
  } catch (const std::exception& e) {
    throw Error("get group ids by user id failed", e);
  }
  // A user in no group cannot hold a group role, so the second query is spared.
  if (groups.empty()) return false;
  try {
    // count(*) without GROUP BY returns exactly one row even when nothing matches, so the result
    // can be read directly. Two groups granting the same permission give 2, hence the test for
    // more than 0.
    return db_->QueryRow("SELECT count(*) FROM groups_drives_roles AS r INNER JOIN roles_permissions AS p "
                         "ON r.role_id = p.role_id WHERE r.drive_id = $1::uuid AND r.group_id = ANY($2::uuid[]) "
                         "AND p.permission_id = $3",
                         {UuidParam(drive.id), UuidArrayParam(groups), p.String()})
               ->Get<std::int64_t>(0) > 0;
  } catch (const std::exception& e) {
    throw Error("check group shared drive permission failed", e);
  }
}

std::vector<std::string> Drives::ListDriveUserIDs(const std::string& drive_id) const {
  std::vector<std::string> ids;
  // Errors in this block are wrapped twice: a failed lookup becomes "get drive failed" and then
  // "list drive user ids failed". The group expansion below stands outside and gets only its own
  // message.
  try {
    Drive drive;
    try {
      drive = GetDriveRow(drive_id);
    } catch (const std::exception& e) {
      throw Error("get drive failed", e);
    }
    if (drive.IsPersonalDrive()) {
      if (!drive.owner_id.empty()) ids.push_back(drive.owner_id);
    } else {
      try {
        // Holders of a role of their own are joined with all members of the manager group, who are
        // listed whether or not they have a role on this drive. UNION drops a user found in both.
        for (const db::Row& row : db_->Query("SELECT user_id::text FROM shared_drives_users_roles WHERE shared_drive_id = $1::uuid "
                                             "UNION SELECT user_id::text FROM groups_users WHERE group_id = $2",
                                             {UuidParam(drive.id), model::ManagerGroupID.String()})) {
          ids.push_back(row.Get<std::string>(0));
        }
      } catch (const std::exception& e) {
        throw Error("list drive user IDs failed", e);
      }
    }
  } catch (const std::exception& e) {
    throw Error("list drive user ids failed", e);
  }
  try {
    // Personal drives pass through here as well, so the order and uniqueness of the result come
    // from the lookup on both roads.
    return groups_->ExpandDriveUserIDsWithGroup(drive_id, ids);
  } catch (const std::exception& e) {
    throw Error("expand drive user ids with group failed", e);
  }
}

std::string Drives::DriveFileFullPath(const zdpath::ServicePaths& paths, const std::string& drive_id,
                                      std::string_view root, const std::string& path) const {
  // The row is read first because the path is built from the drive's name, not from its id.
  Drive drive;
  try {
    drive = GetDriveRow(drive_id);
  } catch (const std::exception& e) {
    throw Error("get drive failed", e);
  }
  std::optional<model::drivepath::PathHelper> helper;
  try {
    helper = drive.IsSharedDrive() ? model::drivepath::NewPathHelperFromSharedDrive(paths, drive.name, "")
                                   : model::drivepath::NewPathHelperFromMyDrive(paths, drive.name, "");
  } catch (const std::exception& e) {
    throw Error("get drive path helper failed", e);
  }
  // The path is cleaned as an absolute path first, so it cannot climb out of the root.
  std::string clean = std::filesystem::path("/" + path).lexically_normal().generic_string();
  // The leading slash is dropped because joining an absolute path would discard everything to its
  // left. "a/../../b" is cleaned to "/b" and joined as "b", directly below the root. An empty path
  // is cleaned to "/" and joined as "", which gives the root folder itself with a trailing slash.
  return (std::filesystem::path(helper->DriveFullPath()) / root / clean.substr(1)).lexically_normal().generic_string();
}

std::string Drives::GetDriveDataFileFullPath(const zdpath::ServicePaths& paths, const std::string& drive_id,
                                             const std::string& path) const {
  return DriveFileFullPath(paths, drive_id, zdpath::kFileDataRoot, path);
}

std::string Drives::GetDriveTrashFileFullPath(const zdpath::ServicePaths& paths, const std::string& drive_id,
                                              const std::string& path) const {
  return DriveFileFullPath(paths, drive_id, zdpath::kFileTrashRoot, path);
}

}  // namespace sundrel::drives

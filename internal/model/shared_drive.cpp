/*
 * Turns shared-drive records into the views shown to callers and maps them to and from their
 * database tables. A drive is loaded or created through its table descriptor; members and groups
 * are then read by separate queries into optional fields, and the detail view shows what has been
 * filled in. The encryption status is not a column, so the caller must set it before asking for
 * the security text or the detail view.
 */
#include "internal/model/shared_drive.h"

#include <nlohmann/json.hpp>

#include "internal/model/columns.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

// Searches the listed statuses for one whose text matches exactly, so parsing stays the inverse of
// EncryptionStatusText. A status left out of this list would be written but never parsed back.
std::optional<EncryptionStatus> ParseEncryptionStatus(std::string_view text) {
  for (auto s : {EncryptionStatus::kUnencrypted, EncryptionStatus::kEncrypting, EncryptionStatus::kEncrypted,
                 EncryptionStatus::kDecrypting, EncryptionStatus::kUnknown}) {
    if (EncryptionStatusText(s) == text) return s;
  }
  return std::nullopt;
}

std::string DriveUSBInfo::ToJSON() const {
  nlohmann::json j = {{"serial", serial},       {"volume_uuid", volume_uuid}, {"fs_type", fs_type},
                      {"size", size},           {"rw_status", rw_status}};
  // The dump throws when a string is not valid UTF-8.
  return j.dump();
}

DriveUSBInfo DriveUSBInfo::FromJSON(std::string_view text) {
  DriveUSBInfo info;
  if (text.empty()) return info;
  // The last argument turns parse exceptions off; malformed text gives a discarded value instead,
  // which the next line turns into this library's own error type.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) throw Error(Kind::kInvalid, "decode usb info: malformed JSON");
  if (j.is_null()) return info;
  if (!j.is_object()) throw Error(Kind::kInvalid, "decode usb info: not an object");
  // A missing key or a value of another type reads as empty text, so records with fewer keys still
  // load.
  auto text_of = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  info.serial = text_of("serial");
  info.volume_uuid = text_of("volume_uuid");
  info.fs_type = text_of("fs_type");
  info.rw_status = text_of("rw_status");
  // A negative, fractional or quoted size is ignored and leaves 0, while 1234 is taken.
  if (auto it = j.find("size"); it != j.end() && it->is_number_unsigned()) info.size = it->get<std::uint64_t>();
  return info;
}

View Member::ToBrief() const {
  return View{{"id", IdOrNull(user.basic.id)}, {"role", role}, {"username", user.username}};
}

View UserSharedDrive::ToBrief() const { return View{{"id", IdOrNull(id)}, {"name", name}, {"role", role}}; }

View SharedDrive::ToBrief() const {
  View v{{"id", IdOrNull(basic.id)},
         {"name", name},
         {"storagePoolId", settings.storage_pool_id},
         {"sambaRecycleEnabled", samba_recycle_enabled},
         {"sambaRecycleStatus", samba_recycle_status}};
  // Quota is shown only along with a known usage. The test is on presence, not on value, so a
  // usage of 0 still shows both.
  if (usage) {
    v["quota"] = settings.quota;
    v["usage"] = *usage;
  }
  return v;
}

// A drive in transition counts as encrypted in both directions: encrypting and decrypting give
// "encryption". Unknown falls to the default and gives "none".
std::string SharedDrive::GetSecurity() const {
  if (!encryption_status) throw Error(Kind::kInternal, std::string(kErrMissingEncryptionInfo), std::string(kErrMissingEncryptionInfo));
  switch (*encryption_status) {
    case EncryptionStatus::kEncrypted:
    case EncryptionStatus::kEncrypting:
    case EncryptionStatus::kDecrypting:
      return std::string(kDriveSecurityEncryption);
    default:
      return std::string(kDriveSecurityNone);
  }
}

View SharedDrive::ToDetail() const {
  std::vector<vask::meta::Any> tasks;
  // For an NFS-isolated drive the tasks are held back, but the key stays in the view with an empty
  // list.
  if (!nfs_isolated) tasks = remote_backup_tasks;
  // This must run before the view is built: it throws when the encryption status is unset, which
  // is what makes the dereference of encryption_status below valid.
  std::string security = GetSecurity();
  View v{{"id", IdOrNull(basic.id)},
         {"name", name},
         {"storagePoolId", settings.storage_pool_id},
         {"status", status},
         {"members", std::vector<View>{}},
         {"security", security},
         {"snapshot", snapshot},
         {"remoteBackupTasks", tasks},
         {"encryptionStatus", std::string(EncryptionStatusText(*encryption_status))},
         {"encryptionMigrating", encryption_migrating},
         {"nfsIsolated", nfs_isolated},
         {"sambaRecycleEnabled", samba_recycle_enabled},
         {"sambaRecycleStatus", samba_recycle_status}};
  if (usage) {
    v["quota"] = settings.quota;
    v["usage"] = *usage;
  }
  // Members not loaded still show as the empty list set above, so the view does not tell "not
  // loaded" from "none".
  if (members) {
    std::vector<View> list;
    list.reserve(members->size());
    for (const auto& m : *members) list.push_back(m.ToBrief());
    v["members"] = std::move(list);
  }
  // Unlike members, the groups key is absent until FillGroups has run; a drive loaded with no
  // groups shows an empty list.
  if (groups) {
    std::vector<View> list;
    for (const auto& g : *groups) list.push_back(View{{"id", g.id.String()}, {"role", g.role}});
    v["groups"] = std::move(list);
  }
  return v;
}

void SharedDrive::FillMembers(db::Executor& e) {
  // The inner joins drop an assignment whose user or role row is missing. No order is requested,
  // so callers must not rely on one. The cells below are read by position and must follow the
  // SELECT list.
  db::Result rows = e.Query(
      "SELECT users.id, users.username, roles.name AS role FROM users "
      "JOIN shared_drives_users_roles ON users.id = shared_drives_users_roles.user_id "
      "AND shared_drives_users_roles.shared_drive_id = $1 "
      "JOIN roles ON roles.id = shared_drives_users_roles.role_id",
      {basic.id.String()});
  std::vector<Member> list;
  list.reserve(rows.Size());
  for (const db::Row& row : rows) {
    Member m;
    // Just the id and username of the user are filled; the rest keeps its defaults, which is
    // enough for Member::ToBrief.
    m.user.basic.id = row.Get<Uuid>(0);
    m.user.username = row.Get<std::string>(1);
    m.role = row.Get<std::string>(2);
    list.push_back(std::move(m));
  }
  // Replaces any earlier list, and is set even when no row matched, so an empty optional means
  // that the members were never loaded.
  members = std::move(list);
}

// Reads the group ids straight from the assignment table, without joining the groups themselves,
// and replaces the earlier list as FillMembers does.
void SharedDrive::FillGroups(db::Executor& e) {
  db::Result rows = e.Query(
      "SELECT groups_drives_roles.group_id AS id, roles.name AS role FROM groups_drives_roles "
      "JOIN roles ON roles.id = groups_drives_roles.role_id WHERE groups_drives_roles.drive_id = $1",
      {basic.id.String()});
  std::vector<SharedDriveGroup> list;
  for (const db::Row& row : rows) list.push_back({row.Get<Uuid>(0), row.Get<std::string>(1)});
  groups = std::move(list);
}

const db::Table<SharedDrive>& SharedDrivesTable() {
  using T = db::Table<SharedDrive>;
  // Built on the first call and shared from then on; initialization of a local static is
  // thread-safe. Each custom column pairs a writer with a reader.
  static const T table(
      "shared_drives",
      cols::Concat<SharedDrive>(
          cols::BasicCols<SharedDrive>(),
          {T::Custom(
               "quota", [](const SharedDrive& r) { return db::Value(r.settings.quota); },
               [](SharedDrive& r, const db::Row& row, std::size_t i) { r.settings.quota = row.Get<std::int64_t>(i); }),
           T::Custom(
               "storage_pool_id", [](const SharedDrive& r) { return db::Value(r.settings.storage_pool_id); },
               [](SharedDrive& r, const db::Row& row, std::size_t i) {
                 // NULL reads as empty text, but the writer stores empty text as it is, so a load
                 // and save can turn NULL into "".
                 r.settings.storage_pool_id = row.Get<std::optional<std::string>>(i).value_or("");
               }),
           T::Custom(
               "type",
               [](const SharedDrive& r) {
                 // A drive saved without a type is stored as shared. The record in memory keeps
                 // its empty type until it is loaded again.
                 return db::Value(r.type.value.empty() ? std::string(kDriveTypeShared) : r.type.value);
               },
               [](SharedDrive& r, const db::Row& row, std::size_t i) {
                 r.type.value = row.Get<std::optional<std::string>>(i).value_or("");
               }),
           T::Col("name", &SharedDrive::name),
           T::Col("status", &SharedDrive::status),
           cols::NullableTime<SharedDrive>("deactivated_at", &SharedDrive::deactivated_at),
           T::Custom(
               "usb", [](const SharedDrive& r) { return r.usb ? db::Value(r.usb->ToJSON()) : db::Value(); },
               [](SharedDrive& r, const db::Row& row, std::size_t i) {
                 // The reset matters when a record is reused: without it the USB data of an
                 // earlier row would remain.
                 if (row.IsNull(i)) {
                   r.usb.reset();
                 } else {
                   r.usb = DriveUSBInfo::FromJSON(row.Get<std::string>(i));
                 }
               }),
           T::Col("deduplication_ever_enabled", &SharedDrive::deduplication_ever_enabled),
           T::Col("nfs_isolated", &SharedDrive::nfs_isolated),
           T::Col("samba_recycle_enabled", &SharedDrive::samba_recycle_enabled)}));
  return table;
}

const db::Table<SharedDrivesUsersRoles>& SharedDrivesUsersRolesTable() {
  using R = SharedDrivesUsersRoles;
  // Drive and user together form the key and the role lies outside it, so a user has one role per
  // drive.
  static const db::Table<R> table(
      "shared_drives_users_roles",
      cols::Concat<R>({cols::Id<R>("shared_drive_id", &R::shared_drive_id, db::kPrimaryKey),
                          cols::Id<R>("user_id", &R::user_id, db::kPrimaryKey), cols::Id<R>("role_id", &R::role_id)},
                         cols::TimeCols<R>()));
  return table;
}

// The hooks run on the caller's own record before the insert, so what they fill in reaches both
// the row and the caller.
void CreateSharedDrive(db::Executor& e, SharedDrive& drive) {
  drive.basic.BeforeCreate();
  drive.basic.BeforeSave();
  e.Create(SharedDrivesTable(), drive);
}

// This row has no id of its own to create, so BeforeSave on its times is enough; the caller must
// set the three ids first.
void CreateSharedDrivesUsersRoles(db::Executor& e, SharedDrivesUsersRoles& row) {
  row.times.BeforeSave();
  e.Create(SharedDrivesUsersRolesTable(), row);
}

}  // namespace sundrel::model

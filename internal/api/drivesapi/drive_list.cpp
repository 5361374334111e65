// The drive list and the drive detail.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/access/lookups.h"
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/frame/base.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/drives/drive.h"
#include "internal/drives/file_ops.h"
#include "internal/drives/query.h"
#include "internal/group/grouptypes/service.h"
#include "internal/model/columns.h"
#include "internal/model/driveprop/drive_prop.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::drivesapi {

using vask::http::router::GroupContext;
using Json = nlohmann::ordered_json;

namespace {

// These texts are both the accepted values of "expand" and the keys looked up later; the match is
// exact and case-sensitive. An unknown value is kept in the set and has no effect.
constexpr std::string_view kRole = "role";
constexpr std::string_view kProtections = "protections";
constexpr std::string_view kMemberCount = "memberCount";
constexpr std::string_view kOwner = "owner";
constexpr std::string_view kUsage = "usage";
constexpr std::string_view kMembers = "members";
constexpr std::string_view kGroups = "groups";
constexpr std::string_view kDeduplication = "deduplication";
constexpr std::string_view kRootFolder = "rootFolder";
constexpr std::string_view kSnapshotRestore = "snapshotRestore";
constexpr std::string_view kDataSync = "dataSync";
constexpr std::string_view kRecordSize = "recordSize";
constexpr std::string_view kCompressionLevel = "compressionLevel";
constexpr std::string_view kUncompressedUsage = "uncompressedUsage";
// Not an expansion but the file system type that turns on the dataset property steps.
constexpr std::string_view kZFS = "ZFS";

// "expand" split on "," without trimming; "*" stands for the five defaults.
std::set<std::string, std::less<>> ParseExpand(const GroupContext& c) {
  // A missing parameter means the defaults, while a present but empty one ("?expand=") means no
  // expansion at all.
  const std::string value = c.HasQuery("expand") ? c.Query("expand") : "*";
  // The transparent comparison lets callers look up a string_view without building a string.
  std::set<std::string, std::less<>> out;
  if (value.empty()) return out;
  std::size_t start = 0;
  while (true) {
    // Each round takes the text up to the next comma, and the last round runs to the end.
    // "*,members" gives the five defaults and members; "role, usage" gives "role" and " usage",
    // and the latter matches nothing because of its blank.
    const std::size_t end = value.find(',', start);
    std::string item = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (item == "*") {
      for (auto name : {kRole, kProtections, kMemberCount, kOwner, kUsage}) out.emplace(name);
    } else {
      out.insert(std::move(item));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

struct Owner {
  std::string id, first_name, last_name, status;
};

struct Protections {
  std::string encryption_status;
  bool remote_backup_enabled = false;
  bool snapshot_enabled = false;
};

struct SnapshotRestore {
  bool restoring_drive = false;
  bool restore_trigger_disabled = false;
};

// One drive of an answer; absent optionals leave their keys out.
struct Item {
  // These fields are filled in stages: CommonItem sets the basic ones and the callers add what was
  // asked for.
  std::string id, type, name, status, storage_pool_id;
  std::optional<model::DriveUSBInfo> usb;
  std::optional<bool> samba_recycle_enabled;
  std::optional<std::string> samba_recycle_status;
  // The dataset properties are plain strings and so are always answered; "" stands for not asked
  // for, not readable or not on ZFS.
  std::string data_sync, record_size, compression_level, deduplication;
  bool deduplication_ever_enabled = false;
  std::optional<std::uint64_t> uncompressed_usage;
  std::optional<SnapshotRestore> snapshot_restore;
  std::int64_t quota = 0;
  // Absent means that no usage is known, which is different from a usage of 0 in the list.
  std::optional<std::int64_t> usage;
  std::optional<std::string> role;
  std::optional<Protections> protections;
  std::optional<std::int64_t> member_count;
  std::optional<Owner> owner;
  std::optional<std::vector<drives::DriveQueryResultMember>> members;
  std::optional<std::pair<std::int64_t, std::int64_t>> root_folder;  // mtime, btime
  std::optional<std::vector<drives::DriveQueryResultGroup>> groups;
  std::optional<bool> nfs_isolated;
  // Kept to match a personal drive with its directory user and with the "/mydrive" backups.
  std::string owner_id;  // not answered

  template <class T>
  static Json IdRoles(const std::vector<T>& list) {
    // Starting from an explicit array makes an empty list print as [] and not as null.
    Json out = Json::array();
    for (const auto& m : list) out.push_back(Json{{"id", m.id}, {"role", m.role}});
    return out;
  }

  // The list item, or with `detail` the detail's shape: no protections,
  // member count or root folder, a usage of 0 left out, the role always,
  // empty member and group lists left out and the owner between them.
  Json ToJSON(bool detail) const {
    // The JSON type keeps insertion order, so the order of these statements is the order of the
    // keys in the answer.
    Json j;
    j["id"] = id;
    j["type"] = type;
    j["name"] = name;
    j["status"] = status;
    j["storagePoolId"] = storage_pool_id;
    // Only the exact status "ro" makes the drive read-only; any other text answers false.
    if (usb) j["usb"] = Json{{"serial", usb->serial}, {"fsType", usb->fs_type}, {"readOnly", usb->rw_status == "ro"}};
    if (samba_recycle_enabled) j["sambaRecycleEnabled"] = *samba_recycle_enabled;
    if (samba_recycle_status) j["sambaRecycleStatus"] = *samba_recycle_status;
    j["dataSync"] = data_sync;
    j["recordSize"] = record_size;
    j["compressionLevel"] = compression_level;
    j["deduplication"] = deduplication;
    j["deduplicationEverEnabled"] = deduplication_ever_enabled;
    if (uncompressed_usage) j["uncompressedUsage"] = *uncompressed_usage;
    if (snapshot_restore) {
      j["snapshotRestore"] = Json{{"restoringDrive", snapshot_restore->restoring_drive},
                                  {"restoreTriggerDisabled", snapshot_restore->restore_trigger_disabled}};
    }
    j["quota"] = quota;
    // A usage of 0 is shown in the list but dropped from the detail.
    if (usage && (!detail || *usage != 0)) j["usage"] = *usage;
    if (detail) {
      // The detail shows "" when no role is known, where the list leaves the key out.
      j["role"] = role.value_or("");
    } else if (role) {
      j["role"] = *role;
    }
    if (!detail && protections) {
      j["protections"] = Json{{"encryptionStatus", protections->encryption_status},
                              {"remoteBackupEnabled", protections->remote_backup_enabled},
                              {"snapshotEnabled", protections->snapshot_enabled}};
    }
    if (!detail && member_count) j["memberCount"] = *member_count;
    // The lambda dereferences the owner, so it may be called only behind a check that there is
    // one.
    const auto owner_json = [this] {
      return Json{{"id", owner->id}, {"firstName", owner->first_name}, {"lastName", owner->last_name},
                  {"status", owner->status}};
    };
    if (!detail && owner) j["owner"] = owner_json();
    if (members && (!detail || !members->empty())) j["members"] = IdRoles(*members);
    // The owner is written in one of two places, before the members in the list and after them in
    // the detail; the two conditions exclude each other, so it never appears twice.
    if (detail && owner) j["owner"] = owner_json();
    if (!detail && root_folder) j["rootFolder"] = Json{{"mtime", root_folder->first}, {"btime", root_folder->second}};
    if (groups && (!detail || !groups->empty())) j["groups"] = IdRoles(*groups);
    if (nfs_isolated) j["nfsIsolated"] = *nfs_isolated;
    return j;
  }
};

void WriteJSON(GroupContext& c, const Json& value) {
  // By default the JSON library throws when it writes a string that is not valid UTF-8. The option
  // asks for replacement, so that one odd drive name does not cost the whole answer.
  frame::WriteJSON(c.Writer(), 200, value, {.replace_invalid_utf8 = true});
}

// The fields every answer carries, from the query row.
Item CommonItem(const Deps& deps, const drives::DriveQueryResult& row) {
  Item it;
  it.id = row.id;
  it.type = row.type;
  it.name = row.name;
  it.status = row.status;
  it.storage_pool_id = row.storage_pool_id;
  it.quota = row.quota;
  it.owner_id = row.owner_id;
  if (row.type == drives::kDriveTypeShared) {
    it.samba_recycle_enabled = row.samba_recycle_enabled;
    it.nfs_isolated = row.nfs_isolated;
    if (deps.samba_recycle_status && model::Uuid::Parse(row.id)) {
      try {
        // A failed status look-up leaves the key out and the rest of the drive is still answered.
        it.samba_recycle_status = deps.samba_recycle_status(row.id);
      } catch (const std::exception& e) {
        deps.log.Warnf("failed to get samba recycle status of drive {}: {}", row.id, e.what());
      }
    }
  } else if (row.type == drives::kDriveTypeUSB) {
    it.usb = row.usb;
    // The USB quota is the device size in whole units of 10^9 bytes, rounded down: 64023257088
    // bytes give 64, and a device below 10^9 bytes gives 0.
    it.quota = static_cast<std::int64_t>(row.usb.size / 1'000'000'000ULL);
  }
  return it;
}

// The used bytes of a drive from the daemon's quota record; a USB drive
// has none here, and a missing record is 0.
std::int64_t GetLocalDriveUsage(const Deps& deps, const std::string& type, const std::string& pool_id,
                                const std::string& name, bool trashed) {
  if (type == drives::kDriveTypeUSB) return 0;
  std::string path;
  std::string failure;
  if (type == drives::kDriveTypeShared) {
    path = zdpath::NewSharedDrivePath(*deps.service_paths, pool_id, name)->String();
    failure = "zdc get quota for shared drive failed";
  } else if (type == drives::kDriveTypePersonal) {
    // A trashed personal drive lies under a different path than a live one. The callers pass "has
    // no owner" as the trashed flag, so the owner must be filled in before the usage is read.
    path = trashed ? deps.service_paths->NewTrashedPersonalDrivePath(pool_id, name)
                   : zdpath::NewPersonalDrivePath(*deps.service_paths, pool_id, name)->String();
    failure = "zdc get quota for personal drive failed";
  } else {
    // An unknown type throws instead of answering 0, which would look like an empty drive.
    throw vask::errors::Internal("unknown drive type: " + type);
  }
  try {
    if (!deps.zdc) throw vask::errors::Internal("no configuration daemon client");
    const auto q = deps.zdc->DriveQuotaGet(path, true);
    return q ? q->usage : 0;
  } catch (const std::exception& e) {
    // The wrap puts the kind of drive in front of the daemon's message, since the callers log
    // nothing but the text.
    throw vask::errors::Wrapf(e, "{}", failure);
  }
}

std::optional<std::int64_t> ParseUsage(const std::string& text) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number that fits int64: "123" gives 123, while "12K" stops at the K,
  // and "" or a value too large fails. None of these is passed off as a usage of 0.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::int64_t UnixSeconds(const model::Time& t) {
  // The cast drops fractions of a second.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The drives the remote backup tasks cover: personal drives by id, owners
// of "/mydrive" by user id, shared and USB drives by name.
struct BackedUp {
  std::set<std::string> personal_ids, mydrive_users, names;
};

BackedUp ReadBackedUp(const Deps& deps) {
  BackedUp out;
  if (!deps.db) throw vask::errors::Internal("no database");
  for (const auto& row : deps.db->Query("SELECT user_id::text, source_dirs FROM remote_backup_tasks")) {
    // A task without a user is read as an empty user id; its shared and personal directories still
    // count.
    const std::string user = row.IsNull(0) ? std::string() : row.Get<std::string>(0);
    for (const auto& dir : model::cols::DecodeTextList(row.Get<std::string>(1))) {
      // Only the whole of "/mydrive" counts as covering the drive; a directory below it matches no
      // branch.
      if (dir == "/mydrive") {
        out.mydrive_users.insert(user);
      } else if (dir.starts_with("/shared/")) {
        // "/shared/" has 8 characters, so "/shared/docs" yields "docs". "/shared/docs/a" is
        // skipped, because a backup of one folder does not cover the drive.
        const std::string rest = dir.substr(8);
        if (rest.find('/') == std::string::npos) out.names.insert(rest);
      } else if (dir.starts_with("/personal/")) {
        // "/personal/" has 10 characters, and the rest is taken as it stands. With a deeper path
        // the text is no drive id and matches nothing.
        out.personal_ids.insert(dir.substr(10));
      }
    }
  }
  return out;
}

// The user's view restricted as a normal user's: drives reached by a role
// of his own or of one of his groups, and his personal drive.
void RestrictToUser(const Deps& deps, const GroupContext& c, drives::DriveQuery& q, const std::string& user_id) {
  if (!deps.groups) throw vask::errors::Internal("no group service");
  q.SetNormalUserAndGroups(user_id, deps.groups->GetGroupIDsByUserID(c.Context(), user_id));
}

bool CheckManager(const Deps& deps, const std::string& user_id) {
  // Throwing on a missing service lets the callers treat it like a failed check and answer 500,
  // rather than taking the user for a normal one.
  if (!deps.db_service) throw vask::errors::Internal("no database service");
  return access::CheckManager(*deps.db_service, user_id);
}

// The id comes separately from the user record, so the caller decides which id the answer shows.
Owner OwnerOf(const model::NosUser& u, const std::string& id) {
  return Owner{id, u.first_name, u.last_name, u.DisplayStatus()};
}

void AddRestoreState(const Deps& deps, std::vector<Item>& items) {
  if (deps.file_system_type != "ZFS") return;
  model::Uuid restoring;
  try {
    if (!deps.restoring_drive) throw vask::errors::Unavailable("no snapshot manager");
    restoring = deps.restoring_drive();
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to check drive restore state: {}", e.what());
    // Without the state the items are left untouched, so their key is missing instead of claiming
    // that nothing is being restored.
    return;
  }
  // A nil id means that no drive is being restored. While one is, the trigger is disabled for
  // every item: with A restoring, A gets true and true, B gets false and true.
  const bool disabled = !restoring.IsNil();
  const std::string id = restoring.String();
  for (auto& item : items) {
    item.snapshot_restore = SnapshotRestore{.restoring_drive = item.id == id, .restore_trigger_disabled = disabled};
  }
}

// The dataset properties of a drive as the answers show them, and the
// bytes behind its uncompressed usage.
struct DatasetProps {
  model::DriveProp prop;
  std::uint64_t logical_used = 0;
  std::uint64_t used = 0;
};

// Loads the drive to learn its path, then asks the daemon for the named properties. The two
// failures are wrapped with different texts, so the log tells which step broke; the callers log
// the error and go on without the properties.
DatasetProps GetDriveProp(const Deps& deps, const std::string& drive_id, const std::vector<std::string>& names) {
  drives::Drive d;
  try {
    d = deps.drives->GetDrive(drive_id);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get drive");
  }
  std::optional<client::Prop> p;
  try {
    if (!deps.zdc) throw vask::errors::Internal("no configuration daemon client");
    // The mask limits the read to the given names. A property not named comes out as "" in the
    // answer, even if the dataset has a value for it.
    p = deps.zdc->DrivePropGet(d.DrivePath(*deps.service_paths)->String(), {client::WithFieldMask(names)});
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "zdc drive prop get");
  }
  DatasetProps out;
  // A dataset without a record gives empty properties and byte counts of 0, not an error.
  if (!p) return out;
  zdc::Prop pb;
  // The values pass through the protobuf message so that the texts come from the model's own
  // conversion. The casts require the client's enums and the protobuf ones to use the same
  // numbers; a value added to one must be added to the other.
  pb.set_sync(static_cast<zdc::PropSync>(p->sync));
  pb.set_recordsize(static_cast<zdc::PropRecordsize>(p->recordsize));
  pb.set_compression(static_cast<zdc::PropCompression>(p->compression));
  pb.set_dedup(static_cast<zdc::PropDedup>(p->dedup));
  if (auto converted = model::NewDrivePropFromPB(&pb)) out.prop = *converted;
  out.logical_used = p->logicalused;
  out.used = p->used;
  return out;
}

void SetDatasetProps(Item& it, const DatasetProps& d, bool with_usage) {
  it.data_sync = d.prop.data_sync;
  it.record_size = d.prop.record_size;
  it.compression_level = d.prop.compression_level;
  it.deduplication = d.prop.deduplication;
  // The larger of the two counts is shown, so the uncompressed usage never falls below the used
  // bytes: logical 10 and used 12 give 12, logical 30 and used 12 give 30.
  if (with_usage) it.uncompressed_usage = std::max(d.logical_used, d.used);
}

// A shared drive that reads "on" while its row says deduplication was never
// on answers true, and the row records it; a failed record is only logged.
void RecordDeduplicationEverEnabled(const Deps& deps, Item& it) {
  // This reads both the current property and the flag from the row, so both must be in the item
  // before the call. Once the row says true, no further write is made.
  if (it.type != drives::kDriveTypeShared || it.deduplication_ever_enabled || it.deduplication != "on") return;
  // The answer is set before the write, so it is right even if the write fails. The row then still
  // says false, and the next answer that reads "on" tries again.
  it.deduplication_ever_enabled = true;
  try {
    if (!deps.shared_drives || !deps.shared_drives->deps().manager) {
      throw vask::errors::Internal("no shared drive manager");
    }
    deps.shared_drives->deps().manager->SetDeduplicationEverEnabled(it.id);
  } catch (const std::exception& e) {
    deps.log.Warnf("failed to record deduplication ever enabled for shared drive {}: {}", it.id, e.what());
  }
}

}  // namespace

// One query finds the drives, and later steps fill in the requested expansions. A failure up to
// the query ends the request with an error; after it a failure is only logged, so one unreadable
// drive or service does not hide the whole list.
void DrivesAPI::GetDrives(GroupContext& c) const {
  const auto& base = *deps_.base;
  const std::string user_id = frame::GetUserID(c.Context());
  if (user_id.empty()) return base.AbortWithInternalError(c, 401, "missing login user", nullptr);
  const auto expand = ParseExpand(c);
  const auto has = [&expand](std::string_view name) { return expand.contains(name); };

  bool manager = false;
  try {
    manager = CheckManager(deps_, user_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "check manager failed", &e);
  }
  drives::DriveQuery q = deps_.drives->NewDriveQuery();
  // A manager's query stays unrestricted. For others the restriction must be in place, so a failed
  // group look-up ends the request instead of listing without it.
  if (!manager) {
    try {
      RestrictToUser(deps_, c, q, user_id);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "get group ids by user id failed", &e);
    }
  }
  q.IgnoreZeroQuotaPersonalDrive();
  if (has(kRole)) q.ExpandNormalUserRole();
  if (has(kProtections)) q.ExpandEncryptionStatus().ExpandSnapshotEnabled();
  if (has(kMemberCount)) q.ExpandMemberCount();
  if (has(kMembers)) q.ExpandMembers();
  if (has(kGroups)) q.ExpandGroups();
  if (has(kDeduplication)) q.ExpandDeduplicationEverEnabled();
  // Isolated drives are left out unless the parameter is exactly "true"; "1" or "True" does not
  // include them.
  if (c.Query("includeNFSIsolated") != "true") q.FilterNFSIsolated(false);

  std::vector<drives::DriveQueryResult> rows;
  try {
    rows = q.Find();
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "find drives failed", &e);
  }

  std::vector<Item> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    Item it = CommonItem(deps_, row);
    if (has(kRole)) {
      it.role = row.role;
      // The query's role is the starting point. The owner of a personal drive is shown as "owner",
      // and a manager becomes "admin" on shared and USB drives but not on other people's personal
      // drives.
      if (row.type == drives::kDriveTypePersonal) {
        if (row.owner_id == user_id) it.role = "owner";
      } else if (manager) {
        it.role = "admin";
      }
    }
    // Remote backup starts as false and is filled in below, once the tasks have been read.
    if (has(kProtections)) it.protections = Protections{row.encryption_status, false, row.snapshot_enabled};
    if (has(kMemberCount)) it.member_count = row.member_count;
    if (has(kMembers)) it.members = row.members;
    if (has(kGroups)) it.groups = row.groups;
    // Without this expansion the flag is answered as false, whatever the row says.
    if (has(kDeduplication)) it.deduplication_ever_enabled = row.deduplication_ever_enabled;
    items.push_back(std::move(it));
  }

  if (has(kProtections)) {
    try {
      // The tasks are read once for all drives. If that fails, the flags stay false and the other
      // protections are still answered.
      const BackedUp b = ReadBackedUp(deps_);
      for (auto& it : items) {
        // The dereference holds because the loop above gave protections to every item under the
        // same condition. A personal drive is covered by its id or through its owner's "/mydrive",
        // any other drive by its name.
        it.protections->remote_backup_enabled =
            it.type == drives::kDriveTypePersonal
                ? (b.personal_ids.contains(it.id) || b.mydrive_users.contains(it.owner_id))
                : b.names.contains(it.name);
      }
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to list remote backup tasks: {}", e.what());
    }
  }

  if (has(kOwner)) {
    std::vector<model::NosUser> users;
    if (manager) {
      try {
        if (!deps_.get_users) throw vask::errors::Internal("no directory");
        // A manager may see many owners, so the directory is read in one call; a normal user needs
        // no more than his own record.
        users = deps_.get_users();
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to list all users: {}", e.what());
      }
    } else {
      try {
        users.push_back(deps_.get_user(user_id));
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to get user: {}", e.what());
      }
    }
    for (auto& it : items) {
      if (it.type != drives::kDriveTypePersonal || it.owner_id.empty()) continue;
      const auto u = std::find_if(users.begin(), users.end(),
                                  [&it](const model::NosUser& u) { return u.id.String() == it.owner_id; });
      // An owner who is not in the directory leaves the field empty, and the usage step below
      // relies on that.
      if (u != users.end()) it.owner = OwnerOf(*u, it.owner_id);
    }
  }

  // Runs after the owner step, because a personal drive without an owner is looked up under its
  // trashed path.
  if (has(kUsage)) {
    std::optional<std::map<std::string, usb::ExtStorageChild>> usb_map;
    bool usb_loaded = false;
    for (auto& it : items) {
      if (it.type == drives::kDriveTypeUSB) {
        if (!usb_loaded) {
          // The flag is set before the call, so that a failing USB service is asked once per
          // request and not once per USB drive.
          usb_loaded = true;
          try {
            if (!deps_.usb_info) throw vask::errors::Internal("no USB drives");
            usb_map = deps_.usb_info();
          } catch (const std::exception& e) {
            deps_.log.Errorf("failed to get usb drive info: {}", e.what());
          }
        }
        if (!usb_map) continue;
        const auto found = usb_map->find(it.id);
        if (found == usb_map->end()) {
          deps_.log.Errorf("usb drive {} not found in info map", it.id);
          // The usage stays absent, as 0 would claim that the device is empty.
          continue;
        }
        if (const auto used = ParseUsage(found->second.fs_used)) {
          it.usage = *used;
        } else {
          deps_.log.Errorf("failed to parse usb drive usage {}: {}", found->second.fs_used, "not a number");
        }
        continue;
      }
      // Such a drive gets no usage key, and the daemon is not asked about it.
      if (it.status == "deactivated" && it.quota == 0) continue;
      // Set first, so that a failed read answers 0; a USB drive with a failed read has no usage
      // instead.
      it.usage = 0;
      try {
        it.usage = GetLocalDriveUsage(deps_, it.type, it.storage_pool_id, it.name, !it.owner.has_value());
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to get drive usage: {}", e.what());
      }
    }
  }

  if (has(kRootFolder)) {
    for (auto& it : items) {
      // Drives that are not active and USB drives are skipped and answer no root folder.
      if (it.type == drives::kDriveTypeUSB || it.status != "active") continue;
      try {
        drives::Drive d;
        try {
          d = deps_.drives->GetDrive(it.id);
        } catch (const std::exception& e) {
          // The inner wraps name the step that failed, and the outer catch logs it with the
          // drive's id and moves on to the next drive.
          throw vask::errors::Wrapf(e, "get drive failed");
        }
        drives::FileInfo info;
        try {
          info = drives::StatFile(*deps_.service_paths, d, {}, "/");
        } catch (const std::exception& e) {
          throw vask::errors::Wrapf(e, "stat root directory failed");
        }
        it.root_folder = {UnixSeconds(info.m_time), UnixSeconds(info.b_time)};
      } catch (const std::exception& e) {
        deps_.log.Errorf("patch drive '{}' root folder info failed: {}", it.id, e.what());
      }
    }
  }

  if (has(kSnapshotRestore)) AddRestoreState(deps_, items);

  if (deps_.file_system_type == kZFS) {
    std::vector<std::string> names;
    if (has(kDataSync)) names.emplace_back("sync");
    if (has(kRecordSize)) names.emplace_back("recordsize");
    if (has(kCompressionLevel)) names.emplace_back("compression");
    if (has(kDeduplication)) names.emplace_back("dedup");
    // One expansion needs two properties, since the answer is the larger of them.
    if (has(kUncompressedUsage)) {
      names.emplace_back("logicalused");
      names.emplace_back("used");
    }
    // Without a requested property the loop is skipped, which saves a daemon call for each drive.
    if (!names.empty()) {
      for (auto& it : items) {
        try {
          SetDatasetProps(it, GetDriveProp(deps_, it.id, names), has(kUncompressedUsage));
        } catch (const std::exception& e) {
          deps_.log.Warnf("get drives: failed to get dataset properties for drive {}: {}", it.id, e.what());
        }
      }
    }
    // Has to follow the property step, which supplies the "on" this compares with.
    if (has(kDeduplication)) {
      for (auto& it : items) RecordDeduplicationEverEnabled(deps_, it);
    }
  }

  // With no drives the answer is {"drives": []}, since the list starts as an array.
  Json list = Json::array();
  for (const auto& it : items) list.push_back(it.ToJSON(false));
  WriteJSON(c, Json{{"drives", std::move(list)}});
}

void DrivesAPI::GetDrive(GroupContext& c) const {
  const auto& base = *deps_.base;
  const std::string user_id = frame::GetUserID(c.Context());
  if (user_id.empty()) return base.AbortWithInternalError(c, 401, "missing login user", nullptr);
  const std::string drive_id = c.Param("driveId");

  bool manager = false;
  try {
    manager = CheckManager(deps_, user_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "check manager failed", &e);
  }
  // Ids are UUIDs: any other text names no drive.
  if (!model::Uuid::Parse(drive_id)) return base.AbortWithError(c, 404, "drive not found", nullptr);
  try {
    // The first query asks without any restriction whether the drive exists, and its row is
    // dropped. The second one applies the caller's restriction, so a drive that exists but is not
    // his gives 403 and an unknown one 404.
    deps_.drives->NewDriveQuery().SetDriveIDs({drive_id}).Get();
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      return base.AbortWithError(c, 404, "drive not found", &e);
    }
    return base.AbortWithInternalError(c, 500, "check drive existed failed", &e);
  }

  drives::DriveQuery q = deps_.drives->NewDriveQuery();
  q.SetDriveIDs({drive_id});
  if (!manager) {
    try {
      RestrictToUser(deps_, c, q, user_id);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "get group ids by user id failed", &e);
    }
  }
  q.ExpandMembers().ExpandNormalUserRole().ExpandGroups().ExpandDeduplicationEverEnabled();
  drives::DriveQueryResult row;
  try {
    row = q.Get();
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      // The drive was found a moment ago, so "not found" here means that the restriction excluded
      // it.
      return base.AbortWithError(c, 403, "drive forbidden", &e);
    }
    return base.AbortWithInternalError(c, 500, "get drive by user group failed", &e);
  }

  Item it = CommonItem(deps_, row);
  it.role = row.role;
  it.members = row.members;
  it.groups = row.groups;
  if (row.type == drives::kDriveTypePersonal && !row.owner_id.empty()) {
    model::NosUser u;
    try {
      u = deps_.get_user(row.owner_id);
    } catch (const std::exception& e) {
      deps_.log.Errorf("get user failed: {}", e.what());
      // A failed look-up still gives an owner, with the fields of an empty user. As the owner is
      // then present, the usage below is read from the live path and not from the trashed one.
      u = model::NosUser{};
    }
    it.owner = OwnerOf(u, u.id.String());
  }

  if (row.type == drives::kDriveTypeUSB) {
    try {
      if (!deps_.usb_info) throw vask::errors::Internal("no USB drives");
      const auto map = deps_.usb_info();
      const auto found = map.find(row.id);
      if (found == map.end()) {
        // The detail is still answered without a usage when the device is not in the map or its
        // text is no number.
        deps_.log.Errorf("usb drive {} not found in usb info map", row.id);
      } else if (const auto used = ParseUsage(found->second.fs_used)) {
        it.usage = *used;
      } else {
        deps_.log.Errorf("parse usb drive usage '{}' failed: {}", found->second.fs_used, "not a number");
      }
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to get usb drive info: {}", e.what());
    }
  } else {
    try {
      it.usage = GetLocalDriveUsage(deps_, row.type, row.storage_pool_id, row.name, !it.owner.has_value());
    } catch (const std::exception& e) {
      // Unlike in the list, no 0 is set beforehand; the detail would leave a 0 out anyway.
      deps_.log.Errorf("get drive usage failed: {}", e.what());
    }
  }

  // The same rule as in the list, applied over the role that the query returned.
  if (row.type == drives::kDriveTypePersonal) {
    if (row.owner_id == user_id) it.role = "owner";
  } else if (manager) {
    it.role = "admin";
  }
  if (deps_.file_system_type == kZFS && row.type != drives::kDriveTypeUSB) {
    try {
      // The detail has no expand parameter and asks for the full set of properties.
      SetDatasetProps(it, GetDriveProp(deps_, row.id, {"sync", "recordsize", "compression", "logicalused", "used", "dedup"}),
                      true);
    } catch (const std::exception& e) {
      deps_.log.Warnf("failed to get dataset properties for drive {}: {}", row.id, e.what());
    }
  }
  if (row.type != drives::kDriveTypeUSB) {
    std::vector<Item> one{it};
    AddRestoreState(deps_, one);
  }
  if (deps_.file_system_type == kZFS && row.type == drives::kDriveTypeShared) {
    // CommonItem does not copy this flag, so it is taken from the row before the check that may
    // raise it. On other file systems and drive types the detail answers false.
    it.deduplication_ever_enabled = row.deduplication_ever_enabled;
    RecordDeduplicationEverEnabled(deps_, it);
  }
  WriteJSON(c, it.ToJSON(true));
}

}  // namespace sundrel::api::drivesapi

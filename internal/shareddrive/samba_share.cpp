/*
 * Turns a shared drive's members, groups and flags, as the database holds them, into an SMB share
 * document and has the daemon install or remove it. Ensure builds the document with ToSambaConfig,
 * writes it to a temporary folder, passes the path to the daemon and removes the folder again.
 * Update picks between Ensure and a delete by the drive's state, and RegenAll runs Update over the
 * listed drives. RemoveInvalid goes the other way, from the installed file names back to the rows.
 * The only state is deps_, filled in by the constructor and left unchanged by the const methods.
 */
#include "internal/shareddrive/samba_share.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/drives/params.h"
#include "internal/group/helper.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::shareddrive {

namespace db = vask::database;
namespace fs = std::filesystem;
using vask::errors::Wrapf;

namespace {

// Every role other than this one puts its holder in the write list.
constexpr std::string_view kViewerRole = "viewer";

// Id to user name of the users rows of `ids`; ids without a row are left out.
std::map<std::string, std::string> ReadUsers(db::Executor& e, const std::set<std::string>& ids) {
  std::map<std::string, std::string> users;
  // With no ids there is nothing to look up, so the query is skipped.
  if (ids.empty()) return users;
  std::vector<std::string> list(ids.begin(), ids.end());
  for (const db::Row& row :
       e.Query("SELECT id, username FROM users WHERE id = ANY($1::uuid[])", {drives::UuidArrayParam(list)})) {
    users[row.Get<model::Uuid>(0).String()] = row.Get<std::string>(1);
  }
  return users;
}

// Each user name followed by the shadow account name of the same user;
// empty gives none (null in the document).
std::optional<std::vector<std::string>> UserList(const std::map<std::string, std::string>& users,
                                                 std::string_view side) {
  // Absent and empty differ in the document: nullopt is written as null, not as an empty array.
  if (users.empty()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(users.size() * 2);
  // The map is ordered by id, so the same users give the same list each time. Two users give name,
  // shadow name, name, shadow name.
  for (const auto& [id, name] : users) {
    std::string shadow;
    try {
      shadow = model::GenShadowUsername(model::Uuid::MustParse(id));
    } catch (const std::exception& e) {
      // The side ("write" or "read") and the id are added because the inner error alone would not
      // tell which list or user stopped the document.
      throw Wrapf(e, "generate shadow username for {} user {}", side, id);
    }
    list.push_back(name);
    list.push_back(std::move(shadow));
  }
  return list;
}

}  // namespace

// Refuses to build without service_path and replaces the other empty look-ups by defaults, so the
// methods can call them unchecked. list_drives gets no default: only RegenAll calls it, inside a
// try, where an empty function throws and is logged. zdc and raw_db are dereferenced without a
// check and have to be set.
SambaShares::SambaShares(SambaShareDeps deps) : deps_(std::move(deps)) {
  if (!deps_.service_path) throw vask::errors::Internal("samba shares need the pools' service paths");
  if (!deps_.all_groups) deps_.all_groups = [] { return std::vector<model::Group>{}; };
  if (!deps_.filesystem) deps_.filesystem = [] { return std::string(); };
  if (deps_.config_dir.empty()) deps_.config_dir = std::string(kSambaConfigDir);
}

zdchelper::SharedDriveSambaConfig SambaShares::ToSambaConfig(db::Executor& e,
                                                               const model::SharedDrive& given) const {
  // The caller's record is const and its member list may be out of date, so a copy is emptied of
  // members and filled from the rows.
  model::SharedDrive drive = given;
  drive.members.reset();
  try {
    drive.FillMembers(e);
  } catch (const std::exception& err) {
    throw Wrapf(err, "fill members");
  }
  try {
    drive.FillGroups(e);
  } catch (const std::exception& err) {
    throw Wrapf(err, "fill groups");
  }

  std::set<model::Uuid> viewer_groups, writer_groups;
  for (const model::SharedDriveGroup& g : *drive.groups) (g.role == kViewerRole ? viewer_groups : writer_groups).insert(g.id);

  std::set<std::string> group_read, group_write;
  // The group look-up is asked only when a group holds a role on the drive, so its failure cannot
  // hold up the share of a drive without groups.
  if (!viewer_groups.empty() || !writer_groups.empty()) {
    std::vector<model::Group> groups;
    try {
      groups = deps_.all_groups();
    } catch (const std::exception& err) {
      throw Wrapf(err, "get all groups");
    }
    for (const model::Group& g : groups) {
      std::set<std::string>* into = viewer_groups.contains(g.basic.id)   ? &group_read
                                    : writer_groups.contains(g.basic.id) ? &group_write
                                                                         : nullptr;
      if (into == nullptr) continue;
      // The ids go into sets, so a user who is in several groups of the same side counts once.
      for (const model::Uuid& id : g.user_ids) into->insert(id.String());
    }
  }

  std::map<std::string, std::string> read_users, write_users;
  try {
    // Names are taken from the users rows, not from the group look-up; a group member without such
    // a row drops out here.
    read_users = ReadUsers(e, group_read);
  } catch (const std::exception& err) {
    throw Wrapf(err, "get read users");
  }
  try {
    write_users = ReadUsers(e, group_write);
  } catch (const std::exception& err) {
    throw Wrapf(err, "get write users");
  }

  // Both maps are keyed by user id, so a user can move between them. If ann is a viewer member and
  // also in an editor group, the next loop puts her in read_map, and the one after it writes her
  // to write_map and erases the read entry. If bob is only in a viewer group, the last loop adds
  // him to read_map.
  std::map<std::string, std::string> write_map, read_map;
  for (const model::Member& m : *drive.members) {
    (m.role == kViewerRole ? read_map : write_map)[m.user.basic.id.String()] = m.user.username;
  }
  // Write access wins over read access, whatever its source.
  for (const auto& [id, name] : write_users) {
    write_map[id] = name;
    read_map.erase(id);
  }
  for (const auto& [id, name] : read_users) {
    if (!write_map.contains(id)) read_map[id] = name;
  }

  zdchelper::SharedDriveSambaConfig config;
  zdchelper::ShareDrive& share = config.share_drive;
  share.write_list = UserList(write_map, "write");
  share.read_list = UserList(read_map, "read");
  share.comment = "";
  share.quota = 0;
  share.name = drive.name;
  share.root_path = deps_.service_path(drive.settings.storage_pool_id);
  share.uuid = drive.basic.id.String();
  share.encrypted = IsEncrypted(e, drive.basic.id);
  share.samba_recycle_enabled = IsRecycleEnabled(e, drive.basic.id);
  share.filesystem = deps_.filesystem();
  // Whole seconds since the Unix epoch.
  config.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return config;
}

// A failed query is logged at debug level and counts as false, so a flag that cannot be read does
// not stop the share from being published.
bool SambaShares::IsRecycleEnabled(db::Executor& e, const model::Uuid& drive_id) const {
  try {
    auto row = e.QueryRow("SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1", {drive_id.String()});
    return row && row->Get<bool>(0);
  } catch (const std::exception& err) {
    deps_.logger.Debugf("read samba recycle setting of shared drive {}: {}", drive_id.String(), err.what());
    return false;
  }
}

bool SambaShares::IsEncrypted(db::Executor& e, const model::Uuid& drive_id) const {
  try {
    auto row = e.QueryRow("SELECT status FROM shared_drive_encryptions WHERE shared_drive_id = $1 LIMIT 1",
                          {drive_id.String()});
    if (!row) return false;
    auto status = model::ParseEncryptionStatus(row->Get<std::string>(0));
    // Drives on their way into or out of encryption count as encrypted too, so the flag stays set
    // for as long as a conversion runs.
    return status == model::EncryptionStatus::kEncrypted || status == model::EncryptionStatus::kEncrypting ||
           status == model::EncryptionStatus::kDecrypting;
  } catch (const std::exception& err) {
    deps_.logger.Debugf("read encryption status of shared drive {}: {}", drive_id.String(), err.what());
    return false;
  }
}

rollback::Fn SambaShares::Ensure(db::Executor* handle, const model::SharedDrive& drive) const {
  // The empty undo step lets callers register and run it without asking for the drive's type.
  if (drive.type.value != model::kDriveTypeShared) return [] {};
  // With the caller's transaction as handle, the document includes changes that are not committed
  // yet.
  db::Executor& e = handle != nullptr ? *handle : *deps_.raw_db;

  zdchelper::SharedDriveSambaConfig config;
  try {
    config = ToSambaConfig(e, drive);
  } catch (const std::exception& err) {
    throw Wrapf(err, "generated shared drive samba config err");
  }
  std::optional<zdchelper::SharedDriveSambaConfigFile> file;
  try {
    file = zdchelper::CreateSharedDriveSambaConfigFile(config);
  } catch (const std::exception& err) {
    throw Wrapf(err, "created shared drive samba config file err");
  }
  std::string uuid = drive.basic.id.String();
  // The failure is kept and thrown further down, because throwing at once would leave the
  // temporary folder behind.
  std::optional<vask::errors::Error> failed;
  try {
    // The daemon gets a path, not the contents, so the file has to exist until this call returns.
    deps_.zdc->SambaShareUpdate(uuid, file->Path());
  } catch (const std::exception& err) {
    failed = Wrapf(err, "zdc samba share update err");
  }
  // The folder goes whether the daemon took the document or not.
  try {
    file->Delete();
  } catch (const std::exception& err) {
    // A folder that cannot be removed is only logged: the daemon's answer decides whether the call
    // succeeds.
    deps_.logger.Warnf("remove shared drive samba config folder {}: {}", file->Dir(), err.what());
  }
  if (failed) throw *failed;

  // Captures copies, so the undo step can outlive this object, though not the daemon client that
  // zdc points to. It deletes the share; it does not put back a document installed earlier.
  return [zdc = deps_.zdc, logger = deps_.logger, uuid] {
    try {
      zdc->SambaShareDelete(uuid);
    } catch (const std::exception& err) {
      throw Wrapf(err, "zdc samba share delete err");
    }
    logger.Debugf("rolled back shared drive samba config creation successfully");
  };
}

void SambaShares::Update(db::Executor* handle, const model::SharedDrive& drive) const {
  if (drive.type.value != model::kDriveTypeShared) return;
  std::string uuid = drive.basic.id.String();
  // Asked before the status, so an isolated drive loses its share even while it is active.
  if (drive.IsNFSIsolated()) {
    try {
      deps_.zdc->SambaShareDelete(uuid);
    } catch (const std::exception& err) {
      deps_.logger.Warnf("failed to delete SMB share for NFS isolated drive {}: {}", drive.name, err.what());
    }
    return;
  }
  if (drive.IsActive()) {
    // The undo step is dropped: an update made here stays.
    Ensure(handle, drive);
    return;
  }
  try {
    deps_.zdc->SambaShareDelete(uuid);
  } catch (const std::exception& err) {
    // Unlike the isolated case above, a refused delete reaches the caller here.
    throw Wrapf(err, "zdc samba share delete err");
  }
}

void SambaShares::RegenAll() const {
  std::vector<model::SharedDrive> drives;
  try {
    drives = deps_.list_drives();
  } catch (const std::exception& err) {
    deps_.logger.Errorf("failed to get shared drives for samba config regen: {}", err.what());
    // Without the list nothing is sent to the daemon, not even the request to regenerate.
    return;
  }
  for (const model::SharedDrive& d : drives) {
    try {
      Update(deps_.raw_db.get(), d);
    } catch (const std::exception& err) {
      // Caught per drive, so one refused share does not keep the rest from being rewritten.
      deps_.logger.Errorf("failed to regen samba config for shared drive {}: {}", d.name, err.what());
    }
  }
  try {
    deps_.zdc->SambaShareRegen();
  } catch (const std::exception& err) {
    deps_.logger.Errorf("failed to regen all shared drive samba config: {}", err.what());
  }
  // Counts the drives listed, including those whose update failed.
  deps_.logger.Infof("regenerated samba config for {} shared drives", drives.size());
}

void SambaShares::RemoveInvalid() const {
  // The names are collected before anything is deleted, since the deletes change the folder that
  // is being walked.
  std::vector<model::Uuid> found;
  std::error_code ec;
  fs::directory_iterator it(deps_.config_dir, ec);
  if (ec) throw Wrapf(std::system_error(ec, deps_.config_dir), "read samba config dir err");
  // On an error increment sets the iterator to the end, so the loop stops as if it were done; the
  // check of ec after it tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The entry's own type: a link is not a regular file.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    fs::path name = it->path().filename();
    if (name.extension() != ".json") continue;
    std::string stem = name.stem().string();
    auto id = model::Uuid::Parse(stem);
    if (!id) {
      deps_.logger.Errorf("parse drive ID from config file name '{}' failed: invalid UUID", name.string());
      continue;
    }
    found.push_back(*id);
  }
  if (ec) throw Wrapf(std::system_error(ec, deps_.config_dir), "read samba config dir err");
  // Nothing installed means nothing to compare, so the query is saved.
  if (found.empty()) return;

  // The valid ids are read in full before the first delete; a failing query throws here and leaves
  // every share in place.
  std::set<model::Uuid> valid;
  try {
    // Only the type is asked for. A deactivated or isolated drive still counts as valid, while the
    // share of a drive of another type is removed.
    for (const db::Row& row :
         deps_.raw_db->Query("SELECT id FROM shared_drives WHERE type = $1", {std::string(model::kDriveTypeShared)})) {
      valid.insert(row.Get<model::Uuid>(0));
    }
  } catch (const std::exception& err) {
    throw Wrapf(err, "query valid drive IDs failed");
  }
  for (const model::Uuid& id : found) {
    if (valid.contains(id)) continue;
    try {
      deps_.zdc->SambaShareDelete(id.String());
    } catch (const std::exception& err) {
      deps_.logger.Warnf("failed to delete samba share {}: {}", id.String(), err.what());
    }
  }
}

}  // namespace sundrel::shareddrive

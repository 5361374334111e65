/*
 * Keeps the rows of the policies table in step with the folders on disk, matching the two by name.
 * Cleanup and recovery compare the profiles that no user applies with the entry names of a pool's
 * trash, in opposite directions: one deletes profiles without a drive, the other inserts profiles
 * for drives without one. The move then compares the home folders with the users and hands the
 * leftovers to MoveUserDriveToTrash. The provisioning hook runs these three in a fixed order.
 * Renaming profiles after the directory and rewriting shares after a pool migration stand apart
 * from that path and work from database rows alone.
 */
#include "internal/userservice/storage_profiles.h"

#include <fcntl.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/model/policy.h"
#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/userservice/trash.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "internal/storage/events.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::userservice {

namespace db = vask::database;
using vask::errors::Error;

namespace {

// Profiles of removed users: no users row applies them. NOT EXISTS rather
// than NOT IN, which finds nothing at all once any user has no profile.
constexpr char kRemovedProfiles[] =
    "SELECT p.id::text AS id, coalesce(p.name, '') AS name FROM policies p "
    "WHERE p.type = 'personal' AND NOT EXISTS (SELECT 1 FROM users u WHERE u.applied_policy_id = p.id) ";

// Shared by cleanup and recovery, so that both report an unreadable trash with the same prefix in
// front of the "read dir failed" text.
std::vector<std::string> TrashNamesOrThrow(const zdpath::ServicePaths& paths, const std::string& pool_id) {
  try {
    return GetTrashedUserDriveNames(paths, pool_id);
  } catch (const std::exception& e) {
    throw Error("scanned personal drives in trashcan err", e);
  }
}

}  // namespace

// A folder that cannot be opened throws and does not count as an empty one. Cleanup depends on
// that difference: an empty list means that no drive is left, and it would delete the profiles of
// all removed users it had found.
std::vector<std::string> GetTrashedUserDriveNames(const zdpath::ServicePaths& paths, const std::string& pool_id) {
  const std::string dir = paths.GetServicePathUserTrashcanDir(pool_id);
  try {
    vask::files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) throw osext::PathError("open", dir, errno);
    std::vector<std::string> names;
    for (auto& e : osext::ReadDirEntries(fd.Get(), "open", dir)) names.push_back(std::move(e.name));
    return names;
  } catch (const std::exception& e) {
    throw Error("read dir failed", e);
  }
}

// Works by subtraction: collect the removed users' profiles by name, strike out the names still in
// the trash, delete what is left. With profiles A and C and a trash holding A and B, C is deleted;
// B has no profile here and is left to recovery. Both reads come before the delete, so a failure
// in either one leaves the table untouched.
void CleanupStorageProfilesInTrash(const vask::logger::Logger& log, db::Executor& tx, const zdpath::ServicePaths& paths,
                                   const std::string& pool_id) {
  std::map<std::string, std::string> by_name;  // name -> id; the last one read of a name
  try {
    // Rows come oldest first, so for a name that occurs twice the id of the newest profile ends up
    // in the map; p.id settles equal creation times and keeps the choice repeatable.
    for (const db::Row& row : tx.Query(std::string(kRemovedProfiles) +
                                           "AND (p.storage_pool_id = $1 OR p.storage_pool_id = '') ORDER BY p.created_at, p.id",
                                       {pool_id})) {
      by_name[row.Get<std::string>("name")] = row.Get<std::string>("id");
    }
  } catch (const std::exception& e) {
    throw Error("query storage profiles of removed users err", e);
  }
  for (const std::string& name : TrashNamesOrThrow(paths, pool_id)) by_name.erase(name);
  // Also keeps the statement below valid, since PostgreSQL rejects an empty "IN ()".
  if (by_name.empty()) return;
  log.Debugf("cleanup storage profiles in trash: {}", by_name);
  // One statement: all of them go, or none.
  std::vector<db::Value> ids;
  std::string list;
  for (const auto& [name, id] : by_name) {
    ids.emplace_back(id);
    // The id was appended just before, so the size is its placeholder number, counted from 1: two
    // ids give "$1, $2".
    list += (list.empty() ? "$" : ", $") + std::to_string(ids.size());
  }
  try {
    tx.Exec("DELETE FROM policies WHERE id IN (" + list + ")", ids);
  } catch (const std::exception& e) {
    throw Error("delete storage profiles err", e);
  }
}

// The reverse of cleanup: starts from the names in the trash and keeps those without a removed
// user's profile. A second run finds the rows inserted by the first and adds nothing.
void RecoverStorageProfilesFromTrash(const vask::logger::Logger& log, db::Executor& tx, const zdpath::ServicePaths& paths,
                                     const std::string& pool_id, bool first_init) {
  // Comes before the trash is read, so a pool without a trash folder yet is no error on its first
  // setup.
  if (first_init) return;
  std::set<std::string> names;
  try {
    // Narrower than the query in cleanup: a profile on no pool does not count here, so a drive of
    // that name still gets a profile on this pool. The profile of a live user does not count
    // either, even under the same name.
    for (const db::Row& row : tx.Query(std::string(kRemovedProfiles) + "AND p.storage_pool_id = $1", {pool_id})) {
      names.insert(row.Get<std::string>("name"));
    }
  } catch (const std::exception& e) {
    throw Error("query removed personal drive name err", e);
  }
  std::vector<std::string> recovered;
  for (const std::string& name : TrashNamesOrThrow(paths, pool_id)) {
    if (!names.contains(name)) recovered.push_back(name);
  }
  log.Debugf("recover storage profiles: {}", recovered);
  if (recovered.empty()) return;
  // $1 is the pool id and is shared by all rows; the values of the single rows follow from $2 on.
  std::vector<db::Value> args{pool_id};
  std::string rows;
  for (const std::string& name : recovered) {
    args.emplace_back(model::Uuid::NewRandom().String());
    args.emplace_back(name);
    // Both values of the row are already appended, so the last two numbers are its own: the first
    // row has three arguments and uses $2 and $3, the second has five and uses $4 and $5.
    rows += fmt::format("{}(${}::uuid, ${}, -1, $1, false, 'personal', NULL)", rows.empty() ? "" : ", ", args.size() - 1,
                        args.size());
  }
  try {
    tx.Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, disabled_at) VALUES " + rows, args);
  } catch (const std::exception& e) {
    throw Error("create storage profiles from removed personal drives err", e);
  }
}

// Begins with all folder names in the homes directory and strikes out those that must stay; the
// rest is moved. A failure to read the users or the directory throws before anything is moved,
// because without either list a live drive could not be told from a leftover one.
void MoveInvalidPersonalDrivesToTrash(const vask::logger::Logger& log, db::DB& db, client::Daemon& zdc,
                                      const zdpath::ServicePaths& paths, const std::string& pool_id,
                                      std::uint32_t drive_user_id) {
  db::Result users;
  try {
    // The LEFT JOIN keeps users whose profile row is missing and gives them a null quota. An inner
    // join would drop them, and their folders would then look like folders of nobody.
    users = db.Query(
        "SELECT u.id::text AS id, u.username, p.quota FROM users u LEFT JOIN policies p ON p.id = u.applied_policy_id");
  } catch (const std::exception& e) {
    throw Error("failed to get users from db", e);
  }
  std::set<std::string> names;
  const std::string homes = paths.GetServicePathHomeDir(pool_id);
  try {
    vask::files::UniqueFd fd(::open(homes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) throw osext::PathError("open", homes, errno);
    for (auto& e : osext::ReadDirEntries(fd.Get(), "open", homes)) names.insert(std::move(e.name));
  } catch (const std::exception& e) {
    throw Error("scan personal drives on disks err", e);
  }
  std::string errors;
  auto add_error = [&](const std::string& text) { errors += (errors.empty() ? "" : "\n") + text; };
  for (const db::Row& row : users) {
    const std::string name = row.Get<std::string>("username");
    const auto quota = row.Get<std::optional<std::int64_t>>("quota");
    if (!quota) {
      // Unknown whether this drive is live: it stays.
      add_error(fmt::format("check user ({}) drive err: no applied policy", row.Get<std::string>("id")));
      names.erase(name);
      continue;
    }
    // A quota of 0 means no personal drive, so that user's folder stays in the set and is moved
    // like a stranger's. Other values, negative ones included, protect the folder.
    if (*quota != 0) names.erase(name);
  }
  for (const std::string& folder : names) {
    // The prefix has 6 characters, so a generated name is "qxsys-" followed by exactly 26 more; a
    // shorter or longer name with that prefix keeps its own name in the trash.
    const bool generated = folder.size() == 32 && folder.starts_with("qxsys-");
    // A user put together from the folder name, since a leftover folder need not have a users row.
    // The policy name is the one the drive gets in the trash.
    model::User user;
    user.username = folder;
    user.applied_policy = std::make_shared<model::Policy>();
    user.applied_policy->type = "personal";
    user.applied_policy->storage_pool_id = pool_id;
    user.applied_policy->name = generated ? "Invalid User" : folder;
    try {
      MoveUserDriveToTrash(log, zdc, db, paths, std::nullopt, user, drive_user_id);
      log.Infof("move personal drive ({}) to trash successfully", folder);
    } catch (const std::exception& e) {
      add_error(fmt::format("move personal drive ({}) to trash err: {}", folder, e.what()));
    }
  }
  // The text also holds the users without a readable profile, so the call can throw although all
  // moves succeeded.
  if (!errors.empty()) {
    log.Errorf("move invalid personal drives to trash err: {}", errors);
    throw vask::errors::Internal(errors);
  }
}

// The inner handlers add which step failed, the outer one logs the joined text once and passes the
// exception on. Nothing is rolled back here: updates made before a failure stay unless the
// caller's executor undoes them.
void UpdateStorageProfileName(const vask::logger::Logger& log, db::Executor& tx,
                              const DirectoryUsersFn& directory_users) {
  try {
    std::map<std::string, model::NosUser> by_id;
    try {
      // std::move is only a cast here; the key string is built before the assignment empties u.
      for (auto& u : directory_users()) by_id[u.id.String()] = std::move(u);
    } catch (const std::exception& e) {
      throw Error("get nos user map err", e);
    }
    db::Result users;
    try {
      users = tx.Query("SELECT id::text AS id, applied_policy_id::text AS profile FROM users");
    } catch (const std::exception& e) {
      throw Error("query users in db err", e);
    }
    for (const db::Row& row : users) {
      const auto profile = row.Get<std::optional<std::string>>("profile");
      if (!profile) continue;
      auto it = by_id.find(row.Get<std::string>("id"));
      if (it == by_id.end()) continue;  // an update without a name leaves the row as it is
      const model::NosUser& n = it->second;
      std::string name = n.full_name;
      // Reached with an empty full name. One non-empty part is enough to avoid the default, and
      // the blank is added even if the other part is empty.
      if (name.empty()) name = !n.first_name.empty() || !n.last_name.empty() ? n.first_name + " " + n.last_name : "Norvi User";
      try {
        tx.Exec("UPDATE policies SET name = $1, updated_at = now() WHERE id = $2", {name, *profile});
      } catch (const std::exception& e) {
        throw Error("update storage profile in db err", e);
      }
    }
    log.Debug("updated storage profile name successfully");
  } catch (const std::exception& e) {
    log.Errorf("update storage profile name err: {}", e.what());
    throw;
  }
}

// Cleanup and recovery run before the move, so both judge the trash as it was before leftover home
// folders are added to it. The separate try blocks let a later step run after an earlier one
// failed, and no standard exception from a step reaches the caller.
void EnsurePersonalDriveConsistency(const vask::logger::Logger& log, db::DB& db, client::Daemon& zdc,
                                    const zdpath::ServicePaths& paths, const std::string& pool_id, bool first_init,
                                    std::uint32_t drive_user_id) {
  try {
    CleanupStorageProfilesInTrash(log, db, paths, pool_id);
  } catch (const std::exception& e) {
    log.Errorf("cleanup storage profiles in trash err: {}", e.what());
  }
  try {
    RecoverStorageProfilesFromTrash(log, db, paths, pool_id, first_init);
  } catch (const std::exception& e) {
    log.Errorf("recover storage profiles from trash err: {}", e.what());
  }
  try {
    MoveInvalidPersonalDrivesToTrash(log, db, zdc, paths, pool_id, drive_user_id);
  } catch (const std::exception&) {
    // Logged by the move itself.
  }
}

void OnLegacyPoolMigrated(const vask::logger::Logger& log, std::shared_ptr<db::DB> db,
                          UpdateShadowShareFn update_shadow_share, vask::observer::subject::Observable& pool_migrated) {
  // The subscriber can run long after this function has returned, so it holds its own logger copy,
  // a share in the database and the moved callback instead of references to the parameters.
  pool_migrated.Register(vask::observer::subscriber::New([log, db, update = std::move(update_shadow_share)](
                                                              const std::any& value) {
    // The pointer form of any_cast gives null for another type instead of throwing, so a foreign
    // event ends in a log line.
    const auto* event = std::any_cast<storage::PoolLegacyPoolMigratedEvent>(&value);
    if (event == nullptr) {
      log.Errorf("unexpected event type: {}", value.type().name());
      return;
    }
    if (event->pool_id.empty()) return;  // the subject's initial value
    std::vector<model::User> users;
    try {
      // The inner join leaves out users without a profile, so the users passed on have
      // applied_policy set. Fields that are not selected keep their defaults.
      for (const auto& row : db->Query(
               "SELECT users.id, users.username, users.status, users.applied_policy_id, policies.enable, policies.quota, "
               "policies.storage_pool_id FROM users JOIN policies ON policies.id = users.applied_policy_id "
               "WHERE policies.storage_pool_id = $1 ORDER BY users.created_at, users.id",
               {event->pool_id})) {
        model::User u;
        u.basic.id = model::Uuid::MustParse(row.Get<std::string>("id"));
        u.username = row.Get<std::string>("username");
        u.status = row.Get<std::string>("status");
        auto p = std::make_shared<model::Policy>();
        p->basic.id = model::Uuid::MustParse(row.Get<std::string>("applied_policy_id"));
        p->enable = row.Get<bool>("enable");
        p->quota = row.Get<std::int64_t>("quota");
        p->storage_pool_id = row.Get<std::string>("storage_pool_id");
        u.applied_policy_id = p->basic.id;
        u.applied_policy = std::move(p);
        users.push_back(std::move(u));
      }
    } catch (const std::exception& e) {
      log.Errorf("update shadow share after legacy pool migration: get users err: {}", e.what());
      return;
    }
    // Starts after the whole result has been read, so a failed query or a malformed row means no
    // share is rewritten at all. From here on a failure costs just the user concerned.
    for (const auto& u : users) {
      try {
        update(u);
      } catch (const std::exception& e) {
        log.Errorf("failed to update shadow share after legacy pool migration, user {}: {}", u.basic.id.String(),
                   e.what());
      }
    }
  }));
}

}  // namespace sundrel::userservice

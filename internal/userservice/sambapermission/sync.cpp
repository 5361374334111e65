/*
 * Builds the SMB permission list from the database and the directory and hands it to the daemon in
 * one request. Sync calls GetSambaUserPermissions, which has GetUsers join the stored rows with
 * the directory records and then adds the shadow accounts, taking their administrator flag from
 * the users already read. A failed query or directory call ends the run, while trouble with one
 * user's drive state or one shadow name costs a warning and the rest still goes out.
 */
#include "internal/userservice/sambapermission/sync.h"

#include <map>

#include "internal/model/policy.h"
#include "vask/errors/error.h"

namespace sundrel::userservice::sambapermission {

namespace db = vask::database;
using model::Uuid;
using vask::errors::Wrapf;

namespace {

// The users with their applied profile and group ids as stored, merged with
// the directory's fields (status included).
std::vector<model::User> GetUsers(const vask::logger::Logger& log, db::Executor& e, const DirectoryUsersFn& directory) {
  std::vector<model::User> users;
  std::map<Uuid, std::size_t> index;
  // The left join keeps users without an applied profile; their policy columns come back null and
  // applied_policy stays unset.
  for (const auto& row : e.Query(
           "SELECT users.id, users.username, users.status, users.ad_logon_name, policies.id AS policy_id, "
           "policies.enable AS policy_enable, policies.quota AS policy_quota FROM users "
           "LEFT JOIN policies ON policies.id = users.applied_policy_id ORDER BY users.created_at, users.id")) {
    model::User u;
    u.basic.id = Uuid::MustParse(row.Get<std::string>("id"));
    u.username = row.Get<std::string>("username");
    u.status = row.Get<std::string>("status");
    u.ad_logon_name = row.IsNull("ad_logon_name") ? "" : row.Get<std::string>("ad_logon_name");
    if (!row.IsNull("policy_id")) {
      auto p = std::make_shared<model::Policy>();
      p->basic.id = Uuid::MustParse(row.Get<std::string>("policy_id"));
      p->enable = row.Get<bool>("policy_enable");
      p->quota = row.Get<std::int64_t>("policy_quota");
      u.applied_policy = std::move(p);
      // Read through u, because p is empty after the move above.
      u.applied_policy_id = u.applied_policy->basic.id;
    }
    // Taken before the push, so the size is the position the user is about to get: 0 for the
    // first. Positions stay valid while the vector grows, which pointers would not.
    index[u.basic.id] = users.size();
    users.push_back(std::move(u));
  }
  for (const auto& row : e.Query("SELECT group_id, user_id FROM groups_users")) {
    auto it = index.find(Uuid::MustParse(row.Get<std::string>("user_id")));
    // Membership rows whose user was not read above are passed over.
    if (it != index.end()) users[it->second].group_ids.push_back(Uuid::MustParse(row.Get<std::string>("group_id")));
  }
  std::map<Uuid, model::NosUser> known;
  // emplace keeps the first record if the directory returns an id twice.
  for (auto& n : directory()) known.emplace(n.id, std::move(n));
  for (auto& u : users) {
    if (auto it = known.find(u.basic.id); it != known.end()) {
      u.MergeNosUser(it->second);
    } else {
      // The user stays in the list with the status and fields stored in the database.
      log.Warnf("drive user {} not found in nos user", u.basic.id.String());
    }
  }
  return users;
}

}  // namespace

std::vector<client::SambaUserPermission> GetSambaUserPermissions(const vask::logger::Logger& log, db::Executor& e,
                                                                 const DirectoryUsersFn& directory_users) {
  std::vector<model::User> users;
  try {
    users = GetUsers(log, e, directory_users);
  } catch (const std::exception& err) {
    throw Wrapf(err, "get users");
  }
  std::vector<Uuid> shadow_ids;
  try {
    for (const auto& row : e.Query("SELECT user_id FROM shadow_user_secrets ORDER BY created_at, user_id")) {
      shadow_ids.push_back(Uuid::MustParse(row.Get<std::string>("user_id")));
    }
  } catch (const std::exception& err) {
    throw Wrapf(err, "get shadow users");
  }
  std::vector<client::SambaUserPermission> out;
  std::map<Uuid, const model::User*> by_id;
  for (const auto& u : users) {
    // These pointers reach into users, which must not grow or be reordered until the shadow loop
    // below is done.
    by_id[u.basic.id] = &u;
    bool has_drive = false;
    try {
      // If either check throws, has_drive stays false and the user is still listed, only without a
      // drive.
      has_drive = u.IsPersonalDriveActive() && u.HasPersonalDrive();
    } catch (const std::exception& err) {
      log.Warnf("failed to get personal drive status of user {}: {}", u.basic.id.String(), err.what());
    }
    out.push_back({.username = u.username,
                   .has_samba_access = u.HasSambaAccess() &&
                                       (u.status == model::kUserStatusActive || u.status == model::kUserStatusPending),
                   .has_personal_drive = has_drive,
                   .is_admin = u.IsManager()});
  }
  for (const Uuid& id : shadow_ids) {
    std::string shadow;
    try {
      shadow = model::GenShadowUsername(id);
    } catch (const std::exception& err) {
      log.Warnf("shadow username {}: {}", id.String(), err.what());
      continue;
    }
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      log.Warnf("original user of shadow user {} not found", id.String());
      continue;
    }
    // Only the administrator flag follows the original user; access is on whatever that user's
    // status is.
    out.push_back({.username = shadow, .has_samba_access = true, .has_personal_drive = false,
                   .is_admin = it->second->IsManager()});
  }
  return out;
}

void Sync(const vask::logger::Logger& log, db::Executor& e, client::Daemon& zdc, const DirectoryUsersFn& directory_users) {
  log.Info("syncing samba user groups");
  try {
    const auto permissions = GetSambaUserPermissions(log, e, directory_users);
    try {
      zdc.SambaUserPermissionSync(permissions);
    } catch (const std::exception& err) {
      // The added prefix lets the log line below tell a refused request from a list that could not
      // be built.
      throw Wrapf(err, "zdc sync");
    }
  } catch (const std::exception& err) {
    log.Errorf("failed to sync samba user groups: {}", err.what());
    return;
  }
  log.Info("finished syncing samba user groups");
}

}  // namespace sundrel::userservice::sambapermission

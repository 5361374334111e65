// The scheduled reconciliation of the users table with the directory.
#include <fmt/format.h>

#include "internal/model/store.h"
#include "internal/userservice/service.h"
#include "internal/nlpgo/helper/maps.h"

namespace sundrel::userservice {

namespace {

// Why the deletion pass must not run on this answer, or empty when it may:
// a directory that answers with an empty or partial list would otherwise
// have every drive user deleted. The console owner must be known and listed:
// a look-up that finds no owner is no proof that the list is whole, and
// without an owner no deletion can hand its share links on anyway.
std::string DeletionRefusal(const std::map<Uuid, model::NosUser>& nos_users,
                            const std::function<Uuid()>& console_owner) {
  if (nos_users.empty()) return "the directory listed no users";
  if (!console_owner) return "the console owner is not known";
  Uuid owner;
  try {
    owner = console_owner();
  } catch (const std::exception& e) {
    return fmt::format("get console owner err: {}", e.what());
  }
  if (owner.IsNil()) return "the console owner is not known";
  if (!nos_users.contains(owner)) {
    return fmt::format("the directory did not list the console owner ({})", owner.String());
  }
  return {};
}

// The user's row as it is now; none when it is gone.
std::optional<model::User> ReadUser(vask::database::Executor& db, const Uuid& id) {
  model::User u;
  try {
    model::FirstUser(db, u, {"id = $1", {id.String()}});
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) return std::nullopt;
    throw;
  }
  return u;
}

}  // namespace

void UserService::SyncUsers() {
  std::map<Uuid, model::NosUser> nos_users;
  try {
    nos_users = nlpgo::helper::GetUserMap(*directory_, {nlpgo::helper::WithNoCache()});
  } catch (const std::exception& e) {
    log_.Errorf("sync users: get nos user map err: {}", e.what());
    return;
  }
  std::vector<model::User> users;
  try {
    model::FindUsers(*db_, users);
  } catch (const std::exception& e) {
    log_.Errorf("sync users: get users from db err: {}", e.what());
    return;
  }
  std::map<Uuid, const model::User*> stored;
  for (const auto& u : users) stored.emplace(u.basic.id, &u);

  // Each user's step holds that user's lock and starts from its row as it
  // is then: a change event may have dealt with the user since the list
  // was read.
  for (const auto& [id, nos_user] : nos_users) {
    auto lock = UserLock(id);
    std::lock_guard held(*lock);
    std::optional<model::User> current;
    try {
      current = ReadUser(*db_, id);
    } catch (const std::exception& e) {
      log_.Errorf("sync users: get user ({}) from db err: {}", id.String(), e.what());
      continue;
    }
    if (current) {
      try {
        UpdateUserFromNosUser(std::nullopt, *current, nos_user);
      } catch (const std::exception& e) {
        log_.Errorf("sync users: update user ({}) err: {}", id.String(), e.what());
      }
      continue;
    }
    if (stored.contains(id)) {
      log_.Infof("sync users: user ({}) was deleted meanwhile", id.String());
      continue;
    }
    // The user may be one this service is making: its row comes once that
    // creation ends.
    WaitForDirectoryCreations(kDirectoryCreationWait);
    try {
      current = ReadUser(*db_, id);
    } catch (const std::exception& e) {
      log_.Errorf("sync users: get user ({}) from db err: {}", id.String(), e.what());
      continue;
    }
    if (current) continue;
    try {
      CreateUserFromNosUser(std::nullopt, nos_user);
      log_.Infof("sync users: created user ({}) successfully", id.String());
    } catch (const std::exception& e) {
      log_.Errorf("sync users: create user ({}) err: {}", id.String(), e.what());
    }
  }

  if (auto refusal = DeletionRefusal(nos_users, collaborators_.console_owner); !refusal.empty()) {
    log_.Errorf("sync users: skipped deleting users missing from the directory: {}", refusal);
    return;
  }
  for (const auto& listed : users) {
    if (nos_users.contains(listed.basic.id)) continue;
    auto lock = UserLock(listed.basic.id);
    std::lock_guard held(*lock);
    try {
      std::optional<model::User> current = ReadUser(*db_, listed.basic.id);
      if (!current) continue;
      const model::User& u = *current;
      DeleteUser(std::nullopt, u, {WithDeleteManagerPerm(u.IsManager())});
      log_.Infof("sync users: deleted user ({}) successfully", u.basic.id.String());
    } catch (const std::exception& e) {
      log_.Errorf("sync users: delete user ({}) err: {}", listed.basic.id.String(), e.what());
    }
  }
}

}  // namespace sundrel::userservice

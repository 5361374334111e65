/*
 * Builds a user's list of personal and shared drives from the applied policy, the database and
 * lock checks. GetUserDriveList reads the current shared drives with their roles, merges them into
 * the entries remembered for that user, then checks each drive's path, sorts, and derives the
 * plain name list. The remembered entries are the only state kept between calls, and they hold
 * change times steady across unrelated edits. One mutex guards the map of users and another guards
 * each user's entries.
 */
#include "internal/niddrivelist/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/model/drivepath/path.h"
#include "vask/errors/error.h"

namespace sundrel::niddrivelist {

namespace {

using vask::errors::Error;

// Drops the fraction: 1.9 seconds after the epoch becomes 1.
std::int64_t UnixSeconds(model::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A missing path can arrive in two forms, a coded error or a standard filesystem_error, and both
// must count as absent instead of failing the whole list.
bool IsNotExist(const std::exception& e) {
  if (vask::errors::HasCode(e, "ENOENT")) return true;
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return fs->code() == std::errc::no_such_file_or_directory;
  }
  return false;
}

struct UserEntries {
  std::mutex lock;
  std::map<model::Uuid, NIDSharedDrive> shared_drives;
};

struct DirectRole {
  std::string role;
  model::Time updated_at{};
};

// Must be owned by a shared_ptr, as New arranges: otherwise weak_from_this() is empty and the
// delete hook does nothing.
class DriveList final : public Manager, public std::enable_shared_from_this<DriveList> {
 public:
  DriveList(vask::logger::Logger logger, Deps deps) : log_(std::move(logger)), deps_(std::move(deps)) {}

  NIDDriveList GetUserDriveList(const model::User& user) override {
    if (!user.applied_policy) {
      log_.Errorf("failed to get personal drive status of user {}: {}", user.basic.id.String(), kErrNoAppliedPolicy);
      throw vask::errors::NotFound(std::string(kErrNoAppliedPolicy), std::string(kErrNoAppliedPolicy));
    }
    // A quota of 0 turns the personal drive off even when the policy enables it.
    const bool enabled = user.applied_policy->quota != 0 && user.applied_policy->enable;

    std::map<model::Uuid, NIDSharedDrive> latest;
    try {
      latest = LatestSharedDrives(user);
    } catch (const std::exception& e) {
      log_.Errorf("failed to get shared drives of user {}: {}", user.basic.id.String(), e.what());
      throw;
    }

    NIDDriveList list;
    list.personal = {enabled, false, enabled ? std::string(kPersonalDriveShareName) : std::string()};
    list.shared_drive_detail = Merge(user.basic.id, latest);
    try {
      // Runs after Merge and on its copies, so lock states never enter the remembered entries. It
      // also drops absent drives before the sort and the name list below.
      CheckAvailability(user, list);
    } catch (const std::exception& e) {
      log_.Errorf("failed to check locked drive: {}", e.what());
      throw;
    }
    std::sort(list.shared_drive_detail.begin(), list.shared_drive_detail.end(),
              [](const NIDSharedDrive& a, const NIDSharedDrive& b) { return a.share_name < b.share_name; });
    for (const auto& d : list.shared_drive_detail) {
      if (!d.locked) list.shared.push_back(d.share_name);
    }
    return list;
  }

  std::function<void(const model::User&)> PostUserDelete() override {
    // The weak pointer lets the hook outlive the manager without keeping it alive; it then does
    // nothing. Erasing is harmless to a Merge in progress, which holds its own reference to the
    // entries.
    return [weak = weak_from_this()](const model::User& user) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->users_mu_);
        self->users_.erase(user.basic.id);
      }
    };
  }

 private:
  std::map<model::Uuid, NIDSharedDrive> LatestSharedDrives(const model::User& user) {
    const auto drives = deps_.shared_drives->ListActiveSharedDrivesOfUser(user.basic.id);
    std::map<model::Uuid, DirectRole> roles;
    try {
      for (const auto& row : deps_.db->Query(
               "SELECT r.shared_drive_id, ro.name, r.updated_at FROM shared_drives_users_roles AS r "
               "JOIN roles AS ro ON ro.id = r.role_id WHERE r.user_id = $1",
               {user.basic.id.String()})) {
        roles[row.Get<model::Uuid>(0)] = {row.Get<std::string>(1), row.Get<model::Time>(2)};
      }
    } catch (const std::exception& e) {
      log_.Errorf("failed to get user shared drive roles: {}", e.what());
      throw;
    }
    const bool manager =
        std::find(user.group_ids.begin(), user.group_ids.end(), model::ManagerGroupID) != user.group_ids.end();
    std::map<model::Uuid, NIDSharedDrive> out;
    for (const auto& d : drives) {
      // Stays in force for a drive that was listed but has no direct role row for the user.
      std::string role = "viewer";
      model::Time at = d.basic.updated_at;
      if (manager) {
        role = "owner";
      } else if (auto it = roles.find(d.basic.id); it != roles.end()) {
        role = it->second.role;
        // The later change counts: a drive updated at 100 with a role updated at 250 gives 250.
        // For a manager, role times are left out.
        at = std::max(at, it->second.updated_at);
      }
      // The lock flag is a placeholder until CheckAvailability sets it.
      out[d.basic.id] = {d.basic.id, d.name, role, false, UnixSeconds(at)};
    }
    return out;
  }

  std::vector<NIDSharedDrive> Merge(const model::Uuid& user_id, const std::map<model::Uuid, NIDSharedDrive>& latest) {
    std::shared_ptr<UserEntries> entries;
    {
      // Held just long enough to find or create the user's slot, so a merge for one user doesn't
      // block the others. The shared_ptr copy keeps the entries alive if the user is deleted
      // meanwhile.
      std::lock_guard lock(users_mu_);
      auto& slot = users_[user_id];
      if (!slot) slot = std::make_shared<UserEntries>();
      entries = slot;
    }
    std::lock_guard lock(entries->lock);
    auto& remembered = entries->shared_drives;
    for (auto it = remembered.begin(); it != remembered.end();) {
      const auto found = latest.find(it->first);
      if (found == latest.end()) {
        // A drive no longer reachable is forgotten; should it return, it takes the time current
        // then.
        it = remembered.erase(it);
        continue;
      }
      // Equal ignores the time, so an edit that moves it from 100 to 180 with the same name and
      // role keeps 100. A rename at 200 replaces the entry and its time.
      if (!it->second.Equal(found->second)) it->second = found->second;
      ++it;
    }
    // emplace leaves existing keys alone, so this adds just the new drives and doesn't undo the
    // times kept above.
    for (const auto& [id, entry] : latest) remembered.emplace(id, entry);
    std::vector<NIDSharedDrive> out;
    for (const auto& [id, entry] : remembered) out.push_back(entry);
    return out;
  }

  void CheckAvailability(const model::User& user, NIDDriveList& list) {
    if (list.personal.enabled) {
      std::string path;
      try {
        path = model::drivepath::NewPathHelperFromMyDrive(*deps_.service_paths, user.username, "").FileFullPath();
      } catch (const std::exception& e) {
        throw Error(fmt::format("user {} personal drive path helper", user.basic.id.String()), e);
      }
      try {
        // A locked personal drive is reported as not enabled but locked, and keeps its share name;
        // an absent one is neither enabled nor locked.
        if (deps_.is_locked(path)) list.personal = {false, true, list.personal.share_name};
      } catch (const std::exception& e) {
        if (!IsNotExist(e)) throw Error(fmt::format("check user {} personal drive locked", user.basic.id.String()), e);
        list.personal = {false, false, list.personal.share_name};
      }
    }
    std::vector<NIDSharedDrive> kept;
    for (auto& d : list.shared_drive_detail) {
      std::string path;
      try {
        path = model::drivepath::NewPathHelperFromSharedDrive(*deps_.service_paths, d.share_name, "").FileFullPath();
      } catch (const std::exception& e) {
        throw Error(fmt::format("shared drive {} path helper", d.share_name), e);
      }
      try {
        d.locked = deps_.is_locked(path);
      } catch (const std::exception& e) {
        if (!IsNotExist(e)) throw Error(fmt::format("check shared drive {} locked", d.share_name), e);
        // Only this answer omits it: the remembered entry stays, so its change time survives until
        // the data is back.
        continue;  // its data is not present
      }
      kept.push_back(d);
    }
    list.shared_drive_detail = std::move(kept);
  }

  vask::logger::Logger log_;
  Deps deps_;
  // Guards the map itself; the contents of each UserEntries are under that object's own lock.
  std::mutex users_mu_;
  std::map<model::Uuid, std::shared_ptr<UserEntries>> users_;
};

nlohmann::json SharedJSON(const NIDSharedDrive& d) {
  return {{"id", d.id.String()}, {"share_name", d.share_name}, {"role", d.role}, {"locked", d.locked},
          {"updated_at", d.updated_at}};
}

}  // namespace

nlohmann::json ToJSON(const NIDDriveList& list) {
  // Starts as an explicit array because a default json value is null and would stay so for an
  // empty list.
  nlohmann::json details = nlohmann::json::array();
  for (const auto& d : list.shared_drive_detail) details.push_back(SharedJSON(d));
  nlohmann::json shared = nlohmann::json::array();
  for (const auto& s : list.shared) shared.push_back(s);
  return {{"personal",
           {{"enabled", list.personal.enabled}, {"locked", list.personal.locked}, {"share_name", list.personal.share_name}}},
          {"shared", std::move(shared)},
          {"shared_drive_detail", std::move(details)}};
}

std::shared_ptr<Manager> New(vask::logger::Logger logger, Deps deps) {
  // Checked here because CheckAvailability dereferences the pointer without a test.
  if (deps.service_paths == nullptr) throw vask::errors::Internal("drive list needs the service paths");
  return std::make_shared<DriveList>(std::move(logger), std::move(deps));
}

}  // namespace sundrel::niddrivelist

#include "internal/snapshot/deletion/manager.h"

#include <utility>

#include "internal/zdc/snapshot/snapshot.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::deletion {
namespace {

using vask::errors::Wrapf;

// The queued names split by drive: counts per personal drive, per shared
// drive, and of the names that name no drive.
struct Counts {
  std::map<Uuid, std::int64_t> personal;
  std::map<Uuid, std::int64_t> shared;
  std::int64_t system = 0;
};

Counts CountNames(const std::vector<std::string>& names) {
  Counts out;
  for (const auto& name : names) {
    auto parsed = zdc::snapshot::ParseDeferredDeletionName(name);
    if (!parsed) {
      ++out.system;
    } else if (parsed->personal) {
      ++out.personal[parsed->drive_id];
    } else {
      ++out.shared[parsed->drive_id];
    }
  }
  return out;
}

model::UserIDName IDName(const model::User& u) {
  return model::UserIDName{.id = u.basic.id, .first_name = u.first_name, .last_name = u.last_name};
}

}  // namespace

Manager::Manager(std::shared_ptr<Lookups> lookups, std::shared_ptr<Notifier> notifier, vask::logger::Logger logger)
    : lookups_(std::move(lookups)), notifier_(std::move(notifier)), logger_(std::move(logger)) {}

model::SnapshotDeletion Manager::GetSnapshotDeletion(const Uuid& user_id, const std::vector<std::string>& names) const {
  bool manager = false;
  try {
    manager = lookups_->CheckManager(user_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "check mgr");
  }

  // The owners of the personal drives the user may see.
  std::map<Uuid, model::UserIDName> owners;
  if (manager) {
    std::vector<model::PersonalDrive> drives;
    try {
      drives = lookups_->GetPersonalDrives();
    } catch (const std::exception& e) {
      throw Wrapf(e, "get personal drives");
    }
    std::map<Uuid, model::NosUser> directory;
    try {
      directory = lookups_->GetUserMap();
    } catch (const std::exception& e) {
      throw Wrapf(e, "get nlp users");
    }
    for (auto& d : drives) {
      auto it = directory.find(d.user.basic.id);
      if (d.user.basic.id.IsNil() || it == directory.end()) continue;
      d.user.MergeNosUser(it->second);
      owners[d.user.basic.id] = IDName(d.user);
    }
  } else {
    model::User self;
    try {
      self = lookups_->GetUserByID(user_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get user detail");
    }
    try {
      self.MergeNosUser(lookups_->GetUser(user_id));
    } catch (const std::exception& e) {
      throw Wrapf(e, "get user from nlp");
    }
    owners[user_id] = IDName(self);
    owners[user_id].id = user_id;
  }

  std::map<Uuid, model::SnapshotScheduleRunSharedDrive> shared;
  try {
    for (const auto& sd : lookups_->GetSharedDrives(user_id)) {
      shared[sd.basic.id] = model::SnapshotScheduleRunSharedDrive{.id = sd.basic.id, .name = sd.name};
    }
  } catch (const std::exception& e) {
    throw Wrapf(e, "get shared drives");
  }

  std::map<Uuid, std::int64_t> personal_counts;
  std::map<Uuid, std::int64_t> shared_counts;
  std::int64_t system = 0;
  for (const auto& name : names) {
    auto parsed = zdc::snapshot::ParseDeferredDeletionName(name);
    if (!parsed) {
      ++system;
    } else if (parsed->personal) {
      if (manager || parsed->drive_id == user_id) {
        ++personal_counts[parsed->drive_id];
      } else {
        ++system;
      }
    } else if (shared.contains(parsed->drive_id)) {
      ++shared_counts[parsed->drive_id];
    } else {
      ++system;
    }
  }

  model::SnapshotDeletion out;
  for (const auto& [id, count] : personal_counts) {
    auto it = owners.find(id);
    out.personal_drives.push_back(model::PDSnapshotDeletion{
        .count = count, .total = 0, .user = it != owners.end() ? it->second : model::UserIDName{}});
  }
  for (const auto& [id, count] : shared_counts) {
    out.shared_drives.push_back(model::SDSnapshotDeletion{.count = count, .total = 0, .shared_drive = shared[id]});
  }
  out.system = manager ? system : 0;
  return out;
}

void Manager::PreAnnounce(const std::string& drive_id, int count) {
  if (drive_id.empty() || count < 1) return;
  std::lock_guard lock(drive_totals_mu_);
  auto& total = drive_totals_[drive_id];
  if (total < count) total = count;
}

int Manager::DriveTotal(const std::string& drive_id) const {
  std::lock_guard lock(drive_totals_mu_);
  auto it = drive_totals_.find(drive_id);
  return it == drive_totals_.end() ? 0 : it->second;
}

int Manager::ProcessHookCall(const std::string& name, const std::vector<std::string>& queued) {
  auto parsed = zdc::snapshot::ParseDeferredDeletionName(name);
  if (!parsed) return 0;
  int remaining = 0;
  for (const auto& n : queued) {
    auto p = zdc::snapshot::ParseDeferredDeletionName(n);
    if (p && p->drive_id == parsed->drive_id) ++remaining;
  }
  const std::string key = parsed->drive_id.String();
  std::lock_guard lock(drive_totals_mu_);
  auto& total = drive_totals_[key];
  if (total < remaining) total = remaining;
  const int out = total;
  if (remaining == 0) drive_totals_.erase(key);
  return out;
}

void Manager::OnSnapshotDeletionChange(const std::string& name, const std::vector<std::string>& queued) {
  bool queueing = false;
  for (const auto& n : queued) {
    if (n == name) {
      queueing = true;
      break;
    }
  }
  const int total = ProcessHookCall(name, queued);
  if (queueing) return;
  model::SnapshotDeletionNotif notif;
  try {
    notif = GetSnapshotDeletionNotif(name, queued, total);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get snapshot deletion notif: {}", e.what());
    return;
  }
  if (!notifier_) return;
  try {
    notifier_->NotifySnapshotDeletion(notif);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to send snapshot deletion notif: {}", e.what());
  }
}

model::SnapshotDeletionNotif Manager::GetSnapshotDeletionNotif(const std::string& name,
                                                               const std::vector<std::string>& queued,
                                                               int total) const {
  const Counts counts = CountNames(queued);
  model::SnapshotDeletionNotif out;
  auto parsed = zdc::snapshot::ParseDeferredDeletionName(name);
  if (!parsed) {
    out.system = counts.system;
    return out;
  }
  const Uuid& id = parsed->drive_id;
  if (parsed->personal) {
    model::User user;
    try {
      user = lookups_->GetUserByID(id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get user detail");
    }
    try {
      user.MergeNosUser(lookups_->GetUser(id));
    } catch (const std::exception& e) {
      throw Wrapf(e, "get user from nlp");
    }
    auto it = counts.personal.find(id);
    out.personal_drive = model::PDSnapshotDeletion{
        .count = it == counts.personal.end() ? 0 : it->second,
        .total = total,
        .user = model::UserIDName{.id = id, .first_name = user.first_name, .last_name = user.last_name}};
    return out;
  }
  model::SharedDrive drive;
  try {
    drive = lookups_->GetSharedDriveByID(id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get shared drive");
  }
  auto it = counts.shared.find(id);
  out.shared_drive = model::SDSnapshotDeletion{.count = it == counts.shared.end() ? 0 : it->second,
                                               .total = total,
                                               .shared_drive = {.id = id, .name = drive.name}};
  return out;
}

std::function<void(const std::string&, const std::vector<std::string>&)> Manager::ChangeHook() {
  return [self = shared_from_this()](const std::string& name, const std::vector<std::string>& queued) {
    self->OnSnapshotDeletionChange(name, queued);
  };
}

std::function<void(const std::string&, int)> Manager::PreAnnounceFn() {
  return [self = shared_from_this()](const std::string& drive_id, int count) { self->PreAnnounce(drive_id, count); };
}

}  // namespace sundrel::snapshot::deletion

/*
 * Holds the service's construction, its directory lookup and the two mechanisms its other
 * operations lean on: background tasks and per-user locks. Tasks enter through Background and
 * share one stop signal, and StopBackground closes that entrance before it signals and waits.
 * UserLock hands out one mutex per user id and forgets it when the last holder lets go.
 */
#include "internal/userservice/service.h"

#include <fmt/format.h>

#include <utility>

#include "internal/nlpgo/helper/maps.h"

namespace sundrel::userservice {

namespace {
using vask::errors::Error;
using vask::errors::Kind;
}  // namespace

// The first non-empty name wins, in the order username, full name, first name; with all three
// empty the display name stays empty. An empty user_email falls back to email.
NosUserInfo NosUserInfoOf(const model::NosUser& user) {
  NosUserInfo info;
  for (const std::string* name : {&user.username, &user.full_name, &user.first_name}) {
    if (!name->empty()) {
      info.display_name = *name;
      break;
    }
  }
  info.email = user.user_email.empty() ? user.email : user.user_email;
  info.is_pending = user.DisplayStatus() == model::kUserStatusPending;
  return info;
}

UserService::UserService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                         std::shared_ptr<nlpgo::Client> directory, client::Daemon& zdc,
                         const zdpath::ServicePaths& paths, std::shared_ptr<StoragePools> pools,
                         Collaborators collaborators)
    : log_(std::move(logger)),
      db_(std::move(db)),
      directory_(std::move(directory)),
      zdc_(&zdc),
      paths_(paths),
      pools_(std::move(pools)),
      collaborators_(std::move(collaborators)) {
  // Subscribing in the body means every member is already built when the first event arrives.
  if (collaborators_.subscribe_user_changed) {
    collaborators_.subscribe_user_changed([this](const std::any& data) { OnUserChanged(data); });
  }
}

// Tasks capture this, so they must have ended before the members are destroyed.
UserService::~UserService() { StopBackground(); }

std::unique_ptr<UserService> New(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                 std::shared_ptr<nlpgo::Client> directory, client::Daemon& zdc,
                                 const zdpath::ServicePaths& paths, std::shared_ptr<StoragePools> pools,
                                 Collaborators collaborators) {
  return std::make_unique<UserService>(std::move(logger), std::move(db), std::move(directory), zdc, paths,
                                       std::move(pools), std::move(collaborators));
}

std::map<Uuid, NosUserInfo> UserService::GetNosUserInfoMap() {
  std::map<Uuid, NosUserInfo> out;
  for (const auto& [id, user] : nlpgo::helper::GetUserMap(*directory_, {nlpgo::helper::WithNoCache()})) {
    out[id] = NosUserInfoOf(user);
  }
  return out;
}

void UserService::Background(std::function<void(std::stop_token)> fn) {
  // Started under the lock, so that none starts once StopBackground ran.
  std::unique_lock lock(tasks_mu_);
  if (stopped_) {
    lock.unlock();
    log_.Warn("user service stopped: background task not started");
    return;
  }
  // The tasks watch the service's own stop, which only StopBackground
  // requests; waiting for them stops nothing else.
  tasks_.Start([this, fn = std::move(fn)](std::stop_token) {
    try {
      // An exception ends only this task and is logged here.
      fn(stop_.get_token());
    } catch (const std::exception& e) {
      log_.Errorf("background task err: {}", e.what());
    }
  });
}

void UserService::WaitBackground() { tasks_.Stop(); }

void UserService::StopBackground() {
  {
    std::lock_guard lock(tasks_mu_);
    // Set before the stop request and the wait. A Background call that got the lock earlier has
    // already started its task, which is then waited for; a later one is refused.
    stopped_ = true;
  }
  stop_.request_stop();
  WaitBackground();
}

// Returns the mutex unlocked; the caller locks it and must keep the pointer until after unlocking.
// The last pointer must not be dropped while user_locks_mu_ is held, because the deleter takes
// that mutex.
std::shared_ptr<std::mutex> UserService::UserLock(const Uuid& id) {
  std::lock_guard guard(user_locks_mu_);
  auto& slot = user_locks_[id];
  if (auto held = slot.lock()) return held;
  // The last holder drops the entry, unless a newer lock took its place.
  auto made = std::shared_ptr<std::mutex>(new std::mutex, [this, id](std::mutex* m) {
    {
      std::lock_guard g(user_locks_mu_);
      // Between the last release and this point another thread may find the slot expired and store
      // a new mutex there. The entry is then no longer expired and must stay, or a third caller
      // would get a different mutex for the same user.
      if (auto it = user_locks_.find(id); it != user_locks_.end() && it->second.expired()) user_locks_.erase(it);
    }
    delete m;
  });
  slot = made;
  return made;
}

}  // namespace sundrel::userservice

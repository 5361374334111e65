#include "internal/nlpgo/users_cache.h"

#include <atomic>

namespace sundrel::nlpgo {

UsersCache::UsersCache(std::chrono::milliseconds lifetime, Getter getter, Now now)
    : lifetime_(lifetime), getter_(std::move(getter)), now_(std::move(now)) {}

bool UsersCache::Fresh(const std::shared_ptr<const Cached>& c) const {
  return c && now_() - c->timestamp <= lifetime_;
}

UserList UsersCache::GetAllUsers() {
  if (auto c = std::atomic_load(&cache_); Fresh(c)) return c->users;

  std::unique_lock lock(mu_);
  if (auto c = std::atomic_load(&cache_); Fresh(c)) return c->users;
  if (auto flight = flight_) {
    landed_.wait(lock, [&] { return flight->done; });
    if (flight->error) std::rethrow_exception(flight->error);
    return flight->users;
  }
  auto flight = std::make_shared<Flight>();
  flight_ = flight;
  lock.unlock();

  try {
    auto users = std::make_shared<const std::vector<model::NosUser>>(getter_());
    std::atomic_store(&cache_, std::shared_ptr<const Cached>(std::make_shared<Cached>(Cached{users, now_()})));
    flight->users = std::move(users);
  } catch (...) {
    flight->error = std::current_exception();
  }
  lock.lock();
  flight->done = true;
  flight_.reset();
  lock.unlock();
  landed_.notify_all();
  if (flight->error) std::rethrow_exception(flight->error);
  return flight->users;
}

}  // namespace sundrel::nlpgo

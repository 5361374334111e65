#include "internal/userservice/cache/cache.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/model/store.h"
#include "vask/errors/error.h"

namespace sundrel::userservice::cache {

UserCache::UserCache(std::shared_ptr<vask::database::DB> db, Clock::duration ttl, Clock::duration query_timeout,
                     Now now)
    : db_(std::move(db)), ttl_(ttl), query_timeout_(query_timeout), now_(now ? std::move(now) : Now(&Clock::now)) {}

std::shared_ptr<const model::User> UserCache::Get(const std::string& name) {
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(name); it != cache_.end() && now_() - it->second->timestamp < ttl_) {
      return it->second->user;
    }
  }
  return sf_group_
      .Do(name,
          [&] {
            ItemPtr item = Read(name);
            std::unique_lock lock(mu_);
            cache_[name] = item;
            return item;
          })
      ->user;
}

UserCache::ItemPtr UserCache::Read(const std::string& name) {
  const auto ctx = vask::ctx::Background().WithTimeout(query_timeout_);
  const Clock::time_point deadline = *ctx.Deadline();
  auto user = std::make_shared<model::User>();
  try {
    db_->Transaction(ctx, [&](vask::database::Executor& tx) {
      // The context bounds the wait for a connection; the server bounds the
      // statements to what is left of it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      tx.Exec(fmt::format("SET LOCAL statement_timeout = {}", std::max<long long>(left, 1)));
      model::FirstUser(tx, *user, {"username = $1", {name}});
    });
  } catch (const std::exception& e) {
    if (Clock::now() >= deadline) {
      throw vask::errors::Error(vask::errors::Kind::kTimeout, "context deadline exceeded", e);
    }
    throw;
  }
  auto item = std::make_shared<Item>();
  item->user = std::move(user);
  item->timestamp = now_();
  return item;
}

}  // namespace sundrel::userservice::cache

#include "internal/shareddrive/cache/cache.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::shareddrive::cache {

SharedDriveCache::SharedDriveCache(std::shared_ptr<vask::database::DB> db, Clock::duration ttl,
                                   Clock::duration query_timeout, Now now)
    : db_(std::move(db)), ttl_(ttl), query_timeout_(query_timeout), now_(now ? std::move(now) : Now(&Clock::now)) {}

std::shared_ptr<const model::SharedDrive> SharedDriveCache::GetSharedDrive(const std::string& name) {
  return GetCacheItem(name)->shared_drive;
}

std::shared_ptr<const model::SharedDrive> SharedDriveCache::GetSharedDriveByID(const model::Uuid& id) {
  return GetCacheItemByID(id)->shared_drive;
}

std::vector<std::string> SharedDriveCache::GetUserIDs(const std::string& name) {
  ItemPtr item = GetCacheItem(name);
  std::vector<std::string> ids = item->managers;
  ids.insert(ids.end(), item->members.begin(), item->members.end());
  return ids;
}

SharedDriveCache::ItemPtr SharedDriveCache::GetCacheItem(const std::string& name) {
  return Lookup(cache_, sf_group_, name, "name = $1");
}

SharedDriveCache::ItemPtr SharedDriveCache::GetCacheItemByID(const model::Uuid& id) {
  return Lookup(cache_by_id_, sf_group_by_id_, id.String(), "id = $1");
}

SharedDriveCache::ItemPtr SharedDriveCache::Lookup(Map& map, singleflight::Group<std::string, ItemPtr>& flights,
                                                   const std::string& key, const std::string& condition) {
  {
    std::shared_lock lock(mu_);
    if (auto it = map.find(key); it != map.end() && now_() - it->second->timestamp < ttl_) return it->second;
  }
  return flights.Do(key, [&] {
    ItemPtr item = GetDriveInDB(condition, key);
    std::unique_lock lock(mu_);
    map[key] = item;
    return item;
  });
}

SharedDriveCache::ItemPtr SharedDriveCache::GetDriveInDB(const std::string& condition, const std::string& value) {
  const auto ctx = vask::ctx::Background().WithTimeout(query_timeout_);
  const Clock::time_point deadline = *ctx.Deadline();
  auto item = std::make_shared<Item>();
  try {
    db_->Transaction(ctx, [&](vask::database::Executor& tx) {
      // The context bounds the wait for a connection; the server bounds the
      // statements to what is left of it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      tx.Exec(fmt::format("SET LOCAL statement_timeout = {}", std::max<long long>(left, 1)));
      auto drive = std::make_shared<model::SharedDrive>();
      tx.First(model::SharedDrivesTable(), *drive, {condition, {value}});
      for (const auto& row : tx.Query("SELECT user_id::text AS user_id FROM groups_users WHERE group_id = $1",
                                      {model::ManagerGroupID.String()})) {
        item->managers.push_back(row.Get<std::string>("user_id"));
      }
      for (const auto& row : tx.Query("SELECT user_id::text AS user_id FROM shared_drives_users_roles "
                                      "WHERE shared_drive_id = $1",
                                      {drive->basic.id.String()})) {
        item->members.push_back(row.Get<std::string>("user_id"));
      }
      item->shared_drive = std::move(drive);
    });
  } catch (const std::exception& e) {
    if (Clock::now() >= deadline) {
      throw vask::errors::Error(vask::errors::Kind::kTimeout, "context deadline exceeded", e);
    }
    throw;
  }
  item->timestamp = now_();
  return item;
}

}  // namespace sundrel::shareddrive::cache

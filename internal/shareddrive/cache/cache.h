#pragma once

// Which drive an id or a name denotes and which users may see it, read from
// the database at most once per key and time-to-live:
//
//   cache::SharedDriveCache drives(raw_db, std::chrono::seconds(30), std::chrono::seconds(2));
//   std::shared_ptr<const model::SharedDrive> d = drives.GetSharedDrive("docs");
//   for (const std::string& user_id : drives.GetUserIDs("docs")) Notify(user_id);
//
// Lookups throw the load's error (a missing row is the database's
// record-not-found error, a load past the time limit kind timeout); a failed
// load is not remembered, so the next lookup loads again. Entries are
// never removed: an expired one is replaced by the next lookup of its key.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/model/uuid/uuid.h"
#include "pkg/singleflight/singleflight.h"
#include "vask/database/db.h"

namespace sundrel::shareddrive::cache {

class SharedDriveCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` replaces the clock that ages entries (tests); the load limit always
  // runs on the real clock.
  SharedDriveCache(std::shared_ptr<vask::database::DB> db, Clock::duration ttl, Clock::duration query_timeout,
                   Now now = nullptr);

  // Any drive row (USB rows too) of that name or id. The record is shared
  // with other readers and must not be changed.
  std::shared_ptr<const model::SharedDrive> GetSharedDrive(const std::string& name);
  std::shared_ptr<const model::SharedDrive> GetSharedDriveByID(const model::Uuid& id);
  // The managers' ids followed by the drive members' ids, duplicates kept;
  // group members are not included.
  std::vector<std::string> GetUserIDs(const std::string& name);

 private:
  struct Item {
    std::shared_ptr<const model::SharedDrive> shared_drive;
    std::vector<std::string> managers;
    std::vector<std::string> members;
    Clock::time_point timestamp;
  };
  using ItemPtr = std::shared_ptr<const Item>;
  using Map = std::map<std::string, ItemPtr>;

  ItemPtr GetCacheItem(const std::string& name);
  ItemPtr GetCacheItemByID(const model::Uuid& id);
  ItemPtr Lookup(Map& map, singleflight::Group<std::string, ItemPtr>& flights, const std::string& key,
                 const std::string& condition);
  ItemPtr GetDriveInDB(const std::string& condition, const std::string& value);

  Map cache_;       // by name
  Map cache_by_id_;  // by id text
  std::shared_mutex mu_;
  singleflight::Group<std::string, ItemPtr> sf_group_;
  singleflight::Group<std::string, ItemPtr> sf_group_by_id_;
  std::shared_ptr<vask::database::DB> db_;
  Clock::duration ttl_;
  Clock::duration query_timeout_;
  Now now_;
};

}  // namespace sundrel::shareddrive::cache

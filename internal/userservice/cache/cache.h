#pragma once

// The drive user of a user name, read from the database at most once per
// name and time-to-live; concurrent misses for one name share one read:
//
//   cache::UserCache users(raw_db, std::chrono::seconds(30), std::chrono::seconds(2));
//   std::shared_ptr<const model::User> u = users.Get("alice");
//
// A failed read (a missing user is the database's record-not-found error, a
// read past the time limit kind timeout) is thrown and not remembered, so
// the next Get reads again. Entries are never removed: an expired one is
// replaced by the next Get of its name.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/model/user.h"
#include "pkg/singleflight/singleflight.h"
#include "vask/database/db.h"

namespace sundrel::userservice::cache {

class UserCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` replaces the clock that ages entries (tests); the read limit
  // always runs on the real clock.
  UserCache(std::shared_ptr<vask::database::DB> db, Clock::duration ttl, Clock::duration query_timeout,
            Now now = nullptr);

  // The user with its applied storage profile, groups and profile ids. The
  // record is shared with other readers and must not be changed.
  std::shared_ptr<const model::User> Get(const std::string& name);

 private:
  struct Item {
    std::shared_ptr<const model::User> user;
    Clock::time_point timestamp;
  };
  using ItemPtr = std::shared_ptr<const Item>;

  ItemPtr Read(const std::string& name);

  std::map<std::string, ItemPtr> cache_;
  std::shared_mutex mu_;
  singleflight::Group<std::string, ItemPtr> sf_group_;
  std::shared_ptr<vask::database::DB> db_;
  Clock::duration ttl_;
  Clock::duration query_timeout_;
  Now now_;
};

}  // namespace sundrel::userservice::cache

#pragma once

// The full directory user list, kept for a configured lifetime so that the
// many readers of the whole list do not load the local directory service.
//
//   UsersCache cache(std::chrono::seconds(30), [&] { return client.GetUsers(""); });
//   UserList users = cache.GetAllUsers();  // shared, never to be changed
//
// A fresh list is handed out without a lock or a copy. An expired one is
// fetched again by one caller at a time, outside the lock: callers that find
// the list expired while a fetch runs wait for that fetch and share its
// outcome, list or error. A failed fetch keeps the previous list in place but
// does not serve it; the next call tries again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/model/user.h"

namespace sundrel::nlpgo {

using UserList = std::shared_ptr<const std::vector<model::NosUser>>;

// Where the user maps read their users: the cached list, or a direct search
// (the empty condition is everybody).
class UserSource {
 public:
  virtual ~UserSource() = default;
  virtual UserList GetAllUsersWithCache() = 0;
  virtual std::vector<model::NosUser> GetUsers(const std::string& condition) = 0;
};

class UsersCache {
 public:
  using Getter = std::function<std::vector<model::NosUser>()>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // A lifetime of zero makes every call fetch.
  UsersCache(std::chrono::milliseconds lifetime, Getter getter, Now now = &std::chrono::system_clock::now);

  // Throws what the getter throws.
  UserList GetAllUsers();

 private:
  struct Cached {
    UserList users;
    std::chrono::system_clock::time_point timestamp;
  };
  struct Flight {
    bool done = false;
    UserList users;
    std::exception_ptr error;
  };

  bool Fresh(const std::shared_ptr<const Cached>& c) const;

  std::chrono::milliseconds lifetime_;
  Getter getter_;
  Now now_;
  std::shared_ptr<const Cached> cache_;  // read and replaced atomically
  std::mutex mu_;                        // guards flight_
  std::condition_variable landed_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace sundrel::nlpgo

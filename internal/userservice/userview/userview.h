#pragma once

// The owner names file answers show: the directory's users by account name
// (their full names) and the account name of each numeric user id, read
// once for many requests instead of once per request.
//
//   userview::UserView view({.names = [s] { return s->GetUserFullNameMap(); },
//                            .account = &model::LookupUsernameByUID});
//   auto names = view.Names();                    // shared, never changed
//   std::string account = view.Account("1000");   // throws as the lookup does
//   view.Invalidate();                            // a user changed
//
// Both are kept for `ttl` after they were read, and dropped at once by
// Invalidate (the directory's announcement of a changed user); a read that
// was under way when Invalidate came is handed to its caller but not kept.
// A failed read is thrown and not kept: the next call reads again. Safe from many threads
// at once; concurrent readers of an expired value each read it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/model/file_resource.h"
#include "pkg/util/expiringlru/expiring_lru.h"

namespace sundrel::userservice::userview {

// How long a read of the directory's names or of an account serves; a
// directory change reaches file answers at the latest this long after the
// directory's own cache of its users gave it out.
inline constexpr std::chrono::milliseconds kDefaultTTL{1000};
// Account names kept at most.
inline constexpr std::size_t kDefaultAccounts = 4096;

struct Options {
  // Every directory user by account name (throws when it cannot be read).
  std::function<model::OwnerMap()> names;
  // The account name of a numeric user id given as text (throws when it has
  // none).
  std::function<std::string(const std::string& uid)> account;
  std::chrono::steady_clock::duration ttl = kDefaultTTL;
  std::size_t accounts = kDefaultAccounts;
  // The clock that ages what is kept (tests); null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class UserView {
 public:
  explicit UserView(Options options);

  std::shared_ptr<const model::OwnerMap> Names();
  std::string Account(const std::string& uid);
  // Forgets what was read: the next calls read again.
  void Invalidate();

 private:
  Options options_;
  std::mutex mu_;                             // orders keeping a read and Invalidate
  std::atomic<std::uint64_t> generation_{0};  // Invalidate calls so far
  expiringlru::ExpiringLRU<int, std::shared_ptr<const model::OwnerMap>> names_;
  expiringlru::ExpiringLRU<std::string, std::string> accounts_;
};

}  // namespace sundrel::userservice::userview

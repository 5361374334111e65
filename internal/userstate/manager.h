#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/database/value.h"
#include "vask/logger/logger.h"

namespace sundrel::userstate {

// One stored piece of a user's interface state.
struct UserState {
  std::string user_id;
  std::string key;
  std::string value;  // JSON text as the database returns it
  vask::database::TimePoint created_at;
  vask::database::TimePoint updated_at;
};

inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 65536;
inline constexpr std::size_t kMaxKeysPerUser = 1000;

// The per-user interface state of table user_states, one row per user and
// key. Requests are checked (key, value, user id, in that order) before any
// database work; a rejected one fails with code kErrInvalidRequest, a missing
// key with kErrStateNotFound.
//
// Sets of one user are serialised by a transaction-scoped advisory lock on the
// user id, so concurrent first sets never insert a key twice and never take a
// user past kMaxKeysPerUser.
class Manager {
 public:
  Manager(std::shared_ptr<vask::database::DB> db, std::shared_ptr<vask::logger::Logger> logger);

  UserState Get(const vask::ctx::Context& ctx, std::string_view user_id, std::string_view key) const;
  // In ascending key order; empty for a user without rows.
  std::vector<UserState> GetAll(const vask::ctx::Context& ctx, std::string_view user_id) const;
  void Set(const vask::ctx::Context& ctx, std::string_view user_id, std::string_view key, std::string_view value) const;
  // A missing key is no error.
  void Delete(const vask::ctx::Context& ctx, std::string_view user_id, std::string_view key) const;
  void DeleteAll(const vask::ctx::Context& ctx, std::string_view user_id) const;

 private:
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<vask::logger::Logger> logger_;
};

}  // namespace sundrel::userstate

#pragma once

// Rows for tests: a console user whose personal drive profile is enabled.

#include <cstdint>
#include <string>

#include "internal/model/policy.h"
#include "internal/model/store.h"
#include "internal/model/user.h"
#include "vask/database/db.h"

namespace sundrel::model::testing {

// A user row named `name` with an enabled personal profile "p-<name>" of
// `quota` GB on the pool; the user's id.
inline Uuid CreateUserWithPersonalDrive(vask::database::Executor& db, const std::string& name,
                                        const std::string& pool = "pool-a", std::int64_t quota = 5) {
  auto p = GenUserPolicy("p-" + name, quota);
  p.type = "personal";
  p.storage_pool_id = pool;
  p.enable = true;
  CreatePolicy(db, p);
  User u;
  u.username = name;
  u.applied_policy_id = p.basic.id;
  CreateUser(db, u);
  return u.basic.id;
}

}  // namespace sundrel::model::testing

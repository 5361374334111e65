#pragma once

// A directory of one user for handler tests that show owners' names:
// "root" (the test users' root id) is Ada Lovelace.

#include <memory>
#include <string>
#include <vector>

#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/nlpgo/users_cache.h"

namespace sundrel::api::shared::testing {

class AdaDirectory final : public nlpgo::UserSource {
 public:
  nlpgo::UserList GetAllUsersWithCache() override {
    model::NosUser u;
    u.id = model::Uuid::MustParse("6a1e7b0e-8f7e-4f4e-9d55-1d0c2b2f9a01");
    u.username = "root";
    u.first_name = "Ada";
    u.last_name = "Lovelace";
    u.full_name = "Ada Lovelace";
    return std::make_shared<const std::vector<model::NosUser>>(std::vector<model::NosUser>{u});
  }
  std::vector<model::NosUser> GetUsers(const std::string&) override { return *GetAllUsersWithCache(); }
};

}  // namespace sundrel::api::shared::testing

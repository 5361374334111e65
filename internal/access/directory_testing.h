#pragma once

// A directory of users held in memory, for tests of code that reads users
// through access::DirectoryClient.
//
//   auto dir = std::make_shared<access::testing::FakeDirectory>();  // unknown: empty record
//   dir->Add(ada);                                          // ada.id's record
//   access::testing::FakeDirectory strict(access::testing::FakeDirectory::kNotFound);
//   strict.SetDown(true);                                   // every look-up: unavailable
//
// Safe to use from several threads.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/access/lookups.h"
#include "internal/model/user.h"
#include "vask/errors/error.h"

namespace sundrel::access::testing {

class FakeDirectory final : public DirectoryClient {
 public:
  struct NotFoundTag {};
  // Unknown ids are errors of kind not found.
  static constexpr NotFoundTag kNotFound{};

  // Unknown ids get `unknown` (an empty record by default).
  explicit FakeDirectory(model::NosUser unknown = {}) : unknown_(std::move(unknown)) {}
  explicit FakeDirectory(NotFoundTag) {}

  model::NosUser GetUser(const std::string& id) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (down_) throw vask::errors::Unavailable("directory down");
    if (auto it = users_.find(id); it != users_.end()) return it->second;
    if (!unknown_) throw vask::errors::NotFound("user not found");
    return *unknown_;
  }

  // The record of `user.id`, replacing any earlier one.
  void Add(const model::NosUser& user) {
    std::lock_guard lock(mu_);
    users_[user.id.String()] = user;
  }
  void Add(const model::Uuid& id, std::string first_name, std::string last_name) {
    model::NosUser u;
    u.id = id;
    u.first_name = std::move(first_name);
    u.last_name = std::move(last_name);
    Add(u);
  }
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  // How many look-ups were asked for, failed ones included.
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<model::NosUser> unknown_;
  std::map<std::string, model::NosUser> users_;
  bool down_ = false;
  int calls_ = 0;
};

}  // namespace sundrel::access::testing

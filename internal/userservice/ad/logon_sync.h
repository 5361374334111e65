#pragma once

// The logon names of every AD user after a new directory import: fetched
// from AD, stored, and followed by the username map, the post-sync hooks
// (the user service's SMB refresh) and the users' "AD available" e-mail.
//
//   LogonNameSync sync(logger, {.state = ..., .db = db, .username_map = map, .mail = ...});
//   sync.AddPostSyncADLogonNamesFns(users->PostSyncADLogonNames());
//   sync.UpdateAllADLogonNames(ctx, /*force_map=*/false);

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/uuid/uuid.h"
#include "internal/userservice/ad/logon_names.h"
#include "internal/userservice/ad/username_map.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice::ad {

// The logon names AD gives (user id -> name); throws on failure.
using FetchLogonNamesFn = std::function<std::map<model::Uuid, std::string>(const vask::ctx::Context&)>;

// What the integration is at the moment of a sync.
struct IntegrationState {
  // "enabled", "disabled", "error" or another word.
  std::string status;
  // When enabled: the fetch bound to a copy of the configuration in use;
  // empty when the directory gave no configuration.
  FetchLogonNamesFn fetch;
};

// (updated names, cleared users).
using PostSyncFn = std::function<void(const std::map<model::Uuid, std::string>&, const std::set<model::Uuid>&)>;

struct LogonSyncDeps {
  std::function<IntegrationState()> state;
  std::shared_ptr<vask::database::DB> db;
  std::shared_ptr<UsernameMap> username_map;
  // The "AD available" e-mail of the updated users.
  std::function<void(const std::map<model::Uuid, std::string>&)> mail;
  // The writes of one attempt, and the attempts.
  Backoff writes;
  Backoff attempts{5};
};

class LogonNameSync {
 public:
  LogonNameSync(vask::logger::Logger logger, LogonSyncDeps deps);

  template <typename... F>
  void AddPostSyncADLogonNamesFns(F&&... fns) {
    std::lock_guard lock(mu_);
    (post_sync_.push_back(std::forward<F>(fns)), ...);
  }

  // Logs its failures. With force_map the username map is rewritten even
  // when no name changed.
  void UpdateAllADLogonNames(const vask::ctx::Context& ctx, bool force_map);

 private:
  vask::logger::Logger logger_;
  LogonSyncDeps deps_;
  std::mutex mu_;
  std::vector<PostSyncFn> post_sync_;
};

}  // namespace sundrel::userservice::ad

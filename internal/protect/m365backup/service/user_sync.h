#pragma once

// Keeps the stored tenant users in line with each tenant's directory: the
// users delta query, stored page by page, users that left marked deleted,
// new users enabled on the tasks that ask for it, and the delta link kept
// so that the next sync reads only the changes. Every tenant is synced at
// start and every 4 hours, and on demand; at most one sync per tenant runs
// at a time and callers that ask while one runs share it.
//
//   UserSyncManager sync({.store = &store, .graph_client = ..., .drop_graph_client = ...});
//   sync.Start();
//   auto done = sync.Trigger(tenant);   // done->Wait() or done->WaitFor(ctx)
//   sync.Stop();
//
// The first sync of a tenant with no stored users is a baseline: nobody is
// enabled automatically. A 410 from Graph drops the delta link and retries
// at once as a full sync; an error naming 401 or 403 drops the tenant's
// Graph client and retries after 1, 2, 4 and 8 seconds; five attempts at
// most.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/protect/m365backup/service/types.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::service {

inline constexpr int kUserSyncAttempts = 5;
inline constexpr int kUserSyncPageSize = 500;
inline constexpr const char* kUserSyncSelect = "id,displayName,userPrincipalName,userType";

// The done signal of one tenant sync.
class SyncDone {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // False when `stop` was requested first.
  bool WaitFor(const std::stop_token& stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

class UserSyncManager {
 public:
  struct Deps {
    store::TaskStore* store = nullptr;
    GraphClientFunc graph_client;
    std::function<void(const std::string& tenant_id)> drop_graph_client;
    vask::logger::Logger logger;
    std::chrono::milliseconds interval = std::chrono::hours(4);
    // The wait before retry n after an auth error is backoff_base * 2^(n-1).
    std::chrono::milliseconds backoff_base = std::chrono::seconds(1);
  };

  explicit UserSyncManager(Deps deps);
  ~UserSyncManager();
  UserSyncManager(const UserSyncManager&) = delete;
  UserSyncManager& operator=(const UserSyncManager&) = delete;

  // Syncs every tenant now and then every `interval`.
  void Start();
  // Ends the periodic routine and every running sync, and waits for them.
  void Stop();

  // The running sync of the tenant, or a new one.
  std::shared_ptr<SyncDone> Trigger(const std::string& tenant_id);
  void TriggerAll();

  // One sync attempt; throws what failed.
  void DoSync(const vask::ctx::Context& ctx, const std::string& tenant_id);

 private:
  void Run(const std::string& tenant_id, std::shared_ptr<SyncDone> done);

  store::TaskStore* store_;
  GraphClientFunc graph_client_;
  std::function<void(const std::string&)> drop_graph_client_;
  vask::logger::Logger logger_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds backoff_base_;

  std::stop_source stop_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SyncDone>> active_;
  std::list<std::pair<std::shared_ptr<SyncDone>, std::thread>> syncs_;
  std::jthread periodic_;
  bool stopped_ = false;
};

// An error that names HTTP 401 or 403 in its text.
bool IsUserSyncAuthError(const std::exception& e);

}  // namespace sundrel::protect::m365backup::service

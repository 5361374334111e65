/*
 * Copies each tenant's users from Microsoft Graph into the store, with at most one sync per tenant
 * at a time. A periodic thread triggers all tenants, and callers can trigger one; both go through
 * Trigger, which starts a thread or hands back the signal of the sync already running. Run wraps
 * DoSync in retries and closes that signal at the end, whatever the outcome. `mu_` guards the
 * table of active syncs, the thread list and the stopped flag, and it is released before any wait
 * for a thread that may still need it.
 */
#include "internal/protect/m365backup/service/user_sync.h"

#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/protect/msgraph/directory.h"
#include "internal/protect/msgraph/errors.h"
#include "internal/protect/msgraph/graph_error.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error Canceled() {
  return Error(Kind::kCanceled, "context canceled", std::string(vask::errors::codes::kContextCanceled));
}

}  // namespace

// An error without a usable status code is judged by its text, which covers errors that carry the
// number only in their message.
bool IsUserSyncAuthError(const std::exception& e) {
  if (msgraph::HasStatusCode(e, {401, 403})) return true;
  const std::string_view text = e.what();
  return text.find("401") != std::string_view::npos || text.find("403") != std::string_view::npos;
}

void SyncDone::Close() {
  {
    // The flag changes under the lock, so a waiter that has just tested it cannot miss the wake-up
    // that follows. Closing twice does no harm.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SyncDone::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SyncDone::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

// Returns true once the sync has ended and false when `stop` came first. Giving up the wait does
// not stop the sync.
bool SyncDone::WaitFor(const std::stop_token& stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] { return closed_; });
}

UserSyncManager::UserSyncManager(Deps deps)
    : store_(deps.store),
      graph_client_(std::move(deps.graph_client)),
      drop_graph_client_(std::move(deps.drop_graph_client)),
      logger_(deps.logger.WithField("component", "user-sync")),
      interval_(deps.interval),
      backoff_base_(deps.backoff_base) {}

UserSyncManager::~UserSyncManager() { Stop(); }

void UserSyncManager::Start() {
  if (stopped_ || periodic_.joinable()) return;
  periodic_ = std::jthread([this](std::stop_token) {
    // The thread's own token is left unused. Waiting on `stop_` lets a single request wake this
    // loop and the running syncs together.
    const std::stop_token stop = stop_.get_token();
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      TriggerAll();
      std::unique_lock lock(mu);
      // The predicate is never true, so a spurious wake-up goes back to waiting; only the interval
      // or a stop ends it. The first round has already run before this wait.
      cv.wait_for(lock, stop, interval_, [] { return false; });
      if (stop.stop_requested()) return;
    }
  });
  logger_.Infof("user sync manager started with periodic sync (every {})",
                std::chrono::duration_cast<std::chrono::minutes>(interval_));
}

void UserSyncManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set under the lock before anything is joined: from here on Trigger adds no thread, so the
    // list swapped out below is complete.
    stopped_ = true;
  }
  stop_.request_stop();
  // Joined without `mu_`, because the loop may be inside Trigger, which needs that lock.
  if (periodic_.joinable()) periodic_.join();
  std::list<std::pair<std::shared_ptr<SyncDone>, std::thread>> syncs;
  {
    std::lock_guard lock(mu_);
    syncs.swap(syncs_);
  }
  // Run takes `mu_` near its end, so joining while holding it would deadlock; hence the swap into
  // a local list.
  for (auto& [done, t] : syncs) t.join();
  logger_.Info("user sync manager stopped");
}

// Only starts the syncs and does not wait for them. If the applications cannot be listed, this
// round is skipped and the next interval tries again.
void UserSyncManager::TriggerAll() {
  std::vector<model::M365Application> apps;
  try {
    apps = store_->ListApplications();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to list applications for periodic user sync: {}", e.what());
    return;
  }
  logger_.Infof("starting periodic user sync for {} applications", apps.size());
  for (const model::M365Application& app : apps) Trigger(app.tenant_id);
}

std::shared_ptr<SyncDone> UserSyncManager::Trigger(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  // A caller that comes during a running sync shares its signal and starts no second one.
  if (auto it = active_.find(tenant_id); it != active_.end()) return it->second;
  auto done = std::make_shared<SyncDone>();
  if (stopped_) {
    // A stopped manager starts nothing; its callers are not kept waiting.
    done->Close();
    return done;
  }
  // Finished routines have closed their signal and only return.
  for (auto it = syncs_.begin(); it != syncs_.end();) {
    if (it->first->Closed()) {
      // Joining under `mu_` is harmless here: Run closes the signal as its last act, after it has
      // released the lock.
      it->second.join();
      it = syncs_.erase(it);
    } else {
      ++it;
    }
  }
  // Entered before the thread starts, and with `mu_` held throughout, so even a very short Run
  // finds its entry when it comes to erase it.
  active_[tenant_id] = done;
  logger_.Infof("triggering user sync for tenant {}", tenant_id);
  syncs_.emplace_back(done, std::thread([this, tenant_id, done] { Run(tenant_id, done); }));
  return done;
}

// Retries only two kinds of failure, an expired delta link (410) and an auth error; any other ends
// the sync at once.
void UserSyncManager::Run(const std::string& tenant_id, std::shared_ptr<SyncDone> done) {
  const std::stop_token stop = stop_.get_token();
  const vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(stop);
  std::exception_ptr last;
  bool interrupted = false;
  // Retry n after an auth error waits backoff_base * 2^(n-1); the retries of
  // an expired delta link count without waiting.
  vask::retry::Backoff waits({.initial = backoff_base_,
                              .multiplier = 2,
                              .randomization = 0,
                              .max_interval = std::chrono::milliseconds::max()});
  for (int attempt = 0; attempt < kUserSyncAttempts; ++attempt) {
    try {
      DoSync(ctx, tenant_id);
      last = nullptr;
      break;
    } catch (const std::exception& e) {
      last = std::current_exception();
      if (attempt + 1 >= kUserSyncAttempts || stop.stop_requested()) break;
      const int retry = attempt + 1;
      // Drawn for each retry, even one that does not wait. After an auth error, a 410 and another
      // auth error, the two waits are 1 and 4 times the base, if that many attempts are allowed.
      const auto wait = waits.Next().value_or(backoff_base_);
      if (msgraph::HasStatusCode(e, {410})) {
        logger_.Warnf("user sync for tenant {} delta link expired, retrying(attempts={}): {}", tenant_id, retry,
                      e.what());
        try {
          // An empty link makes the next DoSync a full sync. If it cannot be cleared, a retry
          // would meet the same expired link, so the loop ends.
          store_->UpdateTenantDeltaLink(tenant_id, "");
        } catch (const std::exception& reset) {
          logger_.Errorf("reset tenant({}) user sync delta link failed(attempts={}): {}", tenant_id, retry,
                         reset.what());
          break;
        }
        continue;
      }
      if (IsUserSyncAuthError(e)) {
        // Dropped before the retry, so that the next DoSync asks for its client after the refused
        // one has been given up.
        if (drop_graph_client_) drop_graph_client_(tenant_id);
        logger_.Warnf("auth error during user sync for tenant {}, retrying(attempts={}): {}", tenant_id, retry,
                      e.what());
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, wait, [] { return false; });
        if (stop.stop_requested()) {
          interrupted = true;
          break;
        }
        continue;
      }
      break;
    }
  }
  // A stop during the wait between attempts is neither success nor failure, so nothing is logged
  // for it.
  if (!interrupted) {
    if (last) {
      try {
        std::rethrow_exception(last);
      } catch (const std::exception& e) {
        logger_.Errorf("background user sync failed for tenant {}: {}", tenant_id, e.what());
      }
    } else {
      logger_.Infof("background user sync completed successfully for tenant {}", tenant_id);
    }
  }
  {
    std::lock_guard lock(mu_);
    // The entry goes before the signal closes; otherwise a caller woken by the signal could
    // trigger again and be handed this finished sync.
    if (auto it = active_.find(tenant_id); it != active_.end() && it->second == done) active_.erase(it);
  }
  done->Close();
}

// Makes one attempt. With a stored delta link only changes are fetched; without one all users are,
// and those that no page names count as deleted.
void UserSyncManager::DoSync(const vask::ctx::Context& ctx, const std::string& tenant_id) {
  model::M365Application app;
  try {
    app = store_->GetTenantApplication(tenant_id);
  } catch (const std::exception& e) {
    throw Error("get application", e);
  }
  AppGraphClient graph;
  try {
    graph = graph_client_(tenant_id);
  } catch (const std::exception& e) {
    throw Error("get graph client", e);
  }
  if (!graph.client) throw Error("get graph client", Error(Kind::kInternal, "no client"));
  auto req = msgraph::GetUsersDelta(*graph.client, app.users_delta_link);
  req.WithSelect(kUserSyncSelect).WithTop(kUserSyncPageSize);

  const bool full = app.users_delta_link.empty();
  std::set<std::string> unseen;
  bool baseline = false;
  if (full) {
    std::vector<std::string> ids;
    try {
      ids = store_->GetActiveUserIDsForTenant(tenant_id);
    } catch (const std::exception& e) {
      throw Error("get existing user IDs", e);
    }
    unseen.insert(ids.begin(), ids.end());
    logger_.Infof("full sync: tracking {} existing users for deletion detection", unseen.size());
    std::int64_t known = 0;
    try {
      known = store_->CountUsersForTenant(tenant_id);
    } catch (const std::exception& e) {
      throw Error("count known users", e);
    }
    // No user is known yet, so every user would look new; the flag tells SyncUsers to skip the
    // auto-enable for this run.
    if (known == 0) {
      baseline = true;
      logger_.Infof("baseline user sync for tenant {}: auto-enable of new users is skipped", tenant_id);
    }
  }

  std::string delta_link;
  std::size_t total = 0;
  // Leaves in three ways: the end of the pages returns normally, a failing step throws, and a stop
  // falls out of the loop into the cancel error.
  while (!ctx.Done()) {
    msgraph::CollectionResponse<msgraph::User> page;
    try {
      page = req.Next(ctx);
    } catch (const std::exception& e) {
      // The end of the pages arrives as an error with its own code, so the closing work of a
      // successful sync happens in this handler.
      if (!vask::errors::HasCode(e, msgraph::kErrEndOfPagination)) {
        throw Error("fetch users from graph api failed", e);
      }
      // Done only once all pages are in, since a user missing so far may still come. If a, b and c
      // were known and the pages named a and c, then b is marked.
      if (!unseen.empty()) {
        try {
          store_->MarkUsersDeleted(tenant_id, std::vector<std::string>(unseen.begin(), unseen.end()));
        } catch (const std::exception& mark) {
          throw Error("mark unseen users deleted", mark);
        }
        logger_.Infof("marked {} unseen users as deleted for tenant {}", unseen.size(), tenant_id);
      }
      try {
        // Stored last: if an earlier step fails, the old link stays and the next attempt fetches
        // the same changes again.
        store_->UpdateTenantDeltaLink(tenant_id, delta_link);
      } catch (const std::exception& update) {
        throw Error("update delta link", update);
      }
      logger_.Infof("synced {} users for tenant {} using delta query", total, tenant_id);
      return;
    }
    const model::TimePoint synced = std::chrono::system_clock::now();
    std::vector<model::User> users;
    users.reserve(page.value.size());
    for (const auto& item : page.value) {
      const msgraph::User& g = item.data;
      model::User u;
      u.tenant_id = tenant_id;
      u.user_id = g.id;
      u.user_principal_name = g.user_principal_name;
      u.display_name = g.display_name;
      u.user_type = g.user_type;
      u.deleted = g.IsRemoved();
      u.synced_at = synced;
      // A user reported as removed is taken out as well, because the `deleted` flag set above
      // already carries that to the store.
      unseen.erase(g.id);
      users.push_back(std::move(u));
    }
    try {
      // Pages are written as they arrive, so a sync that breaks off keeps the users stored so far,
      // while its delta link is not saved.
      store_->SyncUsers(tenant_id, users, baseline);
    } catch (const std::exception& e) {
      throw Error("sync users page failed", e);
    }
    if (page.HasDeltaLink()) delta_link = page.odata.delta_link;
    total += page.value.size();
  }
  throw Canceled();
}

}  // namespace sundrel::protect::m365backup::service

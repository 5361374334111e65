/*
 * Shares available spares among the pools of one location by running the add-spare command for
 * each pool that lacks one. A background thread waits for a trigger or the interval and calls
 * SyncOnce, which groups pools by location and hands each group to SyncLocation. mu_ guards the
 * trigger, thread and context and is held only briefly, while run_mu_ is held for a whole
 * synchronisation. Close stops the shared context, which reaches a command in progress, and then
 * joins the thread.
 */
#include "internal/storage/zfs_hot_spare.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "internal/storage/firmware_tools.h"
#include "internal/storage/service.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {

using vask::errors::Error;

namespace {

// The errors one under the other, under `head`.
Error Joined(std::string_view head, const std::vector<std::string>& errors) {
  return vask::errors::Internal(fmt::format("{}: {}", head, vask::strings::Join(errors, "\n")));
}

}  // namespace

ZfsHotSpareManager::ZfsHotSpareManager(vask::logger::Logger logger, ZfsHotSpareDeps deps,
                                       std::chrono::nanoseconds interval)
    : logger_(std::move(logger)), deps_(std::move(deps)), interval_(interval) {}

ZfsHotSpareManager::~ZfsHotSpareManager() { Close(); }

// Does nothing while a thread exists. A stop source that was asked to stop stays stopped, so each
// start makes a new one and a new context from it; with the old one, commands after a restart
// would be cancelled at once.
void ZfsHotSpareManager::Start() {
  std::lock_guard l(mu_);
  if (thread_.joinable()) return;
  stop_.emplace();
  ctx_ = vask::ctx::Background().WithStopToken(stop_->get_token());
  closed_ = false;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

// The exchange lets one caller through, so later calls, including the destructor's, return at
// once.
void ZfsHotSpareManager::Close() {
  if (closed_.exchange(true)) return;
  logger_.Infof("closing zfs hot spare manager ...");
  // The thread is moved out under the lock but joined after its release, because Loop and
  // SyncLocation take mu_ themselves and a join under the lock could wait forever.
  std::jthread thread;
  {
    std::lock_guard l(mu_);
    if (stop_) stop_->request_stop();  // aborts a running add-spare
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    cv_.notify_all();
    thread.join();
  }
}

void ZfsHotSpareManager::TriggerSyncGlobalHotSpare() {
  {
    // Setting the flag under the lock keeps the wakeup from falling between Loop's test of the
    // flag and its wait.
    std::lock_guard l(mu_);
    triggered_ = true;  // a second request while one waits is the same
  }
  cv_.notify_all();
}

void ZfsHotSpareManager::Loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(mu_);
      cv_.wait_until(l, stop, next, [this] { return triggered_; });
      if (stop.stop_requested()) return;
      // Cleared before the run, so a trigger that arrives during a synchronisation causes another
      // one afterwards.
      triggered_ = false;
    }
    // The deadline moves only once it has passed, so triggers don't postpone the periodic run. It
    // is set from the current time, so a run longer than several intervals is followed by one
    // catch-up run, not several.
    if (std::chrono::steady_clock::now() >= next) next = std::chrono::steady_clock::now() + interval_;
    if (auto error = SyncOnce()) logger_.Errorf("sync global hot spare failed: {}", error->what());
  }
}

std::optional<Error> ZfsHotSpareManager::SyncOnce() {
  // Taken before mu_, which SyncLocation locks later; taking them in the opposite order elsewhere
  // could deadlock.
  std::lock_guard run(run_mu_);
  ZfsPoolSpareMap all;
  if (deps_.pool_spares) all = deps_.pool_spares();

  std::map<std::string, ZfsPoolSpareMap> pools_at;
  std::map<std::string, std::set<std::string>> available_at;
  for (const auto& [pool, spares] : all) {
    std::string location;
    try {
      if (!deps_.pool_location) throw vask::errors::Unavailable("poolLocationGetter not available");
      // A pool whose location can't be found is left out of this run: it neither offers its spares
      // nor receives any, and the other pools go on.
      location = deps_.pool_location(pool);
    } catch (const std::exception& e) {
      logger_.Debugf("failed to get location for pool {}: {}, skipping", pool, e.what());
      continue;
    }
    pools_at[location][pool] = spares;
    auto& available = available_at[location];
    for (const auto& [name, spare] : spares) {
      // Only the spare's state in some pool of the location matters here, and the set merges a
      // spare that several pools report.
      if (spare.state == "AVAIL") available.insert(name);
    }
  }
  std::vector<std::string> failed;
  for (const auto& [location, pools] : pools_at) {
    const auto& available = available_at[location];
    logger_.Debugf("processing location {} with {} pools and {} available spares", location, pools.size(),
                   available.size());
    // A failed location doesn't stop the next; its error is kept for the joined result.
    if (auto error = SyncLocation(location, pools, available)) failed.push_back(error->what());
  }
  // Runs even after failures, since some spares may have been added. Its own failure is only
  // logged and doesn't change the result.
  if (deps_.refresh) {
    try {
      deps_.refresh();
    } catch (const std::exception& e) {
      logger_.Warnf("refresh after hot spare sync failed: {}", e.what());
    }
  }
  if (!failed.empty()) return vask::errors::Internal(vask::strings::Join(failed, "\n"));
  logger_.Debugf("sync global hot spare successfully");
  return std::nullopt;
}

std::optional<Error> ZfsHotSpareManager::SyncLocation(const std::string& location, const ZfsPoolSpareMap& pools,
                                                      const std::set<std::string>& available) {
  std::map<std::string, std::set<std::string>> lacking;
  for (const auto& spare : available) {
    for (const auto& [pool, spares] : pools) {
      // A pool lacks a spare only if it doesn't list it in any state. With P1 holding sda as
      // AVAIL, P2 holding it in another state and P3 without it, the result is sda: {P3}.
      if (!spares.count(spare)) lacking[spare].insert(pool);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [spare, lacking_pools] : lacking) {
    lines.push_back(fmt::format("{}: [{}]", spare, fmt::join(lacking_pools, " ")));
  }
  logger_.Debugf("location {} lacked spare pool map: map[{}]", location, fmt::join(lines, " "));

  std::vector<std::string> errors;
  vask::ctx::Context ctx;
  {
    std::lock_guard l(mu_);
    // Copied under the lock because Start replaces ctx_; the copy still follows the stop source it
    // was made from.
    ctx = ctx_;
  }
  for (const auto& [spare, lacking_pools] : lacking) {
    bool all_ok = true;
    for (const auto& pool : lacking_pools) {
      // Checked before each command, so closing starts no further ones; errors gathered so far are
      // returned with the closing notice.
      if (closed_.load()) {
        return errors.empty() ? vask::errors::Unavailable("zfs hot spare manager is closing, err: <nil>")
                              : Joined("zfs hot spare manager is closing, err", errors);
      }
      // Each command gets its own timeout derived from the shared context, so a slow one doesn't
      // use up the time of the next, while Close still cancels it.
      const auto run =
          ctx.WithTimeout(std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(OperationTimeout()));
      CommandResult r = firmware::ZFSAddSpare(run, pool, spare).CombinedOutput();
      if (!r.Ok()) {
        // The remaining pools are still tried; the flag only holds back the success message for
        // this spare.
        all_ok = false;
        errors.push_back(
            fmt::format("add spare: {} to pool: {} failed: {}, output: {}", spare, pool, r.error->what(), r.output));
      }
    }
    if (all_ok) logger_.Infof("assign spare: {} as global hot spare for location {} successfully", spare, location);
  }
  if (errors.empty()) return std::nullopt;
  return Joined(fmt::format("location {} hot spare sync errors", location), errors);
}

}  // namespace sundrel::storage

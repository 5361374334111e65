/*
 * Carries out a cleanup run: it picks the provisioned pools, checks the spacing to the last run,
 * writes the run's row, measures, removes, prunes and completes the row. A PoolUsage per pool
 * carries the figures from GetUsage to CleanSpaces, where freed bytes are added to `reduced` and
 * lower the ratio that steers pruning. Errors about pools, rows or quotas end the run, while
 * errors a keeper reports when measuring or removing are logged and the run goes on with the
 * others.
 */
#include "internal/cleanup/manager.h"

#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/cleanup/errors.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/db.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::cleanup {

namespace errors = vask::errors;
using namespace std::chrono_literals;

errors::Error ErrTooSoon() {
  return errors::Error(errors::Kind::kConflict, std::string(kErrTooSoon), std::string(kErrTooSoon));
}

bool IsTooSoon(const std::exception& e) { return errors::HasCode(e, kErrTooSoon); }

namespace {

constexpr std::chrono::nanoseconds kDefaultInterval = 24h;

// A missing key and a value that is not a JSON number, such as the string "0.1", both give 0
// without a log entry. With both rates at 0, any retained byte puts a pool over the limit and
// pruning goes on until nothing is retained or no optional items are left.
double Number(const vask::config::Section& section, std::string_view key) {
  const auto& raw = section.Raw();
  auto it = raw.find(std::string(key));
  if (it == raw.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

Manager::Manager(vask::logger::Logger log, const vask::config::Section& section, std::shared_ptr<vask::database::DB> db,
                 PoolsFn pools, client::Daemon& zdc, const zdpath::ServicePaths& paths)
    : interval_(kDefaultInterval),
      usage_limit_(Number(section, "usageLimit")),
      prune_target_rate_(Number(section, "pruneTargetRate")),
      log_(std::move(log)),
      db_(std::move(db)),
      pools_(std::move(pools)),
      zdc_(&zdc),
      paths_(paths) {
  try {
    interval_ = vask::timeutil::ParseDuration(section.Text("interval"));
  } catch (const std::exception& e) {
    log_.Errorf("failed to parse clean interval: {}; use default rule {}", e.what(), "24h0m0s");
    interval_ = kDefaultInterval;
  }
}

// Share of the pool still taken after removals, as a fraction: 120 GB used, 10 GB reduced and
// 1,000 GB total give 0.11. A total of 0 is handled apart because 0 / 0 would be NaN; with data
// retained it gives infinity, which is above any finite limit.
double Manager::PoolUsage::Ratio() const {
  const double retained = static_cast<double>(usage - reduced);
  if (total == 0) {
    if (retained > 0) return std::numeric_limits<double>::infinity();
    if (retained < 0) return -std::numeric_limits<double>::infinity();
    return 0;  // nothing retained on nothing: not pruned
  }
  return retained / static_cast<double>(total);
}

// Returns when a run may start and throws otherwise. A failed read of the last row also ends the
// run, as the spacing cannot be checked then.
void Manager::AfterLastCleanup() {
  std::optional<model::Cleanup> last;
  try {
    last = model::LastCleanup(*db_);
  } catch (const std::exception& e) {
    log_.Errorf("failed to get last cleanup record: {}", e.what());
    throw errors::Error("cleanup record", e);
  }
  if (!last) {
    log_.Info("cleanup record not found");
    return;
  }
  const auto elapsed = std::chrono::system_clock::now() - last->basic.created_at;
  const auto i = std::chrono::duration<double>(interval_).count();
  const auto e = std::chrono::duration<double>(elapsed).count();
  // Refuses below 95 % of the interval, counted from the start of the last run. With 24 h the
  // border is 22.8 h: 22 - 24 + 1.2 = -0.8 is refused, 23 - 24 + 1.2 = 0.2 passes. A last run
  // dated in the future is refused too.
  if (e < i && e - i + 0.05 * i < 0) {
    log_.Infof("cleanup called too early; last run: {}", vask::timeutil::FormatRFC3339(last->basic.created_at));
    throw ErrTooSoon();
  }
}

std::optional<model::Cleanup> Manager::Clean(bool force) {
  // A second caller waits for the whole run and then, unless forced, is measured against the row
  // that run has just written.
  std::lock_guard lock(lock_);
  std::vector<storage::multipool::StoragePool> pools;
  try {
    pools = pools_();
  } catch (const std::exception& e) {
    log_.Errorf("failed to get storage pools: {}", e.what());
    throw errors::Error("get storage pools", e);
  }
  std::vector<std::string> pool_ids;
  for (const auto& p : pools) {
    if (p.provision_state == storage::multipool::kProvisioned) pool_ids.push_back(p.id);
  }
  // Comes before the spacing check and the row, so a call without usable pools does not hold back
  // the next one.
  if (pool_ids.empty()) {
    log_.Info("no available storage pools to clean");
    return std::nullopt;
  }
  // Has to precede CreateCleanup, or the run would find its own new row as the last one.
  if (!force) AfterLastCleanup();

  model::Cleanup record;
  try {
    // Written before any work, so a run that throws later leaves an unfinished row that still
    // counts for the spacing.
    model::CreateCleanup(*db_, record);
  } catch (const std::exception& e) {
    log_.Errorf("failed to create cleanup record: {}", e.what());
    throw errors::Error("cleanup record", e);
  }
  log_.Info("start cleanup process");
  std::vector<std::unique_ptr<housekeeper::HouseKeeper>> keepers;
  // Keepers follow the order of Append, which decides whose optional items are pruned first.
  for (const auto& service : services_) keepers.push_back(service->NewHouseKeeper(pool_ids));

  // Must run before CleanSpaces: it also makes the generic keepers store the listing that Clean
  // and Prune use.
  auto usage = GetUsage(pool_ids, keepers);
  CleanSpaces(usage, keepers);

  try {
    model::FinishCleanup(*db_, record, std::chrono::system_clock::now());
  } catch (const std::exception& e) {
    log_.Errorf("failed to update cleanup record: {}", e.what());
    throw errors::Error("cleanup record", e);
  }
  return record;
}

std::vector<Manager::PoolUsage> Manager::GetUsage(const std::vector<std::string>& pool_ids,
                                                  std::vector<std::unique_ptr<housekeeper::HouseKeeper>>& keepers) {
  std::vector<PoolUsage> pools;
  for (const auto& id : pool_ids) {
    // Declared outside the try so that the handler can name the folder; it is still empty if the
    // path lookup itself threw.
    std::string srv;
    try {
      srv = paths_.GetServicePathByStoragePoolID(id)->String();
      auto q = zdc_->DriveQuotaGroupGet(srv, client::QuotaGroup::kGlobal, true);
      // Without a quota group the total is 0, which Ratio treats as over the limit as soon as
      // anything is retained.
      pools.push_back({id, 0, 0, q ? q->limit : 0});
    } catch (const std::exception& e) {
      log_.Errorf("failed to get total quota: {}", e.what());
      throw errors::Error(fmt::format("{} quota group get", srv), e);
    }
  }
  for (auto& keeper : keepers) {
    housekeeper::PoolBytes bytes;
    try {
      bytes = keeper->Usage();
    } catch (const std::exception& e) {
      log_.Errorf("failed to get data retention usage: {}", e.what());
      // This keeper's data is then missing from the figures of every pool, but the other keepers
      // are still measured.
      continue;
    }
    for (auto& p : pools) {
      auto it = bytes.find(p.id);
      if (it != bytes.end()) p.usage += it->second;
    }
  }
  for (const auto& p : pools) {
    log_.Infof("storage pool {} data retention usage (bytes): {} / {} ({:.2f}%)", p.id, p.usage, p.total,
               p.Ratio() * 100);
  }
  return pools;
}

void Manager::CleanSpaces(std::vector<PoolUsage>& pools,
                          std::vector<std::unique_ptr<housekeeper::HouseKeeper>>& keepers) {
  for (auto& keeper : keepers) {
    log_.Debugf("clean service {}", keeper->Name());
    // All keepers clean before any pool is pruned, so optional items go only if the required
    // removals were not enough.
    housekeeper::Cleaned cleaned = keeper->Clean();
    if (!cleaned.error.empty()) log_.Errorf("failed to clean service {}: {}", keeper->Name(), cleaned.error);
    // Runs after an error as well, since bytes freed before the failure are gone from the pool.
    for (auto& p : pools) {
      auto it = cleaned.freed.find(p.id);
      if (it != cleaned.freed.end()) p.reduced += it->second;
    }
  }
  for (auto& p : pools) {
    // A pool exactly at the limit is left alone.
    if (!(p.Ratio() > usage_limit_)) continue;
    log_.Infof("storage pool {} exceeds the limit {:.2f}%, prune to target rate {:.2f}%", p.id, 100 * usage_limit_,
               100 * prune_target_rate_);
    for (auto& keeper : keepers) {
      if (!(p.Ratio() > prune_target_rate_)) break;
      auto pruner = keeper->Prune(p.id);
      if (!pruner) continue;
      // Checked before each removal, so pruning can pass the target by part of one item: with a
      // target of 50 GB, going from 60 to 45 GB ends it.
      while (p.Ratio() > prune_target_rate_) {
        housekeeper::Result r = pruner->Next();
        if (r.Done()) break;
        if (!r.Err().empty()) {
          log_.Errorf("failed to prune service {}, storage pool {}: {}", keeper->Name(), p.id, r.Err());
          // Gives up on this keeper for this pool only; the next keeper carries on towards the
          // target.
          break;
        }
        p.reduced += r.Val();
      }
    }
  }
  for (const auto& p : pools) {
    log_.Infof("storage pool {} data retention usage (bytes) after cleaning: {} / {} ({:.2f}%)", p.id,
               p.usage - p.reduced, p.total, p.Ratio() * 100);
  }
}

}  // namespace sundrel::cleanup

#include "internal/snapshot/core/take.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/snapshot/core/kinds.h"
#include "internal/snapshot/core/metadata.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/path/path.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::snapshot::core {

using model::Uuid;
using vask::errors::Error;

namespace {

// The daemon's late answer lands here unread; nobody ever waits on a full slot.
struct TakeOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

template <typename K>
class TakeCore final : public SnapshotTakeCore, kinds::CoreBase<K> {
  using Base = kinds::CoreBase<K>;
  using Base::d_;
  using Base::DriveFile;
  using Base::ph_;

 public:
  TakeCore(CoreDeps deps, typename K::Row row, model::drivepath::PathHelper ph)
      : Base(std::move(deps), std::move(ph)), row_(std::move(row)) {}

  void AddDBSnapshotWithRetention() override {
    const Uuid key = K::Key(row_);
    std::vector<typename K::Row> removed;
    d_.db->Transaction(d_.ctx.WithTimeout(d_.limits.database), [&](Executor& tx) {
      auto setting = tx.QueryRow(
          fmt::format("SELECT max_snapshots FROM {} WHERE {} = $1 ORDER BY id LIMIT 1 FOR SHARE", K::kSettings, K::kKey),
          {key.String()});
      if (!setting) throw Error("snapshot setting", errors::ErrNotFound());
      removed = K::Retain(tx, setting->template Get<std::int64_t>("max_snapshots") - 1, key);
      if (!removed.empty()) K::AddTargets(*d_.cleaner, tx, key, kinds::IDs<K>(removed));
      K::Insert(tx, row_);
    });
    this->DeleteResourcesInBackground(key, false, std::move(removed));
  }

  rollback::Fn AddZDCSnapshot() override {
    auto drive = DriveFile();
    std::string live = drive->String();
    std::string snapshot_path = drive->SnapshotPath();
    std::string name = row_.snapshot.basic.id.String();
    auto outcome = std::make_shared<TakeOutcome>();
    d_.spawn([zdc = d_.zdc, logger = d_.logger, live, name, outcome] {
      std::exception_ptr err;
      try {
        zdc->DriveSnapshotTake(live, name);
      } catch (const std::exception& e) {
        logger.Errorf("zdc take snapshot err: {}", e.what());
        err = std::current_exception();
      }
      std::lock_guard lock(outcome->mu);
      outcome->done = true;
      outcome->error = err;
      outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    if (!outcome->cv.wait_for(lock, d_.limits.daemon_take, [&] { return outcome->done; })) {
      lock.unlock();
      Uuid id = row_.snapshot.basic.id;
      d_.spawn([db = d_.db, cleaner = d_.cleaner, logger = d_.logger, key = K::Key(row_), id] {
        try {
          K::AddTargets(*cleaner, *db, key, {id});
        } catch (const std::exception& e) {
          logger.Errorf("failed to add {} snapshot clean target {}: {}", K::kLabel, id.String(), e.what());
        }
      });
      throw errors::ErrTimeout();
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    return [zdc = d_.zdc, snapshot_path] { zdc->DriveSnapshotDelete(snapshot_path, {client::WithDeferredDeletion()}); };
  }

  void CheckRetention() override {
    auto db = d_.db->WithContext(d_.ctx);
    const Uuid& key = K::Key(row_);
    std::int64_t max = K::Max(db, key);
    SnapshotCount c = K::Count(db, key);
    if (c.locked > max) throw errors::ErrLimitExceeded();
    if (c.locked == max) throw errors::ErrFailedRetentionCond();
  }

  std::string DriveName() const override { return this->Name(); }

  std::string DrivePath() const override { return DriveFile()->String(); }

  bool IsStoragePoolFull() override {
    // The drive's service path is its pool's: no round trip through the pool id.
    std::string srv = DriveFile()->ServicePath()->String();
    try {
      return IsServicePathFull(*d_.zdc, srv);
    } catch (const std::exception& e) {
      throw Error("check storage pool full", e);
    }
  }

  const model::Snapshot& Snapshot() const override { return row_.snapshot; }

  void WriteSnapshotMetadata() override {
    std::optional<path::SnapshotPath> sp;
    try {
      sp = path::NewSnapshotPath(*this->d_.service_paths, this->ph_);
    } catch (const std::exception& e) {
      throw Error("get snapshot path err", e);
    }
    core::WriteSnapshotMetadata(*sp, Metadata{row_.snapshot.basic.created_at});
  }

 private:
  typename K::Row row_;
};

}  // namespace

std::unique_ptr<SnapshotTakeCore> NewPersonalDriveSnapshotTakeCore(CoreDeps deps, model::PersonalDriveSnapshot row,
                                                                   model::drivepath::PathHelper helper) {
  return std::make_unique<TakeCore<kinds::PersonalKind>>(std::move(deps), std::move(row), std::move(helper));
}

std::unique_ptr<SnapshotTakeCore> NewSharedDriveSnapshotTakeCore(CoreDeps deps, model::SharedDriveSnapshot row,
                                                                 model::drivepath::PathHelper helper) {
  return std::make_unique<TakeCore<kinds::SharedKind>>(std::move(deps), std::move(row), std::move(helper));
}

bool IsServicePathFull(client::Daemon& zdc, const std::string& srv) {
  auto q = zdc.DriveQuotaGroupGet(srv, client::QuotaGroup::kGlobal, true);
  if (!q) return false;
  auto ratio = static_cast<float>(static_cast<double>(q->usage) * 100 / (static_cast<double>(q->limit) + 1));
  return ratio > 99.9f;
}

}  // namespace sundrel::snapshot::core

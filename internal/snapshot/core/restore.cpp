/*
 * Rolls a drive back to a snapshot for either drive kind, with one template over the kinds.
 * DeleteMoreRecentSnapshots removes the newer snapshots, hands their number to a waiting reader
 * through ProgressQueue and tells clients that restores are disabled; RestoreSnapshot then lets
 * the daemon do the work under a row lock. ReportDeleteRestoreFinalProgress sends the last step
 * and enables restores again, so it has to follow a removal that got as far as the disabling
 * notice. The row is shared by these steps and is refreshed by RestoreSnapshot.
 */
#include "internal/snapshot/core/restore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/daemon.h"

#include "internal/snapshot/core/cleanup.h"
#include "internal/snapshot/core/kinds.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {

using model::Uuid;
using vask::errors::Error;

// Carries a single number: the taken mark is not reset, so a second Put after a Take would return
// at once and its number would not be read.
void ProgressQueue::Put(int n) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  value_ = n;
  // Put and Take wait on the same condition variable for different things, so all waiters are
  // woken; waking one could pick the wrong side.
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ || closed_; });
}

// Leaves a number that was already put in place. After a Put whose wait ended by closing, Take
// still returns that number once.
void ProgressQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<int> ProgressQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || closed_; });
  // Reached with no number when the queue was closed first, or with a taken one on a repeated
  // call; neither waits any longer.
  if (!value_ || taken_) return std::nullopt;
  taken_ = true;
  cv_.notify_all();
  return value_;
}

namespace {

class LoggingRestoreNotifier final : public RestoreNotifier {
 public:
  explicit LoggingRestoreNotifier(vask::logger::Logger logger) : logger_(std::move(logger)) {}
  void RestoreTrigger(bool disabled) override {
    logger_.Infof("snapshot restore notice (not sent): restore trigger {}", disabled ? "disabled" : "enabled");
  }
  void PersonalProgress(const Uuid& user_id, const Uuid& profile, int total, int remaining, double percent) override {
    logger_.Infof("snapshot restore notice (not sent): user {} drive {} progress {} of {} left, {}%", user_id.String(),
                  profile.String(), remaining, total, percent);
  }
  void SharedProgress(const Uuid& drive_id, int total, int remaining, double percent) override {
    logger_.Infof("snapshot restore notice (not sent): shared drive {} progress {} of {} left, {}%", drive_id.String(),
                  remaining, total, percent);
  }
  void PersonalDeletion(const Uuid& user_id, const Uuid& profile, int succeeded, int failed) override {
    logger_.Infof("snapshot restore notice (not sent): user {} drive {} snapshots deleted {}, failed {}",
                  user_id.String(), profile.String(), succeeded, failed);
  }
  void SharedDeletion(const Uuid& drive_id, int succeeded, int failed) override {
    logger_.Infof("snapshot restore notice (not sent): shared drive {} snapshots deleted {}, failed {}",
                  drive_id.String(), succeeded, failed);
  }

 private:
  vask::logger::Logger logger_;
};

// Used with if constexpr, so the branch for the other kind is discarded in each instantiation and
// need not compile for it.
template <typename K>
constexpr bool kPersonal = std::is_same_v<K, kinds::PersonalKind>;

// Inherits CoreBase privately. As that base depends on K, its members are not found by plain name,
// hence the using lines and this->.
template <typename K>
class RestoreCore final : public SnapshotRestoreCore, kinds::CoreBase<K> {
  using Base = kinds::CoreBase<K>;
  using Base::d_;
  using Base::DriveFile;
  using Base::ph_;

 public:
  RestoreCore(CoreDeps deps, typename K::Row row, model::drivepath::PathHelper ph, std::shared_ptr<RestoreNotifier> notifier)
      : Base(std::move(deps), std::move(ph)), row_(std::move(row)), notifier_(std::move(notifier)) {}

  int DeleteMoreRecentSnapshots(ProgressQueue& progress) override {
    const Uuid key = K::Key(row_);
    const std::string id = row_.snapshot.basic.id.String();
    std::vector<typename K::Row> removed;
    try {
      // The check, the deletion and the recording of targets commit together or not at all, so no
      // row can vanish without a record of the data that still has to be removed.
      d_.db->WithContext(d_.ctx).Transaction([&](Executor& tx) {
        // The restored row must be one of this drive's: the newer rows are
        // chosen by its drive and creation time.
        if (!tx.QueryRow(fmt::format("SELECT id FROM {} WHERE id = $1 AND {} = $2", K::kSnapshots, K::kKey),
                         {id, key.String()})) {
          throw Error("snapshot", errors::ErrNotFound());
        }
        // The comparison is strict: with snapshots from 10:00, 11:00 and 12:00, restoring the
        // first removes two, and one created at exactly 10:00 would stay. A lock on a row is not
        // looked at.
        removed = kinds::DeleteReturning<K>(
            tx,
            fmt::format("DELETE FROM {0} WHERE {1} = $1 AND created_at > "
                        "(SELECT created_at FROM {0} WHERE id = $2 AND {1} = $1) RETURNING *",
                        K::kSnapshots, K::kKey),
            {key.String(), id});
        if (!removed.empty()) K::AddTargets(*d_.cleaner, tx, key, kinds::IDs<K>(removed));
      });
    } catch (const std::exception& e) {
      // Without this the reader would wait in Take for a number that does not come.
      progress.Close();
      throw Error("get more recent snapshots", e);
    }
    const int n = static_cast<int>(removed.size());
    // Blocks until the reader has taken the number or closed the queue, so the data is not touched
    // before then. Zero is put as well, since the reader waits in either case.
    progress.Put(n);
    progress.Close();

    Uuid profile;
    // Shared drives are addressed by their own id, so for them profile stays at its default and is
    // not used.
    if constexpr (kPersonal<K>) profile = StorageProfileID(key);
    notifier_->RestoreTrigger(true);
    Progress(key, profile, n, n, 0);
    // Restores remain disabled for clients at this point; the final report lifts that.
    if (n == 0) return 0;

    const std::string name = K::Name(ph_);
    d_.logger.Infof("{} more recent snapshot(s) of {} {} to be deleted", n, K::kLabel, name);
    std::vector<std::string> failures;
    for (int i = 0; i < n; ++i) {
      const auto& row = removed[static_cast<std::size_t>(i)];
      const std::string sid = row.snapshot.basic.id.String();
      d_.logger.Infof("deleting more recent snapshot {} from {} {}", sid, K::kLabel, name);
      try {
        // Passes false against the default of true, and one row at a time, so that progress can be
        // reported after each snapshot.
        K::DeleteResources(*d_.cleaner, key, ph_, false, {row}, /*deferred=*/false);
      } catch (const std::exception& e) {
        // One failure does not stop the others; they are gathered and thrown together after the
        // loop.
        failures.push_back(fmt::format("snp {}: {}", sid, e.what()));
      }
      // The divisor n + 1 keeps the last share for the restore itself. With n = 3 the steps are
      // 25, 50 and 75 percent with 2, 1 and 0 left, and the final report sends 100. A failed
      // snapshot counts as a step too.
      Progress(key, profile, n, n - i - 1, static_cast<double>(i + 1) / static_cast<double>(n + 1) * 100.0);
    }
    const int failed = static_cast<int>(failures.size());
    if constexpr (kPersonal<K>) {
      notifier_->PersonalDeletion(key, profile, n - failed, failed);
    } else {
      notifier_->SharedDeletion(key, n - failed, failed);
    }
    // Comes after the summary notice, so clients learn the counts even when the call fails. With 3
    // rows and 1 failure they get 2 and 1, and the caller gets the exception in place of a number.
    if (failed > 0) {
      throw Error(vask::errors::Kind::kInternal,
                  fmt::format("delete {} snapshots: {}", kPersonal<K> ? "pd" : "sd", fmt::join(failures, "; ")));
    }
    return n;
  }

  void RestoreSnapshot() override {
    // Both paths are worked out before the transaction opens, so a path that does not resolve
    // fails without taking a lock.
    auto drive = DriveFile();
    const std::string live = drive->String();
    const std::string snapshot_path = drive->SnapshotPath();
    const Uuid key = K::Key(row_);
    // No deadline: the shared row lock holds off a deletion of the snapshot
    // for as long as the daemon restores.
    d_.db->WithContext(d_.ctx).Transaction([&](Executor& tx) {
      auto row =
          tx.QueryRow(fmt::format("SELECT * FROM {} WHERE {} = $1 AND id = $2 FOR SHARE", K::kSnapshots, K::kKey),
                      {key.String(), row_.snapshot.basic.id.String()});
      if (!row) throw Error("snapshot", errors::ErrNotFound());
      // Replaces the row given at construction with the stored one, so Snapshot() afterwards shows
      // the state that was restored.
      K::Table().Load(row_, *row);
      // Has to stay inside the transaction, because the row lock ends with it. An exception from
      // the daemon leaves through the transaction to the caller.
      d_.zdc->DriveSnapshotRestore(snapshot_path, live, {client::WithDeferredDeletion()});
    });
  }

  void ReportDeleteRestoreFinalProgress(int removed) override {
    const Uuid key = K::Key(row_);
    Uuid profile;
    if constexpr (kPersonal<K>) profile = StorageProfileID(key);
    // The total is the number removed, with none remaining; it may be zero when nothing newer
    // existed.
    Progress(key, profile, removed, 0, 100);
    notifier_->RestoreTrigger(false);
  }

  void CleanupDriveSnapshots() override {
    if constexpr (kPersonal<K>) {
      CleanupPersonalDriveSnapshots(d_, K::Key(row_));
    } else {
      CleanupSharedDriveSnapshots(d_, K::Key(row_));
    }
  }

  std::string DriveName() const override { return this->Name(); }
  std::string DrivePath() const override { return DriveFile()->String(); }
  const model::Snapshot& Snapshot() const override { return row_.snapshot; }

 private:
  // The storage profile applied to the drive's owner, by which clients know the drive.
  Uuid StorageProfileID(const Uuid& user_id) {
    try {
      auto row = d_.db->WithContext(d_.ctx).QueryRow("SELECT applied_policy_id FROM users WHERE id = $1",
                                                     {user_id.String()});
      if (!row) throw vask::errors::NotFound(fmt::format("user {} does not exist", user_id.String()));
      // A user without an applied policy is no error and gives a default Uuid; a missing user is
      // one.
      if (row->IsNull("applied_policy_id")) return Uuid{};
      return row->template Get<Uuid>("applied_policy_id");
    } catch (const std::exception& e) {
      throw Error("get storage profile ID", e);
    }
  }

  // Hides the difference between the two notices from the callers; the profile is dropped for
  // shared drives.
  void Progress(const Uuid& key, const Uuid& profile, int total, int remaining, double percent) {
    if constexpr (kPersonal<K>) {
      notifier_->PersonalProgress(key, profile, total, remaining, percent);
    } else {
      notifier_->SharedProgress(key, total, remaining, percent);
    }
  }

  typename K::Row row_;
  std::shared_ptr<RestoreNotifier> notifier_;
};

}  // namespace

std::shared_ptr<RestoreNotifier> NewLoggingRestoreNotifier(vask::logger::Logger logger) {
  return std::make_shared<LoggingRestoreNotifier>(std::move(logger));
}

std::unique_ptr<SnapshotRestoreCore> NewPersonalDriveSnapshotRestoreCore(CoreDeps deps,
                                                                         model::PersonalDriveSnapshot row,
                                                                         model::drivepath::PathHelper helper,
                                                                         std::shared_ptr<RestoreNotifier> notifier) {
  return std::make_unique<RestoreCore<kinds::PersonalKind>>(std::move(deps), std::move(row), std::move(helper),
                                                            std::move(notifier));
}
std::unique_ptr<SnapshotRestoreCore> NewSharedDriveSnapshotRestoreCore(CoreDeps deps, model::SharedDriveSnapshot row,
                                                                       model::drivepath::PathHelper helper,
                                                                       std::shared_ptr<RestoreNotifier> notifier) {
  return std::make_unique<RestoreCore<kinds::SharedKind>>(std::move(deps), std::move(row), std::move(helper),
                                                          std::move(notifier));
}

}  // namespace sundrel::snapshot::core

/*
 * Deletes snapshot rows first and their data afterwards. One transaction removes the rows and
 * records their ids as targets for the cleaner, so a row cannot vanish without a note that its
 * data is still to be removed. Only after that transaction has succeeded is the data handed to
 * background work. The templates hold the logic once, and the kind parameter supplies the row
 * type, table, key column and cleaner call for personal or shared drives.
 */
#include "internal/snapshot/core/delete.h"

#include "internal/snapshot/core/kinds.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {

using model::Uuid;
using vask::errors::Error;

namespace {

// Handles a single snapshot, named by the id and drive key of `row_`. The base is a dependent
// template, so its members have to be reached through `this->`.
template <typename K>
class DeleteCore final : public SnapshotDeleteCore, kinds::CoreBase<K> {
  using Base = kinds::CoreBase<K>;

 public:
  DeleteCore(CoreDeps deps, typename K::Row row, model::drivepath::PathHelper ph)
      : Base(std::move(deps), std::move(ph)), row_(std::move(row)) {}

  void DeleteSnapshot(bool prioritized) override {
    const Uuid key = K::Key(row_);
    std::vector<typename K::Row> removed;
    this->d_.db->WithContext(this->d_.ctx).Transaction([&](Executor& tx) {
      // The id, the drive and the lock are tested in the DELETE itself, so a snapshot locked just
      // before is not removed on the strength of an older read. Only table and column names are
      // formatted in; values are bound as parameters.
      removed = kinds::DeleteReturning<K>(
          tx, fmt::format("DELETE FROM {} WHERE id = $1 AND {} = $2 AND locked = $3 RETURNING *", K::kSnapshots, K::kKey),
          {row_.snapshot.basic.id.String(), key.String(), false});
      // Thrown inside the transaction, so it leaves before any target is recorded, and the
      // background removal below is never reached.
      if (removed.empty()) throw Error("snapshot with cond", errors::ErrNotFound());
      K::AddTargets(*this->d_.cleaner, tx, key, kinds::IDs<K>(removed));
    });
    // Takes over the row as the database held it, since the caller's copy may be partial or out of
    // date; Snapshot() reports this one from now on. It must be copied before `removed` is moved
    // from in the next statement.
    row_ = removed.front();
    this->DeleteResourcesInBackground(key, prioritized, std::move(removed));
  }

  std::string DriveName() const override { return this->Name(); }
  const model::Snapshot& Snapshot() const override { return row_.snapshot; }

 private:
  typename K::Row row_;
};

template <typename K>
class DeleteAllCore final : public SnapshotsDeleteCore, kinds::CoreBase<K> {
  using Base = kinds::CoreBase<K>;

 public:
  DeleteAllCore(CoreDeps deps, model::drivepath::PathHelper ph, const Uuid& key)
      : Base(std::move(deps), std::move(ph)), key_(key) {}

  // Unlike the single removal, finding nothing to delete is no error: no targets are recorded and
  // Snapshots() has none to report. Without force the lock condition stays in the statement, so
  // for rows "LUU" two go and the locked one remains.
  void DeleteSnapshots(bool force) override {
    std::vector<typename K::Row> removed;
    this->d_.db->WithContext(this->d_.ctx).Transaction([&](Executor& tx) {
      removed = force ? kinds::DeleteReturning<K>(
                            tx, fmt::format("DELETE FROM {} WHERE {} = $1 RETURNING *", K::kSnapshots, K::kKey),
                            {key_.String()})
                      : kinds::DeleteReturning<K>(
                            tx,
                            fmt::format("DELETE FROM {} WHERE {} = $1 AND locked = $2 RETURNING *", K::kSnapshots,
                                        K::kKey),
                            {key_.String(), false});
      if (!removed.empty()) K::AddTargets(*this->d_.cleaner, tx, key_, kinds::IDs<K>(removed));
    });
    // A copy, made before the rows are moved into the background work. If the transaction throws,
    // the earlier result stays in place.
    snapshots_ = removed;
    this->DeleteResourcesInBackground(key_, false, std::move(removed));
  }

  std::string DriveName() const override { return this->Name(); }

  std::optional<std::vector<model::Snapshot>> Snapshots() const override { return kinds::Copies<K>(snapshots_); }

 private:
  Uuid key_;
  std::vector<typename K::Row> snapshots_;
};

}  // namespace

std::unique_ptr<SnapshotDeleteCore> NewPersonalDriveSnapshotDeleteCore(CoreDeps deps, model::PersonalDriveSnapshot row,
                                                                       model::drivepath::PathHelper helper) {
  return std::make_unique<DeleteCore<kinds::PersonalKind>>(std::move(deps), std::move(row), std::move(helper));
}
std::unique_ptr<SnapshotDeleteCore> NewSharedDriveSnapshotDeleteCore(CoreDeps deps, model::SharedDriveSnapshot row,
                                                                     model::drivepath::PathHelper helper) {
  return std::make_unique<DeleteCore<kinds::SharedKind>>(std::move(deps), std::move(row), std::move(helper));
}
// Removing all snapshots starts from no row, so the drive's key has to be passed on its own beside
// the helper.
std::unique_ptr<SnapshotsDeleteCore> NewPersonalDriveSnapshotsDeleteCore(CoreDeps deps, model::drivepath::PathHelper helper,
                                                                         const Uuid& user_id) {
  return std::make_unique<DeleteAllCore<kinds::PersonalKind>>(std::move(deps), std::move(helper), user_id);
}
std::unique_ptr<SnapshotsDeleteCore> NewSharedDriveSnapshotsDeleteCore(CoreDeps deps, model::drivepath::PathHelper helper,
                                                                       const Uuid& shared_drive_id) {
  return std::make_unique<DeleteAllCore<kinds::SharedKind>>(std::move(deps), std::move(helper), shared_drive_id);
}

}  // namespace sundrel::snapshot::core

/*
 * Trims a drive's snapshot rows to a maximum and answers the counting queries that limits are
 * checked with. Both drive kinds run through the same helpers, and a DriveTables value supplies
 * the table and column names. Retention touches rows alone and returns the deleted ones, so the
 * caller can deal with their folders. It needs an open transaction because it works inside a
 * savepoint, and its deletions become final only when that transaction commits.
 */
#include "internal/snapshot/core/retention.h"

#include <fmt/format.h>

#include "internal/fileops/file.h"
#include "internal/model/schedule/snapshot_store.h"
#include "internal/snapshot/core/metadata.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {

namespace db = vask::database;

namespace {

// The table names and the key column of one drive kind; written here, never
// taken from input.
struct DriveTables {
  std::string_view snapshots;
  std::string_view settings;
  std::string_view key;
};
constexpr DriveTables kPersonal{"personal_drive_snapshots", "personal_drive_snapshot_settings", "user_id"};
constexpr DriveTables kShared{"shared_drive_snapshots", "shared_drive_snapshot_settings", "shared_drive_id"};

// The query gives one row per value of `locked`, so the total is their sum and the locked count is
// a single group. For rows "LULUU" the groups are 2 locked and 3 unlocked, giving 5 and 2. A drive
// without rows yields no groups and keeps both zeros.
SnapshotCount Count(Executor& e, const DriveTables& t, const model::Uuid& key) {
  SnapshotCount out;
  auto rows = e.Query(fmt::format("SELECT {0}, locked, COUNT(*) AS count FROM {1} WHERE {0} = $1 GROUP BY {0}, locked",
                                  t.key, t.snapshots),
                      {key.String()});
  for (const auto& row : rows) {
    auto n = row.Get<std::int64_t>("count");
    out.total += n;
    if (row.Get<bool>("locked")) out.locked = n;
  }
  return out;
}

// If a drive had several setting rows, the one with the lowest id would count, so repeated calls
// agree.
std::int64_t MaxCount(Executor& e, const DriveTables& t, const model::Uuid& key) {
  auto row = e.MustQueryRow(
      fmt::format("SELECT max_snapshots FROM {} WHERE {} = $1 ORDER BY id LIMIT 1", t.settings, t.key), {key.String()});
  return row.Get<std::int64_t>("max_snapshots");
}

// Undoes the body's statements alone when it throws; the caller's
// transaction goes on and sees the error.
template <typename F>
auto InSavepoint(Executor& tx, F&& body) {
  // After a failed statement PostgreSQL refuses further work in the transaction until it is rolled
  // back, at least to a savepoint. Without this one, an error in the body would cost the caller
  // the whole transaction.
  tx.Exec("SAVEPOINT snapshot_retention");
  try {
    // The result is held while the savepoint is released, so the body must return a value. A
    // failing release is handled like a failure of the body.
    auto result = body();
    tx.Exec("RELEASE SAVEPOINT snapshot_retention");
    return result;
  } catch (...) {
    try {
      tx.Exec("ROLLBACK TO SAVEPOINT snapshot_retention");
    } catch (...) {
      // The transaction is lost anyway; the first error says why.
    }
    // Rethrows the body's error, not one from the rollback, whose handler has already ended.
    throw;
  }
}

// Three outcomes: nothing goes while the total fits, locked rows are touched only when they alone
// pass the maximum and `force` is set, and otherwise the oldest unlocked rows go.
template <typename R>
std::vector<R> Retain(Executor& tx, const db::Table<R>& table, const DriveTables& t, std::int64_t max, bool force,
                      const model::Uuid& key) {
  // Runs a DELETE with RETURNING and loads its rows. They come in the server's order, which need
  // not be by age.
  auto deleted = [&](std::string_view sql, std::vector<db::Value> args) {
    std::vector<R> out;
    for (const auto& row : tx.Query(sql, args)) {
      R r{};
      table.Load(r, row);
      out.push_back(std::move(r));
    }
    return out;
  };
  return InSavepoint(tx, [&]() -> std::vector<R> {
    // PostgreSQL rejects a negative LIMIT, so a negative maximum counts as 0.
    if (max < 0) max = 0;
    SnapshotCount c = Count(tx, t, key);
    if (c.total <= max) return {};
    // Locked rows exactly at the maximum do not come here. With 4 locked, 1 unlocked and max 4,
    // `keep` below is 0 and just the unlocked row goes.
    if (c.locked > max) {
      if (!force) throw errors::ErrFailedRetentionCond();
      // The unlocked rows must go first, so that the next query ranks locked rows alone. Otherwise
      // a newer unlocked row could take one of the `max` places. For "LULUL" with max 2, both
      // unlocked rows go, then the oldest of the three locked ones.
      auto unlocked = deleted(fmt::format("DELETE FROM {} WHERE {} = $1 AND locked = $2 RETURNING *", t.snapshots, t.key),
                              {key.String(), false});
      // NOT IN an empty list holds for every row: with max 0 all rows go.
      auto beyond = deleted(fmt::format("DELETE FROM {0} WHERE {1} = $1 AND id NOT IN "
                                        "(SELECT id FROM {0} WHERE {1} = $1 ORDER BY created_at DESC LIMIT $2) "
                                        "RETURNING *",
                                        t.snapshots, t.key),
                            {key.String(), max});
      beyond.insert(beyond.end(), std::make_move_iterator(unlocked.begin()), std::make_move_iterator(unlocked.end()));
      return beyond;
    }
    // Locked rows use up their places first: with max 3, 1 locked and 4 unlocked, keep is 2 and
    // the two oldest unlocked rows go. It can't be negative, as more locked rows than max were
    // handled above.
    std::int64_t keep = max - c.locked;
    return deleted(fmt::format("DELETE FROM {0} WHERE {1} = $1 AND locked = $2 AND id NOT IN "
                               "(SELECT id FROM {0} WHERE {1} = $1 AND locked = $2 ORDER BY created_at DESC LIMIT $3) "
                               "RETURNING *",
                               t.snapshots, t.key),
                   {key.String(), false, keep});
  });
}

}  // namespace

std::vector<model::PersonalDriveSnapshot> DoPDSnapshotDBRetention(Executor& tx, std::int64_t max, bool force,
                                                                  const model::Uuid& user_id) {
  return Retain(tx, model::PersonalDriveSnapshotsTable(), kPersonal, max, force, user_id);
}

std::vector<model::SharedDriveSnapshot> DoSDSnapshotDBRetention(Executor& tx, std::int64_t max, bool force,
                                                                const model::Uuid& shared_drive_id) {
  return Retain(tx, model::SharedDriveSnapshotsTable(), kShared, max, force, shared_drive_id);
}

std::int64_t GetPDSnapshotMaxCount(Executor& e, const model::Uuid& user_id) { return MaxCount(e, kPersonal, user_id); }
std::int64_t GetSDSnapshotMaxCount(Executor& e, const model::Uuid& id) { return MaxCount(e, kShared, id); }

SnapshotCount GetPDSnapshotCount(Executor& e, const model::Uuid& user_id) { return Count(e, kPersonal, user_id); }
SnapshotCount GetSDSnapshotCount(Executor& e, const model::Uuid& id) { return Count(e, kShared, id); }

std::int64_t GetSumOfMaxSnapshots(Executor& e) {
  std::int64_t sum = 0;
  for (const auto* t : {&kPersonal, &kShared}) {
    // SUM over an empty table is NULL, which COALESCE turns into 0.
    auto row = e.MustQueryRow(fmt::format("SELECT COALESCE(SUM(max_snapshots), 0) AS sum FROM {}", t->settings));
    sum += row.Get<std::int64_t>("sum");
  }
  return sum;
}

// Needs an open transaction. EXCLUSIVE mode keeps out other lockers and writers but lets plain
// SELECTs through, so a caller can change a setting and check the sum with no other change in
// between.
Executor& TableLock(Executor& tx) {
  tx.Exec(fmt::format("LOCK TABLE {} IN EXCLUSIVE MODE", kShared.settings));
  tx.Exec(fmt::format("LOCK TABLE {} IN EXCLUSIVE MODE", kPersonal.settings));
  return tx;
}

model::Time GetSnapshotCreatedAt(const path::SnapshotPath& sp, std::string_view fs_type) {
  // The recorded time wins, and the folder is looked at only without it.
  if (auto meta = ReadSnapshotMetadata(sp)) return meta->created_at;
  try {
    auto fs = fileops::FileSystem::OS();
    std::string dir = sp.SnapshotDriveFullPath();
    return (fs_type == "ZFS" ? fileops::GetFileTimeNoFollow(fs, dir) : fileops::GetFileTime(fs, dir)).birth;
  } catch (const std::exception&) {
    // An unreadable or missing folder ends here, so callers must be ready for the zero time.
    return model::Time{};
  }
}

}  // namespace sundrel::snapshot::core

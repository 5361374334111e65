/*
 * Builds the state that the core tests start from and hands out cores wired to it. Deps() gives a
 * core the fixture's database handle, daemon client, cleaner and paths, plus a spawner that
 * collects threads instead of detaching them, and JoinBackground() waits for those threads. Rows
 * are inserted under whatever drive key a test passes, while folders and path helpers always point
 * at alice's or team's drive, so a test can use a random key and still have real folders.
 */
#pragma once

// For tests of the operation cores: the cleaner's fixture (database, pool,
// daemon stand-in, cleaner), files in alice's and team's drives, snapshot
// rows with their folders, and the cores' background work run on threads
// that the fixture joins.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/snapshot/cleaner/cleaner_fixture.h"
#include "internal/snapshot/core/core.h"
#include "internal/snapshot/core/restore.h"
#include "internal/snapshot/core/take.h"
#include "proto/zdc/zdc.pb.h"

namespace sundrel::snapshot::core::testing {

namespace fs = std::filesystem;
using model::Uuid;

// Cores built from Deps() hold pointers into this fixture, and their spawner captures it, so
// neither they nor their threads may outlive it.
class CoreFixture : public cleaner::testing::CleanerFixture {
 protected:
  void SetUp() override {
    CleanerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Gives each drive one known file whose content can be looked for in a snapshot or a restored
    // drive. The .data folders must exist by now, since std::ofstream creates no directories.
    std::ofstream(srv_ / "homes/alice/.data/a.txt") << "alice";
    std::ofstream(srv_ / "team/.data/t.txt") << "team";
  }
  // Joining comes first: background tasks still use the database, daemon and cleaner, and a
  // std::thread destroyed while joinable ends the process.
  void TearDown() override {
    JoinBackground();
    CleanerFixture::TearDown();
  }
  // The list is swapped out under the lock and joined outside it. A running task may itself spawn
  // another, which needs the lock, so joining while holding it could deadlock. Threads started
  // during the join land in the emptied list.
  void JoinBackground() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  CoreDeps Deps(Limits limits = {}) {
    return CoreDeps{vask::ctx::Background(), handle(), zdc_.get(), log_.Logger(), cleaner_, limits,
                    [this](std::function<void()> fn) {
                      std::lock_guard lock(mu_);
                      threads_.emplace_back(std::move(fn));
                    },
                    &Paths()};
  }
  // Stores the maximum for a drive key under a fresh settings id. Recovery tests also use it for
  // an unrelated key, to use up the shared budget.
  void AddSetting(bool personal, const Uuid& key, std::int64_t max) {
    db().Exec(personal ? "INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots) VALUES ($1, $2, $3)"
                       : "INSERT INTO shared_drive_snapshot_settings (id, shared_drive_id, max_snapshots) VALUES ($1, $2, $3)",
              {Uuid::NewRandom().String(), key.String(), max});
  }
  // Rows oldest first ("L" locked, "U" unlocked), each with its folder on disk.
  std::vector<Uuid> AddRows(bool personal, const Uuid& key, const std::string& rows) {
    return InsertRows(personal, key, rows,
                      [&](const Uuid& id) { fs::create_directories(SnapshotDir(personal, id) / ".data"); });
  }
  // The same rows, each id handed to `make` for its folder, oldest first.
  std::vector<Uuid> InsertRows(bool personal, const Uuid& key, const std::string& rows,
                               const std::function<void(const Uuid&)>& make) {
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Uuid id = Uuid::NewRandom();
      // Ages count down with the index: "ULU" gives rows three, two and one hours old, so the
      // returned ids run from oldest to newest. A letter other than "L" means unlocked.
      db().Exec(std::string("INSERT INTO ") + (personal ? "personal_drive_snapshots" : "shared_drive_snapshots") +
                    " (id, created_at, name, locked, " + (personal ? "user_id" : "shared_drive_id") +
                    ") VALUES ($1, now() - make_interval(hours => $2), 'old', $3, $4)",
                {id.String(), static_cast<std::int64_t>(rows.size() - i), rows[i] == 'L', key.String()});
      make(id);
      ids.push_back(id);
    }
    return ids;
  }
  // The drive is fixed by the boolean, not by a key, and agrees with the folder that SnapshotDir()
  // returns.
  model::drivepath::PathHelper Helper(bool personal, const Uuid& id) const {
    auto drive = personal ? model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/")
                          : model::drivepath::NewPathHelperFromSharedDrive(Paths(), "team", "/");
    return drive.ToSnapshotPath(id.String());
  }
  // A take core of a snapshot "daily" with the id.
  std::unique_ptr<SnapshotTakeCore> TakeCore(bool personal, const Uuid& key, const Uuid& id, Limits limits = {}) {
    // Only the id, the name and the drive's key are filled in; the other fields keep their
    // defaults.
    if (personal) {
      model::PersonalDriveSnapshot row;
      row.snapshot.basic.id = id;
      row.snapshot.name = "daily";
      row.user_id = key;
      return NewPersonalDriveSnapshotTakeCore(Deps(limits), row, Helper(true, id));
    }
    model::SharedDriveSnapshot row;
    row.snapshot.basic.id = id;
    row.snapshot.name = "daily";
    row.shared_drive_id = key;
    return NewSharedDriveSnapshotTakeCore(Deps(limits), row, Helper(false, id));
  }
  // A restore core of the drive `key` back to snapshot `id`.
  std::unique_ptr<SnapshotRestoreCore> RestoreCore(bool personal, const Uuid& id, const Uuid& key,
                                                   std::shared_ptr<RestoreNotifier> notifier) {
    // The row identifies the snapshot and the drive and leaves the name unset, as a restore test
    // has no need of it.
    if (personal) {
      model::PersonalDriveSnapshot row;
      row.snapshot.basic.id = id;
      row.user_id = key;
      return NewPersonalDriveSnapshotRestoreCore(Deps(), row, Helper(true, id), std::move(notifier));
    }
    model::SharedDriveSnapshot row;
    row.snapshot.basic.id = id;
    row.shared_drive_id = key;
    return NewSharedDriveSnapshotRestoreCore(Deps(), row, Helper(false, id), std::move(notifier));
  }
  fs::path SnapshotDir(bool personal, const Uuid& id) const {
    return srv_ / ".snapshot" / (personal ? "homes/alice" : "team") / id.String();
  }
  // Returned as a set because the query has no ORDER BY; tests compare which rows exist, not their
  // order.
  std::set<Uuid> Rows(bool personal, const Uuid& key) {
    std::set<Uuid> out;
    for (const auto& r : db().Query(personal ? "SELECT id FROM personal_drive_snapshots WHERE user_id = $1"
                                             : "SELECT id FROM shared_drive_snapshots WHERE shared_drive_id = $1",
                                    {key.String()}))
      out.insert(r.Get<Uuid>("id"));
    return out;
  }
  int TakeRequests() const {
    int n = 0;
    // has_drive_snapshot_take() yields a bool, which adds 1 for a take and 0 for other requests.
    for (const auto& r : daemon_->Requests()) n += r.has_drive_snapshot_take();
    return n;
  }

  std::mutex mu_;
  std::vector<std::thread> threads_;  // the cores' background work
};


}  // namespace sundrel::snapshot::core::testing

/*
 * Maps one set of static names onto the tables, columns and functions of personal and shared
 * drives, so that a template over K picks the right ones at compile time. The function templates
 * turn the rows handed back by a deleting statement into id lists and snapshot copies. CoreBase
 * holds the dependencies and the path helper, and moves the removal of data off the calling
 * thread. Rows deleted in a transaction are thus still at hand afterwards, when their resources
 * are removed.
 */
#pragma once

// What differs between the cores of the two drive kinds; the cores are
// written once over these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot_store.h"
#include <thread>

#include <fmt/format.h>

#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/core/core.h"
#include "internal/snapshot/core/retention.h"

namespace sundrel::snapshot::core::kinds {

namespace db = vask::database;
using model::Uuid;

// Has no state and is not meant to be instantiated; it serves as a template argument. A member
// added here needs a counterpart with the same name and signature in SharedKind, or templates that
// use it stop compiling for shared drives.
struct PersonalKind {
  using Row = model::PersonalDriveSnapshot;
  static constexpr std::string_view kLabel = "personal drive";
  // The table and column names are formatted straight into SQL text, where parameters cannot
  // stand, so they have to remain constants; ids and keys are passed as $1, $2 instead.
  static constexpr std::string_view kSnapshots = "personal_drive_snapshots";
  static constexpr std::string_view kSettings = "personal_drive_snapshot_settings";
  static constexpr std::string_view kKey = "user_id";
  // Refers into the row, so the result is valid no longer than the row itself; copy it before the
  // row is moved or loaded again.
  static const Uuid& Key(const Row& r) { return r.user_id; }
  static const std::string& Name(const model::drivepath::PathHelper& ph) { return ph.Username(); }
  using Setting = model::PersonalDriveSnapshotSetting;
  // The order of the last two arguments differs from the wrapped function, which takes force
  // before key. Here force comes last so that it can have a default.
  static std::vector<Row> Retain(Executor& tx, std::int64_t max, const Uuid& key, bool force = false) {
    return DoPDSnapshotDBRetention(tx, max, force, key);
  }
  static const Uuid& SettingKey(const Setting& s) { return s.user_id; }
  static const db::Table<Setting>& SettingsTable() { return model::PersonalDriveSnapshotSettingsTable(); }
  static void InsertSetting(Executor& tx, Setting& s) { model::CreatePersonalDriveSnapshotSetting(tx, s); }
  static std::int64_t Max(Executor& e, const Uuid& key) { return GetPDSnapshotMaxCount(e, key); }
  static SnapshotCount Count(Executor& e, const Uuid& key) { return GetPDSnapshotCount(e, key); }
  static void Insert(Executor& tx, Row& r) { model::CreatePersonalDriveSnapshot(tx, r); }
  static void AddTargets(cleaner::ResourceCleaner& c, Executor& e, const Uuid& key, const std::vector<Uuid>& ids) {
    c.AddPDSnapshotResourceTargets(e, key, ids);
  }
  // Here too the order changes: deferred moves behind rows to get its default of true. A caller
  // that wants the data gone before the call returns has to pass false explicitly.
  static void DeleteResources(cleaner::ResourceCleaner& c, const Uuid& key, const model::drivepath::PathHelper& ph,
                              bool prioritized, const std::vector<Row>& rows, bool deferred = true) {
    c.DeletePDSnapshotResources(key, ph, prioritized, deferred, rows);
  }
  // The column mapping that Load uses to fill a Row from a query result, which is why the
  // statements fetch all columns with * rather than a chosen few.
  static const db::Table<Row>& Table() { return model::PersonalDriveSnapshotsTable(); }
};

// The shared drive counterpart, keyed by shared_drive_id where PersonalKind uses user_id.
struct SharedKind {
  using Row = model::SharedDriveSnapshot;
  static constexpr std::string_view kLabel = "shared drive";
  static constexpr std::string_view kSnapshots = "shared_drive_snapshots";
  static constexpr std::string_view kSettings = "shared_drive_snapshot_settings";
  static constexpr std::string_view kKey = "shared_drive_id";
  static const Uuid& Key(const Row& r) { return r.shared_drive_id; }
  static const std::string& Name(const model::drivepath::PathHelper& ph) { return ph.SharedDriveName(); }
  using Setting = model::SharedDriveSnapshotSetting;
  // Swaps key and force just as PersonalKind does.
  static std::vector<Row> Retain(Executor& tx, std::int64_t max, const Uuid& key, bool force = false) {
    return DoSDSnapshotDBRetention(tx, max, force, key);
  }
  static const Uuid& SettingKey(const Setting& s) { return s.shared_drive_id; }
  static const db::Table<Setting>& SettingsTable() { return model::SharedDriveSnapshotSettingsTable(); }
  static void InsertSetting(Executor& tx, Setting& s) { model::CreateSharedDriveSnapshotSetting(tx, s); }
  static std::int64_t Max(Executor& e, const Uuid& key) { return GetSDSnapshotMaxCount(e, key); }
  static SnapshotCount Count(Executor& e, const Uuid& key) { return GetSDSnapshotCount(e, key); }
  static void Insert(Executor& tx, Row& r) { model::CreateSharedDriveSnapshot(tx, r); }
  static void AddTargets(cleaner::ResourceCleaner& c, Executor& e, const Uuid& key, const std::vector<Uuid>& ids) {
    c.AddSDSnapshotResourceTargets(e, key, ids);
  }
  static void DeleteResources(cleaner::ResourceCleaner& c, const Uuid& key, const model::drivepath::PathHelper& ph,
                              bool prioritized, const std::vector<Row>& rows, bool deferred = true) {
    c.DeleteSDSnapshotResources(key, ph, prioritized, deferred, rows);
  }
  static const db::Table<Row>& Table() { return model::SharedDriveSnapshotsTable(); }
};

// Deletes with the statement and reads the deleted rows back.
template <typename K>
std::vector<typename K::Row> DeleteReturning(Executor& e, std::string_view sql, const std::vector<db::Value>& args) {
  std::vector<typename K::Row> out;
  // The statement has to end in RETURNING *, as Load fills a whole row from the result. Run on a
  // transaction's executor, the deletion and the reading belong to that transaction. No matching
  // row gives an empty vector.
  for (const auto& row : e.Query(sql, args)) {
    typename K::Row r{};
    K::Table().Load(r, row);
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps the order of the rows and gives an empty list for none.
template <typename K>
std::vector<Uuid> IDs(const std::vector<typename K::Row>& rows) {
  std::vector<Uuid> ids;
  for (const auto& r : rows) ids.push_back(r.snapshot.basic.id);
  return ids;
}

// Copies of the rows' snapshots; none for no rows.
template <typename K>
std::optional<std::vector<model::Snapshot>> Copies(const std::vector<typename K::Row>& rows) {
  // Lets a caller tell "nothing was deleted" from a list without looking at its size.
  if (rows.empty()) return std::nullopt;
  std::vector<model::Snapshot> out;
  for (const auto& r : rows) out.push_back(r.snapshot);
  return out;
}

// Logs a failure of the background removal of the rows' resources.
template <typename K>
void DeleteResourcesLogged(cleaner::ResourceCleaner& c, const vask::logger::Logger& logger, const Uuid& key,
                           const model::drivepath::PathHelper& ph, bool prioritized, const std::vector<typename K::Row>& rows) {
  try {
    // Leaves deferred at its default of true.
    K::DeleteResources(c, key, ph, prioritized, rows);
  } catch (const std::exception& e) {
    // The work may run on a detached thread with no caller to report to, and an exception that
    // leaves a thread's function terminates the process.
    logger.Errorf("failed to delete snapshot resources: {}", e.what());
  }
}

// The parts of a core that every operation shares.
template <typename K>
class CoreBase {
 protected:
  CoreBase(CoreDeps deps, model::drivepath::PathHelper ph) : d_(std::move(deps)), ph_(std::move(ph)) {
    // Tests the member because deps has already been moved from. DriveFile dereferences this
    // pointer without a check of its own.
    if (d_.service_paths == nullptr) throw vask::errors::Internal("snapshot core needs the service paths");
    // No owner to join it: the core goes before its background removal
    // ends, and only the one who hands in a spawner outlives that work.
    if (!d_.spawn) d_.spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  }

  // "personal drive <user>" / "shared drive <name>".
  std::string Name() const { return fmt::format("{} {}", K::kLabel, K::Name(ph_)); }

  // "to drive file path: ..." when the helper does not resolve.
  zdpath::DrivePathPtr DriveFile() const {
    try {
      // Resolved anew on each call and not kept, so a bad path shows up when it is first needed,
      // not when the core is built.
      return model::drivepath::ToZDDriveFilePath(*d_.service_paths, ph_).GetDrivePath();
    } catch (const std::exception& e) {
      throw vask::errors::Error("to drive file path", e);
    }
  }

  // Removes the rows' resources in the background, deferred.
  void DeleteResourcesInBackground(const Uuid& key, bool prioritized, std::vector<typename K::Row> rows) {
    // Spares the start of a thread when nothing was deleted.
    if (rows.empty()) return;
    // Captures copies and not this: the core may be destroyed before the work runs, and a
    // reference to ph_ or d_ would then dangle.
    d_.spawn([cleaner = d_.cleaner, logger = d_.logger, key, ph = ph_, prioritized, rows = std::move(rows)] {
      DeleteResourcesLogged<K>(*cleaner, logger, key, ph, prioritized, rows);
    });
  }

  CoreDeps d_;
  model::drivepath::PathHelper ph_;
};

}  // namespace sundrel::snapshot::core::kinds

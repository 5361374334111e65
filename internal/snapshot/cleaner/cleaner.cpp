/*
 * Deletes the resources of snapshots and keeps a database list of those still to be removed. The
 * public methods for personal and shared drives choose a DriveKind and share the code behind it.
 * Both ways of deleting run DeleteSnapshotResources, which sorts the ids into removed and failed
 * without stopping at a snapshot that fails; afterwards the direct way adds the failed ids to the
 * list, and the legacy way, which took its ids from the list, strikes off the removed ones. An
 * error of the deletion is thrown only after this bookkeeping, so the list is up to date when the
 * caller sees it.
 */
#include "internal/snapshot/cleaner/cleaner.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/model/combined_error.h"
#include "internal/snapshot/path/path.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "pkg/osext/osext.h"

namespace sundrel::snapshot::cleaner {

namespace db = vask::database;
using model::Uuid;
using vask::errors::Error;

namespace {

// Limits the ids, and so the bound parameters, of one statement: 250 ids go out as 100, 100 and
// 50. An insert binds one parameter more, for the drive id.
constexpr std::size_t kInsertBatch = 100;

// What differs between the two drive kinds; names written here only.
struct DriveKind {
  bool personal;
  // Table and key are formatted into the SQL text, since identifiers cannot be bound as
  // parameters. They must stay fixed names from the constants below and never come from input.
  std::string_view table;
  std::string_view key;
  std::string_view label;  // "personal drive" / "shared drive"
};
constexpr DriveKind kPersonal{true, "personal_drive_snapshot_removals", "user_id", "personal drive"};
constexpr DriveKind kShared{false, "shared_drive_snapshot_removals", "shared_drive_id", "shared drive"};

// Separates ids with one space: two ids give "[a b]", none gives "[]".
std::string IDList(const std::vector<Uuid>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i].String();
  return out + "]";
}

// The removal list of one drive kind over a handle or a transaction.
class SnapshotRemovalList {
 public:
  // Keeps references to both arguments, so it is made as a temporary for one call and not stored.
  SnapshotRemovalList(Executor& e, const DriveKind& kind) : e_(e), kind_(kind) {}

  // Sends one statement per batch and none for an empty list. Several batches stand or fall
  // together only when the executor is a transaction.
  void Add(const Uuid& drive_id, const std::vector<Uuid>& ids) {
    for (std::size_t at = 0; at < ids.size(); at += kInsertBatch) {
      std::size_t n = std::min(kInsertBatch, ids.size() - at);
      std::string sql = fmt::format("INSERT INTO {} (id, created_at, updated_at, {}) VALUES ", kind_.table, kind_.key);
      // The drive id is $1 and is shared by the rows of the batch, so the id at index i is $(i +
      // 2). Three ids give ($2, now(), now(), $1), ($3, ...), ($4, ...).
      std::vector<db::Value> args{drive_id.String()};
      for (std::size_t i = 0; i < n; ++i) {
        sql += fmt::format("{}(${}, now(), now(), $1)", i ? ", " : "", i + 2);
        args.emplace_back(ids[at + i].String());
      }
      // An id may already be listed, for instance when the caller recorded it in its transaction
      // and the deletion then failed. Without this clause the conflict would fail the whole batch;
      // with it the existing row stays as it is.
      e_.Exec(sql + " ON CONFLICT (id) DO NOTHING", args);
    }
  }

  std::vector<Uuid> OfDrive(const Uuid& drive_id) {
    std::vector<Uuid> out;
    for (const auto& row : e_.Query(fmt::format("SELECT id FROM {} WHERE {} = $1", kind_.table, kind_.key),
                                    {drive_id.String()})) {
      out.push_back(row.Get<Uuid>("id"));
    }
    return out;
  }

  std::set<Uuid> All() {
    std::set<Uuid> out;
    for (const auto& row : e_.Query(fmt::format("SELECT id FROM {}", kind_.table))) out.insert(row.Get<Uuid>("id"));
    return out;
  }

  // No shared parameter here, so numbering starts at the first id: three ids give IN ($1, $2, $3).
  // The loop does not run for an empty list, which avoids the invalid "IN ()". Ids that are not
  // listed match nothing.
  void Remove(const std::vector<Uuid>& ids) {
    for (std::size_t at = 0; at < ids.size(); at += kInsertBatch) {
      std::size_t n = std::min(kInsertBatch, ids.size() - at);
      std::string sql = fmt::format("DELETE FROM {} WHERE id IN (", kind_.table);
      std::vector<db::Value> args;
      for (std::size_t i = 0; i < n; ++i) {
        sql += fmt::format("{}${}", i ? ", " : "", i + 1);
        args.emplace_back(ids[at + i].String());
      }
      e_.Exec(sql + ")", args);
    }
  }

 private:
  Executor& e_;
  const DriveKind& kind_;
};

// removed and failed together hold each id passed in, in input order, and error is set exactly
// when failed is not empty.
struct StepResult {
  std::vector<Uuid> removed;
  std::vector<Uuid> failed;
  std::optional<Error> error;
};

class Cleaner final : public ResourceCleaner {
 public:
  Cleaner(std::shared_ptr<db::DB> db, client::Daemon& zdc, const zdpath::ServicePaths& paths,
          vask::logger::Logger logger)
      : db_(std::move(db)), zdc_(&zdc), paths_(&paths), logger_(std::move(logger)) {}

  void AddPDSnapshotResourceTargets(Executor& e, const Uuid& user_id, const std::vector<Uuid>& ids) override {
    AddTargets(e, kPersonal, user_id, ids);
  }
  void AddSDSnapshotResourceTargets(Executor& e, const Uuid& drive_id, const std::vector<Uuid>& ids) override {
    AddTargets(e, kShared, drive_id, ids);
  }

  void AddSnapshotResourceDeleteHooks(std::vector<SnapshotResourceDeleteFn> hooks) override {
    for (auto& h : hooks) {
      // An empty std::function would throw when called, so it is left out. Repeated calls append,
      // and hooks run in the order they were added.
      if (h) hooks_.push_back(std::move(h));
    }
  }

  void DeleteLegacyPDSnapshotResources(const Uuid& user_id, const model::drivepath::PathHelper& helper) override {
    DeleteLegacy(kPersonal, user_id, helper);
  }
  void DeleteLegacySDSnapshotResources(const Uuid& drive_id, const model::drivepath::PathHelper& helper) override {
    DeleteLegacy(kShared, drive_id, helper);
  }

  void DeletePDSnapshotResources(const Uuid& user_id, const model::drivepath::PathHelper& helper, bool prioritized,
                                 bool deferred, const std::vector<model::PersonalDriveSnapshot>& rows) override {
    std::vector<Uuid> ids;
    for (const auto& r : rows) ids.push_back(r.snapshot.basic.id);
    DeleteRows(kPersonal, user_id, helper, prioritized, deferred, ids);
  }
  void DeleteSDSnapshotResources(const Uuid& drive_id, const model::drivepath::PathHelper& helper, bool prioritized,
                                 bool deferred, const std::vector<model::SharedDriveSnapshot>& rows) override {
    std::vector<Uuid> ids;
    for (const auto& r : rows) ids.push_back(r.snapshot.basic.id);
    DeleteRows(kShared, drive_id, helper, prioritized, deferred, ids);
  }

  std::set<Uuid> GetPDSnapshotResourceTargets(Executor& e) override { return SnapshotRemovalList(e, kPersonal).All(); }
  std::set<Uuid> GetSDSnapshotResourceTargets(Executor& e) override { return SnapshotRemovalList(e, kShared).All(); }

  void SetPreAnnounceFn(PreAnnounceFn fn) override { pre_announce_ = std::move(fn); }

 private:
  // Gives the name used in log messages: the user name for a personal drive, the drive name for a
  // shared one. The result is a reference, so the helper must outlive its use.
  static const std::string& DriveName(const DriveKind& kind, const model::drivepath::PathHelper& helper) {
    return kind.personal ? helper.Username() : helper.SharedDriveName();
  }

  void AddTargets(Executor& e, const DriveKind& kind, const Uuid& drive_id, const std::vector<Uuid>& ids) {
    try {
      SnapshotRemovalList(e, kind).Add(drive_id, ids);
    } catch (const std::exception& err) {
      logger_.Errorf("failed to add {} snapshot removals: {}", kind.label, err.what());
      // Rethrown so that a caller inside a transaction can abandon it; otherwise the snapshot rows
      // could be deleted with nothing on the list to find their resources by.
      throw;
    }
  }

  void DeleteRows(const DriveKind& kind, const Uuid& drive_id, const model::drivepath::PathHelper& helper, bool prioritized,
                  bool deferred, const std::vector<Uuid>& ids) {
    StepResult r = DeleteSnapshotResources(kind, helper, prioritized, deferred, ids, drive_id);
    const std::string& name = DriveName(kind, helper);
    if (r.error) logger_.Errorf("failed to delete snapshot resources of {} {}: {}", kind.label, name, r.error->what());
    if (!r.removed.empty()) {
      logger_.Infof("snapshot resources of {} {} are removed, snapshotIDs: {}", kind.label, name, IDList(r.removed));
    }
    if (!r.failed.empty()) {
      logger_.Errorf("snapshot resources of {} {} are failed to delete, snapshotIDs: {}", kind.label, name,
                     IDList(r.failed));
      try {
        // Writes through the cleaner's own handle, not a caller's transaction. A failure here is
        // logged and not thrown, so the caller still gets the deletion error below.
        SnapshotRemovalList(*db_, kind).Add(drive_id, r.failed);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to add {} snapshot removals: {}", kind.label, e.what());
      }
    }
    if (r.error) throw *r.error;
  }

  void DeleteLegacy(const DriveKind& kind, const Uuid& drive_id, const model::drivepath::PathHelper& helper) {
    const std::string& name = DriveName(kind, helper);
    std::vector<Uuid> ids;
    try {
      ids = SnapshotRemovalList(*db_, kind).OfDrive(drive_id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get legacy snapshots of {} {}: {}", kind.label, name, e.what());
      throw;
    }
    // With nothing listed there is no deletion, no announcement and no log line.
    if (ids.empty()) return;
    // The flags mean not prioritized and deferred. Ids that fail need no Add afterwards, because
    // they came from the list and stay on it.
    StepResult r = DeleteSnapshotResources(kind, helper, false, true, ids, drive_id);
    if (r.error) logger_.Errorf("failed to delete snapshot resources of {} {}: {}", kind.label, name, r.error->what());
    if (!r.removed.empty()) {
      logger_.Infof("legacy snapshot resources of {} {} are removed, snapshotIDs: {}", kind.label, name,
                    IDList(r.removed));
      try {
        // If this fails, the ids stay listed and the next legacy run takes them up again, so the
        // error is logged and not thrown.
        SnapshotRemovalList(*db_, kind).Remove(r.removed);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to remove {} snapshot removals: {}", kind.label, e.what());
      }
    }
    if (r.error) throw *r.error;
  }

  // The common step: the snapshot (hooks first, then the daemon) when its
  // folder is there, then its side folders in every case.
  StepResult DeleteSnapshotResources(const DriveKind& kind, const model::drivepath::PathHelper& helper, bool prioritized,
                                     bool deferred, const std::vector<Uuid>& ids, const Uuid& drive_id) {
    StepResult out;
    // Announced before the first deletion is queued. The count is the number of ids, so five ids
    // announce 5 even if a folder turns out to be gone.
    if (deferred && !ids.empty() && pre_announce_) pre_announce_(drive_id.String(), static_cast<int>(ids.size()));

    std::vector<path::SnapshotPath> paths;
    try {
      // Builds the paths of all ids before anything is deleted. One that cannot be built therefore
      // fails the whole call with nothing touched, and paths[i] belongs to ids[i] in the loop
      // below.
      for (const auto& id : ids) paths.push_back(path::NewSnapshotPath(*paths_, helper.ToSnapshotPath(id.String())));
    } catch (const std::exception&) {
      out.failed = ids;
      out.error = vask::errors::FromCurrent();
      return out;
    }

    model::ErrorList all;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& sp = paths[i];
      model::ErrorList errs;
      std::string snapshot_dir = sp.SnapshotDriveFullPath();
      struct stat st {};
      // lstat examines the entry itself and does not follow a symbolic link. ENOENT adds no error,
      // so a snapshot already gone can still count as removed. The else branch reads errno
      // directly, with no other call in between that could overwrite it.
      if (::lstat(snapshot_dir.c_str(), &st) == 0) {
        // A hook that throws stops neither the later hooks nor the daemon's deletion, but its
        // error puts the id among the failed.
        for (const auto& hook : hooks_) {
          try {
            hook(snapshot_dir);
          } catch (const std::exception& e) {
            errs.Add(e);
          }
        }
        try {
          client::OptionList opts;
          // Without deferral the options stay empty. The deferred name is built from the priority,
          // the drive kind and the drive id, not from the snapshot, so the snapshots of one call
          // share it.
          if (deferred) {
            opts.push_back(client::WithDeferredDeletion());
            opts.push_back(client::WithCustomDeferredDeletionName(
                zdc::snapshot::DeferredDeletionName(prioritized, kind.personal, drive_id)));
          }
          zdc_->DriveSnapshotDelete(snapshot_dir, opts);
        } catch (const std::exception& e) {
          errs.Add(e);
        }
      } else if (errno != ENOENT) {
        // Not known to be gone: the snapshot stays on the removal list.
        errs.Add(osext::PathError("lstat", snapshot_dir, errno));
      }
      std::vector<std::string> side{sp.SnapshotThumbnailDirFullPath(), sp.SnapshotStreamingDirFullPath()};
      // The metadata folder is optional and joins the list only when the path has one.
      if (auto meta = sp.SnapshotMetadataDirFullPath()) side.push_back(*meta);
      for (const auto& dir : side) {
        try {
          // Each folder has its own try, so one that cannot be removed does not keep the others.
          // These folders go at once, also when the snapshot's own deletion is deferred.
          path::RemoveAllBeneath(sp.ServicePath(), dir);
        } catch (const std::exception& e) {
          errs.Add(e);
        }
      }
      // A single error is enough to fail the id. If the second of three snapshots cannot lose its
      // thumbnail folder, removed holds the first and third, failed the second, and the error
      // names that one.
      if (errs.Empty()) {
        out.removed.push_back(ids[i]);
      } else {
        out.failed.push_back(ids[i]);
        all.Add(Error(fmt::format("delete snapshot {} resources err", ids[i].String()),
                      model::CombinedError(errs.Errors())));
      }
    }
    if (!all.Empty()) out.error = model::CombinedError(all.Errors());
    return out;
  }

  std::shared_ptr<db::DB> db_;
  // This pointer and the next are taken from constructor references, so they are not null; the
  // cleaner does not own what they point to.
  client::Daemon* zdc_;
  const zdpath::ServicePaths* paths_;
  vask::logger::Logger logger_;
  std::vector<SnapshotResourceDeleteFn> hooks_;
  PreAnnounceFn pre_announce_;
};

}  // namespace

std::shared_ptr<ResourceCleaner> NewResourceCleaner(std::shared_ptr<db::DB> db, client::Daemon& zdc,
                                                    const zdpath::ServicePaths& paths, vask::logger::Logger logger) {
  return std::make_shared<Cleaner>(std::move(db), zdc, paths, std::move(logger));
}

}  // namespace sundrel::snapshot::cleaner

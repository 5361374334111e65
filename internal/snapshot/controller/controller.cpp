/*
 * Carries out snapshot work for one drive: listing, updating, taking, deleting and restoring
 * snapshots, and keeping the drive's setting. `Controller` is written once and gets SQL names,
 * rows and cores from a traits type, personal or shared. Reads go straight to the database; a
 * change that needs a core is wrapped in a task and handed to the scheduler under the drive's
 * `key_`. When a limit is reached, a take becomes a hard retention: pause the drive, store a hook,
 * delete the oldest unlocked snapshot, and take the new one when the hook runs.
 */
#include "internal/snapshot/controller/controller.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/model/schedule/snapshot_store.h"
#include "internal/snapshot/core/delete.h"
#include "internal/snapshot/core/kinds.h"
#include "internal/snapshot/core/setting.h"
#include "internal/snapshot/core/take.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/runs/runs.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "pkg/rollback/rollback.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::controller {

using interfaces::Config;
using interfaces::Ctx;
using interfaces::Options;
using model::Uuid;
using vask::errors::Error;
using vask::errors::HasCode;

// ---- the pending hard retentions ----

std::optional<std::uint64_t> HardRetentionHooks::InsertIfAbsent(const std::string& key, HardRetentionHook hook) {
  // At most one hook per key: a second caller gets no token and must not touch the stored hook.
  // The token names this very entry, so that its owner can later remove it without hitting one
  // stored afterwards under the same key.
  std::lock_guard lock(mu_);
  if (m_.count(key) != 0) return std::nullopt;
  const std::uint64_t token = ++next_;
  m_.emplace(key, std::make_pair(token, std::move(hook)));
  return token;
}

// A stale token removes nothing. Say a caller holds token 3, its hook is removed and a new one is
// stored with token 4: `RemoveIf(key, 3)` returns false and leaves 4 in place.
bool HardRetentionHooks::RemoveIf(const std::string& key, std::uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || it->second.first != token) return false;
  m_.erase(it);
  return true;
}

// Runs a copy of the hook with the mutex released, since the hook goes on to do database and
// scheduler work and could deadlock if it came back to this object. The entry stays in the map
// until the hook returns, so `InsertIfAbsent` refuses the key for that long. The result is true
// when an entry was found, even one with an empty function; an exception from the hook reaches the
// caller.
bool HardRetentionHooks::RunAndRemove(const std::string& key) {
  std::uint64_t token = 0;
  HardRetentionHook hook;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return false;
    token = it->second.first;
    hook = it->second.second;
  }
  // Erases the entry on return and on exception alike, so a throwing hook does not block the
  // drive's next hard retention. The token guards against erasing a different entry.
  struct Remove {
    HardRetentionHooks* self;
    const std::string& key;
    std::uint64_t token;
    ~Remove() { self->RemoveIf(key, token); }
  } remove{this, key, token};
  if (hook) hook();
  return true;
}

bool HardRetentionHooks::Has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return m_.count(key) != 0;
}

std::size_t HardRetentionHooks::Size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

// ---- shared reads ----

RestoreInfo GetDeleteRestoreSnapshotInfo(task::Scheduler& scheduler, Uuid* owner_out) {
  task::OwnerTask owner;
  try {
    owner = scheduler.GetGlobalExclusiveOwnerTask(task::kSnapshotRestoreTask);
  } catch (const std::exception& e) {
    throw Error("get restore task", e);
  }
  RestoreInfo info;
  info.owner = task::GetUserOrSharedDriveOwnerID(owner.key);
  // Handed out before the task is inspected, so the caller knows the owner even when the type
  // check below throws.
  if (owner_out != nullptr) *owner_out = info.owner;
  if (!owner.task) return info;
  auto* restore = dynamic_cast<task::SnapshotRestoreTask*>(owner.task.get());
  if (restore == nullptr) throw vask::errors::Internal("invalid restore task");
  info.delete_count = restore->GetTotalDeleteSnapshotCount();
  return info;
}

// These codes mean there is no restore to report rather than a failed lookup; callers stay silent
// on them and log the others.
bool IsAcceptableRestoreInfoError(const std::exception& e) {
  return HasCode(e, errors::kCodeNotFound) || HasCode(e, task::kCodeGlobalExclusiveNotEnabled);
}

DeletionCounts GetSnapshotDeletionCountMap(const std::function<std::vector<std::string>()>& items) {
  std::vector<std::string> names;
  try {
    if (items) names = items();
  } catch (const std::exception& e) {
    throw Error("get subvol cleaner items", e);
  }
  DeletionCounts out;
  for (const auto& name : names) {
    auto parsed = zdc::snapshot::ParseDeferredDeletionName(name);
    if (!parsed) continue;
    // A drive not seen before starts at 0. Two personal names with the same drive id give
    // `personal[id]` 2 and leave `shared` as it was.
    ++(parsed->personal ? out.personal : out.shared)[parsed->drive_id];
  }
  return out;
}

namespace {

namespace kinds = core::kinds;

// What differs between the two controllers beyond the cores' kinds.
struct PersonalTraits {
  using K = kinds::PersonalKind;
  using Setting = model::PersonalDriveSnapshotSetting;
  static constexpr std::string_view kRunType = runs::kRunTypeUser;
  static std::string Drive(const Uuid& id) { return fmt::format("user {}'s drive", id.String()); }
  static std::string RestartLine(const Uuid& id) {
    return fmt::format("restart personal drive {} snapshot after hard retention", id.String());
  }
  static std::string EmptyLine(const Uuid& id, const Uuid& run) {
    return fmt::format("operated snapshot is empty; user: {}, run: {}", id.String(), run.String());
  }
  static constexpr std::string_view kSummaryMissing = "failed to get personal drive snapshot summary";
  static std::string Key(const Uuid& id) { return task::PersonalDriveTaskOwner(id); }
  // None when the overview does not list the drive; `TakeSnapshot` turns that into a not-found
  // error.
  static std::optional<model::SnapshotSummary> Summary(const model::SnapshotOverview& o, const Uuid& id) {
    for (const auto& s : o.personal_drives)
      if (s.user_id == id) return s.summary;
    return std::nullopt;
  }
  // Adds the owner to a snapshot. Restore and delete set just the id in `s`, so the other columns
  // then hold defaults, not the stored values.
  static model::PersonalDriveSnapshot Row(const model::Snapshot& s, const Uuid& id) {
    model::PersonalDriveSnapshot r;
    r.snapshot = s;
    r.user_id = id;
    return r;
  }
  static Setting SettingRow(const model::SnapshotSetting& s, const Uuid& id) {
    Setting r;
    r.setting = s;
    r.user_id = id;
    return r;
  }
  static std::unique_ptr<core::SnapshotTakeCore> TakeCore(core::CoreDeps d, model::PersonalDriveSnapshot row,
                                                          model::drivepath::PathHelper ph) {
    return core::NewPersonalDriveSnapshotTakeCore(std::move(d), std::move(row), std::move(ph));
  }
  static std::unique_ptr<core::SnapshotDeleteCore> DeleteCore(core::CoreDeps d, model::PersonalDriveSnapshot row,
                                                              model::drivepath::PathHelper ph) {
    return core::NewPersonalDriveSnapshotDeleteCore(std::move(d), std::move(row), std::move(ph));
  }
  static std::unique_ptr<core::SnapshotsDeleteCore> DeleteAllCore(core::CoreDeps d, model::drivepath::PathHelper ph,
                                                                  const Uuid& id) {
    return core::NewPersonalDriveSnapshotsDeleteCore(std::move(d), std::move(ph), id);
  }
  static std::unique_ptr<core::SnapshotRestoreCore> RestoreCore(core::CoreDeps d, model::PersonalDriveSnapshot row,
                                                                model::drivepath::PathHelper ph,
                                                                std::shared_ptr<core::RestoreNotifier> n) {
    return core::NewPersonalDriveSnapshotRestoreCore(std::move(d), std::move(row), std::move(ph), std::move(n));
  }
  static std::unique_ptr<core::SnapshotSettingUpsertCore> UpsertCore(core::CoreDeps d, Setting row,
                                                                     model::drivepath::PathHelper ph,
                                                                     std::shared_ptr<core::ScheduleManager> s,
                                                                     std::function<void()> job) {
    return core::NewPersonalDriveSnapshotSettingUpsertCore(std::move(d), std::move(row), std::move(ph), std::move(s),
                                                           std::move(job));
  }
  static std::unique_ptr<core::SnapshotSettingDeleteCore> SettingDeleteCore(core::CoreDeps d, model::drivepath::PathHelper ph,
                                                                            std::shared_ptr<core::ScheduleManager> s,
                                                                            std::function<void()> job,
                                                                            const Uuid& id) {
    return core::NewPersonalDriveSnapshotSettingDeleteCore(std::move(d), std::move(ph), std::move(s), std::move(job),
                                                           id);
  }
  static void FirstSetting(vask::database::Executor& db, Setting& s, const vask::database::Where& w) {
    model::FirstPersonalDriveSnapshotSetting(db, s, w);
  }
  static const std::shared_ptr<consolebackup::Service>& DataSvc(const Deps& d) { return d.personal_data_svc; }
};

// Must offer the members `Controller` uses under the same names and signatures as
// `PersonalTraits`; a mismatch shows up when the template is instantiated. The owner sits in
// `shared_drive_id` where the other kind has `user_id`.
struct SharedTraits {
  using K = kinds::SharedKind;
  using Setting = model::SharedDriveSnapshotSetting;
  static constexpr std::string_view kRunType = runs::kRunTypeSharedDrive;
  static std::string Drive(const Uuid& id) { return fmt::format("shared drive {}", id.String()); }
  static std::string RestartLine(const Uuid& id) {
    return fmt::format("restart shared drive {} snapshot after hard retention", id.String());
  }
  static std::string EmptyLine(const Uuid& id, const Uuid& run) {
    return fmt::format("operated snapshot is empty; shared drive: {}, run: {}", id.String(), run.String());
  }
  static constexpr std::string_view kSummaryMissing = "failed to get shared drive snapshot summary";
  static std::string Key(const Uuid& id) { return task::SharedDriveTaskOwner(id); }
  static std::optional<model::SnapshotSummary> Summary(const model::SnapshotOverview& o, const Uuid& id) {
    for (const auto& s : o.shared_drives)
      if (s.shared_drive_id == id) return s.summary;
    return std::nullopt;
  }
  static model::SharedDriveSnapshot Row(const model::Snapshot& s, const Uuid& id) {
    model::SharedDriveSnapshot r;
    r.snapshot = s;
    r.shared_drive_id = id;
    return r;
  }
  static Setting SettingRow(const model::SnapshotSetting& s, const Uuid& id) {
    Setting r;
    r.setting = s;
    r.shared_drive_id = id;
    return r;
  }
  static std::unique_ptr<core::SnapshotTakeCore> TakeCore(core::CoreDeps d, model::SharedDriveSnapshot row,
                                                          model::drivepath::PathHelper ph) {
    return core::NewSharedDriveSnapshotTakeCore(std::move(d), std::move(row), std::move(ph));
  }
  static std::unique_ptr<core::SnapshotDeleteCore> DeleteCore(core::CoreDeps d, model::SharedDriveSnapshot row,
                                                              model::drivepath::PathHelper ph) {
    return core::NewSharedDriveSnapshotDeleteCore(std::move(d), std::move(row), std::move(ph));
  }
  static std::unique_ptr<core::SnapshotsDeleteCore> DeleteAllCore(core::CoreDeps d, model::drivepath::PathHelper ph,
                                                                  const Uuid& id) {
    return core::NewSharedDriveSnapshotsDeleteCore(std::move(d), std::move(ph), id);
  }
  static std::unique_ptr<core::SnapshotRestoreCore> RestoreCore(core::CoreDeps d, model::SharedDriveSnapshot row,
                                                                model::drivepath::PathHelper ph,
                                                                std::shared_ptr<core::RestoreNotifier> n) {
    return core::NewSharedDriveSnapshotRestoreCore(std::move(d), std::move(row), std::move(ph), std::move(n));
  }
  static std::unique_ptr<core::SnapshotSettingUpsertCore> UpsertCore(core::CoreDeps d, Setting row,
                                                                     model::drivepath::PathHelper ph,
                                                                     std::shared_ptr<core::ScheduleManager> s,
                                                                     std::function<void()> job) {
    return core::NewSharedDriveSnapshotSettingUpsertCore(std::move(d), std::move(row), std::move(ph), std::move(s),
                                                         std::move(job));
  }
  static std::unique_ptr<core::SnapshotSettingDeleteCore> SettingDeleteCore(core::CoreDeps d, model::drivepath::PathHelper ph,
                                                                            std::shared_ptr<core::ScheduleManager> s,
                                                                            std::function<void()> job,
                                                                            const Uuid& id) {
    return core::NewSharedDriveSnapshotSettingDeleteCore(std::move(d), std::move(ph), std::move(s), std::move(job),
                                                         id);
  }
  static void FirstSetting(vask::database::Executor& db, Setting& s, const vask::database::Where& w) {
    model::FirstSharedDriveSnapshotSetting(db, s, w);
  }
  static const std::shared_ptr<consolebackup::Service>& DataSvc(const Deps& d) { return d.shared_data_svc; }
};

// The operations of one drive, written once over the drive kind.
template <typename T, typename Base>
class Controller : public Base, public std::enable_shared_from_this<Controller<T, Base>> {
  using K = typename T::K;

 public:
  Controller(Deps deps, const Uuid& id, model::drivepath::PathHelper ph, std::function<void()> job)
      : d_(std::move(deps)), id_(id), key_(T::Key(id)), ph_(std::move(ph)), job_(std::move(job)) {}

  // ---- listing and update ----

  std::vector<model::Snapshot> GetSnapshots(const Ctx& ctx, interfaces::Pagination* page,
                                            const Options& options) override {
    // Options are laid over the default limit, so a caller that gives none gets the first, newest
    // page.
    Config c;
    c.limit = interfaces::kDefaultListLimit;
    c = interfaces::Apply(options, c);
    auto db = d_.db->WithContext(ctx);
    std::int64_t total = 0;
    try {
      // The total counts the drive's snapshots regardless of offset and limit. Table and column
      // names come from the kind's constants, as SQL cannot bind them; the id is bound as `$1`.
      total = db.MustQueryRow(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE {} = $1", K::kSnapshots, K::kKey),
                              {id_.String()})
                  .template Get<std::int64_t>("n");
    } catch (const std::exception& e) {
      throw Error("failed to get total count", e);
    }
    std::vector<model::Snapshot> out;
    try {
      // Newest first; `OldestUnlocked` walks the page backwards and depends on this order.
      for (const auto& row :
           db.Query(fmt::format("SELECT * FROM {} WHERE {} = $1 ORDER BY created_at desc OFFSET $2 LIMIT $3",
                                K::kSnapshots, K::kKey),
                    {id_.String(), static_cast<std::int64_t>(c.offset), static_cast<std::int64_t>(c.limit)})) {
        typename K::Row r{};
        K::Table().Load(r, row);
        out.push_back(std::move(r.snapshot));
      }
    } catch (const std::exception& e) {
      throw Error("failed to query", e);
    }
    if (page != nullptr) *page = interfaces::Pagination{c.offset, c.limit, total};
    return out;
  }

  void UpdateSnapshot(const Ctx& ctx, const Uuid& snapshot_id, const model::SnapshotUpdate& update,
                      const Options&) override {
    const auto columns = update.ToMap();
    // Nothing to change: returns before the statement, so the snapshot's existence is not checked
    // and no backup is started.
    if (columns.empty()) return;
    std::string sets;
    // The two ids take `$1` and `$2`, so the changed columns start at `$3`. With a single column,
    // `args` holds three values and `sets` becomes the quoted name followed by ` = $3, `; the
    // trailing comma joins up with `updated_at` in the statement.
    std::vector<vask::database::Value> args{snapshot_id.String(), id_.String()};
    for (const auto& [column, value] : columns) {
      args.push_back(value);
      sets += fmt::format("{} = ${}, ", vask::database::QuoteIdentifier(column), args.size());
    }
    std::int64_t n = 0;
    try {
      // The key column in the condition keeps a snapshot of another drive from being changed; such
      // a call updates 0 rows.
      n = d_.db->WithContext(ctx).Exec(fmt::format("UPDATE {} SET {}updated_at = now() WHERE id = $1 AND {} = $2",
                                                   K::kSnapshots, sets, K::kKey),
                                       args);
    } catch (const std::exception& e) {
      // Only a clash with a unique constraint gets the module's own error; others pass unchanged.
      if (HasCode(e, vask::database::kSqlUniqueViolation)) throw errors::ErrDuplicateKey();
      throw;
    }
    // A snapshot of another drive, or none: the caller is told.
    if (n == 0) throw errors::ErrNotFound();
    task::BackgroundBackup(TaskBase(), T::DataSvc(d_), d_.spawn);
  }

  // ---- the task-carrying changes ----

  void RestoreSnapshot(const Ctx& ctx, const Uuid& snapshot_id, const Options& options) override {
    // Where the restore runs in the background its own check would reach
    // only the callback: a snapshot this drive does not have is refused here.
    if (!d_.db->WithContext(ctx).QueryRow(
            fmt::format("SELECT id FROM {} WHERE id = $1 AND {} = $2", K::kSnapshots, K::kKey),
            {snapshot_id.String(), id_.String()})) {
      throw Error("snapshot", errors::ErrNotFound());
    }
    const Config c = interfaces::Apply(options);
    auto t = std::make_shared<task::SnapshotRestoreTask>();
    t->base = TaskBase();
    model::Snapshot s;
    s.basic.id = snapshot_id;
    // Takes the background context, not the request's: the restore can run on after the request is
    // over. The row carries only the id and the owner.
    t->core = T::RestoreCore(CoreDeps(vask::ctx::Background()), T::Row(s, id_), HelperOf(snapshot_id), d_.notifier);
    t->recycle_mgr = d_.recycle;
    t->op_center = d_.op_center;
    t->callback = c.callback;
    t->file_system_type = d_.file_system_type;
    Execute(std::move(t));
  }

  // Unlike a restore, the core works with the caller's `ctx`. Hard retention sets `prioritized`,
  // since its new take can only follow once this deletion is done.
  void DeleteSnapshot(const Ctx& ctx, const Uuid& snapshot_id, const Options& options) override {
    const Config c = interfaces::Apply(options);
    auto t = std::make_shared<task::SnapshotDeleteTask>();
    t->base = TaskBase();
    model::Snapshot s;
    s.basic.id = snapshot_id;
    t->core = T::DeleteCore(CoreDeps(ctx), T::Row(s, id_), HelperOf(snapshot_id));
    t->callback = c.callback;
    t->prioritized = c.prioritized;
    t->data_svc = T::DataSvc(d_);
    t->spawn = d_.spawn;
    Execute(std::move(t));
  }

  void DeleteSnapshots(const Ctx& ctx, const Options& options) override {
    const Config c = interfaces::Apply(options);
    auto t = std::make_shared<task::SnapshotsDeleteTask>();
    t->base = TaskBase();
    t->core = T::DeleteAllCore(CoreDeps(ctx), ph_, id_);
    t->force = c.force;
    t->callback = c.callback;
    t->data_svc = T::DataSvc(d_);
    t->spawn = d_.spawn;
    Execute(std::move(t));
  }

  // ---- settings ----

  model::SnapshotSetting GetSnapshotSetting(const Ctx& ctx) override {
    typename T::Setting s;
    try {
      auto db = d_.db->WithContext(ctx);
      T::FirstSetting(db, s, vask::database::Where{fmt::format("{} = $1", K::kKey), {id_.String()}});
    } catch (const std::exception& e) {
      // Only a missing row becomes the not-found error of this module; a failed query passes
      // through, so callers can tell a drive without a setting from a database fault.
      if (HasCode(e, vask::database::kErrRecordNotFound)) throw Error("snapshot setting", errors::ErrNotFound());
      throw;
    }
    return s.setting;
  }

  void UpsertSnapshotSetting(const Ctx& ctx, model::SnapshotSetting& setting, const Options& options) override {
    const Config c = interfaces::Apply(options);
    auto t = std::make_shared<task::SnapshotSettingUpsertTask>();
    t->base = TaskBase();
    t->core = T::UpsertCore(CoreDeps(ctx), T::SettingRow(setting, id_), ph_, d_.schedules, job_);
    t->callback = c.callback;
    t->data_svc = T::DataSvc(d_);
    t->spawn = d_.spawn;
    Execute(std::move(t));
  }

  void DeleteSnapshotSetting(const Ctx& ctx) override {
    auto t = std::make_shared<task::SnapshotSettingDeleteTask>();
    t->base = TaskBase();
    t->core = T::SettingDeleteCore(CoreDeps(ctx), ph_, d_.schedules, job_, id_);
    t->data_svc = T::DataSvc(d_);
    t->spawn = d_.spawn;
    Execute(std::move(t));
  }

  // ---- the take ----

  void TakeSnapshot(const Ctx& ctx, std::string_view trigger, model::Snapshot& snapshot,
                    const Options& options) override {
    // With hard retention off, none of the limits below are looked at.
    if (!d_.hard_retention) {
      PlainTake(trigger, snapshot, options);
      return;
    }
    if (Zfs()) {
      try {
        if (GetDeleteRestoreSnapshotInfo(*d_.scheduler).owner == id_) {
          d_.logger.Infof("drive is being restored, skip the snapshot taking");
          // Caught just below and let through by its code. The other errors of the lookup are at
          // most logged, so failing to learn about a restore does not stop the take. A restore of
          // another drive does not matter here.
          throw errors::ErrConcurrent();
        }
      } catch (const std::exception& e) {
        if (HasCode(e, errors::kCodeConcurrent)) throw;
        if (!IsAcceptableRestoreInfoError(e)) d_.logger.Errorf("failed to get delete restore snapshot info: {}", e.what());
      }
    }
    model::SnapshotOverview overview;
    try {
      overview = d_.overview->GetSnapshotOverview(ctx);
    } catch (const std::exception& e) {
      throw Error("failed to get snapshot overview", e);
    }
    // Pending deletions count like existing snapshots, across the drives of both kinds.
    std::int64_t sum = 0;
    for (const auto& s : overview.personal_drives) sum += s.summary.total_count + s.summary.deletion_count;
    for (const auto& s : overview.shared_drives) sum += s.summary.total_count + s.summary.deletion_count;
    // Checked before the drive's own limit: a full system makes even a drive below its maximum
    // give up its oldest unlocked snapshot first.
    if (sum >= kSystemSnapshotLimit) {
      d_.logger.Infof("system snapshot limit reached, do hard retention");
      HardRetention(ctx, trigger, snapshot, options);
      return;
    }
    auto mine = T::Summary(overview, id_);
    if (!mine) throw Error(std::string(T::kSummaryMissing), errors::ErrNotFound());
    // With a maximum of 10, 8 snapshots and 2 pending deletions make 10 and lead to hard
    // retention; 7 and 2 make 9 and lead to a plain take. `>=` leaves room for the snapshot about
    // to be added.
    if (mine->total_count + mine->deletion_count >= mine->max_count) {
      HardRetention(ctx, trigger, snapshot, options);
      return;
    }
    PlainTake(trigger, snapshot, options);
  }

  // ---- the summary (personal drives) ----

  model::SnapshotSummary GetSnapshotSummary(const Ctx& ctx) {
    model::SnapshotSummary sum;
    auto db = d_.db->WithContext(ctx);
    // `GROUP BY` gives no row at all for a drive without snapshots, so the loop body is skipped
    // and the counts keep their defaults, instead of loading a NULL sum and date.
    for (const auto& row : db.Query(
             fmt::format("SELECT COUNT(*) AS total_count, SUM(CASE WHEN locked = true THEN 1 ELSE 0 END) AS "
                         "locked_count, MAX(created_at) as last_snapshot_time FROM {} WHERE {} = $1 GROUP BY {}",
                         K::kSnapshots, K::kKey, K::kKey),
             {id_.String()}))
      sum.Load(row);
    // A drive without a setting has no summary: the not-found error ends the call here.
    const auto setting = GetSnapshotSetting(ctx);
    sum.setting_id = setting.basic.id;
    sum.max_count = setting.max_snapshots;
    sum.paused = setting.paused;
    sum.schedule = setting.schedule;
    try {
      sum.next_snapshot_time = d_.schedules->GetNextScheduledTime(id_, setting.schedule);
    } catch (const std::exception& e) {
      // A schedule that is not enabled is a normal state; the next time is then left unset.
      if (!HasCode(e, errors::kCodeScheduleNotEnabled)) throw;
    }
    // Kept outside the try, as the last lines need it too; it keeps its initial value when the
    // lookup fails before the owner is known.
    Uuid owner;
    try {
      auto info = GetDeleteRestoreSnapshotInfo(*d_.scheduler, &owner);
      // A running restore of whichever drive disables the trigger; only this drive's own adds to
      // its pending deletions.
      sum.restore_trigger_disabled = !owner.IsNil();
      if (owner == id_) sum.deletion_count += info.delete_count;
    } catch (const std::exception& e) {
      sum.restore_trigger_disabled = false;
      if (!IsAcceptableRestoreInfoError(e)) d_.logger.Errorf("failed to get delete restore snapshot info: {}", e.what());
    }
    DeletionCounts counts;
    try {
      counts = GetSnapshotDeletionCountMap(d_.subvol_items);
    } catch (const std::exception& e) {
      throw Error("get snapshot deletion cnt map", e);
    }
    // Added on top of the restore's count: with 3 from a restore and 2 deferred entries,
    // `deletion_count` grows by 5.
    if (auto it = counts.personal.find(id_); it != counts.personal.end()) sum.deletion_count += it->second;
    // Looked up on ZFS only; elsewhere `coverage_size` keeps its default. A failure here ends the
    // call, unlike a failed restore lookup.
    if (Zfs()) {
      try {
        sum.coverage_size = zdc::snapshot::GetPersonalDriveStorageInfo(*d_.zdc, *d_.service_paths, ph_.Username()).unprotected_bytes;
      } catch (const std::exception& e) {
        throw Error("get drive storage info", e);
      }
    }
    sum.restoring_drive = owner == id_;
    return sum;
  }

 private:
  bool Zfs() const { return d_.file_system_type == "ZFS"; }

  task::Base TaskBase() const { return task::Base{d_.db, d_.logger}; }

  // The context decides what the core's work is tied to: the caller's for deletes and settings, a
  // background one for restores and takes, which may outlive the call.
  core::CoreDeps CoreDeps(const Ctx& ctx) const {
    return core::CoreDeps{ctx, d_.db, d_.zdc, d_.logger, d_.cleaner, d_.limits, d_.spawn, d_.service_paths};
  }

  // The helper of one snapshot of this drive.
  model::drivepath::PathHelper HelperOf(const Uuid& snapshot_id) const {
    // The controller's helper may itself point at a snapshot; it is reused when that is the wanted
    // one.
    if (ph_.SnapshotID() == snapshot_id.String()) return ph_;
    return ph_.ToSnapshotPath(snapshot_id.String());
  }

  void Execute(std::shared_ptr<task::Task> t) { d_.scheduler->Execute(key_, std::move(t)); }

  // The take without limits of its own: the take core's retention keeps the
  // drive within its maximum.
  void PlainTake(std::string_view trigger, model::Snapshot& snapshot, const Options& options) {
    model::SnapshotSetting setting;
    try {
      setting = GetSnapshotSetting(vask::ctx::Background());
    } catch (const std::exception& e) {
      throw Error("get snapshot setting", e);
    }
    // Checked before a run is created, so a refused take leaves no run behind. This is also what
    // holds off other takes while a hard retention is pending.
    if (setting.paused) throw errors::ErrPaused();
    const Config c = interfaces::Apply(options);
    auto run = std::make_shared<runs::RunWriter>(std::string(T::kRunType), d_.logger, d_.db, id_);
    // The run exists before the task, so that the callbacks below have something to update; a
    // failure to create it ends the take.
    run->Create(trigger);

    auto t = std::make_shared<task::SnapshotTakeTask>();
    t->base = TaskBase();
    t->zdc = d_.zdc;
    t->core = T::TakeCore(CoreDeps(vask::ctx::Background()), T::Row(snapshot, id_), HelperOf(snapshot.basic.id));
    t->op_center = d_.op_center;
    // Captures copies, not `this`, so it works even if the controller is gone by then. `run` is
    // shared with the start hook and lives until the last holder lets go.
    t->callback = [run, id = id_, logger = d_.logger, cb = c.callback](const std::exception_ptr& err,
                                                                       const std::vector<model::Snapshot>& snapshots) {
      try {
        if (err) {
          run->SetFailed(err);
        } else if (snapshots.empty()) {
          logger.Warnf("{}", T::EmptyLine(id, run->RunID()));
          // Success without a snapshot is recorded with a nil id and a warning.
          run->SetSucceeded(Uuid{});
        } else {
          run->SetSucceeded(snapshots.front().basic.id);
        }
      } catch (const std::exception&) {
        // Logged by the writer.
      }
      if (cb) cb(err, snapshots);
    };
    t->data_svc = T::DataSvc(d_);
    // Run bookkeeping must not stop a take, so both errors are dropped, and a failed first step
    // does not skip the second.
    t->start_hook = [run] {
      try {
        run->FixInvalidRunStatus();
      } catch (const std::exception&) {
      }
      try {
        run->SetInProgress();
      } catch (const std::exception&) {
      }
    };
    t->spawn = d_.spawn;
    try {
      Execute(std::move(t));
    } catch (...) {
      // Marks the run failed when `Execute` throws, so it does not stay open. The inner try keeps
      // a failed write from replacing the scheduler's exception, which `throw;` passes on.
      try {
        run->SetFailed(std::current_exception());
      } catch (const std::exception&) {
      }
      throw;
    }
  }

  // The oldest unlocked snapshot among the newest page of the drive; none
  // when all of them are locked.
  std::optional<model::Snapshot> OldestUnlocked(const Ctx& ctx) {
    std::vector<model::Snapshot> page;
    try {
      page = GetSnapshots(ctx, nullptr, {});
    } catch (const std::exception& e) {
      throw Error("get snapshots", e);
    }
    // The page is newest first, so walking from the back meets the oldest first. With c, b, a from
    // newest to oldest and a locked, b is returned.
    for (auto it = page.rbegin(); it != page.rend(); ++it)
      if (!it->locked) return *it;
    return std::nullopt;
  }

  // Makes room by deleting the drive's oldest unlocked snapshot first; the
  // take follows once that deletion has completed (the stored hook).
  void HardRetention(const Ctx& ctx, std::string_view trigger, model::Snapshot& snapshot, const Options& options) {
    const std::string drive = T::Drive(id_);
    d_.logger.Debugf("start to do hard retention for {}", drive);
    auto undo = rollback::NewCollection(rollback::WithLogger(d_.logger), rollback::WithAbortOnError(true));
    std::optional<std::uint64_t> token;
    try {
      model::SnapshotSetting setting;
      try {
        setting = GetSnapshotSetting(ctx);
      } catch (const std::exception& e) {
        throw Error("get snapshot setting", e);
      }
      // A paused drive is turned away with its own code: a hard retention may be pending already,
      // or the setting was paused otherwise. The catch below undoes nothing for this code, so the
      // existing pause stays.
      if (setting.paused) throw errors::ErrPausedAlready();
      setting.paused = true;
      try {
        // The pause comes first: a paused drive refuses takes, so those arriving meanwhile do not
        // fill the room being made.
        UpsertSnapshotSetting(ctx, setting, {});
      } catch (const std::exception& e) {
        throw Error("pause snapshot", e);
      }
      d_.logger.Infof("snapshot for {} paused", drive);
      // Registered only after the pause succeeded. Capturing `this` is enough, as the rollback
      // runs within this call; `setting` is a copy that the lambda changes, hence `mutable`.
      undo.Append([this, ctx, setting, drive]() mutable {
        setting.paused = false;
        try {
          UpsertSnapshotSetting(ctx, setting, {});
        } catch (const std::exception& e) {
          throw Error("re-start snapshot", e);
        }
        d_.logger.Infof("restart snapshot for {} in hard retention rollback", drive);
      });

      std::optional<model::Snapshot> oldest;
      try {
        oldest = OldestUnlocked(ctx);
      } catch (const std::exception& e) {
        throw Error("get oldest unlocked snapshot", e);
      }
      // The page holds only locked snapshots, or none at all: nothing can be deleted, so the pause
      // is undone and the take fails.
      if (!oldest) throw errors::ErrFailedRetentionCond();

      // The hook may run after this call has returned, so it holds a shared pointer to the
      // controller and copies of its arguments. `trigger` is a view and needs a string of its own.
      auto self = this->shared_from_this();
      // Stored before the deletion starts; a deletion that completes quickly would otherwise find
      // no hook, and the drive would stay paused.
      token = d_.hooks->InsertIfAbsent(
          key_, [self, trigger = std::string(trigger), snapshot, options]() mutable {
            self->AfterHardRetention(trigger, snapshot, options);
          });
      // The pending retention of this drive clears the pause when it runs.
      if (!token) throw errors::ErrPausedAlready();
      try {
        DeleteSnapshot(ctx, oldest->basic.id, {interfaces::WithPrioritized()});
      } catch (const std::exception& e) {
        throw Error("delete oldest unlocked snapshot", e);
      }
      d_.logger.Infof("doing hard retention for {}", drive);
    } catch (const std::exception& e) {
      if (HasCode(e, errors::kCodePausedAlready)) throw;
      // Only this call's hook goes; a later retention's stays.
      if (token) d_.hooks->RemoveIf(key_, *token);
      // An error of the rollback is dropped so that the caller sees the one that caused it.
      try {
        undo.Rollback();
      } catch (const std::exception&) {
      }
      throw;
    }
  }

  // Run by the manager once the deletion of a hard retention has completed.
  void AfterHardRetention(const std::string& trigger, model::Snapshot snapshot, const Options& options) {
    // The request that started the retention may be over, so a background context is used.
    const auto ctx = vask::ctx::Background();
    model::SnapshotSetting setting;
    try {
      // Read again, not captured, so changes made to the setting while the deletion ran are kept
      // when it is written back.
      setting = GetSnapshotSetting(ctx);
    } catch (const std::exception& e) {
      throw Error("get snapshot setting", e);
    }
    // Must precede the take: `PlainTake` throws `ErrPaused` on a paused drive.
    setting.paused = false;
    try {
      UpsertSnapshotSetting(ctx, setting, {});
    } catch (const std::exception& e) {
      throw Error("restart snapshot", e);
    }
    d_.logger.Infof("{}", T::RestartLine(id_));
    try {
      // Goes to `PlainTake` and not back to `TakeSnapshot`: the hook's entry is still in the map,
      // so a second hard retention under this key could not be stored.
      PlainTake(trigger, snapshot, options);
    } catch (const std::exception& e) {
      throw Error("take new snapshot after hard retention", e);
    }
  }

  Deps d_;
  Uuid id_;
  // Used both for the scheduler and for `d_.hooks`; whoever runs the pending hook must use this
  // same key.
  std::string key_;
  model::drivepath::PathHelper ph_;
  std::function<void()> job_;
};

// The summary reads personal-only data, such as `counts.personal` and the username, so this class
// exposes it as an override. The qualified `Controller::` call is bound at compile time; without
// it the method would call itself.
class PersonalController final : public Controller<PersonalTraits, PersonalDriveController> {
 public:
  using Controller::Controller;
  model::SnapshotSummary GetSnapshotSummary(const Ctx& ctx) override { return Controller::GetSnapshotSummary(ctx); }
};

using SharedController = Controller<SharedTraits, SharedDriveController>;

}  // namespace

// The object has to be owned by a `shared_ptr`: `HardRetention` calls `shared_from_this`, which
// throws `std::bad_weak_ptr` otherwise.
std::shared_ptr<PersonalDriveController> NewPersonalDriveController(Deps deps, const Uuid& user_id,
                                                                    model::drivepath::PathHelper helper,
                                                                    std::function<void()> job) {
  return std::make_shared<PersonalController>(std::move(deps), user_id, std::move(helper), std::move(job));
}

// Shared ownership is needed here for the same reason.
std::shared_ptr<SharedDriveController> NewSharedDriveController(Deps deps, const Uuid& shared_drive_id,
                                                                model::drivepath::PathHelper helper,
                                                                std::function<void()> job) {
  return std::make_shared<SharedController>(std::move(deps), shared_drive_id, std::move(helper), std::move(job));
}

}  // namespace sundrel::snapshot::controller

/*
 * Builds per-drive snapshot controllers on request and carries the work that spans drives:
 * schedules, cleanup, recovery after a restore, and overviews. NewManager constructs the object
 * and then calls Init, which has to run before a controller is requested because the schedule job
 * getters are created there. Controllers are made anew for each request, so what must outlast them
 * (the scheduler, the schedules and the hard retention hooks) lives in the manager and is shared
 * through ControllerDeps. Callbacks that may outlive the manager, such as the pool hook and the
 * job getters' factory, hold it weakly. Housekeeping steps gather their errors so that one failing
 * pool or drive does not stop the others, while the overview methods join database rows with live
 * scheduler and restore state.
 */
#include "internal/snapshot/manager/manager.h"

#include <algorithm>
#include <future>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/consolebackup/mismatch_store.h"
#include "internal/cron/manager.h"
#include "internal/model/schedule/snapshot_store.h"
#include "internal/shareddriveevent/event.h"
#include "internal/snapshot/controller/controller.h"
#include "internal/snapshot/core/cleanup.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/zdpath/service_path.h"
#include "internal/snapshot/schedule/jobs.h"
#include "internal/snapshot/schedule/schedule_manager.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "vask/database/errors.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::snapshot::manager {

using interfaces::Ctx;
using model::Uuid;
using vask::errors::Error;
using vask::errors::HasCode;

Settings SettingsFromSection(const vask::config::Section& section) {
  Settings s;
  s.run_max_history = section.Duration("snapshotRunMaxHistory", std::chrono::nanoseconds{0});
  s.hard_retention = section.Bool("hardRetention", false);
  // The nested section is built from a null value when "scheduleOverview" is absent, and every
  // number read from it has 0 as its fallback. With both maximums at 0, GetScheduleOverview
  // accepts a window of the current day and nothing wider.
  nlohmann::json overview = nullptr;
  if (section.Raw().is_object() && section.Raw().contains("scheduleOverview"))
    overview = section.Raw().at("scheduleOverview");
  vask::config::Section o(section.Name() + ".scheduleOverview", overview);
  s.schedule_overview_past = static_cast<int>(o.Integer("pastDays", 0));
  s.schedule_overview_future = static_cast<int>(o.Integer("futureDays", 0));
  s.schedule_overview_max_past = static_cast<int>(o.Integer("maxPastDays", 0));
  s.schedule_overview_max_future = static_cast<int>(o.Integer("maxFutureDays", 0));
  s.schedule_busy_day_threshold = static_cast<int>(o.Integer("busyDayThreshold", 0));
  return s;
}

namespace {

inline constexpr std::string_view kMismatchReason = "retention_limit_exceeded";

// Errors gathered from steps that all run; thrown as one.
class Errors {
 public:
  // Takes the lock because Cleanup adds from three threads at once. The readers below do not lock,
  // so they may be called only after those threads have been joined.
  void Add(const std::string& text) {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
  }
  bool Empty() const { return texts_.empty(); }
  std::string Text() const {
    // Joins the texts in the order they were added, so "a" and "b" give "a; b"; with no errors the
    // result is an empty string.
    std::string out;
    for (const auto& t : texts_) out += (out.empty() ? "" : "; ") + t;
    return out;
  }
  void ThrowIfAny() const {
    if (!texts_.empty()) throw vask::errors::Internal(Text());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

bool IsRecordNotFound(const std::exception& e) { return HasCode(e, vask::database::kErrRecordNotFound); }

std::string DateText(const date::time_zone* zone, model::Time t) {
  // The day is cut in local time, not in UTC: an instant at 23:30 UTC belongs to the next day in a
  // zone two hours ahead. The year-month-day text also sorts in calendar order, which
  // GetScheduleBusyDays relies on.
  const auto local = date::floor<date::days>(zone->to_local(t));
  return date::format("%Y-%m-%d", date::year_month_day(local));
}

class ManagerImpl final : public Manager, public std::enable_shared_from_this<ManagerImpl> {
 public:
  ManagerImpl(Deps d, Settings s) : d_(std::move(d)), s_(s) {
    // Checked up front because later code dereferences this pointer without a test, for example in
    // OnSharedDriveStatusChanged and Overview.
    if (d_.service_paths == nullptr) throw vask::errors::Internal("snapshot manager needs the service paths");
    // A cron manager is created when the caller passes none. This has to come before the schedule
    // manager is built, since that one is given the same pointer.
    if (!d_.cron) d_.cron = std::shared_ptr<cron::Manager>(cron::New(d_.logger));
    schedules_ = std::make_shared<schedule::ScheduleManager>(d_.cron, d_.logger);
    scheduler_ = task::NewTaskScheduler(task::SchedulerConfigFor(d_.file_system_type));
    hooks_ = std::make_shared<controller::HardRetentionHooks>();
    if (s_.run_max_history <= std::chrono::nanoseconds{0})
      d_.logger.Warnf("snapshotRunMaxHistory is not set, snapshot run records are never pruned");
  }

  // Called once the object is owned: the getters reach the manager weakly.
  void Init() {
    // Cannot be part of the constructor: weak_from_this yields an empty pointer until a shared_ptr
    // owns the object, and the factory below would then never reach the manager.
    schedule::JobDeps j;
    j.schedules = schedules_;
    j.db = d_.db;
    // Assigns just the Reports base part of the job dependencies, so the fields set before and
    // after it are not touched.
    static_cast<schedule::Reports&>(j) = d_.reports;
    j.events = d_.events;
    j.logger = d_.logger;
    j.file_system_type = d_.file_system_type;
    j.service_paths = d_.service_paths;
    // The getters must not keep the manager alive: they live inside it.
    std::weak_ptr<ManagerImpl> weak = weak_from_this();
    j.controllers = std::make_shared<WeakFactory>(weak);
    pd_jobs_ = schedule::NewPersonalDriveScheduleJobGetter(j);
    sd_jobs_ = schedule::NewSharedDriveScheduleJobGetter(j);
  }

  std::shared_ptr<task::Scheduler> Scheduler() override { return scheduler_; }
  std::shared_ptr<core::ScheduleManager> ScheduleManager() override { return schedules_; }

  // ---- controllers ----

  std::shared_ptr<interfaces::DriveController> DriveController(const model::drivepath::PathHelper& ph) override {
    // Personal and Shared return concrete controllers that convert to either controller interface,
    // which is why this method and DriveSettingController share the same dispatch. Each call looks
    // up the drive's id in the database and builds a new controller. A path of neither kind is
    // rejected as invalid.
    if (ph.IsMyDriveSnapshot()) return Personal(ph);
    if (ph.IsSharedDriveSnapshot()) return Shared(ph);
    throw vask::errors::Invalid("invalid drive path");
  }
  std::shared_ptr<interfaces::DriveSettingController> DriveSettingController(const model::drivepath::PathHelper& ph) override {
    if (ph.IsMyDriveSnapshot()) return Personal(ph);
    if (ph.IsSharedDriveSnapshot()) return Shared(ph);
    throw vask::errors::Invalid("invalid drive path");
  }
  // Only personal drives have a summary controller here, so a shared drive path is rejected just
  // like a malformed one.
  std::shared_ptr<interfaces::DriveSummaryController> DriveSummaryController(const model::drivepath::PathHelper& ph) override {
    if (ph.IsMyDriveSnapshot()) return Personal(ph);
    throw vask::errors::Invalid("invalid drive path");
  }

  // ---- rows ----

  std::vector<model::PersonalDriveSnapshotSetting> GetPersonalDriveSnapshotSettings(const Ctx& ctx) override {
    std::vector<model::PersonalDriveSnapshotSetting> out;
    auto db = d_.db->WithContext(ctx);
    model::FindPersonalDriveSnapshotSettings(db, out);
    return out;
  }
  std::vector<model::SharedDriveSnapshotSetting> GetSharedDriveSnapshotSettings(const Ctx& ctx) override {
    std::vector<model::SharedDriveSnapshotSetting> out;
    auto db = d_.db->WithContext(ctx);
    model::FindSharedDriveSnapshotSettings(db, out);
    return out;
  }

  std::vector<model::PersonalDriveSnapshot> GetPersonalDriveSnapshots(const Ctx& ctx,
                                                                      const std::vector<Uuid>& users) override {
    std::vector<model::PersonalDriveSnapshot> out;
    // An empty id list must return here: InIDs would otherwise produce "user_id IN ()", which
    // PostgreSQL rejects as a syntax error.
    if (users.empty()) return out;
    try {
      auto db = d_.db->WithContext(ctx);
      db.Find(model::PersonalDriveSnapshotsTable(), out, InIDs("user_id", users));
    } catch (const std::exception& e) {
      throw Error("get personal drive snapshots", e);
    }
    return out;
  }
  std::vector<model::SharedDriveSnapshot> GetSharedDriveSnapshots(const Ctx& ctx,
                                                                  const std::vector<Uuid>& drives) override {
    std::vector<model::SharedDriveSnapshot> out;
    // Same guard as for personal drives: no ids means no rows, without a query.
    if (drives.empty()) return out;
    try {
      auto db = d_.db->WithContext(ctx);
      db.Find(model::SharedDriveSnapshotsTable(), out, InIDs("shared_drive_id", drives));
    } catch (const std::exception& e) {
      throw Error("get shared drive snapshots", e);
    }
    return out;
  }

  // ---- housekeeping ----

  void Reset() override {
    // Existing schedules are dropped before the stored settings are read and applied again. A
    // failed read is only logged and leaves that list empty, so drives of that kind get no
    // schedule from this call while the other kind is still processed.
    schedules_->UnsetAll();
    std::vector<model::PersonalDriveSnapshotSetting> pd;
    std::vector<model::SharedDriveSnapshotSetting> sd;
    try {
      pd = GetPersonalDriveSnapshotSettings(vask::ctx::Background());
    } catch (const std::exception& e) {
      d_.logger.Errorf("failed to get personal drive snapshot setting during init: {}", e.what());
    }
    try {
      sd = GetSharedDriveSnapshotSettings(vask::ctx::Background());
    } catch (const std::exception& e) {
      d_.logger.Errorf("failed to get shared drive snapshot setting during init: {}", e.what());
    }
    // One drive with a schedule that cannot be applied must not keep the rest unscheduled, so each
    // failure is collected and the whole set is logged once after both loops.
    Errors errs;
    for (const auto& s : pd) {
      try {
        schedules_->ApplySchedule(s.user_id, s.setting.schedule, pd_jobs_->GetScheduleJobFn(s.user_id));
      } catch (const std::exception& e) {
        errs.Add(e.what());
      }
    }
    for (const auto& s : sd) {
      try {
        schedules_->ApplySchedule(s.shared_drive_id, s.setting.schedule, sd_jobs_->GetScheduleJobFn(s.shared_drive_id));
      } catch (const std::exception& e) {
        errs.Add(e.what());
      }
    }
    if (!errs.Empty()) d_.logger.Errorf("failed to apply schedules: {}", errs.Text());
    try {
      // Both tables are updated in one transaction, so the paused flags are cleared for the two
      // drive kinds together or not at all. A failure is only a warning, because the schedules
      // have already been applied by then.
      d_.db->Transaction([](vask::database::Executor& tx) {
        tx.Exec("UPDATE personal_drive_snapshot_settings SET paused = false");
        tx.Exec("UPDATE shared_drive_snapshot_settings SET paused = false");
      });
    } catch (const std::exception& e) {
      d_.logger.Warnf("failed to update snapshot paused to false: {}", e.what());
    }
  }

  void Routine() override {
    // When no is_setup callback is given, the system counts as set up. The setup check comes
    // first, then the result of the last restore, and only then is anything deleted.
    if (d_.is_setup && !d_.is_setup()) {
      d_.logger.Warnf("system not setup, skip snapshot routine");
      return;
    }
    if (!LastRestoreAllows("skip snapshot routine")) return;
    try {
      Cleanup();
    } catch (const std::exception& e) {
      d_.logger.Errorf("snapshot cleanup err: {}", e.what());
    }
  }

  // Removes old run records and starts a snapshot cleanup per provisioned pool and drive kind. All
  // of this is attempted even if parts fail; the collected errors are thrown together at the end.
  // Without a pool_ids callback there are no pools, but run records are still pruned.
  void Cleanup() override {
    std::vector<std::string> pools;
    try {
      if (d_.pool_ids) pools = d_.pool_ids();
    } catch (const std::exception& e) {
      throw Error("get service path", e);
    }
    // Pools in any other state are left out, so no cleanup task is created for storage that is not
    // ready.
    std::vector<std::string> kept;
    for (const auto& p : pools)
      if (ProvisionState(p) == kProvisioned) kept.push_back(p);

    Errors errs;
    auto prune = std::async(std::launch::async, [&] {
      // Pruning needs a positive age: without one every record would go.
      if (s_.run_max_history <= std::chrono::nanoseconds{0}) return;
      // The age is passed as interval text in whole microseconds: one hour becomes "3600000000
      // microseconds". Anything finer than a microsecond is cut off by the cast.
      const std::string age = fmt::format(
          "{} microseconds", std::chrono::duration_cast<std::chrono::microseconds>(s_.run_max_history).count());
      for (auto [table, label] : {std::pair{"personal_drive_snapshot_runs", "personal drives"},
                                  std::pair{"shared_drive_snapshot_runs", "shared drives"}}) {
        try {
          // The table name is formatted into the statement because SQL placeholders cannot stand
          // for identifiers; it comes from the fixed pair above. The age is a bound value, and the
          // cutoff uses the database clock rather than this host's.
          d_.db->Exec(fmt::format("DELETE FROM {} WHERE created_at < (now()::timestamptz - $1::interval)", table),
                      {age});
        } catch (const std::exception& e) {
          d_.logger.Errorf("failed to clean up snapshot run for {}: {}", label, e.what());
          errs.Add(e.what());
        }
      }
    });
    // Run once per drive kind, each on its own thread, and within a kind the pools are handled one
    // after another. The flag picks the core, the data service and the log wording, which have to
    // match.
    auto cleanup = [&](bool personal) {
      for (const auto& pool : kept) {
        auto t = std::make_shared<task::SnapshotsCleanupTask>();
        t->base = task::Base{d_.db, d_.logger};
        t->core = personal ? core::NewPersonalDriveSnapshotsCleanupCore(CoreDeps(), pool)
                           : core::NewSharedDriveSnapshotsCleanupCore(CoreDeps(), pool);
        t->data_svc = personal ? d_.personal_data_svc : d_.shared_data_svc;
        t->spawn = d_.spawn;
        try {
          // Both kinds submit under the manager's own owner key instead of a drive's key. A
          // refused or failed task is recorded and the loop goes on to the next pool.
          scheduler_->Execute(std::string(task::kManagerTaskOwner), t);
        } catch (const std::exception& e) {
          d_.logger.Errorf("failed to execute snapshot cleanup task for {}: {}",
                           personal ? "personal drives" : "shared drives", e.what());
          errs.Add(e.what());
        }
      }
    };
    auto pd = std::async(std::launch::async, cleanup, true);
    auto sd = std::async(std::launch::async, cleanup, false);
    // The threads use locals of this function by reference. Should one get() throw, the remaining
    // futures still wait in their destructors, and since they are declared after errs and the
    // lambda, they are destroyed before what they refer to.
    prune.get();
    pd.get();
    sd.get();
    errs.ThrowIfAny();
  }

  interfaces::PoolReadyHook OnStoragePoolReady() override {
    // The hook may be kept by its receiver longer than the manager exists. It holds a weak
    // pointer, so a pool event arriving afterwards does nothing, while one in progress keeps the
    // manager alive until PoolReady returns.
    std::weak_ptr<ManagerImpl> weak = weak_from_this();
    return [weak](const Ctx&, const std::string& pool_id, const std::string&, const std::string&) {
      if (auto self = weak.lock()) self->PoolReady(pool_id);
    };
  }

  std::vector<model::SnapshotMismatchDetails> Recover(const std::string& pool_id) override {
    // The two drive kinds are recovered in parallel. Both results are collected before anything is
    // thrown, so a failure of one kind does not hide the error of the other: two failures arrive
    // as one text joined by "; ".
    auto pd = std::async(std::launch::async, [&] {
      return core::NewPersonalDriveSnapshotsRecoverCore(CoreDeps(), pool_id)->RecoverSnapshots();
    });
    auto sd = std::async(std::launch::async, [&] {
      return core::NewSharedDriveSnapshotsRecoverCore(CoreDeps(), pool_id)->RecoverSnapshots();
    });
    std::vector<model::SnapshotMismatchDetails> out, shared;
    Errors errs;
    try {
      out = pd.get();
    } catch (const std::exception& e) {
      errs.Add(e.what());
    }
    try {
      shared = sd.get();
    } catch (const std::exception& e) {
      errs.Add(e.what());
    }
    errs.ThrowIfAny();
    // Personal drive mismatches come first, then the shared ones. This point is reached only if
    // both recoveries succeeded; otherwise the mismatches of the kind that worked are not returned
    // either.
    out.insert(out.end(), shared.begin(), shared.end());
    return out;
  }

  void PostRestore() override {
    std::vector<std::string> pools;
    try {
      if (d_.pool_ids) pools = d_.pool_ids();
    } catch (const std::exception& e) {
      d_.logger.Errorf("failed to get all service paths: {}", e.what());
      // Without the pool list there is nothing to iterate, so this failure ends the call at once,
      // unlike the failures of single pools below.
      throw Error("get all service paths", e);
    }
    Errors errs;
    for (const auto& pool : pools) {
      const int state = ProvisionState(pool);
      // A pool that is not ready is skipped with a warning and does not count as an error, so the
      // call can succeed without having recovered every pool.
      if (state != kProvisioned) {
        d_.logger.Warnf("storage pool {} is not ready, current is {}, skip recover", pool, state);
        continue;
      }
      try {
        // Mismatches are stored only once Recover has returned for the pool. If it throws, the
        // store is not touched for that pool and the loop continues with the next.
        StoreMismatches(pool, Recover(pool));
      } catch (const std::exception& e) {
        d_.logger.Errorf("failed to recover snapshots of storage pool {}: {}", pool, e.what());
        errs.Add(e.what());
      }
    }
    errs.ThrowIfAny();
  }

  std::vector<interfaces::MismatchEntry> GetMismatches() override { return mismatches_.GetAll(); }
  std::size_t DismissMismatches() override { return mismatches_.Dismiss(); }

  void OnTimezoneChanged() override {
    const std::string zone = d_.timezone ? d_.timezone() : "";
    // No callback and an empty answer are treated alike: the current zone and schedules stay as
    // they are.
    if (zone.empty()) {
      d_.logger.Errorf("failed to get valid timezone");
      return;
    }
    d_.logger.Infof("update cron manager to use the new timezone: {}", zone);
    try {
      schedules_->ChangeTimezone(zone);
    } catch (const std::exception& e) {
      // The code for an unchanged zone is expected and logged as information. In this case and on
      // a real failure the method returns before Reset, so the schedules are rebuilt only after an
      // actual change.
      if (HasCode(e, vask::errors::codes::kCronTimezoneAlreadySet)) {
        d_.logger.Infof("timezone has already been set to {}", zone);
      } else {
        d_.logger.Errorf("failed to change timezone: {}", e.what());
      }
      return;
    }
    // Schedules are applied again so that their times follow the new zone. Reset also clears the
    // paused flags in both settings tables, so a timezone change has that effect too.
    Reset();
    d_.logger.Infof("all tasks have been updated to follow the schedule of the new timezone: {}", zone);
  }

  void OnSnapshotDeletionComplete(const std::string& name) override {
    auto parsed = zdc::snapshot::ParseDeferredDeletionName(name);
    // Names that do not parse as a deferred deletion belong to other deletions and are ignored.
    if (!parsed) return;
    // The key has to be built with the same owner functions as when the hook was registered, since
    // the hook is looked up by it. Failures are logged and not passed to the caller.
    const std::string key = parsed->personal ? task::PersonalDriveTaskOwner(parsed->drive_id)
                                             : task::SharedDriveTaskOwner(parsed->drive_id);
    try {
      hooks_->RunAndRemove(key);
    } catch (const std::exception& e) {
      if (parsed->personal) {
        d_.logger.Errorf("failed to execute hard retention hook of user {}'s drive: {}", key, e.what());
      } else {
        d_.logger.Errorf("failed to execute hard retention hook of shared drive {}: {}", key, e.what());
      }
    }
  }

  // Returns an id that depends on the kind of drive being restored: for a user it is the id of the
  // policy applied to that user, for any other owner it is the owner id itself. Nil means that no
  // restore was found.
  Uuid WhoIsBeingRestored() override {
    Uuid owner;
    try {
      owner = controller::GetDeleteRestoreSnapshotInfo(*scheduler_).owner;
    } catch (const std::exception& e) {
      // These errors are the expected way of learning that there is no restore to report, so they
      // become a nil id. Others are logged and rethrown.
      if (controller::IsAcceptableRestoreInfoError(e)) return Uuid{};
      d_.logger.Errorf("failed to get delete restore snapshot info: {}", e.what());
      throw;
    }
    if (owner.IsNil()) return owner;
    try {
      return access::GetUserByID(*d_.db, owner).applied_policy_id;
    } catch (const std::exception& e) {
      // An owner that is not found among the users is taken to be a shared drive, so its own id is
      // the answer. Other database errors must not be mistaken for that and are rethrown.
      if (IsRecordNotFound(e)) return owner;
      throw;
    }
  }

  void OnSharedDriveStatusChanged(const Uuid& id, const std::string& name, const std::string& status) override {
    try {
      const bool enable = status == "active";
      // Only "active" and "deactivated" change the schedule. Any other status returns early and
      // leaves the stored setting alone.
      if (!enable && status != "deactivated") return;
      model::drivepath::PathHelper ph;
      try {
        // The helper constructors want a snapshot id; the setting
        // operations read only the drive's part of it.
        ph = model::drivepath::NewPathHelperFromSharedDriveSnapshot(*d_.service_paths, name, Uuid{}.String(), "");
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "get shared drive [{}] snapshot path helper err", id.String());
      }
      std::shared_ptr<interfaces::DriveSettingController> ctl;
      try {
        ctl = DriveSettingController(ph);
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "get shared drive [{}] setting controller err", id.String());
      }
      model::SnapshotSetting setting;
      try {
        // The stored setting is read first and written back with just the enable flag changed, so
        // the rest of the schedule and the retention settings survive a status change.
        setting = ctl->GetSnapshotSetting(vask::ctx::Background());
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "get shared drive [{}] snapshot setting err", id.String());
      }
      setting.schedule.enable = enable;
      try {
        ctl->UpsertSnapshotSetting(vask::ctx::Background(), setting);
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "{} shared drive [{}] snapshot schedule err", enable ? "enable" : "disable",
                                  id.String());
      }
    } catch (const std::exception& e) {
      // Each step adds its own context to the error, and all of them end here. Nothing derived
      // from std::exception reaches the event source that triggered the call.
      d_.logger.Errorf("on update shared drive status: {}", e.what());
    }
  }

  // ---- overviews ----

  std::vector<model::PersonalDriveSnapshotSummary> GetPersonalDriveSnapshotOverview(const Ctx& ctx) override;
  std::vector<model::SharedDriveSnapshotSummary> GetSharedDriveSnapshotOverview(const Ctx& ctx) override;
  model::SnapshotOverview GetSnapshotOverview(const Ctx& ctx) override {
    model::SnapshotOverview o;
    try {
      // The two lists are built one after the other, and a failure of either fails the whole
      // overview, with a prefix telling which kind it was.
      o.personal_drives = GetPersonalDriveSnapshotOverview(ctx);
    } catch (const std::exception& e) {
      throw Error("get pd snapshot overview", e);
    }
    try {
      o.shared_drives = GetSharedDriveSnapshotOverview(ctx);
    } catch (const std::exception& e) {
      throw Error("get sd snapshot overview", e);
    }
    return o;
  }
  model::SnapshotScheduleOverview GetScheduleOverview(
      const Ctx& ctx, const std::vector<interfaces::ScheduleOverviewOption>& options) override;
  std::vector<model::SnapshotScheduleBusyDay> GetScheduleBusyDays(
      const Ctx& ctx, const std::vector<interfaces::ScheduleOverviewOption>& options) override;

 private:
  // The job getters reach the manager through this without owning it.
  class WeakFactory final : public interfaces::DriveControllerFactory {
   public:
    explicit WeakFactory(std::weak_ptr<ManagerImpl> m) : m_(std::move(m)) {}
    std::shared_ptr<interfaces::DriveController> DriveController(const model::drivepath::PathHelper& ph) override {
      auto m = m_.lock();
      // A scheduled job can fire after the manager is gone. It then gets an unavailable error in
      // place of a controller; while the call runs, the locked pointer keeps the manager alive.
      if (!m) throw vask::errors::Unavailable("snapshot manager stopped");
      return m->DriveController(ph);
    }

   private:
    std::weak_ptr<ManagerImpl> m_;
  };

  // Builds a parameterised IN clause: two ids for column "user_id" give "user_id IN ($1::uuid,
  // $2::uuid)" with the ids as arguments. The argument is pushed before the text is formatted, so
  // the size of the list is the 1-based placeholder number. The list must not be empty.
  static vask::database::Where InIDs(std::string_view column, const std::vector<Uuid>& ids) {
    std::string list;
    vask::database::Where w;
    for (const auto& id : ids) {
      w.args.push_back(id.String());
      list += fmt::format("{}${}::uuid", list.empty() ? "" : ", ", w.args.size());
    }
    w.clause = fmt::format("{} IN ({})", column, list);
    return w;
  }

  core::CoreDeps CoreDeps() const {
    // Uses a background context, so cleanup and recovery are not tied to the lifetime of a
    // request. The values are positional and must follow the field order of the struct.
    return core::CoreDeps{vask::ctx::Background(), d_.db,    d_.zdc,  d_.logger, d_.cleaner, core::Limits{},
                          d_.spawn,                d_.service_paths};
  }

  controller::Deps ControllerDeps() {
    controller::Deps c;
    // The aliasing constructor makes a pointer to the OverviewManager part that shares ownership
    // of the whole manager. A controller therefore keeps the manager alive, and storing a
    // controller inside the manager would create a cycle that is never freed.
    c.overview = std::shared_ptr<interfaces::OverviewManager>(shared_from_this(),
                                                              static_cast<interfaces::OverviewManager*>(this));
    c.db = d_.db;
    c.zdc = d_.zdc;
    c.scheduler = scheduler_;
    c.schedules = schedules_;
    c.personal_data_svc = d_.personal_data_svc;
    c.shared_data_svc = d_.shared_data_svc;
    c.cleaner = d_.cleaner;
    c.op_center = d_.op_center;
    c.hard_retention = s_.hard_retention;
    // Every controller gets the same hooks object, so a hook registered through one can still be
    // run by OnSnapshotDeletionComplete after that controller is gone.
    c.hooks = hooks_;
    c.subvol_items = d_.subvol_items;
    c.notifier = d_.notifier;
    c.recycle = d_.recycle;
    c.file_system_type = d_.file_system_type;
    c.logger = d_.logger;
    c.spawn = d_.spawn;
    c.service_paths = d_.service_paths;
    return c;
  }

  std::shared_ptr<controller::PersonalDriveController> Personal(const model::drivepath::PathHelper& ph) {
    Uuid id;
    try {
      id = access::GetUserID(*d_.db, ph.Username());
    } catch (const std::exception& e) {
      // Only a missing user is turned into the snapshot package's not-found error. Other failures,
      // such as a lost connection, are passed on unchanged so that they are not reported as an
      // unknown user.
      if (IsRecordNotFound(e)) throw Error("user", errors::ErrNotFound());
      throw;
    }
    // The job function is bound to the user's id, the same key Reset uses when it applies the
    // schedule.
    return controller::NewPersonalDriveController(ControllerDeps(), id, ph, pd_jobs_->GetScheduleJobFn(id));
  }

  std::shared_ptr<controller::SharedDriveController> Shared(const model::drivepath::PathHelper& ph) {
    Uuid id;
    try {
      id = access::GetSharedDriveID(*d_.db, ph.SharedDriveName());
    } catch (const std::exception& e) {
      // Maps a missing drive in the same way as Personal does for a user, with a prefix that names
      // the shared drive.
      if (IsRecordNotFound(e)) throw Error("shared drive", errors::ErrNotFound());
      throw;
    }
    return controller::NewSharedDriveController(ControllerDeps(), id, ph, sd_jobs_->GetScheduleJobFn(id));
  }

  int ProvisionState(const std::string& pool) const {
    try {
      // Without a callback every pool counts as provisioned. A lookup that throws gives 0, so
      // callers compare one number with kProvisioned and need no error handling of their own.
      return d_.provision_state ? d_.provision_state(pool) : kProvisioned;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // False (logged) when the last console restore failed or its record
  // cannot be read; a missing record counts as success.
  bool LastRestoreAllows(const std::string& what) {
    // Without the callback there is no restore record to consult, so the work is allowed. The text
    // passed in only completes the log message.
    if (!d_.last_restore_succeeded) return true;
    try {
      if (d_.last_restore_succeeded()) return true;
    } catch (const std::exception&) {
      d_.logger.Errorf("get restore record failed, {}", what);
      return false;
    }
    d_.logger.Warnf("last restore was failed, {}", what);
    return false;
  }

  void PoolReady(const std::string& pool) {
    // With no is_setup callback this starts as true and the loop is never entered, which also
    // keeps the empty function from being called.
    bool setup = !d_.is_setup;
    for (int attempt = 0; attempt < 4 && !setup; ++attempt) {
      // Waits between attempts but not before the first, so four attempts cost at most three
      // delays. The sleep blocks the thread that delivered the pool event.
      if (attempt > 0) std::this_thread::sleep_for(d_.setup_retry_delay);
      try {
        setup = d_.is_setup();
      } catch (const std::exception&) {
        setup = false;
      }
    }
    if (!setup) {
      d_.logger.Warnf("system not setup, skip storage pool {} ready handle", pool);
      return;
    }
    if (!LastRestoreAllows(fmt::format("skip storage pool {} ready handle", pool))) return;
    // Checked after the wait, so the state is that of the pool once the system is set up and not
    // when the event arrived.
    if (ProvisionState(pool) != kProvisioned) {
      d_.logger.Warnf("pool provision state is not success, skip storage pool {} ready handle", pool);
      return;
    }
    try {
      auto mismatches = Recover(pool);
      d_.logger.Infof("recover snapshots of storage pool {} successfully", pool);
      // The success message is logged before the mismatches are stored, because a mismatch is a
      // result of a recovery that worked, not a failure of it.
      StoreMismatches(pool, std::move(mismatches));
    } catch (const std::exception& e) {
      d_.logger.Errorf("failed to recover snapshots of storage pool {}: {}", pool, e.what());
    }
  }

  void StoreMismatches(const std::string& pool, std::vector<model::SnapshotMismatchDetails> list) {
    // The count is taken before the list is moved away. The store is updated even for an empty
    // list; only the log line depends on the count.
    const std::size_t n = list.size();
    mismatches_.Set(pool, std::string(kMismatchReason), std::move(list));
    if (n > 0) d_.logger.Infof("restore mismatches updated, pool: {}, count: {}", pool, n);
  }

  // The drive a restore runs on, and how many snapshots it deletes; none
  // (logged unless quiet) when it cannot be told.
  std::optional<controller::RestoreInfo> RestoreInfo() {
    try {
      return controller::GetDeleteRestoreSnapshotInfo(*scheduler_);
    } catch (const std::exception& e) {
      // Errors of the acceptable kind mean there is simply no restore to show and stay silent.
      // Others are logged, but the overview is still built without restore information.
      if (!controller::IsAcceptableRestoreInfoError(e))
        d_.logger.Errorf("failed to get delete restore snapshot info: {}", e.what());
      return std::nullopt;
    }
  }

  // The part of a setting that an overview row shows, in one shape for both drive kinds, so that
  // Fill does not depend on the kind.
  struct SettingMeta {
    Uuid id;
    std::int64_t max_snapshots = 0;
    bool paused = false;
    model::Time next{};
    model::SnapshotSchedule schedule;
  };

  template <typename Setting>
  SettingMeta Meta(const Setting& s, const Uuid& key, std::string_view label, Errors& errs) {
    // The fourth value, the next run time, stays at its default until the lookup below succeeds.
    SettingMeta m{s.setting.basic.id, s.setting.max_snapshots, s.setting.paused, {}, s.setting.schedule};
    try {
      m.next = schedules_->GetNextScheduledTime(key, s.setting.schedule);
    } catch (const std::exception& e) {
      // A disabled schedule has no next run, so that code leaves the time at its default without
      // an error. Other failures are collected, and the rest of the setting is still returned.
      if (!HasCode(e, errors::kCodeScheduleNotEnabled))
        errs.Add(fmt::format("get next scheduled time of {} {} err: {}", label, key.String(), e.what()));
    }
    return m;
  }

  template <typename O, typename Setting>
  std::vector<typename O::Row> Overview(const Ctx& ctx, const std::vector<Setting>& settings);

  static void Fill(model::SnapshotSummary& sum, const SettingMeta* m) {
    // A null pointer stands for a drive without a stored setting. Its summary keeps its initial
    // values, and Overview later uses the nil setting id to recognise such drives.
    if (m == nullptr) return;
    sum.setting_id = m->id;
    sum.max_count = m->max_snapshots;
    sum.paused = m->paused;
    sum.next_snapshot_time = m->next;
    sum.schedule = m->schedule;
  }

  Deps d_;
  Settings s_;
  // Shared with the controllers and job getters, so that every change to a schedule goes through
  // one instance.
  std::shared_ptr<schedule::ScheduleManager> schedules_;
  std::shared_ptr<task::Scheduler> scheduler_;
  std::shared_ptr<controller::HardRetentionHooks> hooks_;
  // Both getters are null until Init has run, and Personal, Shared and Reset dereference them
  // without a check.
  std::shared_ptr<schedule::ScheduleJobGetter> pd_jobs_;
  std::shared_ptr<schedule::ScheduleJobGetter> sd_jobs_;
  // Holds the recovery mismatches per pool in memory; PostRestore and PoolReady fill it, and
  // GetMismatches and DismissMismatches serve it.
  consolebackup::MismatchStore<model::SnapshotMismatchDetails> mismatches_;

};

// ---- the snapshot overview ----

// What differs between the two drive kinds' overviews.
struct PersonalOverview {
  using Row = model::PersonalDriveSnapshotSummary;
  // The left join keeps users who have no snapshots; their counts and last time arrive as NULL,
  // not 0. The inner join on policies drops users without an applied policy, and a policy quota of
  // 0 excludes its users as well.
  static constexpr std::string_view kRows =
      "SELECT users.id AS user_id, users.username, policies.id AS policy_id, policies.enable AS policy_enable, "
      "s.total_count, s.locked_count, s.last_snapshot_time FROM users "
      "JOIN policies ON users.applied_policy_id = policies.id "
      "LEFT JOIN (SELECT user_id, COUNT(*) as total_count, "
      "SUM(CASE WHEN locked = true THEN 1 ELSE 0 END) AS locked_count, "
      "MAX(created_at) as last_snapshot_time FROM personal_drive_snapshots GROUP BY user_id) s "
      "ON s.user_id = users.id WHERE policies.quota <> 0 ORDER BY users.username";
  // The label goes into errors about the next scheduled time, the kind into the log line about
  // storage sizes. They are equal here but differ for shared drives.
  static constexpr std::string_view kLabel = "personal drive";
  static constexpr std::string_view kKind = "personal drive";
  static void Load(Row& row, const vask::database::Row& r) {
    row.user_id = r.Get<Uuid>("user_id");
    row.username = r.Get<std::string>("username");
    row.storage_profile_id = r.Get<Uuid>("policy_id");
    row.storage_profile_enable = r.Get<bool>("policy_enable");
  }
  // Key and SettingKey must return the same id for the same drive, because Overview matches
  // settings, queued deletions and the restore owner to rows through it.
  static const Uuid& Key(const Row& row) { return row.user_id; }
  static const std::string& Name(const Row& row) { return row.username; }
  static const Uuid& SettingKey(const model::PersonalDriveSnapshotSetting& s) { return s.user_id; }
  static const std::map<Uuid, std::int64_t>& Queued(const controller::DeletionCounts& c) { return c.personal; }
  static std::map<std::string, model::SnapshotStorageInfo> Sizes(client::Daemon& zdc, const zdpath::ServicePaths& paths,
                                                                 const std::vector<std::string>& names) {
    return zdc::snapshot::GetPersonalDrivesStorageInfo(zdc, paths, names);
  }
};

// The shared drive counterpart, with the same member names as PersonalOverview, since Overview
// reaches them through its template parameter.
struct SharedOverview {
  using Row = model::SharedDriveSnapshotSummary;
  // Aggregates snapshots per drive before joining, so each drive gives one row however many
  // snapshots it has. Drives whose type is not 'shared' are left out.
  static constexpr std::string_view kRows =
      "SELECT d.id AS shared_drive_id, d.name AS shared_drive_name, d.status AS shared_drive_status, "
      "s.total_count, s.locked_count, s.last_snapshot_time FROM shared_drives d "
      "LEFT JOIN (SELECT shared_drive_id, COUNT(*) as total_count, "
      "SUM(CASE WHEN locked = true THEN 1 ELSE 0 END) AS locked_count, "
      "MAX(created_at) as last_snapshot_time FROM shared_drive_snapshots GROUP BY shared_drive_id) s "
      "ON s.shared_drive_id = d.id WHERE d.type = 'shared' ORDER BY d.name";
  static constexpr std::string_view kLabel = "drive";
  static constexpr std::string_view kKind = "shared drive";
  static void Load(Row& row, const vask::database::Row& r) {
    row.shared_drive_id = r.Get<Uuid>("shared_drive_id");
    row.shared_drive_name = r.Get<std::string>("shared_drive_name");
    row.shared_drive_status = r.Get<std::string>("shared_drive_status");
  }
  static const Uuid& Key(const Row& row) { return row.shared_drive_id; }
  static const std::string& Name(const Row& row) { return row.shared_drive_name; }
  static const Uuid& SettingKey(const model::SharedDriveSnapshotSetting& s) { return s.shared_drive_id; }
  static const std::map<Uuid, std::int64_t>& Queued(const controller::DeletionCounts& c) { return c.shared; }
  static std::map<std::string, model::SnapshotStorageInfo> Sizes(client::Daemon& zdc, const zdpath::ServicePaths& paths,
                                                                 const std::vector<std::string>& names) {
    return zdc::snapshot::GetSharedDrivesStorageInfo(zdc, paths, names);
  }
};

template <typename O, typename Setting>
std::vector<typename O::Row> ManagerImpl::Overview(const Ctx& ctx, const std::vector<Setting>& settings) {
  std::vector<typename O::Row> rows;
  {
    auto db = d_.db->WithContext(ctx);
    for (const auto& r : db.Query(O::kRows)) {
      typename O::Row row;
      // The summary part has the same columns in both queries and is loaded the same way; the
      // traits type adds only the columns that identify the drive.
      row.summary.Load(r);
      O::Load(row, r);
      rows.push_back(std::move(row));
    }
  }
  Errors errs;
  std::map<Uuid, SettingMeta> meta;
  // Settings are indexed by drive id, so each row finds its own without another query. Next-run
  // errors for single drives are only logged, since the rows are useful without that time.
  for (const auto& s : settings) meta[O::SettingKey(s)] = Meta(s, O::SettingKey(s), O::kLabel, errs);
  if (!errs.Empty()) d_.logger.Warnf("get setting meta map err: {}", errs.Text());

  auto restore = RestoreInfo();
  controller::DeletionCounts counts;
  try {
    counts = controller::GetSnapshotDeletionCountMap(d_.subvol_items);
  } catch (const std::exception& e) {
    // Unlike the restore lookup, a failure here ends the overview instead of showing rows without
    // the queued deletions.
    throw Error("get snapshot deletion cnt map", e);
  }
  const auto& queued = O::Queued(counts);
  std::vector<std::string> names;
  for (auto& row : rows) {
    const Uuid& key = O::Key(row);
    auto it = meta.find(key);
    Fill(row.summary, it == meta.end() ? nullptr : &it->second);
    // Any running restore with a known owner disables the trigger on all rows, while
    // restoring_drive marks only the row of the drive concerned.
    row.summary.restore_trigger_disabled = restore && !restore->owner.IsNil();
    row.summary.restoring_drive = restore && !restore->owner.IsNil() && restore->owner == key;
    // Snapshots the restore will delete and deletions already queued add up: a restore removing 3
    // with 2 more queued raises the count by 5.
    if (row.summary.restoring_drive) row.summary.deletion_count += restore->delete_count;
    if (auto c = queued.find(key); c != queued.end()) row.summary.deletion_count += c->second;
    // Only drives with a stored setting are asked for their size.
    if (!row.summary.setting_id.IsNil()) names.push_back(O::Name(row));
  }
  // The sizes are fetched in one call for all names, and only on ZFS. A failure is logged and
  // leaves coverage_size at its initial value, as does a name missing from the result.
  if (d_.file_system_type == "ZFS" && !names.empty()) {
    try {
      auto info = O::Sizes(*d_.zdc, *d_.service_paths, names);
      for (auto& row : rows)
        if (auto i = info.find(O::Name(row)); i != info.end()) row.summary.coverage_size = i->second.unprotected_bytes;
    } catch (const std::exception& e) {
      d_.logger.Errorf("failed to get {} storage info: {}", O::kKind, e.what());
    }
  }
  return rows;
}

std::vector<model::PersonalDriveSnapshotSummary> ManagerImpl::GetPersonalDriveSnapshotOverview(const Ctx& ctx) {
  return Overview<PersonalOverview>(ctx, GetPersonalDriveSnapshotSettings(ctx));
}

std::vector<model::SharedDriveSnapshotSummary> ManagerImpl::GetSharedDriveSnapshotOverview(const Ctx& ctx) {
  return Overview<SharedOverview>(ctx, GetSharedDriveSnapshotSettings(ctx));
}

// ---- the schedule overview ----

model::SnapshotScheduleOverview ManagerImpl::GetScheduleOverview(
    const Ctx& ctx, const std::vector<interfaces::ScheduleOverviewOption>& options) {
  interfaces::ScheduleOverviewConfig c{s_.schedule_overview_past, s_.schedule_overview_future};
  // Options are applied in order on top of the configured defaults, so a later one can override an
  // earlier one. Empty functions are skipped because calling them would throw.
  for (const auto& o : options)
    if (o) o(&c);
  std::string invalid;
  // The configured defaults pass through the same checks as the caller's values. Limits are
  // inclusive: with a maximum of 30, 30 days pass and 31 are refused. Only the first problem found
  // is reported.
  if (c.past_days < 0) {
    invalid = fmt::format("past days {} is lower than 0", c.past_days);
  } else if (c.past_days > s_.schedule_overview_max_past) {
    invalid = fmt::format("past days {} exceeds limit {}", c.past_days, s_.schedule_overview_max_past);
  } else if (c.future_days < 0) {
    invalid = fmt::format("future days {} is lower than 0", c.future_days);
  } else if (c.future_days > s_.schedule_overview_max_future) {
    invalid = fmt::format("future days {} exceeds limit {}", c.future_days, s_.schedule_overview_max_future);
  }
  if (!invalid.empty()) {
    d_.logger.Errorf("invalid schedule overview parameter: {}", invalid);
    throw vask::errors::Invalid(invalid);
  }

  const date::time_zone* zone = schedules_->Zone();
  // The clock is read once, so the day boundaries and the first scheduled day rest on the same
  // instant even if midnight passes during the call.
  const model::Time now = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  const auto today = date::floor<date::days>(zone->to_local(now));
  // Steps in calendar days and converts afterwards, so days of 23 or 25 hours are handled. Where a
  // clock change makes local midnight ambiguous or skips it, the explicit choice picks the earlier
  // instant or the moment of the change; without it the conversion would throw.
  const auto midnight = [&](int days) {
    return std::chrono::time_point_cast<model::Time::duration>(
        zone->to_sys(today + date::days(days), date::choose::earliest));
  };
  // The window starts at a local midnight and its end is exclusive. With 1 past and 2 future days
  // it runs from yesterday's midnight up to midnight(3), which covers yesterday, today and the
  // next two days.
  const model::Time start = midnight(-c.past_days);
  const model::Time end = midnight(c.future_days + 1);

  model::SnapshotScheduleOverview out;
  auto db = d_.db->WithContext(ctx);

  // The full names of the directory's users, one record per user per call.
  std::map<Uuid, model::UserFullName> names;
  // Captures the map by reference, so it may be defined before the names are loaded but must not
  // be called until then. A user without an entry gets a default name instead of an error.
  auto full_name = [&](const Uuid& user) {
    auto it = names.find(user);
    return it == names.end() ? model::UserFullName{} : it->second;
  };

  // Occurred runs.
  std::vector<model::PersonalDriveSnapshotRun> pd_runs;
  try {
    db.Find(model::PersonalDriveSnapshotRunsTable(), pd_runs,
            vask::database::Where{"personal_drive_snapshot_runs.created_at >= $1", {start}});
  } catch (const std::exception& e) {
    throw Error("get occurred runs", Error("get personal drive snapshot runs", e));
  }
  // Carries the drive name from the join beside the run, so no second lookup per run is needed.
  struct SharedRun {
    model::TaskRun run;
    Uuid drive_id, snapshot_id;
    std::string name;
  };
  std::vector<SharedRun> sd_runs;
  try {
    // The left join keeps runs whose drive row no longer exists. Their name column is NULL, and it
    // is tested before reading and replaced by an empty name.
    for (const auto& r : db.Query(
             "SELECT r.*, d.name AS shared_drive_name FROM shared_drive_snapshot_runs r "
             "LEFT JOIN shared_drives d ON d.id = r.shared_drive_id WHERE r.created_at >= $1",
             {start})) {
      model::SharedDriveSnapshotRun run;
      model::SharedDriveSnapshotRunsTable().Load(run, r);
      sd_runs.push_back({run.run, run.shared_drive_id, run.snapshot_id,
                         r.IsNull("shared_drive_name") ? "" : r.Get<std::string>("shared_drive_name")});
    }
  } catch (const std::exception& e) {
    throw Error("get occurred runs", Error("get shared drive snapshot runs", e));
  }
  try {
    // Has to happen before the loops below, since both the occurred and the scheduled runs take
    // their user names from this map.
    if (d_.user_full_names) names = d_.user_full_names();
  } catch (const std::exception& e) {
    throw Error("get occurred runs", Error("get nos user full names", e));
  }
  for (const auto& r : pd_runs) {
    model::SnapshotScheduleRun run;
    run.run = r.run;
    run.snapshot_id = r.snapshot_id;
    run.user = full_name(r.user_id);
    out.occurred_runs.push_back(std::move(run));
  }
  for (const auto& r : sd_runs) {
    model::SnapshotScheduleRun run;
    run.run = r.run;
    run.snapshot_id = r.snapshot_id;
    run.shared_drive = model::SnapshotScheduleRunSharedDrive{r.drive_id, r.name};
    out.occurred_runs.push_back(std::move(run));
  }

  // Scheduled runs.
  std::vector<model::PersonalDriveSnapshotSetting> pd;
  std::vector<model::SharedDriveSnapshotSetting> sd;
  try {
    try {
      pd = GetPersonalDriveSnapshotSettings(ctx);
    } catch (const std::exception& e) {
      throw Error("get personal drive snapshot settings", e);
    }
    try {
      sd = GetSharedDriveSnapshotSettings(ctx);
    } catch (const std::exception& e) {
      throw Error("get shared drive snapshot settings", e);
    }
    // Passes the run times of one drive for one day to the given callback. A disabled schedule is
    // skipped silently and an invalid one with a warning; any other error ends the whole overview.
    // The personal flag only affects the wording of messages.
    auto day_runs = [&](const Uuid& id, const model::SnapshotSchedule& schedule, model::Time from, bool personal,
                        const std::function<void(model::Time)>& add) {
      std::vector<model::Time> times;
      try {
        times = schedules_->ScheduleOfDay(id, from, schedule);
      } catch (const std::exception& e) {
        if (HasCode(e, errors::kCodeScheduleNotEnabled)) return;
        if (HasCode(e, vask::errors::codes::kCronInvalidSchedule)) {
          d_.logger.Warnf("failed to get snapshot schedule of {} {}: {}", personal ? "user" : "shared drive",
                          id.String(), e.what());
          return;
        }
        throw vask::errors::Internal(fmt::format("get schedule of day, {} {}, start {}: {}",
                                                 personal ? "user" : "shared drive", id.String(),
                                                 date::format("%FT%TZ", from), e.what()));
      }
      for (const auto& t : times) {
        // Stopping at the first time outside the window relies on the times being in ascending
        // order.
        if (t >= end) break;
        add(t);
      }
    };
    auto add_day = [&](model::Time from) {
      for (const auto& s : pd)
        day_runs(s.user_id, s.setting.schedule, from, true, [&](model::Time t) {
          model::SnapshotScheduleRun run;
          run.user = full_name(s.user_id);
          run.scheduled_at = t;
          out.scheduled_runs.push_back(std::move(run));
        });
      for (const auto& s : sd)
        day_runs(s.shared_drive_id, s.setting.schedule, from, false, [&](model::Time t) {
          model::SnapshotScheduleRun run;
          run.shared_drive = model::SnapshotScheduleRunSharedDrive{s.shared_drive_id, s.shared_drive_name};
          run.scheduled_at = t;
          out.scheduled_runs.push_back(std::move(run));
        });
    };
    // Today is asked for from the current instant, later days from their midnight. With 2 future
    // days the calls are now, midnight(1) and midnight(2); midnight(3) equals the end and stops
    // the loop. With 0 future days only the first call is made.
    add_day(now);
    for (int d = 1;; ++d) {
      const model::Time day = midnight(d);
      if (day >= end) break;
      add_day(day);
    }
  } catch (const std::exception& e) {
    throw Error("get scheduled runs", e);
  }

  // The comparison dereferences run, which is set on every occurred run above. The sort is stable,
  // so for equal times personal drives stay ahead of shared ones, in the order they were added.
  std::stable_sort(out.occurred_runs.begin(), out.occurred_runs.end(),
                   [](const auto& a, const auto& b) { return a.run->basic.created_at < b.run->basic.created_at; });
  std::stable_sort(out.scheduled_runs.begin(), out.scheduled_runs.end(),
                   [](const auto& a, const auto& b) { return a.scheduled_at < b.scheduled_at; });
  return out;
}

std::vector<model::SnapshotScheduleBusyDay> ManagerImpl::GetScheduleBusyDays(
    const Ctx& ctx, const std::vector<interfaces::ScheduleOverviewOption>& options) {
  model::SnapshotScheduleOverview o;
  try {
    o = GetScheduleOverview(ctx, options);
  } catch (const std::exception& e) {
    throw Error("get schedule busy days", e);
  }
  const date::time_zone* zone = schedules_->Zone();
  std::map<std::string, std::int64_t> per_day;
  // Only scheduled runs are counted, so past days contribute nothing and today counts with what is
  // still listed as scheduled.
  for (const auto& r : o.scheduled_runs) ++per_day[DateText(zone, r.scheduled_at)];
  std::vector<model::SnapshotScheduleBusyDay> out;
  for (const auto& [day, n] : per_day)
    if (n >= s_.schedule_busy_day_threshold) out.push_back({day, n});
  return out;
}

}  // namespace

void OnSharedDriveChanged(const std::shared_ptr<Manager>& manager, vask::observer::subject::Observable& subject) {
  // The subscriber holds the manager weakly, so a registration left in the subject does not keep
  // it alive.
  std::weak_ptr<Manager> weak = manager;
  subject.Register(vask::observer::subscriber::New([weak](const std::any& v) {
    // The pointer form of any_cast gives null for a payload of another type instead of throwing.
    // Updates that did not touch the status are dropped as well, which spares reading and writing
    // the setting for them.
    const auto* e = std::any_cast<shareddriveevent::Event>(&v);
    if (e == nullptr || e->action != shareddriveevent::Action::kUpdate ||
        !shareddriveevent::HasUpdateStatus(e->Extras()))
      return;
    if (auto m = weak.lock())
      m->OnSharedDriveStatusChanged(e->shared_drive.basic.id, e->shared_drive.name, e->shared_drive.status);
  }));
}

std::shared_ptr<Manager> NewManager(Deps deps, Settings settings) {
  auto m = std::make_shared<ManagerImpl>(std::move(deps), settings);
  // Init needs the owning pointer created on the line before, so callers have to obtain a manager
  // through this function.
  m->Init();
  return m;
}

}  // namespace sundrel::snapshot::manager

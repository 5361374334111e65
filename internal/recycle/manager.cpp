/*
 * Stores the recycle-bin switches, carries them to the daemon or the SMB share, and leaves the
 * folder work to the Migrator. Both setters do their outside work inside the database transaction,
 * so an exception from it keeps the new value from being stored. The entry points by path and by
 * pool first find drive ids and then go through Migrate. Between Start and Stop a thread calls
 * TickOnce, which shares the Migrator with direct callers.
 */
#include "internal/recycle/manager.h"

#include <condition_variable>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/model/basic.h"
#include "internal/model/system/service.h"
#include "internal/recycle/errors.h"
#include "internal/zdpath/drive_path.h"
#include "vask/errors/error.h"

namespace sundrel::recycle {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

}  // namespace

Manager::Manager(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, const zdpath::ServicePaths& paths,
                 std::shared_ptr<Daemon> zdc, std::shared_ptr<Notifier> notifier,
                 std::shared_ptr<AnalyticsReporter> analytics, Options options)
    : logger_(logger),
      db_(db),
      paths_(paths),
      zdc_(std::move(zdc)),
      mg_(MigratorDeps{.logger = logger,
                       .db = db,
                       .service_paths = &paths,
                       .notifier = std::move(notifier),
                       .analytics = std::move(analytics),
                       .file_system_type = std::move(options.file_system_type),
                       .now = std::move(options.now)}),
      interval_(options.migrate_interval) {
  // With a zero or negative period the wait in the retry loop would time out at once and the loop
  // would spin.
  if (interval_ <= std::chrono::nanoseconds::zero()) {
    logger_.Warnf("samba recycle migrate interval {} is not positive, using {}",
                  std::chrono::duration_cast<std::chrono::milliseconds>(interval_), kDefaultMigrateInterval);
    interval_ = kDefaultMigrateInterval;
  }
}

// Joins the retry thread while the Migrator it works on still exists.
Manager::~Manager() { Stop(); }

vask::observer::hooks::Handle Manager::AddPostSetSharedDriveFns(std::vector<PostSetSharedDriveFn> fns) {
  vask::observer::hooks::Handle handle;
  // One handle adopts each registration, so releasing it takes the whole group back.
  for (auto& fn : fns) handle.Adopt(post_set_fns_.Add(std::move(fn)));
  return handle;
}

void Manager::ApplyPersonalDriveRecycleToZDC() {
  bool enabled = false;
  try {
    enabled = PersonalDriveEnabled();
  } catch (const std::exception& e) {
    throw Error("read personal drive recycle state failed", e);
  }
  SwitchDaemon(enabled, "activate personal drive recycle failed", "deactivate personal drive recycle failed");
  logger_.Infof("personal drive recycle state applied to ZDC: enabled={}", enabled);
}

void Manager::SwitchDaemon(bool enabled, std::string_view activate_failed, std::string_view deactivate_failed) {
  try {
    // Thrown inside the try, so a missing daemon gets the same phrase of direction as a refusal by
    // one.
    if (!zdc_) throw Error(Kind::kUnavailable, "no configuration daemon");
    zdc_->SetPersonalDriveRecycle(enabled);
  } catch (const std::exception& e) {
    throw Error(std::string(enabled ? activate_failed : deactivate_failed), e);
  }
}

void Manager::Init() { ApplyPersonalDriveRecycleToZDC(); }

void Manager::Start() {
  std::lock_guard lock(mu_);
  // A second Start while the task is held does nothing; assigning a new jthread would stop and
  // join the running one.
  if (retry_.joinable()) return;
  retry_ = std::jthread([this, interval = interval_](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false and nothing notifies cv, so this is a sleep that a stop
    // request cuts short. The wait comes first and starts anew after each beat: with 10 minutes, a
    // Start at 12:00 beats at 12:10, and if that takes 2 minutes, next at 12:22.
    while (!cv.wait_for(lock, stop, interval, [] { return false; })) {
      // wait_for returns false for a stop as well as for a timeout; this check tells them apart,
      // so no beat runs after a stop that ended the wait.
      if (stop.stop_requested()) return;
      lock.unlock();
      TickOnce();
      lock.lock();
    }
  });
}

void Manager::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock and joined outside it: a second Stop finds nothing to join, and mu_
    // is not held for the length of a beat. A later Start brings back the retry but not the
    // post-set functions.
    task = std::move(retry_);
  }
  // The hooks hold the managers that registered them: a stopped manager
  // lets them go (a later switch is refused as when none was added).
  post_set_fns_.Clear();
  if (task.joinable()) {
    task.request_stop();
    // TickOnce is not given the stop token, so a beat under way runs to its end before this
    // returns.
    task.join();
  }
}

void Manager::PostRestore() {
  try {
    ApplyPersonalDriveRecycleToZDC();
  } catch (const std::exception& e) {
    logger_.Errorf("apply personal drive recycle to ZDC failed: {}", e.what());
  }
}

bool Manager::PersonalDriveEnabled() { return mg_.PersonalDriveEnabled(); }

void Manager::SetPersonalDrive(const model::NosUser&, bool enabled) {
  bool current = false;
  try {
    current = PersonalDriveEnabled();
  } catch (const std::exception& e) {
    throw Error("read current pd recycle state", e);
  }
  if (current == enabled) return;
  // The row is written before the daemon is told, because a request cannot be rolled back: a
  // failed write sends nothing, and a refusal throws out of the transaction and undoes the write.
  db_->Transaction([&](vask::database::Executor& tx) {
    try {
      tx.Exec(
          "INSERT INTO services (id, name, enable) VALUES ($1, $2, $3) "
          "ON CONFLICT (id) DO UPDATE SET enable = EXCLUDED.enable",
          {model::ServicePersonalDriveRecycleBinID.String(), model::kServiceNameSambaRecyclePersonalDrive, enabled});
    } catch (const std::exception& e) {
      throw Error("upsert samba recycle personal drive service row", e);
    }
    SwitchDaemon(enabled, "activate samba recycle personal drive", "deactivate samba recycle personal drive");
  });
  logger_.Infof("samba recycle personal drive set to {}", enabled);
}

void Manager::SetSharedDrive(const vask::ctx::Context& ctx, const model::Uuid& drive_id, bool enabled) {
  // One snapshot serves both the check and the calls below, so functions added or removed
  // meanwhile do not change this switch.
  const auto fns = post_set_fns_.Snapshot();
  // Without a function that rewrites the share, a stored flag would report
  // a change that SMB never sees.
  if (fns.empty()) {
    throw Error(Kind::kUnavailable, std::string(kErrSharedDriveSMBConfigNotAvailable),
                std::string(kErrSharedDriveSMBConfigNotAvailable));
  }
  model::SharedDrive drive;
  try {
    // The type is part of the lookup, so the id of another kind of drive fails here as not found.
    db_->First(model::SharedDrivesTable(), drive,
               vask::database::Where{"id = $1 AND type = $2", {drive_id.String(), model::kDriveTypeShared}});
  } catch (const std::exception& e) {
    throw Error(fmt::format("get shared drive {}", drive_id.String()), e);
  }
  if (drive.samba_recycle_enabled == enabled) return;
  db_->Transaction(ctx, [&](vask::database::Executor& tx) {
    if (enabled) {
      try {
        // Runs before the flag is stored, so a drive whose folders could not be migrated is not
        // marked enabled. Migrate is not given tx, and the failure row it records outlives the
        // rollback.
        mg_.Migrate(drive_id, model::kDriveTypeShared, kTriggerSetSharedDrive);
      } catch (const std::exception& e) {
        // Keeps the kind of the cause and adds the code by which callers recognise a failed
        // migration.
        throw Error(vask::errors::KindOf(e), std::string(kErrSambaRecycleMigrateFailed), e,
                    std::string(kErrSambaRecycleMigrateFailed));
      }
    }
    try {
      tx.Exec("UPDATE shared_drives SET samba_recycle_enabled = $1 WHERE id = $2", {enabled, drive_id.String()});
    } catch (const std::exception& e) {
      throw Error(fmt::format("update samba_recycle_enabled for {}", drive_id.String()), e);
    }
    // The drive was read before the update, so its copy is brought in line here; the functions
    // then see the new flag both in it and through tx. The first one that throws skips the rest
    // and rolls back.
    drive.samba_recycle_enabled = enabled;
    for (const auto& fn : fns) {
      try {
        fn(tx, drive);
      } catch (const std::exception& e) {
        throw Error(fmt::format("post-set shared drive {}", drive.name), e);
      }
    }
  });
  logger_.Infof("shared drive {} samba_recycle_enabled set to {}", drive.name, enabled);
}

void Manager::Migrate(const model::Uuid& drive_id, std::string_view drive_type, std::string_view trigger) {
  mg_.Migrate(drive_id, drive_type, trigger);
}

void Manager::MigrateByPath(const std::string& path, std::string_view trigger) {
  zdpath::DrivePathPtr drive;
  try {
    drive = zdpath::ParseDrivePath(paths_, path).drive;
  } catch (const std::exception& e) {
    logger_.Warnf("samba recycle migrate by path: parse {}: {}", path, e.what());
    return;
  }
  // A snapshot's path also names its drive, and without this check it would migrate the live one.
  if (!drive || drive->IsSnapshot()) return;
  const std::string& name = drive->DriveName();
  if (drive->IsShared()) {
    std::optional<vask::database::Row> row;
    try {
      row = db_->QueryRow("SELECT id::text FROM shared_drives WHERE name = $1 AND type = $2",
                          {name, model::kDriveTypeShared});
    } catch (const std::exception& e) {
      logger_.Warnf("samba recycle migrate: lookup shared drive {}: {}", name, e.what());
      return;
    }
    if (!row) return;
    // Outside the try: a failed lookup is only logged, but a failed migration reaches the caller.
    return Migrate(model::Uuid::MustParse(row->Get<std::string>(0)), model::kDriveTypeShared, trigger);
  }
  if (drive->IsPersonal()) {
    std::optional<vask::database::Row> row;
    try {
      // A personal drive is identified by its user's applied policy, so that id goes to Migrate
      // and not the user's own.
      row = db_->QueryRow("SELECT applied_policy_id::text FROM users WHERE username = $1", {name});
    } catch (const std::exception& e) {
      logger_.Warnf("samba recycle migrate: lookup personal drive {}: {}", name, e.what());
      return;
    }
    if (!row || row->IsNull(0)) return;
    const auto policy = model::Uuid::MustParse(row->Get<std::string>(0));
    if (policy.IsNil()) return;
    return Migrate(policy, model::kDriveTypePersonal, trigger);
  }
}

void Manager::MigratePersonalDrivesOfPool(const std::string& pool_id, std::string_view trigger) {
  vask::database::Result rows;
  try {
    // The join leaves out users without an applied policy. Rows are per user, so two users with
    // the same policy lead to two Migrate calls with one id.
    rows = db_->Query(
        "SELECT u.username, u.applied_policy_id::text FROM users u JOIN policies p ON p.id = u.applied_policy_id "
        "WHERE p.storage_pool_id = $1 ORDER BY u.username",
        {pool_id});
  } catch (const std::exception& e) {
    logger_.Warnf("personal drive on-pool-ready: get personal drives of pool {} err: {}", pool_id, e.what());
    return;
  }
  for (const auto& row : rows) {
    const std::string username = row.Get<std::string>(0);
    // The try is inside the loop so that one drive's failure does not keep the following ones from
    // migrating.
    try {
      Migrate(model::Uuid::MustParse(row.Get<std::string>(1)), model::kDriveTypePersonal, trigger);
    } catch (const std::exception& e) {
      logger_.Warnf("personal drive on-pool-ready: migrate samba recycle perms ({}) err: {}", username, e.what());
    }
  }
}

std::string Manager::SharedDriveStatus(const model::Uuid& drive_id) { return mg_.SharedDriveStatus(drive_id); }

std::string Manager::PersonalDriveAggregateStatus() { return mg_.PersonalDriveAggregateStatus(); }

void Manager::TickOnce() { mg_.TickOnce(); }

}  // namespace sundrel::recycle

/*
 * Fills the database copies on the pools from PostgreSQL in numbered steps, run by one background
 * worker. Start launches RunWithRetry, which calls Apply until it succeeds or a stop is requested.
 * Apply runs the steps above the stored version in order and stores each number once its step has
 * succeeded. Steps 2 and 3 share a frame: ForEachTask picks the tasks, WithTaskDB opens a task's
 * database, and Step records a failure, so one broken task fails the attempt but the other tasks
 * are still copied. Service builds the migrator on first use.
 */
#include "internal/protect/m365backup/service/volume_migrations.h"

#include "internal/protect/m365backup/service/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/keyval/keyval.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "internal/protect/m365backup/volumedb/volume_db.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

// The texts of the collected errors, one a line.
Error Joined(const std::vector<Error>& errors) {
  std::string text;
  for (const Error& e : errors) text += (text.empty() ? "" : "\n") + std::string(e.what());
  return Error(Kind::kInternal, text);
}

}  // namespace

// Values below a second take the largest unit that fits. For 1500 us, d is 1500000 ns, so
// frac(1500000, 1000000) gives 1.5 and the result is "1.5ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string sign = d < nanoseconds::zero() ? "-" : "";
  if (d < nanoseconds::zero()) d = -d;
  // Below a second: the largest unit that gives a whole or fractional number.
  auto frac = [](std::int64_t value, std::int64_t unit) {
    std::string out = std::to_string(value / unit);
    if (const std::int64_t rest = value % unit; rest != 0) {
      // Padded to as many digits as the unit has zeros, so that leading zeros survive: 1050000000
      // ns leaves 50000000, written as 050000000, trimmed to 05 and joined as 1.05.
      std::string digits = fmt::format("{:0{}}", rest, std::to_string(unit).size() - 1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };
  const std::int64_t ns = d.count();
  if (d < microseconds(1)) return sign + std::to_string(ns) + "ns";
  if (d < milliseconds(1)) return sign + frac(ns, 1000) + "us";
  if (d < seconds(1)) return sign + frac(ns, 1000000) + "ms";
  std::string out;
  const std::int64_t h = duration_cast<hours>(d).count();
  const std::int64_t m = duration_cast<minutes>(d).count() % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written even when zero once there are hours: one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // The remainder below a minute keeps its fraction: 90 s leaves 30000000000 ns, which ends
  // "1m30s".
  return sign + out + frac(ns % 60000000000, 1000000000) + "s";
}

VolumeMigrator::VolumeMigrator(Deps deps) : deps_(std::move(deps)) {}

VolumeMigrator::~VolumeMigrator() { Stop(); }

void VolumeMigrator::Start() {
  std::lock_guard lock(mu_);
  // A worker that has finished is still joinable, so another Start does nothing until Stop has
  // taken the thread away.
  if (worker_.joinable()) return;
  worker_ = std::jthread([this](std::stop_token stop) { RunWithRetry(stop); });
}

void VolumeMigrator::Stop() {
  // The thread is moved out under the lock but joined after its release, so a long attempt does
  // not block a caller of Start on mu_. Once it is moved out, another Stop finds nothing to join
  // and a new Start can launch a fresh worker.
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }
}

int VolumeMigrator::GetVersion() {
  nlohmann::json value;
  try {
    keyval::DBKeyVal(deps_.db).Get(kVolumeMigrationVersionKey, value);
  } catch (const std::exception& e) {
    // Just a missing record counts as version 0. Other failures are passed on, since reading them
    // as 0 would run the finished migrations again.
    if (vask::errors::HasCode(e, db::kErrRecordNotFound)) return 0;
    throw;
  }
  if (!value.is_number_integer()) {
    throw Error(Kind::kInvalid, fmt::format("unmarshal value failed: not a version: {}", value.dump()));
  }
  return value.get<int>();
}

void VolumeMigrator::RunWithRetry(std::stop_token stop) {
  // A database at the latest version ends the worker here without a log line. A failed read is not
  // final: the loop follows, where Apply reads the version again and a failure is retried.
  try {
    if (GetVersion() >= kLatestVolumeMigration) return;
  } catch (const std::exception& e) {
    deps_.logger.Warnf("volume migration: failed to get current version: {}", e.what());
  }
  // Doubling from the first wait up to the longest, not varied, without end.
  vask::retry::Backoff backoff(
      {.initial = deps_.first_retry, .multiplier = 2, .randomization = 0, .max_interval = deps_.max_retry});
  for (int attempt = 1;; ++attempt) {
    std::chrono::milliseconds delay{0};
    try {
      Apply();
      return;
    } catch (const std::exception& e) {
      // With the default settings the waits are 2, 4, 8 and 16 s, then 30 s each time.
      delay = backoff.Next().value_or(deps_.max_retry);
      deps_.logger.Warnf("volume migration attempt {} failed: {}, retrying in {}", attempt, e.what(),
                         FormatDuration(delay));
    }
    // Nothing notifies this local variable; it gives a timed wait that the stop token can cut
    // short. The predicate stays false, so a spurious wakeup goes back to waiting and wait_for
    // returns false even on a stop. The stop_requested check is therefore what ends the loop.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (cv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested()) return;
  }
}

void VolumeMigrator::Apply() {
  int version = 0;
  try {
    version = GetVersion();
  } catch (const std::exception& e) {
    throw Error("get current migration version", e);
  }
  using Step = void (VolumeMigrator::*)();
  // Migration n sits at index n - 1. Raising kLatestVolumeMigration without adding an entry would
  // leave a null pointer in the last place.
  static constexpr Step kSteps[kLatestVolumeMigration] = {&VolumeMigrator::RunV1, &VolumeMigrator::RunV2,
                                                          &VolumeMigrator::RunV3};
  // With 1 stored, migrations 2 and 3 run; with 3 stored, none does.
  for (int n = version + 1; n <= kLatestVolumeMigration; ++n) {
    deps_.logger.Infof("running volume migration v{}", n);
    try {
      (this->*kSteps[n - 1])();
    } catch (const std::exception& e) {
      throw Error(fmt::format("volume migration v{}", n), e);
    }
    // Stored before the next migration begins: if 3 fails, the version stays at 2 and the next
    // attempt starts with 3. If storing fails, the migration just done runs again.
    try {
      keyval::DBKeyVal(deps_.db).Store(kVolumeMigrationVersionKey, n);
    } catch (const std::exception& e) {
      throw Error(fmt::format("volume migration v{}: persist version", n), e);
    }
    deps_.logger.Infof("volume migration v{} completed", n);
  }
}

namespace {

// The frame of every migration: each task whose directory exists gets
// `work` (pool path, task directory, task); errors are collected.
void ForEachTask(int n, store::TaskStore& store, const StoragePoolPathFunc& resolve, const vask::logger::Logger& log,
                 const std::function<void(const std::string&, const std::string&, const model::M365BackupTask&,
                                          std::vector<Error>&)>& work) {
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store.ListTasks();
  } catch (const std::exception& e) {
    throw Error("list tasks", e);
  }
  std::vector<Error> errors;
  for (const model::M365BackupTask& t : tasks) {
    std::string pool_path;
    try {
      pool_path = resolve(t.storage_pool_id);
    } catch (const std::exception& e) {
      // No folder can exist for a pool id that names none.
      log.Warnf("volume migration v{}: task {}: no service path for pool {}, skipping: {}", n, t.id,
                t.storage_pool_id, e.what());
      // No error is recorded, so this task does not hold the version back.
      continue;
    }
    const std::string dir = TaskDirOf(pool_path, t.id);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      // A missing directory is passed over in the same way, while another stat error, such as
      // denied access, is recorded and fails the attempt.
      if (errno == ENOENT) continue;
      const Error cause(Kind::kInternal,
                        fmt::format("stat {}: {}", dir, std::error_code(errno, std::generic_category()).message()));
      log.Warnf("volume migration v{}: task {}: stat task path: {}", n, t.id, cause.what());
      errors.emplace_back(fmt::format("task {}: stat task path", t.id), cause);
      continue;
    }
    // Failures are expected in `errors`. An exception from `work` is not caught here and would end
    // the loop before the remaining tasks.
    work(pool_path, dir, t, errors);
  }
  // Thrown after the loop, when the other tasks have had their turn; Apply then leaves the version
  // unchanged.
  if (!errors.empty()) throw Joined(errors);
}

// Runs `fill` on the task's task.db, opened for migration n and closed
// after; an open failure is logged and recorded.
void WithTaskDB(int n, const std::string& dir, const model::M365BackupTask& t, const vask::logger::Logger& log,
                std::vector<Error>& errors, const std::function<void(volumedb::TaskVolumeDB&)>& fill) {
  std::shared_ptr<volumedb::TaskVolumeDB> tdb;
  try {
    tdb = volumedb::TaskVolumeDB::Open(dir + "/task.db");
  } catch (const std::exception& e) {
    log.Warnf("volume migration v{}: task {}: open volume db: {}", n, t.id, e.what());
    errors.emplace_back(fmt::format("task {}: open volume db", t.id), e);
    return;
  }
  // This handler records nothing itself, so work that can fail belongs inside Step. Stopping the
  // exception here also lets Close run and the next task follow.
  try {
    fill(*tdb);
  } catch (const std::exception&) {
    // Recorded by the step that failed.
  }
  tdb->Close();
}

// Runs `step` on the open task.db; a failure is logged as `what` and recorded.
void Step(int n, const char* what, const model::M365BackupTask& t, const vask::logger::Logger& log,
          std::vector<Error>& errors, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log.Warnf("volume migration v{}: task {}: {}: {}", n, t.id, what, e.what());
    errors.emplace_back(fmt::format("task {}: {}", t.id, what), e);
    // Rethrown to leave `fill` at once; otherwise the empty list after a failed query would pass
    // for a task with nothing to copy.
    throw;
  }
}

}  // namespace

// Adds nothing to the error list, so a failure that MigrateOneTask logs without throwing lets the
// version move on.
void VolumeMigrator::RunV1() {
  ForEachTask(1, *deps_.store, deps_.resolve_pool_path, deps_.logger,
              [&](const std::string& pool_path, const std::string&, const model::M365BackupTask& t,
                  std::vector<Error>&) { deps_.console_backup->MigrateOneTask(pool_path, t); });
}

void VolumeMigrator::RunV2() {
  ForEachTask(2, *deps_.store, deps_.resolve_pool_path, deps_.logger,
              [&](const std::string&, const std::string& dir, const model::M365BackupTask& t,
                  std::vector<Error>& errors) {
                WithTaskDB(2, dir, t, deps_.logger, errors, [&](volumedb::TaskVolumeDB& tdb) {
                  std::vector<model::BackupState> states;
                  Step(2, "query backup states", t, deps_.logger, errors,
                       [&] { states = store::TaskDB(deps_.store->GetDB(), t.id).GetAllBackupStates(); });
                  std::vector<volumedb::VolumeBackupState> rows;
                  for (const model::BackupState& s : states) rows.push_back(volumedb::ToVolumeBackupState(s));
                  if (rows.empty()) return;
                  Step(2, "write backup states", t, deps_.logger, errors, [&] { tdb.WriteBackupStates(rows); });
                });
              });
}

void VolumeMigrator::RunV3() {
  ForEachTask(3, *deps_.store, deps_.resolve_pool_path, deps_.logger,
              [&](const std::string&, const std::string& dir, const model::M365BackupTask& t,
                  std::vector<Error>& errors) {
                WithTaskDB(3, dir, t, deps_.logger, errors, [&](volumedb::TaskVolumeDB& tdb) {
                  std::vector<volumedb::VolumeSnapshot> rows;
                  Step(3, "query snapshots", t, deps_.logger, errors, [&] {
                    // A snapshot row points to its state by backup_state_id, while the copy names
                    // entity type, entity id and service instead; the join supplies these and
                    // limits the rows to this task.
                    for (const db::Row& r : deps_.store->GetDB()->Query(
                             "SELECT bs.entity_type, bs.entity_id, bs.service, s.version, s.created_at "
                             "FROM m365_snapshots s JOIN m365_task_service_backup_states bs "
                             "ON bs.id = s.backup_state_id WHERE bs.task_id = $1::uuid",
                             {t.id})) {
                      // PostgreSQL has no unsigned integers, so the version is read as a signed
                      // 64-bit value and converted.
                      rows.push_back({r.Get<int>("entity_type"), r.Get<std::string>("entity_id"),
                                      r.Get<int>("service"), static_cast<std::uint64_t>(r.Get<std::int64_t>("version")),
                                      r.Get<model::TimePoint>("created_at")});
                    }
                  });
                  if (rows.empty()) return;
                  Step(3, "write snapshots", t, deps_.logger, errors, [&] { tdb.WriteSnapshots(rows); });
                });
              });
}

// Takes effect when called before the first VolumeMigrations(), which copies both values into the
// migrator; an existing migrator keeps its waits.
void Service::SetVolumeMigrationRetry(std::chrono::milliseconds first, std::chrono::milliseconds max) {
  std::lock_guard lock(volume_migrator_mu_);
  volume_migration_first_retry_ = first;
  volume_migration_max_retry_ = max;
}

// The migrator holds plain pointers to store_ and console_backup_, so both must outlive its
// worker, which the migrator's destructor joins.
VolumeMigrator& Service::VolumeMigrations() {
  std::lock_guard lock(volume_migrator_mu_);
  if (!volume_migrator_) {
    volume_migrator_ = std::make_unique<VolumeMigrator>(VolumeMigrator::Deps{
        .store = &store_,
        .resolve_pool_path = resolve_pool_path_,
        .console_backup = &console_backup_,
        .db = store_.GetDB(),
        .logger = logger_,
        .first_retry = volume_migration_first_retry_,
        .max_retry = volume_migration_max_retry_,
    });
  }
  return *volume_migrator_;
}

}  // namespace sundrel::protect::m365backup::service

/*
 * Starts, pauses, resumes and cancels data scrubs of storage pools, on request or on a schedule,
 * and records them as runs in the repository. An operation checks the pool and the active run,
 * calls the storage service, then reports an event and notifies of the status change. Storage
 * events carry a run onward: progress moves it from pending to in progress, and completion
 * collects the statistics and finalizes it. As the storage may show an action late, expected_
 * holds the status an action should lead to for a short while. Init has to run before scheduled
 * scrubs fire.
 */
#include "internal/datascrubbing/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/cron/scheduler.h"
#include "internal/datascrubbing/errors.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/drive_path.h"
#include "internal/storage/errors.h"
#include "internal/storage/events.h"
#include "internal/storage/lvm_scrub.h"
#include "internal/storage/service.h"
#include "internal/storage/zfs_scrub.h"
#include "proto/sysevent/storage_dataScrubbing.pb.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/timeutil/zone.h"

namespace sundrel::datascrubbing {
namespace {

namespace pb = sundrel::sysevent;
using vask::errors::Error;
using vask::errors::Kind;

model::Time Now() { return std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now()); }

bool IsZFS(const std::string& fs_type) { return fs_type == "ZFS"; }

// How long the status an action changed to stands while the pool still reads
// as before; a storage task that never shows gives the pool's status back.
constexpr std::chrono::minutes kActionSettleTime{2};

// The display name goes into the data part and the id into the panel part of the message, so M
// must have both.
template <typename M>
std::unique_ptr<M> PoolMessage(const std::string& pool_name, const std::string& pool_id) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_storagepool(pool_name);
  m->mutable_panel_data()->mutable_storagepool()->set_id(pool_id);
  return m;
}

template <typename M>
std::unique_ptr<M> AdminMessage(const std::string& admin, const std::string& user_id, const std::string& pool_name,
                                const std::string& pool_id) {
  auto m = PoolMessage<M>(pool_name, pool_id);
  m->mutable_data()->set_admin(admin);
  m->mutable_panel_data()->mutable_performedby()->set_id(user_id);
  return m;
}

// "a/./b//c" → "a/b/c", without touching the file system; ".." climbs.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is inclusive because a path ending in a slash leaves i equal to the size; the empty
  // part found there is dropped.
  while (i <= p.size()) {
    const auto j = p.find('/', i);
    const auto part = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part == "..") {
      // At the top there is nothing to remove, so the result cannot climb above its start:
      // "../../a" gives "a" and "a/../../b" gives "b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A full name wins. Otherwise first and last name are joined and trimmed, so a missing first name
// leaves no leading space, and two empty names give "Unknown User".
std::string OwnerName(const model::UserFullName& u) {
  if (!u.full_name.empty()) return u.full_name;
  std::string n = u.first_name + " " + u.last_name;
  const auto b = n.find_first_not_of(' ');
  if (b == std::string::npos) return "Unknown User";
  return n.substr(b, n.find_last_not_of(' ') - b + 1);
}

// Makes every missing folder of `rel` below `root` (mode 0755) without
// following a link, and gives the handle of the last one.
vask::files::UniqueFd MakeFoldersBeneath(const std::string& root, const std::string& rel) {
  // The service path is the program's own folder of the pool; it may not
  // exist yet on a pool that never stored anything there.
  std::error_code ec;
  // The error code is not looked at, because the open that follows fails when the folder could not
  // be made and reports the reason.
  std::filesystem::create_directories(root, ec);
  vask::files::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.Valid()) throw Error(Kind::kInternal, fmt::format("open {}: {}", root, std::strerror(errno)));
  std::string seen = root;
  // Splits rel at slashes and drops empty parts, so "a//b/" gives "a" and "b".
  for (const auto& part : std::vector<std::string>{[&] {
         std::vector<std::string> v;
         std::size_t i = 0;
         while (i < rel.size()) {
           auto j = rel.find('/', i);
           if (j == std::string::npos) j = rel.size();
           if (j > i) v.emplace_back(rel.substr(i, j - i));
           i = j + 1;
         }
         return v;
       }()}) {
    zdpath::ValidateFileName(part);
    seen += "/" + part;
    // An existing entry is accepted here whatever it is; the openat below then refuses it unless
    // it is a real folder and not a link.
    if (::mkdirat(dir.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      throw Error(Kind::kInternal, fmt::format("mkdir {}: {}", seen, std::strerror(errno)));
    }
    // Each step opens relative to the handle of the folder above, not by the full path, so
    // renaming or replacing a parent meanwhile cannot lead the walk elsewhere.
    vask::files::UniqueFd next(::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!next.Valid()) throw Error(Kind::kInternal, fmt::format("open {}: {}", seen, std::strerror(errno)));
    dir = std::move(next);
  }
  return dir;
}

// Writes the file in the open folder under a temporary name and renames it
// over `name`, so that a reader sees the old file or the whole new one.
void WriteFileAt(int dir, const std::string& name, const std::string& data) {
  const std::string tmp = "." + name + ".tmp";
  ::unlinkat(dir, tmp.c_str(), 0);
  // O_EXCL needs the name to be free, which is why a temporary file left by an interrupted write
  // is removed first. The fchmod afterwards sets 0644 exactly, as the mode given here is narrowed
  // by the process's umask.
  vask::files::UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.Valid()) throw Error(Kind::kInternal, fmt::format("create {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd.Get(), 0644);
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  if (vask::files::WriteAll(fd.Get(), data) != data.size() || ::fsync(fd.Get()) != 0) {
    // Kept before the cleanup, because unlinkat may overwrite errno.
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    throw Error(Kind::kInternal, fmt::format("write {}: {}", tmp, std::strerror(err)));
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    throw Error(Kind::kInternal, fmt::format("rename {}: {}", name, std::strerror(err)));
  }
}


}  // namespace

// Binds the tool functions to the real storage commands and reduces their results to the pairs the
// manager uses. They run with a background context, so cancelling a caller's request does not
// interrupt them.
ScrubTools FirmwareScrubTools() {
  ScrubTools t;
  t.scrub_stat = [](const std::string& device) {
    auto [found, uncorrectable, _] = storage::RunScrubStat(vask::ctx::Background(), device);
    return std::make_pair(found, uncorrectable);
  };
  t.zfs_scrub_stat = [](const std::string& pool) {
    auto [processed, _, errors] = storage::RunZFSScrubStat(vask::ctx::Background(), pool);
    return std::make_pair(processed, errors);
  };
  t.zfs_pool_errors = [](const std::string& pool) { return storage::RunZFSPoolErrors(vask::ctx::Background(), pool); };
  t.frozen_devices = [](const storage::Pool& pool) { return storage::FrozenDevicesForPool(pool); };
  return t;
}

// The returned function holds a reference to paths, which must outlive it. A path that does not
// parse, or whose drive is neither shared nor personal, gives nothing, and the file is then left
// out of the error list.
ParseErrorFileFn DrivePathErrorFiles(const zdpath::ServicePaths& paths) {
  return [&paths](std::string_view os_path) -> std::optional<ErrorFileDrive> {
    zdpath::ParsedDrivePath parsed;
    try {
      parsed = zdpath::ParseDrivePath(paths, os_path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!parsed.drive || (!parsed.drive->IsShared() && !parsed.drive->IsPersonal())) return std::nullopt;
    return ErrorFileDrive{parsed.drive->IsShared(), parsed.drive->DriveName(), parsed.drive->IsSnapshot(), parsed.rest};
  };
}

// Takes the calendar day in the local zone, which near midnight can differ from the UTC day. For a
// local date of 2024-05-05 the result has monthdays "5", without a leading zero, start date
// "2024-05-05", a six-month frequency and a run time of 00:00.
model::DataScrubbingSchedule DefaultScrubSchedule(std::chrono::system_clock::time_point today) {
  const date::time_zone* zone = vask::timeutil::LocalZone();
  const date::year_month_day ymd{date::floor<date::days>(zone->to_local(today))};
  model::DataScrubbingSchedule s;
  s.enable = true;
  s.frequency_months = 6;
  s.monthdays = std::to_string(static_cast<unsigned>(ymd.day()));
  s.start_date = date::format("%Y-%m-%d", ymd);
  s.first_run_time = "00:00";
  return s;
}

// The repository is built from deps_.db because the parameter has already been moved from. Without
// a storage service the constructor ends before subscribing, and no scrub events are handled. The
// handlers capture this, so their subscriptions are kept for the destructor to close.
Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)), repo_(deps_.db) {
  if (!deps_.clock) deps_.clock = std::make_shared<cron::SystemTimeWrapper>();
  timers_ = std::make_unique<cron::Scheduler>(cron::SchedulerOptions{deps_.clock, nullptr, deps_.logger});
  timers_->Start();
  if (!deps_.storage) return;
  auto progress = vask::observer::subscriber::NewClosable([this](const std::any& v) { OnScrubProgress(v); });
  auto completed = vask::observer::subscriber::NewClosable([this](const std::any& v) { OnScrubCompleted(v); });
  deps_.storage->EventObservable(storage::kEventPoolScrubProgress)->Register(progress);
  deps_.storage->EventObservable(storage::kEventPoolScrubCompleted)->Register(completed);
  subscriptions_ = {progress, completed};
}

Manager::~Manager() {
  // The subscriptions go first, as their handlers use the repository, the caches and the scheduler
  // that are torn down after them.
  for (auto& s : subscriptions_) s->Close();
  timers_->Stop();
  // A scheduler held by nobody else goes now, waiting for a fire under way,
  // so that no fire reaches the members being destroyed.
  deps_.scheduler.reset();
}

void Manager::ReportEvent(std::unique_ptr<google::protobuf::Message> m) {
  if (deps_.report) deps_.report(std::move(m));
}

// An empty result has two meanings. If error was filled, the storage could not be read; if not,
// the storage has no such pool. Callers that need the difference must pass error and check it.
std::optional<storage::Pool> Manager::FindPool(const std::string& pool_id, std::string* error) {
  try {
    for (auto& p : deps_.storage->GetStorage().pools) {
      if (p.id == pool_id) return std::move(p);
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return std::nullopt;
}

// Gives a default PoolRef when the pool is not found or the storage fails, so events and notices
// still go out, without the pool's usual name.
Manager::PoolRef Manager::PoolNameAndNumber(const std::string& pool_id) {
  auto p = FindPool(pool_id, nullptr);
  if (!p) return {};
  return {fmt::format("Storage Pool {}", p->number), p->number};
}

void Manager::NotifyStatusChanged(const std::string& pool_id, std::string_view old_status, std::string_view new_status,
                                  std::optional<int> number) {
  if (!deps_.notifier) return;
  // Callers that already know the number pass it in, which saves another read of the storage.
  const int n = number ? *number : PoolNameAndNumber(pool_id).number;
  deps_.notifier->StatusChanged(n, pool_id, std::string(old_status), std::string(new_status));
}

void Manager::NotifyScheduleSkipped(const std::string& pool_id) {
  if (!deps_.notifier) return;
  deps_.notifier->ScheduleSkipped(PoolNameAndNumber(pool_id).number, pool_id);
}

// Without an active run the answer is idle, whatever the pool reads. With one, a fresh expected
// status comes first and the pool's own status second. A storage failure also returns idle but
// fills error, so a caller must look at error before trusting the result.
std::string Manager::DeriveRuntimeStatus(const std::string& pool_id, bool has_active_run, std::string* error) {
  if (!has_active_run) return std::string(kRuntimeIdle);
  std::string err;
  auto p = FindPool(pool_id, &err);
  if (!err.empty()) {
    if (error) *error = err;
    return std::string(kRuntimeIdle);
  }
  if (!p) return std::string(kRuntimeIdle);
  {
    std::lock_guard l(expected_mu_);
    if (auto it = expected_.find(pool_id); it != expected_.end()) {
      // Suppose a start at 10:00 found the pool fully operational. Until 10:02 the answer is in
      // progress while the pool still reads so. Once the pool reads differently or the time is up,
      // the entry is dropped and the pool's status decides from then on.
      if (p->status == it->second.pool_status_before && deps_.clock->Now() < it->second.until) {
        return it->second.status;
      }
      expected_.erase(it);
    }
  }
  if (p->status == storage::kPoolStatusScrubbing) return std::string(kRuntimeInProgress);
  if (p->status == storage::kPoolStatusScrubbingPaused) return std::string(kRuntimePaused);
  return std::string(kRuntimeIdle);
}

void Manager::ExpectStatus(const std::string& pool_id, std::string_view pool_status_before, std::string_view status) {
  std::lock_guard l(expected_mu_);
  // A later action replaces the entry, so a pause soon after a start gives paused rather than the
  // older in progress.
  expected_[pool_id] = {std::string(status), std::string(pool_status_before), deps_.clock->Now() + kActionSettleTime};
}

void Manager::ForgetExpectedStatus(const std::string& pool_id) {
  std::lock_guard l(expected_mu_);
  expected_.erase(pool_id);
}

void Manager::OnScheduledFire(const std::string& pool_id) {
  model::DataScrubbingConfig cfg;
  try {
    // Read at each fire rather than kept from when the timer was set, so the month and start-date
    // checks use the stored schedule.
    cfg = repo_.GetConfig(pool_id);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("scheduled data scrub for pool {}: failed to get config: {}", pool_id, e.what());
    return;
  }
  const auto now = Now();
  if (!cfg.schedule.ActiveInMonth(now)) return;
  if (cfg.schedule.BeforeStartDate(now)) {
    deps_.logger.Infof("data scrubbing: skipping scheduled run for pool {}, now is before StartDate {}", pool_id,
                       cfg.schedule.start_date);
    return;
  }
  try {
    StartScrub(vask::ctx::Background(), pool_id, std::string(model::kTriggerSchedule), "", "");
  } catch (const std::exception& e) {
    // StartScrub has already recorded the skipped run and reported its event before throwing this
    // code, so only the notice remains. Nothing the call throws as a std::exception gets past this
    // handler to the scheduler.
    if (vask::errors::HasCode(e, kErrScrubPoolNotEligible)) return NotifyScheduleSkipped(pool_id);
    deps_.logger.Errorf("scheduled data scrub for pool {} failed: {}", pool_id, e.what());
  }
}

// The throwing counterpart of FindPool: a missing pool becomes a not-found error, and a storage
// failure passes through unchanged.
storage::Pool Manager::RequirePool(const std::string& pool_id) {
  for (auto& p : deps_.storage->GetStorage().pools) {
    if (p.id == pool_id) return std::move(p);
  }
  throw storage::WrapDetail(storage::ErrNotFound(), "pool " + pool_id);
}

// Only a fully operational pool is scrubbed. On any other status a manual start is refused without
// a trace, while a scheduled one leaves an already finished run in the history and then throws the
// same error.
void Manager::StartScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& trigger,
                         const std::string& user_id, const std::string& admin_name) {
  const storage::Pool pool = RequirePool(pool_id);
  const std::string name = fmt::format("Storage Pool {}", pool.number);
  const bool scheduled = trigger == model::kTriggerSchedule;
  if (pool.status == storage::kPoolStatusFullyOperational) {
    // The pool can still read as operational just after a start, so the stored run is what stops a
    // second one.
    if (repo_.GetActiveRun(pool_id)) throw ErrScrubAlreadyInProgress();
    TaskRun run;
    run.pool_id = pool_id;
    run.run.trigger = trigger;
    run.run.status = model::kRunStatusPending;
    // The run is stored before the storage is asked to start, because OnScrubProgress and
    // OnScrubCompleted look it up and ignore events for a pool without an active run.
    repo_.CreateRun(run);
    try {
      deps_.storage->StartScrub(ctx, pool_id);
    } catch (const std::exception&) {
      // A start that failed must not leave the run pending, or the next attempt would be refused
      // as already in progress. If this update fails as well, its error is dropped and the caller
      // gets the storage's error.
      run.run.status = model::kRunStatusFailed;
      run.scrub_status = kScrubInterrupted;
      run.run.finished_at = Now();
      try {
        repo_.UpdateRun(run);
      } catch (const std::exception&) {
      }
      throw;
    }
    // Uses the status read before the start, so that the first different reading ends the
    // expectation.
    ExpectStatus(pool_id, pool.status, kRuntimeInProgress);
    if (scheduled) {
      ReportEvent(PoolMessage<pb::DataScrubbingScheduledStartedV1>(name, pool_id));
    } else {
      ReportEvent(AdminMessage<pb::DataScrubbingManualStartedV1>(admin_name, user_id, name, pool_id));
    }
    NotifyStatusChanged(pool_id, kRuntimeIdle, kRuntimeInProgress, pool.number);
    return;
  }
  if (!scheduled) throw ErrPoolNotEligible();
  TaskRun run;
  run.pool_id = pool_id;
  run.run.trigger = trigger;
  run.run.finished_at = Now();
  // A pool at risk, failed or suspended counts as a failed run. Any other status, such as a scrub
  // already going on, counts as a skip and is stored as succeeded.
  const bool degraded = pool.status == storage::kPoolStatusAtRisk || pool.status == storage::kPoolStatusFailed ||
                        pool.status == storage::kPoolStatusSuspended;
  run.run.status = degraded ? model::kRunStatusFailed : model::kRunStatusSucceeded;
  run.scrub_status = degraded ? kScrubInterrupted : kScrubAbortedSkipped;
  repo_.CreateRun(run);
  if (degraded) {
    ReportEvent(PoolMessage<pb::DataScrubbingScheduleAbortedDegradedV1>(name, pool_id));
  } else {
    ReportEvent(PoolMessage<pb::DataScrubbingScheduleAbortedBusyV1>(name, pool_id));
  }
  throw ErrPoolNotEligible();
}

// Verbs other than "pause" and "resume" are reported as a cancel.
void Manager::ReportAdminEvent(std::string_view verb, const std::string& pool_id, const std::string& user_id,
                               const std::string& admin_name) {
  const std::string name = PoolNameAndNumber(pool_id).name;
  if (verb == "pause") return ReportEvent(AdminMessage<pb::DataScrubbingPausedV1>(admin_name, user_id, name, pool_id));
  if (verb == "resume") return ReportEvent(AdminMessage<pb::DataScrubbingResumedV1>(admin_name, user_id, name, pool_id));
  ReportEvent(AdminMessage<pb::DataScrubbingCanceledV1>(admin_name, user_id, name, pool_id));
}

// Pause and resume share this path. The derived status must equal from, and since it includes an
// expected status, a pause is accepted right after a start even while the pool still reads fully
// operational. When the storage cannot be read the call ends as unavailable and nothing is
// changed.
void Manager::SwitchScrub(const vask::ctx::Context& ctx, const std::string& pool_id, std::string_view from,
                          std::string_view to, std::string_view verb, const std::string& user_id,
                          const std::string& admin_name) {
  if (!repo_.GetActiveRun(pool_id)) throw ErrNoActiveScrubRun();
  std::string err;
  const std::string status = DeriveRuntimeStatus(pool_id, true, &err);
  if (!err.empty()) throw Error(Kind::kUnavailable, err);
  if (status != from) throw ErrInvalidScrubState();
  // Read before the storage call, since ExpectStatus needs the status the pool had before the
  // action. If the pool cannot be found now, the action still goes ahead, only without an
  // expectation.
  const auto pool = FindPool(pool_id, &err);
  if (verb == "pause") {
    deps_.storage->PauseScrub(ctx, pool_id);
  } else {
    deps_.storage->ResumeScrub(ctx, pool_id);
  }
  if (pool) ExpectStatus(pool_id, pool->status, to);
  ReportAdminEvent(verb, pool_id, user_id, admin_name);
  NotifyStatusChanged(pool_id, from, to);
}

void Manager::PauseScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                         const std::string& admin_name) {
  SwitchScrub(ctx, pool_id, kRuntimeInProgress, kRuntimePaused, "pause", user_id, admin_name);
}

void Manager::ResumeScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                          const std::string& admin_name) {
  SwitchScrub(ctx, pool_id, kRuntimePaused, kRuntimeInProgress, "resume", user_id, admin_name);
}

// Unlike pause and resume, this needs only an active run and not a certain status. If the storage
// refuses the cancel, its exception leaves the run active and untouched.
void Manager::CancelScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                          const std::string& admin_name) {
  auto run = repo_.GetActiveRun(pool_id);
  if (!run) throw ErrNoActiveScrubRun();
  std::string err;
  std::string old = DeriveRuntimeStatus(pool_id, true, &err);
  // An unreadable status does not stop the cancel; it only decides which old status the notice
  // names.
  if (!err.empty()) old = kRuntimeInProgress;
  deps_.storage->CancelScrub(ctx, pool_id);
  ForgetExpectedStatus(pool_id);
  FinalizeRun(*run, kScrubAbortedManual, std::nullopt);
  ReportAdminEvent("cancel", pool_id, user_id, admin_name);
  NotifyStatusChanged(pool_id, old, kRuntimeIdle);
}

// Closes a run for a cancel or a completion. It drops the cached progress, so that the next scrub
// of the pool does not begin with old percentages, and the expected status, so that it cannot
// outlive the run. Repaired data still counts as a success; only interrupted and critical results
// are failures.
void Manager::FinalizeRun(TaskRun& run, std::string_view result, std::optional<Report> report) {
  run.scrub_status = std::string(result);
  run.report = std::move(report);
  run.run.finished_at = Now();
  run.run.status = (result == kScrubInterrupted || result == kScrubCritical) ? model::kRunStatusFailed
                                                                              : model::kRunStatusSucceeded;
  {
    std::unique_lock l(progress_mu_);
    progress_cache_.erase(run.pool_id);
  }
  ForgetExpectedStatus(run.pool_id);
  // A manual cancel is reported by CancelScrub, with the admin who asked for it, so no event is
  // sent here.
  if (result != kScrubAbortedManual) {
    const std::string name = PoolNameAndNumber(run.pool_id).name;
    if (result == kScrubOptimal) {
      ReportEvent(PoolMessage<pb::DataScrubbingCompleteV1>(name, run.pool_id));
    } else if (result == kScrubRepaired) {
      auto m = PoolMessage<pb::DataScrubbingCompleteWithRepairsV1>(name, run.pool_id);
      m->mutable_data()->set_inconsistencybytes(run.report ? run.report->inconsistency_bytes : 0);
      ReportEvent(std::move(m));
    } else if (result == kScrubCritical) {
      ReportEvent(PoolMessage<pb::DataScrubbingFailedV1>(name, run.pool_id));
    } else if (result == kScrubInterrupted) {
      ReportEvent(PoolMessage<pb::DataScrubbingInterruptedV1>(name, run.pool_id));
    }
  }
  // The save comes last and may throw; by then the event is out and the cache cleared.
  // OnScrubCompleted logs such a failure, while CancelScrub passes it to its caller.
  repo_.UpdateRun(run);
}

void Manager::OnScrubProgress(const std::any& value) {
  // The pointer form of any_cast gives null for a value of another type, which is then ignored
  // instead of throwing.
  const auto* e = std::any_cast<storage::ScrubProgressEvent>(&value);
  if (!e) return;
  {
    std::unique_lock l(progress_mu_);
    auto& m = progress_cache_[e->pool_id];
    // Groups are keyed by device on Btrfs and by group id elsewhere. A new event overwrites the
    // values of its groups and leaves those of the others standing.
    for (const auto& g : e->raid_groups) m[deps_.fs_type == "Btrfs" ? g.device : g.id] = g.progress;
  }
  std::optional<TaskRun> run;
  try {
    run = repo_.GetActiveRun(e->pool_id);
  } catch (const std::exception&) {
    return;
  }
  // Only the first progress event of a run gets past this line, so started_at is the time of that
  // event and not of the request.
  if (!run || run->run.status != model::kRunStatusPending) return;
  run->run.status = model::kRunStatusInProgress;
  run->run.started_at = Now();
  try {
    repo_.UpdateRun(*run);
  } catch (const std::exception& ex) {
    deps_.logger.Errorf("failed to advance scrub run {} to in-progress: {}", run->run.basic.id.String(), ex.what());
  }
}

void Manager::OnScrubCompleted(const std::any& value) {
  const auto* e = std::any_cast<storage::ScrubCompletedEvent>(&value);
  if (!e) return;
  std::optional<TaskRun> run;
  try {
    run = repo_.GetActiveRun(e->pool_id);
  } catch (const std::exception&) {
    return;
  }
  // A run that was cancelled is already finalized, so a completion event arriving after it finds
  // no active run and changes nothing.
  if (!run) return;
  auto [result, report] = IsZFS(deps_.fs_type)
                              ? CollectZFSScrubStats(e->pool_id, e->pool_number, run->run.basic.id.String())
                              : CollectScrubStats(e->devices);
  try {
    FinalizeRun(*run, result, report);
  } catch (const std::exception& ex) {
    deps_.logger.Errorf("failed to finalize scrub run {}: {}", run->run.basic.id.String(), ex.what());
  }
  // Sent even when saving the run failed, because the scrub itself is over.
  NotifyStatusChanged(e->pool_id, kRuntimeInProgress, kRuntimeIdle, e->pool_number);
}

// Adds up the figures of all devices. Two devices with 4096 and 8192 bytes found and none
// uncorrectable give a repaired result with 12288 inconsistent bytes. A single uncorrectable byte
// on either makes it critical, and inconsistency_bytes is then left unset.
std::pair<std::string, Report> Manager::CollectScrubStats(const std::vector<std::string>& devices) {
  Report r;
  for (const auto& d : devices) {
    try {
      auto [found, uncorrectable] = deps_.tools.scrub_stat(d);
      r.discovered_mismatch_bytes += found;
      r.uncorrectable_mismatch_bytes += uncorrectable;
    } catch (const std::exception& e) {
      deps_.logger.Warnf("failed to run scrub-stat on {}: {}", d, e.what());
    }
  }
  if (r.uncorrectable_mismatch_bytes > 0) return {std::string(kScrubCritical), r};
  if (r.discovered_mismatch_bytes < 1) return {std::string(kScrubOptimal), r};
  r.inconsistency_bytes = r.discovered_mismatch_bytes;
  return {std::string(kScrubRepaired), r};
}

std::pair<std::string, Report> Manager::CollectZFSScrubStats(const std::string& pool_id, int pool_number,
                                                             const std::string& run_id) {
  Report r;
  std::int64_t repaired = 0, errors = 0;
  try {
    std::tie(repaired, errors) = deps_.tools.zfs_scrub_stat(pool_id);
  } catch (const std::exception& e) {
    deps_.logger.Warnf("failed to run zstgcore pool status on {}: {}", pool_id, e.what());
    return {std::string(kScrubOptimal), Report{}};
  }
  r.discovered_mismatch_bytes = repaired;
  // Errors alone do not make the result critical: WriteErrorList must also have stored a list with
  // at least one file. Otherwise the repaired bytes decide between optimal and repaired.
  if (errors > 0 && !run_id.empty() && WriteErrorList(pool_id, pool_number, run_id, r) > 0) {
    return {std::string(kScrubCritical), r};
  }
  if (repaired <= 0) return {std::string(kScrubOptimal), r};
  r.inconsistency_bytes = repaired;
  return {std::string(kScrubRepaired), r};
}

// Turns system paths into the paths users see and drops those without one. A file with rest
// ".data/a/b.jpg" on the shared drive Photos becomes "All Files/Photos/a/b.jpg". Snapshots,
// personal drives whose owner is not in names, and files outside ".data/" are left out.
std::vector<std::string> Manager::BuildErrorFileDisplayPaths(const std::vector<std::string>& files,
                                                             const std::map<std::string, model::UserFullName>& names) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto drive = deps_.parse_error_file ? deps_.parse_error_file(f) : std::nullopt;
    if (!drive || drive->snapshot) continue;
    std::string name;
    if (drive->shared) {
      name = drive->name;
    } else {
      auto it = names.find(drive->name);
      if (it == names.end()) continue;
      name = fmt::format("{}'s Drive", OwnerName(it->second));
    }
    // Cleaned before the prefix test, so ".data/../x" becomes "x" and is dropped instead of
    // passing as a data file.
    const std::string rest = CleanPath(drive->rest);
    constexpr std::string_view kData = ".data/";
    if (!rest.starts_with(kData) || rest.size() == kData.size()) continue;
    out.push_back(fmt::format("All Files/{}/{}", name, rest.substr(kData.size())));
  }
  return out;
}

std::string Manager::ReportsDir(const std::string& pool_id) {
  return deps_.service_path(pool_id) + "/" + CleanPath(deps_.reports_dir);
}

// Returns how many files were listed. Zero means that no list was stored, be it for lack of
// errors, for lack of files a user can see, or after a failure that is logged here; report is then
// unchanged.
std::int64_t Manager::WriteErrorList(const std::string& pool_id, int pool_number, const std::string& run_id,
                                     Report& report) {
  std::int64_t count = 0;
  std::vector<std::string> files;
  try {
    std::tie(count, files) = deps_.tools.zfs_pool_errors(pool_id);
  } catch (const std::exception& e) {
    deps_.logger.Warnf("failed to get pool errors for {}: {}", pool_id, e.what());
    return 0;
  }
  if (count == 0) return 0;
  std::map<std::string, model::UserFullName> names;
  try {
    if (deps_.user_full_names) names = deps_.user_full_names();
  } catch (const std::exception& e) {
    deps_.logger.Warnf("failed to get user full name map: {}", e.what());
    return 0;
  }
  const auto display = BuildErrorFileDisplayPaths(files, names);
  if (display.empty()) {
    deps_.logger.Infof("no user-visible error files after filtering for pool {}", pool_id);
    return 0;
  }
  // Relative to the reports folder. GetErrorListInfo rebuilds the same "run id/file name" text and
  // compares it with the stored one, so the two must keep the same form.
  const std::string rel = run_id + "/" + deps_.error_list_filename;
  std::string abs;
  vask::files::UniqueFd dir;
  try {
    zdpath::ValidateFileName(deps_.error_list_filename);
    const std::string root = deps_.service_path(pool_id);
    abs = ReportsDir(pool_id) + "/" + rel;
    // The service path is the root and only the part below it is walked folder by folder, which is
    // why the reports folder is passed relative and cleaned.
    dir = MakeFoldersBeneath(root, CleanPath(deps_.reports_dir) + "/" + run_id);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("failed to create errorList directory for pool {}: {}", pool_id, e.what());
    return 0;
  }
  nlohmann::ordered_json j;
  // Counts the listed paths, not the errors the pool reported, which can be more. The ordered JSON
  // type keeps the keys in the order they are set here.
  j["errorCount"] = display.size();
  j["storagePoolName"] = fmt::format("Storage Pool {}", pool_number);
  j["errorFiles"] = display;
  std::string text;
  try {
    // File names can hold bytes that are not valid UTF-8, and dump throws on those.
    text = j.dump(2);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("failed to marshal errorList for pool {}: {}", pool_id, e.what());
    return 0;
  }
  try {
    WriteFileAt(dir.Get(), deps_.error_list_filename, text);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("failed to write errorList for pool {}: {}", pool_id, e.what());
    return 0;
  }
  // Set only after the write succeeded, so a stored report does not point to a list that was never
  // written.
  report.error_list_path = rel;
  deps_.logger.Infof("wrote errorList to {} for pool {} run {} ({} error files)", abs, pool_id, run_id,
                     display.size());
  return static_cast<std::int64_t>(display.size());
}

// Puts together the stored schedule, the derived status, the cached progress and the last finished
// run. Failures to read the status or to work out the next run only leave those fields at idle or
// unset, while errors from the repository reach the caller.
DataScrubbingInfo Manager::GetDataScrubbing(const vask::ctx::Context&, const std::string& pool_id) {
  const auto cfg = repo_.GetConfig(pool_id);
  const auto active = repo_.GetActiveRun(pool_id);
  auto last = repo_.GetLatestFinishedRun(pool_id);
  DataScrubbingInfo info;
  std::string err;
  info.schedule_status = DeriveRuntimeStatus(pool_id, active.has_value(), &err);
  if (!err.empty()) {
    deps_.logger.Warnf("failed to derive scrub runtime status for pool {}: {}", pool_id, err);
    info.schedule_status = kRuntimeIdle;
  }
  if (cfg.schedule.enable && deps_.scheduler) {
    try {
      info.next_run = deps_.scheduler->GetNextScheduledTime(pool_id, cfg.schedule);
    } catch (const std::exception&) {
    }
  }
  if (info.schedule_status == kRuntimeInProgress || info.schedule_status == kRuntimePaused) {
    std::shared_lock l(progress_mu_);
    if (auto it = progress_cache_.find(pool_id); it != progress_cache_.end() && !it->second.empty()) {
      std::int64_t sum = 0;
      for (const auto& [_, v] : it->second) sum += v;
      // The plain mean over the groups, cut to a whole number: 40, 55 and 60 give 155 / 3 = 51.
      // The check for an empty map above prevents a division by zero.
      info.progress = sum / static_cast<std::int64_t>(it->second.size());
    }
  }
  if (info.schedule_status == kRuntimeInProgress) {
    if (auto p = FindPool(pool_id, nullptr)) {
      for (const auto& g : p->raid_groups) {
        // The pool is done when its slowest group is, so the largest estimate counts; SSD cache
        // groups are left out.
        if (!g.is_ssd_cache) info.estimate = std::max(info.estimate, g.estimate);
      }
    }
  }
  info.schedule = cfg.schedule;
  info.schedule_enabled = cfg.schedule.enable;
  info.last_finished_run = std::move(last);
  return info;
}

DataScrubbingInfo Manager::UpdateSchedule(const vask::ctx::Context& ctx, const std::string& pool_id,
                                          const model::DataScrubbingSchedule& schedule) {
  // A schedule is kept only for a pool the storage has.
  (void)RequirePool(pool_id);
  model::DataScrubbingConfig cfg;
  cfg.pool_id = pool_id;
  cfg.schedule = schedule;
  // Stored before it is applied, because a fire reads the schedule back from the repository and
  // should find the new one.
  repo_.UpsertConfig(cfg);
  deps_.scheduler->ApplySchedule(pool_id, schedule);
  return GetDataScrubbing(ctx, pool_id);
}

// Gives nothing when the run is unknown, belongs to another pool or has no error list. A malformed
// run id or a file name other than the stored one is an invalid request and throws.
std::optional<ErrorListInfo> Manager::GetErrorListInfo(const std::string& pool_id, const std::string& run_id,
                                                       const std::string& filename) {
  const auto id = model::Uuid::Parse(run_id);
  if (!id) {
    throw Error(Kind::kInvalid, "invalid run ID", Error(Kind::kInvalid, fmt::format("invalid UUID {}", run_id)));
  }
  auto run = repo_.GetRun(*id);
  if (!run || run->pool_id != pool_id || !run->report || run->report->error_list_path.empty()) return std::nullopt;
  const std::string rel = run_id + "/" + filename;
  // The whole relative path must match the stored text, so a file name with slashes or ".." cannot
  // select another file.
  if (rel != run->report->error_list_path) {
    throw Error(Kind::kInvalid, fmt::format("requested path \"{}\" does not match stored error list path", rel));
  }
  ErrorListInfo info;
  info.reports_dir = ReportsDir(pool_id);
  info.abs_path = info.reports_dir + "/" + rel;
  // The run is moved out last, since the checks above still read its report.
  info.run = std::move(*run);
  return info;
}

void Manager::OnTimezoneChanged() {
  if (deps_.scheduler) deps_.scheduler->OnTimezoneChanged();
}

// Failures are logged pool by pool, so one bad schedule does not keep the others from being
// applied.
void Manager::ReapplySchedules() {
  std::vector<model::DataScrubbingConfig> configs;
  try {
    configs = repo_.AllConfigs();
  } catch (const std::exception& e) {
    deps_.logger.Errorf("data scrubbing: ReapplySchedules: failed to query configs: {}", e.what());
    return;
  }
  for (const auto& c : configs) {
    try {
      deps_.scheduler->ApplySchedule(c.pool_id, c.schedule);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("data scrubbing: ReapplySchedules: failed to apply schedule for pool {}: {}", c.pool_id,
                          e.what());
    }
  }
}

// Works through the pools known now, hands the resulting ids to the scheduler and then subscribes
// to pool events. If the storage is not ready the walk gets an empty list and startup goes on.
void Manager::Init() {
  deps_.logger.Info("initializing data scrubbing manager");
  std::vector<storage::Pool> pools;
  try {
    pools = deps_.storage->GetStorage().pools;
  } catch (const std::exception& e) {
    deps_.logger.Warnf("data scrubbing: storage not ready at init, pools will be initialized via events: {}", e.what());
  }
  const auto ids = StartupWalk(pools);
  // Both callbacks capture this: the first reads a pool's schedule from the repository, the second
  // starts the scheduled scrub. The destructor therefore lets go of the scheduler before the
  // members are destroyed.
  deps_.scheduler->Init(
      ids, [this](const std::string& id) { return repo_.GetConfig(id).schedule; },
      [this](const std::string& id) { OnScheduledFire(id); });
  SubscribeToPoolEvents();
}

}  // namespace sundrel::datascrubbing

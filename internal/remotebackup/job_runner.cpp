#include "internal/remotebackup/job_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/remotebackup/bounded_queue.h"
#include "internal/remotebackup/confined_spawn.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/interrupted_files.h"
#include "internal/remotebackup/tee_writer.h"
#include "pkg/osext/run.h"
#include "vask/timeutil/timeutil.h"
#include "vask/strings/strings.h"


namespace sundrel::remotebackup {

namespace errs = vask::errors;
using namespace std::chrono_literals;

namespace {

bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }



const std::regex& AttemptExpr() {
  static const std::regex re("^Attempt ([0-9]+)/([0-9]+) (?:succeeded|failed)");
  return re;
}
const std::regex& DuplicateExpr() {
  static const std::regex re("^Duplicate (?:object|directory) found in (?:source|destination) - ignoring");
  return re;
}

errs::Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) return errs::Error(errs::Kind::kCanceled, "context canceled");
  return errs::Error(errs::Kind::kTimeout, "context deadline exceeded");
}

// What the wait for a job's process sleeps on: woken by the process's end,
// a stop of either context and a cause from the log reader.
struct JobWake {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void Notify() {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
};

// The job's own context: ended by the worker or by the log reader, with a
// cause.
class JobContext {
 public:
  explicit JobContext(const vask::ctx::Context& worker) : worker_(worker) {}
  void Cancel(errs::Error cause) {
    std::shared_ptr<JobWake> wake;
    {
      std::lock_guard lk(mu_);
      if (!cause_) cause_ = std::move(cause);
      wake = wake_;
    }
    if (wake) wake->Notify();
  }
  bool Done() const {
    std::lock_guard lk(mu_);
    return cause_.has_value() || worker_.Done();
  }
  errs::Error Cause() const {
    std::lock_guard lk(mu_);
    return cause_ ? *cause_ : ContextError(worker_);
  }
  // The cause the log reader gave, if any (not the worker's).
  std::optional<errs::Error> OwnCause() const {
    std::lock_guard lk(mu_);
    return cause_;
  }
  const vask::ctx::Context& Worker() const { return worker_; }
  // Who is woken by a cause from now on.
  void WakeOnCancel(std::shared_ptr<JobWake> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
  }

 private:
  const vask::ctx::Context& worker_;
  mutable std::mutex mu_;
  std::optional<errs::Error> cause_;
  std::shared_ptr<JobWake> wake_;
};

// The export-log queue between the log reader and the writer.
using LineQueue = BoundedQueue<std::string>;

errs::Error Errno(std::string_view what, int err) {
  return errs::Error(errs::Kind::kInternal, fmt::format("{}: {}", what, std::strerror(err)));
}

// Writes the queued lines into the export log; the file exists only once a
// line came. Takes lines until the queue is closed whatever happens.
bool WriteExportLog(const std::string& path, LineQueue& q, const vask::logger::Logger& log,
                    const std::string& rel) {
  std::optional<TeeWriter> w;
  bool failed = false, any = false;
  while (auto line = q.Pop()) {
    if (failed) continue;
    try {
      if (!any) {
        any = true;
        const auto dir = std::filesystem::path(path).parent_path();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0750);
        if (ec) {
          throw errs::Error(errs::Kind::kInternal,
                            fmt::format("create folder of log file {} failed: {}", path, ec.message()));
        }
        try {
          w.emplace(path);
        } catch (const std::exception& e) {
          throw errs::Error("create subprocess file writer failed", e);
        }
      }
      try {
        w->Write(*line);
      } catch (const std::exception& e) {
        throw errs::Error("write log message failed", e);
      }
    } catch (const std::exception& e) {
      failed = true;
      log.Errorf("Write remote backup log '{}' failed: {}", rel, e.what());
    }
  }
  if (!w) return false;
  try {
    w->Close();
  } catch (const std::exception& e) {
    log.Errorf("Write remote backup log '{}' failed: close file writer failed: {}", rel, e.what());
    return false;
  }
  return !failed;
}

struct LogOutcome {
  bool has_checks = false, has_transfers = false;
  std::vector<errs::Error> errs, skips;
};

// The refusals that end a job at once, by the text rclone logs for them.
std::optional<errs::Error> StopCause(std::string_view msg) {
  if (IsStorageFull(msg)) return ErrStorageQuotaExceeded();
  if (auto s3 = CheckS3PermissionAndCap(msg)) return s3;
  if (IsRateLimitExceeded(msg)) return ErrRateLimitExceeded();
  return std::nullopt;
}

LogOutcome ReadLogs(const JobRequest& req, std::size_t i, int fd, JobContext& job, LineQueue& q,
                    const vask::logger::Logger& log, InFlightRecord* in_flight) {
  LogOutcome out;
  FILE* f = ::fdopen(fd, "r");
  char* buf = nullptr;
  std::size_t cap = 0;
  bool interpreting = true, further_attempt = false;
  const std::string task = req.task_id.String();
  while (f != nullptr) {
    const ssize_t n = ::getline(&buf, &cap, f);
    if (n < 0) break;
    if (!interpreting) continue;
    std::string_view line(buf, static_cast<std::size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    RcloneLogMessage m;
    try {
      m = RcloneLogMessage::Parse(line);
    } catch (const std::exception& e) {
      // rclone writes some fatal refusals (a failed authorisation of the
      // remote, before any transfer) as plain text: they still name their
      // cause.
      if (auto stop = StopCause(line)) {
        q.Push(std::string(line) + "\n");
        log.Errorf("run task {}: {}", task, line);
        job.Cancel(*stop);
        interpreting = false;
        continue;
      }
      out.errs.push_back(errs::Error("parse rclone log", e));
      log.Errorf("failed to parse rclone log message: {}", e.what());
      interpreting = false;
      continue;
    }
    if (in_flight != nullptr) {
      if (m.has_stats) in_flight->Update(m.transferring);
      // "Copied (new)", "Copied (replaced existing)", "Multi-thread Copied (new)"...
      if (m.level == "info" && !m.object.empty() && Has(m.msg, "Copied (")) in_flight->Completed(m.object);
    }
    if (m.has_stats) {
      const double n_entries = static_cast<double>(std::max<std::size_t>(req.entries.size(), 1));
      const double b = m.total_bytes > 0 ? static_cast<double>(m.bytes) / static_cast<double>(m.total_bytes) : 0.0;
      if (req.emit) {
        SyncEvent ev;
        ev.type = SyncEventType::kStats;
        ev.stats.speed = m.speed;
        ev.stats.bytes = m.bytes;
        ev.stats.progress = 100.0 * (static_cast<double>(i) + b) / n_entries;
        req.emit(ev);
      }
      out.has_checks = m.checks > 0;
      out.has_transfers = m.transfers > 0;
      continue;
    }
    if (m.level == "error" || m.level == "fatal" || m.level == "panic") {
      q.Push(m.Line());
      const std::string text = m.ErrorString();
      if (m.level == "error") {
        log.Warnf("run task {}: {}", task, text);
      } else {
        log.Errorf("run task {}: {}", task, text);
      }
      if (auto stop = StopCause(m.msg)) {
        job.Cancel(*stop);
        interpreting = false;
        continue;
      }
      errs::Error record(errs::Kind::kInternal, text);
      if (Has(m.msg, "userRateLimitExceeded")) {
        record = ErrRateLimitExceeded();
        log.Warnf("run task {}: per-user Google Drive rate limit detected, letting rclone retry", task);
      }
      std::smatch sm;
      if (std::regex_search(m.msg, sm, AttemptExpr())) {
        further_attempt = sm[1].str() != sm[2].str();
        continue;
      }
      if (further_attempt) {
        out.errs.clear();
        further_attempt = false;
      }
      out.errs.push_back(record);
      continue;
    }
    if (m.level == "warning") {
      q.Push(m.Line());
      if (std::regex_search(m.msg, DuplicateExpr())) out.skips.push_back(ErrDuplicatedResources());
      log.Warnf("run task {}: {}", task, m.ErrorString());
    }
  }
  std::free(buf);
  if (f != nullptr) {
    ::fclose(f);
  } else {
    ::close(fd);
  }
  q.Close();
  return out;
}

// How the process ended, and the stop cause when the runner stopped it.
struct WaitOutcome {
  std::optional<errs::Error> cause;
  bool exited = false;
  int status = 0;  // exit status, or the signal
};

WaitOutcome WaitOrStop(pid_t pid, const vask::ctx::Context& run_ctx, JobContext& job,
                       std::chrono::milliseconds kill_delay) {
  const auto wake = std::make_shared<JobWake>();
  job.WakeOnCancel(wake);
  std::optional<errs::Error> cause;
  std::thread watcher([&] {
    // Every way the job may end wakes this wait; a deadline ends it by time.
    std::stop_callback on_run(run_ctx.StopToken(), [&] { wake->Notify(); });
    std::stop_callback on_worker(job.Worker().StopToken(), [&] { wake->Notify(); });
    std::optional<vask::ctx::Context::Clock::time_point> deadline = run_ctx.Deadline();
    if (const auto w = job.Worker().Deadline(); w && (!deadline || *w < *deadline)) deadline = w;
    std::unique_lock lk(wake->mu);
    while (!wake->ended && !run_ctx.Done() && !job.Done()) {
      if (deadline) {
        wake->cv.wait_until(lk, *deadline);
      } else {
        wake->cv.wait(lk);
      }
    }
    if (wake->ended) return;
    // The child is not reaped before `ended` is set, so pid is still ours.
    if (::kill(pid, SIGINT) != 0) {
      if (errno != ESRCH) cause = Errno("interrupt rclone", errno);
    } else {
      cause = run_ctx.Done() ? ContextError(run_ctx) : job.Cause();
    }
    if (!wake->cv.wait_for(lk, kill_delay, [&] { return wake->ended; })) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(wake->mu);
    wake->ended = true;
  }
  wake->cv.notify_all();
  watcher.join();
  job.WakeOnCancel(nullptr);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  WaitOutcome w;
  w.cause = cause;
  w.exited = WIFEXITED(st);
  w.status = w.exited ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return w;
}

}  // namespace

RcloneLogMessage RcloneLogMessage::Parse(std::string_view line) {
  const auto j = nlohmann::json::parse(line);
  if (!j.is_object()) throw errs::Error(errs::Kind::kInvalid, "rclone log value is no object");
  RcloneLogMessage m;
  const auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  const auto num = [](const nlohmann::json& v) -> std::int64_t { return v.is_number() ? v.get<std::int64_t>() : 0; };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = vask::strings::ToLowerAscii(it.key());
    if (k == "level") m.level = text(*it);
    if (k == "msg") m.msg = text(*it);
    if (k == "object") m.object = text(*it);
    if (k == "objecttype") m.object_type = text(*it);
    if (k == "time") m.time = text(*it);
    if (k == "size") m.size = num(*it);
    if (k == "stats" && it->is_object()) {
      m.has_stats = true;
      for (auto s = it->begin(); s != it->end(); ++s) {
        const std::string sk = vask::strings::ToLowerAscii(s.key());
        if (sk == "bytes") m.bytes = num(*s);
        if (sk == "checks") m.checks = num(*s);
        if (sk == "totalbytes") m.total_bytes = num(*s);
        if (sk == "transfers") m.transfers = num(*s);
        if (sk == "speed" && s->is_number()) m.speed = s->get<double>();
        if (sk == "transferring" && s->is_array()) {
          for (const auto& t : *s) {
            if (!t.is_object()) continue;
            for (auto f = t.begin(); f != t.end(); ++f) {
              if (vask::strings::ToLowerAscii(f.key()) == "name" && f->is_string()) {
                m.transferring.push_back(f->get<std::string>());
              }
            }
          }
        }
      }
    }
  }
  return m;
}

namespace {

// The folder a job of a drive of this console writes, relative to the
// drive's data folder; none for any other destination.
std::optional<std::string> DestinationBeneath(const std::string& dst_fs, const std::string& root) {
  std::string_view path = dst_fs;
  if (path.starts_with(":local:")) path.remove_prefix(7);
  if (!path.starts_with("/") || root.empty()) return std::nullopt;
  const auto bare = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return std::filesystem::path(p).lexically_normal();
  };
  const auto rel = bare(path).lexically_relative(bare(root));
  const std::string r = rel.string();
  if (r.empty() || r == ".." || r.starts_with("../")) return std::nullopt;
  return r;
}

std::string ObjectPart(const RcloneLogMessage& m) {
  if (m.object.empty() || m.object_type.empty()) return "";
  std::string type = m.object_type.substr(0, m.object_type.find('.'));
  const auto b = type.find_first_not_of('*');
  type = b == std::string::npos ? "" : type.substr(b);
  while (!type.empty() && type.back() == '*') type.pop_back();
  return "(" + type + ", " + m.object + "): ";
}
}  // namespace

std::string RcloneLogMessage::FormatTime() const {
  // RFC 3339 as rclone writes it: the wall clock in the line's own offset.
  if (time.size() < 19 || time[10] != 'T') return time;
  return time.substr(0, 10) + " " + time.substr(11, 8);
}
std::string RcloneLogMessage::ErrorString() const { return "[" + level + "] " + ObjectPart(*this) + msg; }
std::string RcloneLogMessage::Line() const { return FormatTime() + " " + ObjectPart(*this) + msg + "\n"; }

bool IsStorageFull(std::string_view msg) {
  for (const auto p : {"An operation failed because the disk was full.", "storage quota has been exceeded",
                       "Quota limit reached", "path/insufficient_space"}) {
    if (Has(msg, p)) return true;
  }
  const std::string low = vask::strings::ToLowerAscii(msg);
  for (const auto p : {"disk quota exceeded", "no space left on device", "file too big for remaining disk space"}) {
    if (Has(low, p)) return true;
  }
  return false;
}

bool IsRateLimitExceeded(std::string_view msg) {
  return Has(msg, "RATE_LIMIT_EXCEEDED") || (Has(msg, "rateLimitExceeded") && !Has(msg, "userRateLimitExceeded"));
}

std::optional<errs::Error> CheckS3PermissionAndCap(std::string_view msg) {
  if (Has(msg, "401 unauthorized")) return ErrInvalidAccessKey();
  if (Has(msg, "401 bad_auth_token")) return ErrInvalidSecretKey();
  // S3 refusing the signature or the key itself.
  if (Has(msg, "SignatureDoesNotMatch")) return ErrInvalidSecretKey();
  if (Has(msg, "InvalidAccessKeyId")) return ErrInvalidAccessKey();
  if (Has(msg, "AccessDenied")) return ErrInsufficientAccess();
  if (Has(msg, "403 transaction_cap_exceeded")) return ErrTransactionCapExceeded();
  if (Has(msg, "403 storage_cap_exceeded")) return ErrStorageCapExceeded();
  if (Has(msg, "StorageQuotaExceeded")) return ErrStorageQuotaExceeded();
  return std::nullopt;
}

JobRunner::JobRunner(vask::logger::Logger logger, JobRunnerSettings settings, DriveLocked drive_locked)
    : logger_(std::move(logger)), s_(std::move(settings)), drive_locked_(std::move(drive_locked)) {}

std::vector<std::string> JobRunner::BuildArgs(const JobRequest& req, std::size_t i) const {
  std::vector<std::string> a = {s_.executable, "--config", s_.config, req.keep_data ? "copy" : "sync",
                                "--ignore-errors", "--delete-during",
                                // rclone takes the level in capitals only.
                                "--log-level", "INFO", "--use-json-log", "--stats",
                                vask::timeutil::FormatDuration(s_.stats_interval)};
  if (req.transfers) {
    a.push_back("--transfers");
    a.push_back(std::to_string(*req.transfers));
  }
  if (req.multi_thread_streams) {
    a.push_back("--multi-thread-streams");
    a.push_back(std::to_string(*req.multi_thread_streams));
  }
  if (req.remote_type == "kelvo") a.push_back("--no-unicode-normalization");
  a.push_back(req.entries.at(i).src_fs);
  a.push_back(req.entries.at(i).dst_fs);
  a.insert(a.end(), req.extra_args.begin(), req.extra_args.end());
  return a;
}

std::optional<std::vector<std::string>> JobRunner::BuildEnv(const JobRequest& req) const {
  if (!req.overwrite_remote || req.overwrite_remote->params.empty()) return std::nullopt;
  std::vector<std::string> env;
  for (const auto& [k, v] : req.overwrite_remote->params) {
    env.push_back(fmt::format("RCLONE_{}_{}={}", vask::strings::ToUpperAscii(req.overwrite_remote->typ),
                              vask::strings::ToUpperAscii(k), v));
  }
  return env;
}

void JobRunner::CheckSource(const std::string& path) const {
  if (path.empty()) throw ErrSrcNotFound();
  if (drive_locked_ && drive_locked_(path)) throw ErrSrcLocked();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw ErrSrcNotFound();
    throw Errno(fmt::format("lstat {}", path), errno);
  }
  if (!S_ISDIR(st.st_mode)) throw ErrSrcNotDir();
}

void JobRunner::Run(const vask::ctx::Context& worker, JobRequest& req, std::size_t i) const {
  if (req.reports.size() < req.entries.size()) req.reports.resize(req.entries.size());
  JobReport& rep = req.reports.at(i);
  if (req.ctx.Done()) {
    rep.general_err = ContextError(req.ctx);
  } else if (worker.Done()) {
    rep.general_err = ContextError(worker);
  }
  const std::string shown = i < req.source_paths.size() ? req.source_paths[i] : req.entries.at(i).src_fs;
  logger_.Infof("start syncing {} to {}, task {}, task run {}, index {}", shown, req.entries.at(i).dst_fs,
                req.task_id.String(), req.task_run_id.String(), i);
  try {
    CheckSource(req.entries.at(i).src_fs);
  } catch (const std::exception&) {
    rep.general_err = errs::FromCurrent();
    return;
  }
  const auto argv = BuildArgs(req, i);
  // What a job into a drive of this console has in flight, so that a job
  // cut off leaves no truncated file under a final name. Begun before rclone
  // starts: whatever it writes later carries a newer time.
  std::optional<InFlightRecord> in_flight;
  if (auto beneath = DestinationBeneath(req.entries.at(i).dst_fs, req.writable_root)) {
    in_flight.emplace(s_.log_dir, req.task_run_id.String(), i, req.writable_root, *beneath, req.entries.at(i).src_fs);
    in_flight->Begin();
  }
  osext::SpawnExtras extras;
  if (auto env = BuildEnv(req)) {
    extras.env = std::move(*env);
    extras.inherit_env = false;
  }
  // Not osext::Run: its deadline would end every long job.
  osext::Spawned sp;
  if (req.writable_root.empty()) {
    // Tied to this thread, which waits for it: a killed service leaves no
    // transfer running on behind it.
    const ConfinedSpawn c = SpawnTiedToThread(argv, extras);
    if (c.start_error != 0) {
      rep.general_err = errs::Error("start rclone", Errno(argv[0], c.start_error));
      return;
    }
    sp = c;
  } else {
    const ConfinedSpawn c = SpawnConfined(argv, extras, req.writable_root);
    if (c.start_error != 0) {
      rep.general_err = errs::Error(
          "start rclone", errs::Error(errs::Kind::kInternal, fmt::format("confine writes: {}", c.failure)));
      if (in_flight) in_flight->Discard();
      return;
    }
    sp = c;
  }
  rep.started = true;
  JobContext job(worker);
  const std::string rel = fmt::format("{}/{}.log", req.task_run_id.String(), i);
  LineQueue q(1000);
  LogOutcome logs;
  bool written = false;
  std::thread drain([fd = sp.out] {  // rclone's standard output carries nothing we read
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
    ::close(fd);
  });
  std::thread reader(
      [&] { logs = ReadLogs(req, i, sp.err, job, q, logger_, in_flight ? &*in_flight : nullptr); });
  std::thread writer([&] {
    written = WriteExportLog((std::filesystem::path(s_.log_dir) / rel).string(), q, logger_, rel);
  });
  WaitOutcome w = WaitOrStop(sp.pid, req.ctx, job, s_.kill_delay);
  reader.join();
  writer.join();
  drain.join();
  // rclone ends at once after some refusals (B2's storage cap): its exit can
  // come before the runner acted on the refusal's line, whose cause the
  // reader has recorded by now.
  if (!w.cause && !(w.exited && w.status == 0)) w.cause = job.OwnCause();

  rep.has_checks = logs.has_checks;
  rep.has_transfers = logs.has_transfers;
  rep.rclone_errs = std::move(logs.errs);
  rep.skip_errs = std::move(logs.skips);
  const bool clean_exit = w.exited && w.status == 0;
  if (in_flight) {
    if (!in_flight->WriteError().empty()) {
      logger_.Errorf("run task {}: in-flight record: {}", req.task_id.String(), in_flight->WriteError());
    }
    if (clean_exit) {
      in_flight->Discard();
    } else {
      in_flight->RemoveLeftovers(logger_);
    }
  }
  if (w.cause) {
    rep.general_err = w.cause;
  } else if (clean_exit) {
    rep.general_err.reset();
  } else if (!rep.general_err && rep.rclone_errs.empty()) {
    // A process that failed on its own and said nothing would otherwise
    // leave a run that copied nothing looking successful.
    rep.general_err = WithOriginal(ErrBackupFailed(), w.exited ? fmt::format("exit status {}", w.status)
                                                               : fmt::format("signal: {}", strsignal(w.status)));
  }
  rep.finished = true;
  if (clean_exit) {
    rep.rclone_errs.clear();
    rep.success = rep.skip_errs.empty();
  } else {
    rep.success = false;
  }
  if (!rep.success && written) rep.export_log = rel;
}

}  // namespace sundrel::remotebackup

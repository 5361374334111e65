/*
 * Pulls a task's source folders one after another from an rsync server into folders of a local
 * drive, and turns a temporary credential into the sealed one that the task carries. FullSync
 * opens the credential, tries the first destination, then resolves a folder, builds the client
 * parameters and runs the pull for each source, sorting failures into one JobReport per source.
 * Those reports decide the run's final error. BuildRemote seals what the store holds and
 * LoadCredential opens what the task holds. Suffixes and reports are indexed like the source list,
 * so all three must keep the same length and order.
 */
#include "internal/remotebackup/rsync_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/remotebackup/confined_spawn.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/naming.h"
#include "internal/remotebackup/tee_writer.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace fs = std::filesystem;
using rsyncclient::Quote;

namespace {

// Expects a context that is already done: a requested stop counts as cancellation, and whatever
// else ended it is reported as a passed deadline.
errs::Error ContextErr(const Ctx& ctx) {
  if (ctx.StopToken().stop_requested()) {
    return errs::Error(errs::Kind::kCanceled, std::string(errs::codes::kContextCanceled));
  }
  return errs::Error(errs::Kind::kTimeout, std::string(errs::codes::kDeadlineExceeded));
}

// An empty sink makes this a no-op, so callers need no test of their own.
void Send(const EventSink& events, SyncEventType type, std::optional<errs::Error> err = std::nullopt) {
  if (!events) return;
  SyncEvent ev;
  ev.type = type;
  ev.err = std::move(err);
  events(ev);
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct instead of a shared static one, so concurrent runs cannot
  // mix their stamps.
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A source's error log: a tee process writing the file, and whether a
// write of at least one byte went through. Written from the client's
// error-output reader, closed by the run. The writer starts with the first
// line: a source that says nothing starts no process and leaves no file.
class ErrorLog {
 public:
  ErrorLog(const vask::logger::Logger& log, std::string path) : log_(log), path_(std::move(path)) {}

  // None when the folder cannot be made.
  static std::unique_ptr<ErrorLog> Open(const vask::logger::Logger& log, const std::string& log_dir,
                                        const std::string& rel) {
    if (log_dir.empty()) return nullptr;
    const fs::path path = fs::path(log_dir) / rel;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // create_directories leaves an existing folder's mode alone and applies the umask to a new
    // one, so the mode is set explicitly. A chmod failure goes into the same ec and takes the same
    // exit.
    if (!ec && ::chmod(path.parent_path().c_str(), 0750) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) {
      log.Errorf("failed to create rsync error log dir {}: {}", path.parent_path().string(), ec.message());
      return nullptr;
    }
    return std::make_unique<ErrorLog>(log, path.string());
  }

  void Write(const std::string& text) {
    std::lock_guard lk(mu_);
    // After the first failure the log stays silent, so the main log gets one message instead of
    // one for each error line, and no further tee process is tried.
    if (failed_) return;
    if (!writer_) {
      try {
        writer_.emplace(path_);
      } catch (const std::exception& e) {
        failed_ = true;
        log_.Errorf("failed to create rsync error log writer {}: {}", path_, e.what());
        return;
      }
    }
    try {
      writer_->Write(text);
      // Empty text reaches the writer but does not count, so Close still treats the file as
      // holding nothing.
      if (!text.empty()) written_ = true;
    } catch (const std::exception& e) {
      failed_ = true;
      log_.Errorf("failed to write rsync error log {}: {}", path_, e.what());
    }
  }

  // Whether something was written; a log that holds nothing is removed.
  bool Close() {
    std::lock_guard lk(mu_);
    // No writer means no process and no file to clean up: the source had no lines to log, or the
    // writer could not start.
    if (!writer_) return false;
    try {
      writer_->Close();
    } catch (const std::exception& e) {
      log_.Errorf("failed to close rsync error log writer {}: {}", path_, e.what());
    }
    writer_.reset();
    if (!written_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
    return written_;
  }

 private:
  // Held by reference, so the logger must outlive this object; FullSync passes the backend's own.
  const vask::logger::Logger& log_;
  std::string path_;
  // Guards the three members below, which the client's reader and the run both touch.
  std::mutex mu_;
  std::optional<TeeWriter> writer_;
  bool written_ = false;
  bool failed_ = false;
};

// helpers-check: allow keeps a lone "/", which vask::strings::TrimRight would empty
std::string TrimTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// helpers-check: allow an rsync module and the path beneath it, the module alone without a slash
std::pair<std::string, std::string> SplitAtFirstSlash(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return {s, ""};
  // Only one slash is consumed, so "a//b" gives "a" and "/b".
  return {s.substr(0, slash), s.substr(slash + 1)};
}

std::string ChildFolderName(const std::string& source_dir) {
  // Trailing slashes go first, since "homes/alice/Photos/" would otherwise end in an empty name.
  // Here the rest is "alice/Photos" and the result "Photos".
  const auto [module, rest] = SplitAtFirstSlash(TrimTrailingSlashes(source_dir));
  if (rest.empty()) return module;
  const auto slash = rest.rfind('/');
  return slash == std::string::npos ? rest : rest.substr(slash + 1);
}

std::vector<std::string> ComputeChildFolderSuffixes(const std::vector<std::string>& source_dirs) {
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  out.reserve(source_dirs.size());
  for (const auto& src : source_dirs) {
    // A new name starts at 0 and the post-increment yields the count so far: Photos, Photos,
    // homes, Photos gives 0, 1, 0, 2. Without suffixes, sources of the same name would be pulled
    // into one folder.
    const int n = seen[ChildFolderName(src)]++;
    out.push_back(n == 0 ? std::string() : fmt::format(" ({})", n));
  }
  return out;
}

bool IsRsyncLogWorthy(const std::string& line) {
  std::size_t b = 0;
  while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  if (b == line.size()) return false;
  return !std::string_view(line).substr(b).starts_with("Warning: Permanently added");
}

RsyncBackend::RsyncBackend(RsyncBackendDeps deps) : d_(std::move(deps)) {
  // Both are used later without a null test, so they are required here. The client, store and
  // drives may be null and are tested where they are used.
  if (!d_.cryptor) throw errs::Internal("rsync backend: credential cryptor not initialized");
  if (d_.service_paths == nullptr) throw vask::errors::Internal("rsync backend needs the service paths");
}

bool RsyncBackend::MatchesConfig(const std::string& name) const { return name.starts_with(kRsyncTempPrefix); }

model::RemoteBackupRemote RsyncBackend::BuildRemote(const std::string& name, const std::string& id) {
  // A backend without a store answers as it does for an unknown name.
  const auto cfg = d_.store ? d_.store->Get(name) : std::nullopt;
  if (!cfg) throw errs::NotFound(fmt::format("rsync temp credential {} not found or expired", Quote(name)));
  std::string sealed;
  try {
    sealed = d_.cryptor->Encrypt(cfg->password);
  } catch (const std::exception& e) {
    throw errs::Error("encrypt rsync password", e);
  }
  model::RemoteBackupRemote r;
  r.type = std::string(model::kRemoteTypeRsync);
  r.ip = cfg->host;
  r.port = cfg->port;
  r.username = cfg->user;
  // An empty transport is stored as ssh, so the task's record names one explicitly.
  r.transport = cfg->transport.empty() ? std::string(rsyncclient::kTransportSSH) : cfg->transport;
  r.encrypted_secret = std::move(sealed);
  r.id = id;
  return r;
}

model::RemoteBackupRemote RsyncBackend::GetRemote(const Ctx&, const std::string& name) {
  return BuildRemote(name, name);
}

std::pair<model::RemoteBackupRemote, UndoFn> RsyncBackend::CreateStaticRemote(const Ctx&, const model::Uuid& task_id,
                                                                              const std::string& name) {
  // The returned record is the only product, so the undo step has nothing to take back. The
  // temporary credential stays in the store until DeleteRemote or its expiry.
  return {BuildRemote(name, TaskRemoteName(task_id)), [] {}};
}

UndoFn RsyncBackend::DeleteRemote(const Ctx&, const std::string& name) {
  if (d_.store) d_.store->Delete(name);
  return [] {};
}

rsyncclient::RemoteConfig RsyncBackend::LoadCredential(const model::RemoteBackupTask& task) const {
  const std::string id = task.basic.id.String();
  if (!task.remote.encrypted_secret || task.remote.encrypted_secret->empty()) {
    throw errs::Invalid(fmt::format("rsync task {} has no encrypted secret", id));
  }
  std::string password;
  try {
    password = d_.cryptor->Decrypt(*task.remote.encrypted_secret);
  } catch (const std::exception& e) {
    d_.log.Warnf("rsync task {} credential is undecryptable, re-authentication required: {}", id, e.what());
    // The re-authentication error is wrapped, not replaced, so callers can still find its code
    // beneath the outer text.
    throw errs::Error("decrypt rsync password", WithOriginal(ErrReauthRequired(), e.what()));
  }
  return rsyncclient::RemoteConfig{task.remote.ip, static_cast<int>(task.remote.port), task.remote.username,
                                   std::move(password), task.remote.transport};
}

void RsyncBackend::CheckHealth(const Ctx& ctx, const model::RemoteBackupTask& task) {
  const auto cfg = LoadCredential(task);
  if (!d_.client) throw errs::Internal("rsync client not set");
  d_.client->TestConnection(ctx, cfg);
}

std::string RsyncBackend::ResolveLocalDestination(const std::string& destination_dir, const std::string& task_name,
                                                  const std::string& source_dir, const std::string& suffix,
                                                  std::string* data_path) const {
  const auto [drive_id, rel] = SplitAtFirstSlash(destination_dir);
  if (drive_id.empty()) throw errs::Invalid(fmt::format("destination dir {} has no drive ID", Quote(destination_dir)));
  if (d_.drives == nullptr) throw errs::Internal("drive registry not set");
  ValidDrive drive;
  try {
    drive = ValidateDriveForBackup(*d_.drives, *d_.service_paths, drive_id, d_.locks.get(), d_.data_path);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("validate destination drive {}", Quote(drive_id)), e);
  }
  const fs::path root = fs::path(drive.data_path).lexically_normal();
  // An absolute right-hand side replaces everything before it in a path join: "<drive>//etc"
  // leaves rel as "/etc" and drops the drive root. Normalizing also folds "..", and the prefix
  // test below then refuses both cases.
  const fs::path joined =
      (fs::path(drive.data_path) / rel / SafeFilename(task_name) / (ChildFolderName(source_dir) + suffix))
          .lexically_normal();
  const std::string root_s = TrimTrailingSlashes(root.string());
  const std::string path_s = TrimTrailingSlashes(joined.string());
  // Comparing with a closing slash keeps root /d/a from admitting /d/ab. Root "/" is used as it
  // stands, because another slash would make "//" and refuse ordinary paths.
  if (!(path_s + "/").starts_with(root_s == "/" ? root_s : root_s + "/")) {
    throw errs::Error(errs::Kind::kForbidden, fmt::format("resolved path {} escapes drive root {}",
                                                          Quote(path_s), Quote(root_s)));
  }
  // Set only on success; on a throw the caller's string keeps its old value.
  if (data_path != nullptr) *data_path = root_s;
  return path_s + "/";
}

ExecuteHook RsyncBackend::Hook() {
  return FullSyncHook(*this);
}

SyncOutcome RsyncBackend::FullSync(const Ctx& run_ctx, const model::RemoteBackupTask& task,
                                   const model::RemoteBackupTaskRun& run, const EventSink& events) {
  SyncOutcome out;
  // Returns a copy of the outcome with the reports gathered so far, so an early end keeps the
  // results of earlier sources.
  const auto finish = [&out](errs::Error err) {
    out.err = std::make_shared<const errs::Error>(std::move(err));
    return out;
  };
  rsyncclient::RemoteConfig cfg;
  try {
    cfg = LoadCredential(task);
    if (!d_.client) throw errs::Internal("rsync client not set");
  } catch (const std::exception& e) {
    const errs::Error err = errs::FromCurrent();
    Send(events, SyncEventType::kError, err);
    return finish(err);
  }
  const auto& sources = task.source_dirs;
  const std::size_t n = sources.size();
  const auto suffixes = ComputeChildFolderSuffixes(sources);
  // Tries the first destination before announcing the sync, so an unusable drive ends the run with
  // a lone error event and no reports. Other failures are ignored here because the loop meets them
  // again and records them per source.
  if (n > 0) {
    try {
      (void)ResolveLocalDestination(task.destination_dir, task.name, sources[0], suffixes[0]);
    } catch (const std::exception& e) {
      if (IsDestinationDriveError(e)) {
        const errs::Error err = errs::FromCurrent();
        Send(events, SyncEventType::kError, err);
        return finish(err);
      }
    }
  }
  Send(events, SyncEventType::kSyncing);
  out.reports.resize(n);
  const std::string transport = rsyncclient::EffectiveTransport(cfg.transport);
  const bool over_ssh = transport != rsyncclient::kTransportDaemon;
  std::string known_hosts_dir;
  if (over_ssh && !d_.known_hosts_path.empty()) {
    known_hosts_dir = fs::path(d_.known_hosts_path).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current directory.
    if (known_hosts_dir.empty()) known_hosts_dir = ".";
  }

  for (std::size_t j = 0; j < n; ++j) {
    // Tested before each source; a pull already under way gets run_ctx itself.
    if (run_ctx.Done()) return finish(ContextErr(run_ctx));
    JobReport& rep = out.reports[j];
    const std::string& src = sources[j];
    std::string destination, data_path;
    try {
      destination = ResolveLocalDestination(task.destination_dir, task.name, src, suffixes[j], &data_path);
    } catch (const std::exception& e) {
      // Finished without started marks a source that never reached the client.
      rep.finished = true;
      rep.general_err = errs::Error("resolve destination", e);
      if (IsDestinationDriveError(e)) {
        const errs::Error failure = errs::FromCurrent();
        // The drive is shared by the whole task, so the remaining sources are closed with the same
        // failure instead of being tried. Any other resolve error concerns this source alone and
        // the loop goes on.
        for (std::size_t k = j + 1; k < n; ++k) {
          out.reports[k].finished = true;
          out.reports[k].general_err = failure;
        }
        Send(events, SyncEventType::kError, failure);
        return finish(failure);
      }
      continue;
    }
    rep.started = true;
    const std::string rel = fmt::format("{}/{}.log", run.run.basic.id.String(), j);
    const std::unique_ptr<ErrorLog> log = ErrorLog::Open(d_.log, d_.log_dir, rel);

    rsyncclient::SyncParams p;
    if (transport == rsyncclient::kTransportSSHPath) {
      // For this transport the source is a server path without its leading slash:
      // "srv/../data//x/" becomes "/data/x".
      p.remote_path = TrimTrailingSlashes(fs::path("/" + src).lexically_normal().string());
    } else {
      std::tie(p.module, p.sub_path) = SplitAtFirstSlash(TrimTrailingSlashes(src));
    }
    p.destination = destination;
    p.bw_limit_kbps = static_cast<int>(task.bw_limit);
    p.ignore_existing = task.keep_destination_data;
    p.partial = true;
    p.checksum = task.verify_checksum;
    p.chown_group = d_.owner_group;
    p.chmod_dirs = "0770";
    p.chmod_files = "0660";
    if (log) {
      // The raw pointer stays valid because log lives until the end of this iteration, after Sync
      // has returned.
      ErrorLog* l = log.get();
      p.on_stderr_line = [l](const std::string& line) {
        if (IsRsyncLogWorthy(line)) l->Write(LocalTimestamp() + " " + line + "\n");
      };
    }
    if (d_.confine) {
      std::vector<std::string> writable = {data_path};
      if (!known_hosts_dir.empty()) {
        std::error_code ec;
        // The folder has to exist before the start, since its parent is read-only inside the
        // confinement. create_directories returns true only when it made something, so the mode of
        // an existing folder is kept.
        if (fs::create_directories(known_hosts_dir, ec)) ::chmod(known_hosts_dir.c_str(), 0700);
        writable.push_back(known_hosts_dir);
      }
      // The list is captured by value because p.start runs later, inside the client. The failure
      // text travels through the out parameter, as the returned Spawned does not carry it.
      p.start = [writable](const std::vector<std::string>& argv, const osext::SpawnExtras& extras,
                           std::string& failure) -> osext::Spawned {
        ConfinedSpawn c = SpawnConfined(argv, extras, writable);
        if (c.start_error != 0) failure = "confine writes: " + c.failure;
        return c;
      };
    }
    const auto progress = [&](const rsyncclient::SyncProgress& sp) {
      if (run_ctx.Done()) return;
      SyncEvent ev;
      ev.type = SyncEventType::kStats;
      ev.stats.eta = std::chrono::seconds(sp.eta);
      ev.stats.speed = sp.speed_bps;
      // Each source counts as an equal share whatever its size: half of the second of four gives
      // (1 + 0.5) / 4 * 100 = 37.5.
      ev.stats.progress = n == 0 ? 0 : (static_cast<double>(j) + sp.progress) / static_cast<double>(n) * 100;
      ev.stats.bytes = sp.bytes_transferred;
      if (events) events(ev);
    };

    std::optional<errs::Error> failed;
    try {
      d_.client->Sync(run_ctx, cfg, p, progress);
    } catch (const std::exception& e) {
      failed = errs::FromCurrent();
    }
    // Closed on success and failure alike, so the tee process ends with its source.
    const bool logged = log && log->Close();
    rep.finished = true;
    if (!failed) {
      rep.has_transfers = true;
      rep.success = true;
      continue;
    }
    d_.log.Warnf("rsync sync error for src {}: {}", Quote(src), failed->what());
    if (logged) rep.export_log = rel;
    const errs::Error& e = *failed;
    // All sources use the same server and account, so a refused login or lost connection ends the
    // run; later reports stay untouched. The failures further down concern one source and let the
    // loop continue.
    if (e.Has(rsyncclient::kAuthErrorCode)) {
      rep.general_err = ErrRsyncAuthFailed();
      return finish(ErrRsyncAuthFailed());
    }
    if (e.Has(rsyncclient::kConnErrorCode)) {
      rep.general_err = ErrRsyncSrcInaccessible();
      return finish(ErrRsyncSrcInaccessible());
    }
    if (e.Has(rsyncclient::kDiskFullErrorCode)) {
      rep.general_err = ErrStorageQuotaExceeded();
    } else if (e.Has(rsyncclient::kSrcLockedErrorCode)) {
      rep.general_err = ErrSrcLocked();
    } else if (e.Has(rsyncclient::kSrcNotFoundErrorCode)) {
      rep.general_err = ErrSrcNotFound();
    } else if (e.Has(rsyncclient::kPartialTransferErrorCode)) {
      rep.general_err = ErrBackupFailed();
      // Some files did arrive, which separates a partial pull from one that brought nothing.
      rep.has_transfers = true;
    } else {
      rep.general_err = e;
    }
  }
  std::vector<errs::Error> all;
  for (const auto& r : out.reports) {
    if (r.general_err) all.push_back(*r.general_err);
  }
  // A single failure is returned as itself, so the run carries that source's own error; several
  // are combined.
  if (all.size() == 1) return finish(all.front());
  if (!all.empty()) return finish(model::CombinedError(std::move(all)));
  return out;
}

}  // namespace sundrel::remotebackup

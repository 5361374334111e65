/*
 * Runs a backup task through the writer and translates the result into sync events and one report
 * per source folder. FullSync resolves the sources, runs one cycle with a throttled progress
 * callback, and then either gives every report the cycle's error or fills each from its folder's
 * outcome. Reports, sources and outcomes are matched by their position in the task's source folder
 * list, so that order has to be kept throughout.
 */
#include "internal/remotebackup/ncsbackup/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/remotebackup/errors.h"
#include "vask/files/fd.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;
namespace fs = std::filesystem;

namespace {

// Without a sink the event is dropped, so callers need not check for one.
void Send(const EventSink& events, SyncEventType type, std::optional<errs::Error> err = std::nullopt,
          SyncStats stats = {}) {
  if (!events) return;
  SyncEvent ev;
  ev.type = type;
  ev.err = std::move(err);
  ev.stats = stats;
  events(ev);
}

}  // namespace

NCSBackend::NCSBackend(NCSBackendDeps deps) : d_(std::move(deps)) {
  if (!d_.writer) throw errs::Invalid("ncs backend: no writer");
}

ExecuteHook NCSBackend::Hook() {
  return FullSyncHook(*this);
}

void NCSBackend::CheckHealth(const Ctx& ctx, const model::RemoteBackupTask& task) {
  d_.writer->CheckHealth(ctx, task.basic.id);
}

// Returns the path of the list, or an empty string when no folder is configured, nothing failed or
// the file cannot be opened. A folder that could not be created surfaces as that failed open. An
// older list of the same run and index is replaced.
std::string NCSBackend::WriteFailedItems(const model::RemoteBackupTaskRun& run, std::size_t index,
                                         const std::vector<FailedItem>& items) const {
  if (d_.log_dir.empty() || items.empty()) return {};
  const fs::path dir = fs::path(d_.log_dir) / run.run.basic.id.String();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / fmt::format("{}.log", index);
  vask::files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd) {
    d_.log.Warnf("failed to write the error list {}: {}", file.string(), std::strerror(errno));
    return {};
  }
  std::string text;
  for (const auto& i : items) text += fmt::format("{}: {}\n", i.path, i.error);
  vask::files::WriteAll(fd.Get(), text);
  return file.string();
}

SyncOutcome NCSBackend::FullSync(const Ctx& run_ctx, const model::RemoteBackupTask& task,
                                 const model::RemoteBackupTaskRun& run, const EventSink& events) {
  SyncOutcome out;
  const std::size_t n = task.source_dirs.size();
  out.reports.resize(n);
  Send(events, SyncEventType::kSyncing);
  std::vector<std::optional<SourceDrive>> sources;
  if (d_.sources) sources = d_.sources->Resolve(task);
  // Pads with empty entries when there is no resolver or it returned too few, so index i can be
  // used for each source folder.
  sources.resize(n);

  const auto started = std::chrono::steady_clock::now();
  // Set one second back so that the first progress call passes the 500 ms throttle.
  auto last = started - std::chrono::seconds(1);
  const ProgressFn progress = [&](const CycleProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(500)) return;
    last = now;
    SyncStats st;
    st.bytes = p.bytes;
    // The speed is the average since the start, not the current rate. Progress counts folders, not
    // bytes: folder 1 of 4 gives 25, and zero folders give 0 instead of a division by zero.
    const double secs = std::chrono::duration<double>(now - started).count();
    st.speed = secs > 0 ? static_cast<double>(p.bytes) / secs : 0;
    st.progress = p.folders == 0 ? 0 : static_cast<double>(p.folder) / static_cast<double>(p.folders) * 100;
    Send(events, SyncEventType::kStats, std::nullopt, st);
  };

  CycleResult r;
  try {
    r = d_.writer->RunCycle(run_ctx, task, sources, progress);
  } catch (const std::exception& e) {
    const errs::Error err = errs::FromCurrent();
    d_.log.Errorf("ncs task {}: backup cycle failed: {}", task.basic.id.String(), err.what());
    // The cycle failed as a whole, so each folder's report carries the same error, and after_cycle
    // is not called.
    for (auto& rep : out.reports) {
      rep.finished = true;
      rep.general_err = err;
    }
    Send(events, SyncEventType::kError, err);
    out.err = std::make_shared<const errs::Error>(err);
    return out;
  }
  for (std::size_t i = 0; i < n && i < r.folders.size(); ++i) {
    const FolderOutcome& f = r.folders[i];
    JobReport& rep = out.reports[i];
    rep.finished = true;
    rep.started = true;
    rep.has_checks = true;
    rep.has_transfers = f.walked && f.items > 0;
    // A folder succeeds only if it was walked, has no folder error and lost no item; a single
    // failed item is enough to clear this.
    rep.success = f.walked && f.failed.empty() && !f.err;
    if (f.err) rep.general_err = *f.err;
    for (const auto& item : f.failed) {
      rep.skip_errs.push_back(errs::Internal(fmt::format("{}: {}", item.path, item.error)));
    }
    rep.export_log = WriteFailedItems(run, i, f.failed);
  }
  // Runs before the success event, so a listener reacting to that event finds this step already
  // done.
  if (d_.after_cycle) d_.after_cycle(task.basic.id);
  SyncStats done;
  done.progress = 100;
  for (const auto& f : r.folders) done.bytes += f.bytes;
  Send(events, SyncEventType::kStats, std::nullopt, done);
  // Success here means that the cycle ran to its end; folders that failed on items are told apart
  // only by their reports.
  Send(events, SyncEventType::kSuccess);
  return out;
}

}  // namespace sundrel::remotebackup::ncsbackup

/*
 * Builds zip archives of backed-up OneDrive items in background jobs, then serves, expires and
 * deletes them. CreateArchive makes a folder with a task record and admits a job; Run calls Build,
 * which counts the items, streams the zip through FileOutput and publishes it by rename, while a
 * thrown exception goes to Fail, which removes the folder. Status and path queries ask the job
 * table first and fall back to the folder on disk, so finished archives survive a restart. The
 * manager's removals end the affected jobs before touching their folders, and the periodic
 * clean-up skips live ones.
 */
#include "internal/protect/m365backup/archive/archive_manager.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/protect/m365backup/archive/errors.h"
#include "internal/protect/m365backup/browse/browse.h"
#include "internal/protect/m365backup/onedrive/archive_writer.h"
#include "vask/archive/format.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"
#include "vask/strings/strings.h"

namespace sundrel::protect::m365backup::archive {

using vask::errors::Error;
using vask::errors::Kind;
namespace fs = std::filesystem;
namespace jobs = sundrel::archive::jobs;

namespace {

// In bytes, and compared after ".zip" has been appended.
constexpr std::size_t kMaxFileName = 255;
// Bytes written between two looks at the staging file system's free room.
constexpr std::uint64_t kSpaceCheckBytes = 4ull << 20;

Error ErrnoError(std::string_view what, int err) {
  return Error(Kind::kInternal, fmt::format("{}: {}", what, std::strerror(err)));
}

Error Canceled() { return Error(Kind::kCanceled, "context canceled"); }

Error InsufficientSpace() {
  return Error(Kind::kUnavailable, std::string(kErrInsufficientSpace), std::string(kErrInsufficientSpace));
}

using vask::files::UniqueFd;

// The finished zip of a staged folder: the first regular file in name order
// whose name is longer than 4 bytes and ends in ".zip".
std::optional<std::string> FinishedZip(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() <= 4 || !name.ends_with(".zip")) continue;
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return name;
  }
  return std::nullopt;
}

// Uses lstat, so a symbolic link to a directory does not count as a folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error NotFoundError() { return vask::errors::NotFound(std::string(kErrArchiveNotFound), std::string(kErrArchiveNotFound)); }

// Returns an empty string when the record is missing, unreadable or empty. O_NOFOLLOW makes the
// open fail if the record's name is a symbolic link.
std::string ReadTaskRecord(const std::string& folder) {
  UniqueFd fd(::open((folder + "/" + std::string(kTaskRecordName)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return "";
  char buf[64];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A short count is treated as failure, and errno is read straight after the call, before anything
// else can overwrite it.
void WriteAll(int fd, std::string_view bytes) {
  if (vask::files::WriteAll(fd, bytes) != bytes.size()) throw ErrnoError("write archive file", errno);
}

// The zip's bytes into its file; stops the job when it is cancelled or the
// staging file system runs short of room.
class FileOutput : public vask::archive::Output {
 public:
  // Keeps a reference to the context and a bare descriptor it does not close, so both must outlive
  // this object.
  FileOutput(int fd, const vask::ctx::Context& ctx, std::function<void()> check_space)
      : fd_(fd), ctx_(ctx), check_space_(std::move(check_space)) {}
  void Write(std::string_view bytes) override {
    // Checked before each write, so a cancel also stops the job in the middle of a large item, not
    // just between two items.
    if (ctx_.Done()) throw Canceled();
    WriteAll(fd_, bytes);
    since_check_ += bytes.size();
    // Room is looked at after the write that reaches the step: with writes of 2 MiB the second one
    // brings the sum to 4 MiB, triggers the check and restarts the count at 0.
    if (since_check_ >= kSpaceCheckBytes) {
      since_check_ = 0;
      check_space_();
    }
  }

 private:
  int fd_;
  const vask::ctx::Context& ctx_;
  std::function<void()> check_space_;
  std::uint64_t since_check_ = 0;
};

}  // namespace

std::string_view StatusText(ArchiveStatus s) {
  switch (s) {
    case ArchiveStatus::kPending:
      return "pending";
    case ArchiveStatus::kInProgress:
      return "in_progress";
    case ArchiveStatus::kCompleted:
      return "completed";
    case ArchiveStatus::kFailed:
      return "failed";
  }
  // Reached only for a value outside the enumerators, which then reads as failed; PhaseOf and
  // StatusOf end the same way.
  return "failed";
}

// ---- ArchiveTask ----

namespace {

jobs::Phase PhaseOf(ArchiveStatus s) {
  switch (s) {
    case ArchiveStatus::kPending:
      return jobs::Phase::kPending;
    case ArchiveStatus::kInProgress:
      return jobs::Phase::kRunning;
    case ArchiveStatus::kCompleted:
      return jobs::Phase::kSucceeded;
    case ArchiveStatus::kFailed:
      return jobs::Phase::kFailed;
  }
  return jobs::Phase::kFailed;
}

// Not a plain inverse of PhaseOf: a cancelled job has no status of its own and is shown to clients
// as failed.
ArchiveStatus StatusOf(jobs::Phase p) {
  switch (p) {
    case jobs::Phase::kPending:
      return ArchiveStatus::kPending;
    case jobs::Phase::kRunning:
      return ArchiveStatus::kInProgress;
    case jobs::Phase::kSucceeded:
      return ArchiveStatus::kCompleted;
    case jobs::Phase::kFailed:
    case jobs::Phase::kCancelled:
      return ArchiveStatus::kFailed;
  }
  return ArchiveStatus::kFailed;
}

}  // namespace

ArchiveTask::ArchiveTask(std::string id, std::string task_id, std::string archive_path, std::string archive_name)
    : id_(std::move(id)),
      task_id_(std::move(task_id)),
      archive_path_(std::move(archive_path)),
      archive_name_(std::move(archive_name)) {}

void ArchiveTask::UpdateProgress(double fraction) { record_.SetProgress(fraction); }

void ArchiveTask::SetStatus(ArchiveStatus status) { record_.SetPhase(PhaseOf(status)); }

void ArchiveTask::SetError(const std::string& error) { record_.SetFailed(error); }

std::tuple<ArchiveStatus, std::string, double> ArchiveTask::GetProgress() const {
  // One snapshot supplies all three results, so the status, text and fraction belong to the same
  // moment.
  const jobs::Record::State s = record_.Get();
  const ArchiveStatus status = StatusOf(s.phase);
  return {status, status == ArchiveStatus::kFailed ? s.error : std::string(), s.progress};
}

// ---- ArchiveProgressCalculator ----

ArchiveProgressCalculator::ArchiveProgressCalculator(ArchiveTask& task, ProgressCallback callback,
                                                     std::chrono::milliseconds interval, Clock now)
    : task_(task), callback_(std::move(callback)), interval_(interval), now_(std::move(now)) {
  // An empty clock means the steady clock, which does not jump when the system time is set.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void ArchiveProgressCalculator::UpdatePrepareProgress(std::int64_t items_counted) {
  const double n = static_cast<double>(std::max<std::int64_t>(items_counted, 0));
  // The final total is unknown while counting, so the curve rises towards 5 % without needing one:
  // 2000 items give 0.05 x (1 - e^-1), about 0.032. Negative counts are taken as 0.
  Report(std::min(kPrepareWeight, kPrepareWeight * (1 - std::exp(-n / kPrepareSmoothing))));
}

void ArchiveProgressCalculator::UpdateArchiveProgress(std::int64_t written, std::int64_t total) {
  // With nothing to divide by, progress stays at the end of the counting share.
  if (total <= 0) return Report(kPrepareWeight);
  const double share = static_cast<double>(written) / static_cast<double>(total);
  // With 50 of 200 entries written the share is 0.25 and the fraction 0.05 + 0.25 x 0.95 = 0.2875.
  // The cap matters because more entries may be written than were counted, for instance after a
  // failed count.
  Report(std::min(1.0, kPrepareWeight + share * (1 - kPrepareWeight)));
}

void ArchiveProgressCalculator::Report(double fraction) {
  task_.UpdateProgress(fraction);
  if (!callback_) return;
  const auto now = now_();
  // last_sent_ starts unset, so the first report goes out at once. At an interval of 500 ms,
  // reports at 0, 300 and 600 ms pass on the first and third; the second is stored in the task
  // only.
  if (last_sent_ && now - *last_sent_ < interval_) return;
  last_sent_ = now;
  callback_(fraction, task_.ID());
}

// Skips the interval test in Report, since a final 1 arriving soon after another report would
// otherwise be held back.
void ArchiveProgressCalculator::Finish() {
  task_.UpdateProgress(1);
  if (!callback_) return;
  last_sent_ = now_();
  callback_(1, task_.ID());
}

// ---- names and ids ----

std::string ArchiveFileName(std::string_view name) {
  std::string out(name);
  if (out.size() <= 4 || !out.ends_with(".zip")) out += ".zip";
  return out;
}

bool ValidArchiveName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given explicitly because the set contains a NUL, which would otherwise end the
  // string and drop out of the search.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Measured on the finished name: 251 bytes without the suffix grow to 255 and pass, 252 grow to
  // 256 and are refused.
  return ArchiveFileName(name).size() <= kMaxFileName;
}

std::optional<std::string> CanonicalArchiveID(std::string_view text) { return vask::strings::CanonicalUuid(text); }

std::string NewArchiveID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw vask::errors::Internal("generate archive id: random source failed");
  // These two lines set the version and variant bits that a version 4 UUID requires and leave the
  // other bits random: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

int RemoveStagedArchivesOfTasks(const std::string& dir, const std::vector<std::string>& task_ids,
                                const vask::logger::Logger& logger) {
  if (task_ids.empty()) return 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory just means there is nothing to remove, so it is not logged.
    if (ec != std::errc::no_such_file_or_directory) logger.Warnf("failed to list m365 archive dir {}: {}", dir, ec.message());
    return 0;
  }
  int removed = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // is_directory follows symbolic links, so links need their own test; a link named like an
    // archive id is left alone.
    if (!CanonicalArchiveID(name) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string task = ReadTaskRecord(entry.path().string());
    if (std::find(task_ids.begin(), task_ids.end(), task) == task_ids.end()) continue;
    fs::remove_all(entry.path(), ec);
    if (ec) {
      logger.Warnf("failed to remove m365 archive {} of task {}: {}", name, task, ec.message());
      // A folder that could not be fully removed is not counted, and the loop goes on with the
      // next one.
      continue;
    }
    logger.Infof("removed m365 archive {} of task {}", name, task);
    ++removed;
  }
  return removed;
}

// ---- ArchiveManager ----

struct ArchiveManager::Job : jobs::Job {
  // The job's context joins the caller's context with the job's own stop token, so Build has one
  // place to ask about cancellation from either side.
  Job(std::string id, ArchiveRequest req, std::string folder, std::string name, ProgressCallback p,
      CompletionCallback c, const vask::ctx::Context& parent)
      : jobs::Job(id),
        task(id, req.task_id, folder + "/" + name, name),
        request(std::move(req)),
        folder(std::move(folder)),
        progress(std::move(p)),
        completion(std::move(c)),
        ctx(parent.WithStopToken(StopToken())) {}

  // Must stay declared before request and folder. Members are initialised in declaration order,
  // and the task copies the task id and path from parameters that the next two members move from.
  ArchiveTask task;
  ArchiveRequest request;
  std::string folder;
  ProgressCallback progress;
  CompletionCallback completion;
  vask::ctx::Context ctx;
};

ArchiveManager::ArchiveManager(ArchiveManagerOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.WithField("component", std::string("m365-archive"))),
      jobs_({.max_running = options_.max_running, .max_pending = options_.max_pending}) {
  std::error_code ec;
  fs::create_directories(options_.dir, ec);
  // Set separately because the mode of a newly created directory is narrowed by the process umask.
  if (!ec) fs::permissions(options_.dir, fs::perms(0770), ec);
  if (ec) logger_.Warnf("failed to create m365 archive dir {}: {}", options_.dir, ec.message());
  if (!options_.start_cleanup) return;
  // Started in the constructor body, after jobs_ has been built, because the clean-up uses the job
  // table. Exceptions are caught inside the thread: one that escaped would terminate the process,
  // while a logged one leaves the next round to try again.
  cleanup_ = std::jthread([this](std::stop_token stop) {
    try {
      CleanupExpiredArchives();
    } catch (const std::exception& e) {
      logger_.Warnf("initial m365 archive cleanup failed: {}", e.what());
    }
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock l(m);
      if (cv.wait_for(l, stop, options_.cleanup_interval, [] { return false; })) break;
      // The predicate above is constantly false, so wait_for gives the same result after a stop as
      // after an elapsed interval; this test tells them apart.
      if (stop.stop_requested()) break;
      try {
        CleanupExpiredArchives();
      } catch (const std::exception& e) {
        logger_.Warnf("m365 archive cleanup failed: {}", e.what());
      }
    }
  });
}

ArchiveManager::~ArchiveManager() {
  // Assigning an empty thread requests a stop and joins the clean-up. This has to come first: the
  // clean-up uses jobs_, which is declared after cleanup_ and so would be destroyed before it.
  cleanup_ = std::jthread();
  jobs_.Stop();
}

std::pair<int, int> ArchiveManager::Load() const { return jobs_.Load(); }

std::uint64_t ArchiveManager::FreeBytes(const std::string& path) const {
  if (options_.free_bytes) return options_.free_bytes(path);
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw ErrnoError("stat archive file system", errno);
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. 262144 blocks of 4096
  // bytes make 1 GiB, which equals the default minimum and still passes, as the check refuses only
  // less. The cast keeps the product in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string ArchiveManager::CreateArchive(const vask::ctx::Context& ctx, const ArchiveRequest& request,
                                          ProgressCallback progress, CompletionCallback completion,
                                          service::Service& svc) {
  if (!ValidArchiveName(request.archive_name)) {
    throw Error(Kind::kInvalid, std::string(kErrInvalidArchiveName), std::string(kErrInvalidArchiveName));
  }
  const std::string name = ArchiveFileName(request.archive_name);
  const std::string id = NewArchiveID();
  const std::string folder = FolderPath(id);
  auto job = std::make_shared<Job>(id, request, folder, name, std::move(progress), std::move(completion), ctx);
  // Folder and task record are made as one step: if either fails, the folder is removed again and
  // the request fails, so no folder is left that RemoveStagedArchivesOfTasks could not match to
  // its task.
  auto make_folder = [&] {
    try {
      std::error_code ec;
      fs::create_directories(options_.dir, ec);
      if (::mkdir(folder.c_str(), 0770) != 0) throw ErrnoError("mkdir", errno);
      ::chmod(folder.c_str(), 0770);
      // The task the archive belongs to, for the removal of a task's
      // derived plaintext.
      UniqueFd rec(::open((folder + "/" + std::string(kTaskRecordName)).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
      if (rec.Get() < 0) throw ErrnoError("create task record", errno);
      WriteAll(rec.Get(), request.task_id);
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      throw Error("create archive dir", e);
    }
  };
  // The closure shares ownership of the job but holds the service by reference, so the service
  // must outlive the job, not just this call.
  if (!jobs_.Admit(job, make_folder, [this, job, &svc] { Run(*job, svc); })) {
    throw Error(Kind::kUnavailable, std::string(kErrTooManyArchiveRequests), std::string(kErrTooManyArchiveRequests));
  }
  return id;
}

void ArchiveManager::Run(Job& job, service::Service& svc) {
  try {
    // A job may have been cancelled while it waited its turn; it then ends through Fail without
    // opening the backup.
    if (job.ctx.Done()) throw Canceled();
    Build(job, svc);
  } catch (const std::exception& e) {
    Fail(job, e);
  }
}

void ArchiveManager::Fail(Job& job, const std::exception& e) {
  std::error_code ec;
  // The folder goes before the status changes, so a client that reads "failed" does not find a
  // partial zip beside it.
  fs::remove_all(job.folder, ec);
  if (ec) logger_.Warnf("failed to remove archive dir {}: {}", job.folder, ec.message());
  job.task.SetError(e.what());
  logger_.Warnf("m365 archive {} failed: {}", job.task.ID(), e.what());
  // The exception pointer is valid only during the call; a callback that needs the error later
  // must copy its text.
  if (job.completion && !job.Forgotten()) job.completion(&e, job.task.ID());
}

void ArchiveManager::Build(Job& job, service::Service& svc) {
  job.task.SetStatus(ArchiveStatus::kInProgress);
  const ArchiveRequest& req = job.request;
  const vask::ctx::Context& ctx = job.ctx;
  auto check_space = [&] {
    if (FreeBytes(job.folder) < options_.min_free_bytes) throw InsufficientSpace();
  };
  // Looked at before anything is opened, so a job on an already full file system fails early.
  check_space();

  UniqueFd dir(::open(job.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) throw Error("open archive dir", ErrnoError(job.folder, errno));
  // Declared after dir, so it is destroyed first, while the folder's descriptor is still open. The
  // mode is set once more below because the umask may narrow it at creation.
  jobs::StagedFile file(dir.Get(), 0660);
  if (file.Fd() < 0) {
    const Error cause = ErrnoError("open", file.OpenError());
    logger_.Errorf("failed to create archive file {}: {}", job.task.ArchivePath(), cause.what());
    throw Error("create archive file", cause);
  }
  ::fchmod(file.Fd(), 0660);

  browse::OneDriveReader r = browse::OneDriveBrowser(svc).GetOneDriveReader(req.task_id, req.user_id);
  // Closes the reader on every way out of Build, exceptions included. Being declared after r and
  // before the zip writer, it runs once the writers are gone and while the reader still exists.
  struct Closer {
    onedrive::BackupReader& r;
    ~Closer() { r.Close(); }
  } closer{*r.reader};

  std::vector<std::string> selected = req.item_ids;
  // A whole drive becomes a selection of one, the root item at the requested version, so the loops
  // below need no second case.
  if (req.whole_drive) {
    try {
      selected = {r.reader->GetRootItemVersion(req.version).item_id};
    } catch (const std::exception& e) {
      throw Error("resolve root item", e);
    }
  }

  ProgressCallback progress;
  if (job.progress) {
    progress = [&job](double f, const std::string& id) {
      // Asked at each call and not once at the start, because the archive may be deleted while the
      // job is building.
      if (!job.Forgotten()) job.progress(f, id);
    };
  }
  ArchiveProgressCalculator calc(job.task, std::move(progress), options_.progress_interval);
  std::int64_t total = 0;
  for (const std::string& id : selected) {
    if (ctx.Done()) throw Canceled();
    // The selected item counts as one before its count is added. Two items whose counts come back
    // as 10 and 0 give a total of 12.
    total += 1;
    calc.UpdatePrepareProgress(total);
    try {
      total += r.reader->CountItemsRecursive(ctx, id, req.version,
                                             [&](std::int64_t k) { calc.UpdatePrepareProgress(k + total); });
    } catch (const std::exception& e) {
      // The total only scales the progress, so a failed count does not fail the job: the item
      // keeps its 1 and the fraction climbs faster. If the cause was a cancel, the next context
      // check ends the job.
      logger_.Warnf("failed to count items for {}: {}", id, e.what());
    }
  }
  // The counting curve only approaches 5 %, so the phase is closed with the exact value.
  calc.Report(ArchiveProgressCalculator::kPrepareWeight);

  FileOutput out(file.Fd(), ctx, check_space);
  std::unique_ptr<vask::archive::FormatWriter> zip = vask::archive::NewZipWriter();
  zip->Create(out);
  onedrive::ArchiveWriter writer(*zip, *r.reader, req.version, ctx,
                                 [&](std::int64_t entries, std::int64_t) { calc.UpdateArchiveProgress(entries, total); });
  // For use when the job is already failing. Closing may write through FileOutput, which throws
  // again on a cancelled context; swallowing that keeps the first cause as the one reported.
  auto close_quietly = [&] {
    try {
      zip->Close();
    } catch (const std::exception&) {
    }
  };
  for (const std::string& id : selected) {
    if (ctx.Done()) {
      close_quietly();
      throw Canceled();
    }
    try {
      writer.AddItem(id, "");
    } catch (const std::exception& e) {
      close_quietly();
      // Once the context is done the item's error is most likely a result of it, so the job
      // reports the cancel instead.
      if (ctx.Done()) throw Canceled();
      throw Error(fmt::format("add item {}", id), e);
    }
  }
  try {
    zip->Close();
  } catch (const std::exception& e) {
    // Unlike in close_quietly, an error here is fatal, because the zip cannot be complete without
    // a successful close.
    throw Error("close archive", e);
  }
  // Up to 4 MiB may have been written since FileOutput last looked.
  check_space();
  // The data must be on disk before the rename. A finished archive is later recognised by its name
  // alone, so a crash after an unsynced rename could leave a damaged zip that reads "completed".
  if (int err = file.Sync(); err != 0) throw Error("sync archive", ErrnoError("fsync", err));
  file.Close();
  // The last point at which a cancel is noticed; from the rename on the job runs to its end.
  if (ctx.Done()) throw Canceled();
  if (int err = file.Publish(job.task.ArchiveName()); err != 0) throw Error("rename archive", ErrnoError("rename", err));
  // Makes the rename itself durable. On failure Fail removes the folder together with the zip
  // already published in it.
  if (int err = file.SyncFolder(); err != 0) throw Error("sync archive dir", ErrnoError("fsync", err));
  calc.Finish();
  // Set after the rename, so GetArchivePath hands out a job's path only when the zip is there
  // under its final name.
  job.task.SetStatus(ArchiveStatus::kCompleted);
  logger_.Infof("m365 archive {} completed: {} entries", job.task.ID(), writer.EntriesWritten());
  if (job.completion && !job.Forgotten()) job.completion(nullptr, job.task.ID());
}

// Separates two cases for its callers: a missing folder throws not found, while a folder without a
// finished zip gives an empty result, which GetArchiveStatus reads as interrupted and
// GetArchivePath as not found.
std::optional<std::string> ArchiveManager::StagedZip(const std::string& archive_id) const {
  const std::string folder = FolderPath(archive_id);
  if (!IsFolder(folder)) throw NotFoundError();
  try {
    return FinishedZip(folder);
  } catch (const std::exception& e) {
    throw Error("read task dir", e);
  }
}

ArchiveProgress ArchiveManager::GetArchiveStatus(const std::string& archive_id) {
  if (auto job = jobs_.FindAs<Job>(archive_id)) {
    auto [status, error, fraction] = job->task.GetProgress();
    return {std::string(StatusText(status)), fraction, error};
  }
  // A folder of an earlier run: finished only when its zip was renamed in.
  if (!StagedZip(archive_id)) return {std::string(StatusText(ArchiveStatus::kFailed)), 0, std::string(kErrArchiveInterrupted)};
  // The fraction lived in the job's memory, so an archive known only from its folder reads
  // "completed" with progress 0.
  return {std::string(StatusText(ArchiveStatus::kCompleted)), 0, ""};
}

std::pair<std::string, std::string> ArchiveManager::GetArchivePath(const std::string& archive_id) {
  if (auto job = jobs_.FindAs<Job>(archive_id)) {
    const ArchiveTask& t = job->task;
    if (std::get<0>(t.GetProgress()) != ArchiveStatus::kCompleted) {
      throw vask::errors::Conflict(std::string(kErrArchiveNotReady), std::string(kErrArchiveNotReady));
    }
    return {t.ArchivePath(), t.ArchiveName()};
  }
  std::optional<std::string> zip = StagedZip(archive_id);
  if (!zip) throw NotFoundError();
  return {FolderPath(archive_id) + "/" + *zip, *zip};
}

void ArchiveManager::CancelAndWait(const std::function<bool(const Job&)>& which, bool forget) {
  // The cast holds because CreateArchive is the one place that admits jobs to this table, and it
  // admits this type.
  jobs_.CancelAndWait([&](const jobs::Job& j) { return which(static_cast<const Job&>(j)); }, forget);
}

void ArchiveManager::DeleteArchive(const std::string& archive_id) {
  const std::string folder = FolderPath(archive_id);
  // A running job's folder is there until its cancelled job removes it.
  const bool staged = IsFolder(folder);
  CancelAndWait([&](const Job& j) { return j.task.ID() == archive_id; }, jobs::Table::kForget);
  // Tested after the job has been ended and forgotten, so deleting an archive whose job had failed
  // earlier, and whose folder is gone, still drops the job before answering not found. When the
  // cancelled job removed the folder itself, the remove_all below finds nothing, which is no
  // error.
  if (!staged) throw NotFoundError();
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) throw Error("remove archive dir", vask::errors::Internal(ec.message()));
  logger_.Infof("deleted m365 archive {}", archive_id);
}

void ArchiveManager::CancelTaskArchives(const std::string& task_id) {
  CancelAndWait([&](const Job& j) { return j.request.task_id == task_id; }, jobs::Table::kKeep);
}

void ArchiveManager::RemoveTaskArchives(const std::vector<std::string>& task_ids) {
  auto of_tasks = [&](const Job& j) {
    return std::find(task_ids.begin(), task_ids.end(), j.request.task_id) != task_ids.end();
  };
  // Must come before the removal: a job still building would go on writing into a folder that is
  // being deleted. The second step works from the task records on disk, so it also reaches folders
  // of earlier runs.
  CancelAndWait(of_tasks, jobs::Table::kForget);
  RemoveStagedArchivesOfTasks(options_.dir, task_ids, logger_);
}

void ArchiveManager::CleanupExpiredArchives() {
  std::error_code ec;
  fs::directory_iterator it(options_.dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw Error("read archive dir", vask::errors::Internal(ec.message()));
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      logger_.Warnf("failed to get info for {}: {}", name, std::strerror(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const std::optional<std::string> id = CanonicalArchiveID(name);
    // Job ids are in canonical text, so a folder spelled differently, say in upper case, could not
    // be matched with its job and is left alone.
    if (!id || *id != name) continue;
    // A job still building has no finished zip yet and would look like an interrupted one below.
    if (jobs_.Live(name)) continue;
    std::error_code mec;
    const auto mtime = entry.last_write_time(mec);
    // Age is taken from the folder's last change. At a retention of 72 hours, a folder changed 73
    // hours ago goes even with a finished zip; if the time cannot be read, it is not treated as
    // expired.
    const bool expired = !mec && now - mtime > options_.retention;
    bool unfinished = false;
    if (!expired) {
      try {
        unfinished = !FinishedZip(entry.path().string());
      } catch (const std::exception& e) {
        logger_.Warnf("failed to get info for {}: {}", name, e.what());
        // When the folder cannot be listed it is unknown whether a zip exists, so it is kept for a
        // later round.
        continue;
      }
    }
    if (!expired && !unfinished) continue;
    // Forgotten before the files go, so that queries stop answering from a job whose zip is being
    // removed.
    jobs_.Forget(name);
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
    if (rec) logger_.Warnf("failed to remove expired archive {}: {}", name, rec.message());
  }
}

// ---- the program's manager ----

ArchiveManager& Archives::Manager() {
  // The lock makes concurrent first calls share one manager. It is not replaced afterwards, so the
  // reference stays valid for the life of the holder.
  std::lock_guard lock(mu_);
  if (!manager_) manager_ = std::make_unique<ArchiveManager>(options_);
  return *manager_;
}

ArchiveManager* Archives::Made() {
  std::lock_guard lock(mu_);
  return manager_.get();
}

void Archives::RemoveArchivesOfTasks(const std::vector<std::string>& task_ids) {
  // Uses Made and not Manager, so that removing a task's archives does not itself create a manager
  // and start its clean-up thread.
  if (ArchiveManager* m = Made()) return m->RemoveTaskArchives(task_ids);
  RemoveStagedArchivesOfTasks(options_.dir, task_ids,
                              options_.logger.WithField("component", std::string("m365-archive")));
}

void Archives::CancelArchivesOfTask(const std::string& task_id) {
  // Without a manager no job was started through this holder, so there is nothing to cancel.
  if (ArchiveManager* m = Made()) m->CancelTaskArchives(task_id);
}

}  // namespace sundrel::protect::m365backup::archive

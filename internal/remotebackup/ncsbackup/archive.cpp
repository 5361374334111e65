/*
 * Builds zip archives of items from one backed-up version as background jobs and serves the
 * finished files. CreateArchive checks the request on the caller's thread, fills a job and admits
 * it to the table; Build then runs as that job, collects the entries from the drive manifests,
 * fetches a verified copy of each file and writes it into the zip. The other methods look the job
 * up by id and go by the phase in its record, so a download is refused until Build has published
 * the file and set the succeeded phase. Build stores the list of left-out items under the job's
 * mutex, because a status call may copy it at the same moment.
 */
#include "internal/remotebackup/ncsbackup/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/archive/jobs/staged_file.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/remotebackup/naming.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/ncs/sigv4.h"
#include "vask/archive/format.h"
#include "vask/files/fd.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;
namespace fs = std::filesystem;
namespace jobs = sundrel::archive::jobs;
using vask::files::UniqueFd;

namespace {

// The detail goes only into the full message ("<text>: <detail>"), while the bare text is also
// passed separately, so it stays the same whatever id caused the error.
errs::Error Coded(errs::Kind kind, std::string_view text, std::string detail = {}) {
  return errs::Error(kind, detail.empty() ? std::string(text) : fmt::format("{}: {}", text, detail), std::string(text));
}

// Borrows the descriptor and does not close it. A failed write throws just as an unreadable item
// does, so the flag is what lets Build tell the two apart when it catches an exception from the
// zip writer.
class FdOutput final : public vask::archive::Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    if (vask::files::WriteAll(fd_, bytes) != bytes.size()) {
      broken_ = true;
      throw errs::Internal(fmt::format("ncsbackup: write archive: {}", std::strerror(errno)));
    }
  }
  // A write into the archive failed: the zip is incomplete whatever follows.
  bool Broken() const { return broken_; }

 private:
  int fd_;
  bool broken_ = false;
};

// Feeds a staged file to the zip writer from the descriptor's current offset. A read interrupted
// by a signal is retried, and 0 is returned at the end of the file.
class FdContent final : public vask::archive::Content {
 public:
  explicit FdContent(int fd) : fd_(fd) {}
  std::size_t Read(char* buf, std::size_t size) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw errs::Internal(fmt::format("ncsbackup: read staged file: {}", std::strerror(errno)));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

std::string_view StatusText(jobs::Phase phase) {
  switch (phase) {
    case jobs::Phase::kPending:
      return kArchiveWaiting;
    case jobs::Phase::kRunning:
      return kArchiveBuilding;
    case jobs::Phase::kSucceeded:
      return kArchiveReady;
    case jobs::Phase::kFailed:
      return kArchiveFailed;
    case jobs::Phase::kCancelled:
      return kArchiveCancelled;
  }
  // Reached only by a value outside the enumerators above; it is reported as failed.
  return kArchiveFailed;
}

struct Pick {
  model::Uuid drive_id;
  // Points into the manifest vectors that Build keeps in a std::map. Map nodes do not move when
  // other drives are added, and a vector is not changed once stored, so the pointer holds while
  // that map lives.
  const ManifestEntry* entry = nullptr;
  std::string name;  // inside the archive
};

}  // namespace

ArchiveManager::ArchiveManager(ArchiveDeps deps) : d_(std::move(deps)) {
  if (!d_.writer || !d_.browse) throw errs::Invalid("ncsbackup: archive manager without writer or browse");
}

// A running Build uses this object and its dependencies, so the jobs are stopped while the members
// still exist.
ArchiveManager::~ArchiveManager() { jobs_.Stop(); }

std::shared_ptr<ArchiveManager::Job> ArchiveManager::Find(const model::Uuid& id) {
  auto job = jobs_.FindAs<Job>(id.String());
  if (!job) throw Coded(errs::Kind::kNotFound, kErrArchiveNotFound, id.String());
  return job;
}

// Whatever can be refused at once is refused here by an exception, before a job exists: no staging
// pool, a malformed item id, an unknown version or an unknown drive. Trouble found later shows up
// only in the job's status.
model::Uuid ArchiveManager::CreateArchive(const Ctx& ctx, const ArchiveRequest& req) {
  std::string root;
  // A throwing callback, a missing one and an empty path all end in the same "unavailable" error
  // below; the thrown reason survives only in the log.
  try {
    if (d_.staging_root) root = d_.staging_root();
  } catch (const std::exception& e) {
    d_.log.Warnf("no staging pool for archives: {}", e.what());
  }
  if (root.empty()) throw Coded(errs::Kind::kUnavailable, kErrNoStagingPool);
  // Only the form of the id is checked. A well-formed id that names nothing in the version becomes
  // a failed item in Build, and the rest of the archive is still made.
  for (const auto& id : req.item_ids) {
    if (!ParseItemID(id)) throw ErrInvalidScope("invalid item id");
  }
  const VersionRecord v = d_.browse->FindSnapshot(ctx, req.task_id, req.snapshot_id);
  for (const auto& id : req.drive_ids) {
    if (!v.Drive(id)) throw ErrItemNotFound();
  }
  const model::Uuid archive_id = model::Uuid::NewRandom();
  auto job = std::make_shared<Job>(archive_id);
  job->req = req;
  job->version = v;
  job->status.id = archive_id;
  job->status.task_id = req.task_id;
  // With no name given, task "photos" at version 3 becomes "photos_v3.zip". A given "trip.zip" is
  // cut to "trip" first, so the suffix added below does not double it; a bare ".zip" is too short
  // for the cut.
  std::string name = req.name.empty() ? fmt::format("{}_v{}", v.task_name.empty() ? "backup" : v.task_name, v.version)
                                      : req.name;
  if (name.size() > 4 && name.ends_with(".zip")) name.resize(name.size() - 4);
  name = SafeFilename(name);
  if (!IsSafeItemName(name)) name = "archive";
  job->status.name = name + ".zip";
  // The folder is named by the archive id, so two archives of the same name do not meet, and
  // removing one archive is removing one folder.
  job->folder = (fs::path(root) / ".ncsbackup-archives" / job->status.id.String()).string();
  job->file = (fs::path(job->folder) / job->status.name).string();
  // Everything Build and the status calls read without a lock must be set before this call. The
  // lambda shares ownership of the job, which keeps it alive for as long as Build runs.
  jobs_.Admit(job, {}, [this, job] { Build(*job); });
  return job->status.id;
}

// Turns every std::exception into a final phase of the record instead of letting it out. Items
// that cannot be read are gathered in `failed` and do not stop the build; trouble with the staging
// folder or the zip itself does.
void ArchiveManager::Build(Job& job) {
  const Ctx ctx = Ctx().WithStopToken(job.StopToken());
  const auto set = [&](jobs::Phase phase) { job.record.SetPhase(phase); };
  const std::string user = job.req.user_id;
  set(jobs::Phase::kRunning);
  std::vector<FailedItem> failed;
  try {
    // What goes in, with the names inside the archive.
    std::map<model::Uuid, std::vector<ManifestEntry>> manifests;
    // Reads each drive's manifest at most once, however many items are picked from it, so the
    // names it refuses are also recorded only once.
    const auto manifest = [&](const model::Uuid& drive) -> const std::vector<ManifestEntry>& {
      auto it = manifests.find(drive);
      if (it == manifests.end()) {
        std::vector<std::string> refused;
        it = manifests.emplace(drive, d_.writer->ReadManifest(ctx, job.version, drive, &refused)).first;
        for (auto& r : refused) failed.push_back({std::move(r), "unsafe item name in the backup"});
      }
      return it->second;
    };
    std::vector<Pick> picks;
    if (!job.req.item_ids.empty()) {
      for (const auto& id : job.req.item_ids) {
        const auto parsed = ParseItemID(id);
        const DriveRecord* d = parsed ? job.version.Drive(parsed->drive_id) : nullptr;
        // A drive whose backup failed or was still in progress is treated like one that is missing
        // from the version.
        if (d == nullptr || d->status == kStatusFailed || d->status == kStatusInProgress) {
          failed.push_back({id, std::string(kErrItemNotFound)});
          continue;
        }
        const auto& entries = manifest(parsed->drive_id);
        const std::string& item = parsed->path;
        // Entry names start at the picked item's own name: for "/a/b" the cut is 3, so
        // "/a/b/c.txt" becomes "b/c.txt". For the root the cut is 1 and the drive name goes in
        // front, so "/a" becomes "<drive>/a".
        const std::size_t cut = item == "/" ? 1 : item.rfind('/') + 1;
        const std::string top = item == "/" ? SafeFilename(d->drive_name) + "/" : "";
        bool found = false;
        for (const auto& e : entries) {
          // The slash added to the item keeps "/a/bc" out when "/a/b" is picked.
          if (e.path != item && !e.path.starts_with(item == "/" ? "/" : item + "/")) continue;
          found = true;
          // The root has no name to store, but it has already counted as found, so picking an
          // empty drive is not a failure.
          if (e.path == "/") continue;
          picks.push_back({parsed->drive_id, &e, top + e.path.substr(cut)});
        }
        if (!found) failed.push_back({item, std::string(kErrItemNotFound)});
      }
    } else {
      for (const auto& d : job.version.drives) {
        // An empty drive list means the whole version.
        if (!job.req.drive_ids.empty() &&
            std::find(job.req.drive_ids.begin(), job.req.drive_ids.end(), d.drive_id) == job.req.drive_ids.end()) {
          continue;
        }
        if (d.status == kStatusFailed || d.status == kStatusInProgress) continue;
        const std::string top = SafeFilename(d.drive_name.empty() ? d.drive_id.String() : d.drive_name);
        for (const auto& e : manifest(d.drive_id)) {
          if (e.path == "/") continue;
          // Item paths begin with a slash, so drive "Photos" and "/x/y.jpg" join to
          // "Photos/x/y.jpg" without a separator.
          picks.push_back({d.drive_id, &e, top + e.path});
        }
      }
    }
    std::error_code ec;
    fs::create_directories(job.folder, ec);
    if (ec) throw errs::Internal(fmt::format("ncsbackup: make staging folder: {}", ec.message()));
    UniqueFd dir(::open(job.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw errs::Internal(fmt::format("ncsbackup: open staging folder: {}", std::strerror(errno)));
    // Under a temporary name until complete: a failed build leaves no zip
    // under the archive's name.
    jobs::StagedFile out(dir.Get(), 0640);
    if (out.Fd() < 0) {
      throw errs::Internal(fmt::format("ncsbackup: make archive file: {}", std::strerror(out.OpenError())));
    }
    FdOutput output(out.Fd());
    auto zip = vask::archive::NewZipWriter();
    zip->Create(output);
    // Starts below 0 so that a first progress of 0 is reported too.
    int last = -1;
    for (std::size_t i = 0; i < picks.size(); ++i) {
      if (ctx.Done()) break;
      const ManifestEntry& e = *picks[i].entry;
      vask::archive::Entry entry;
      entry.name = picks[i].name;
      entry.info.name = entry.name.substr(entry.name.rfind('/') + 1);
      // The manifest keeps times in nanoseconds: 1'500'000'000 becomes 1 second and 500'000'000
      // nanoseconds.
      entry.info.mtime_sec = e.mtime / 1'000'000'000;
      entry.info.mtime_nsec = e.mtime % 1'000'000'000;
      if (e.type == kItemDir) {
        // A stored mode of 0 counts as unknown and gets a default. The mask keeps the permission
        // bits and drops setuid, setgid and the sticky bit.
        entry.info.mode = S_IFDIR | (e.mode != 0 ? (e.mode & 0777) : 0755);
        zip->Write(entry, nullptr);
      } else if (e.type == kItemFile) {
        try {
          // The whole copy is fetched and checked before the zip writer sees any of it, so a file
          // that fails its check adds nothing to the archive. The copy is closed at the end of
          // this block, so the staged copies do not pile up.
          UniqueFd staged(BrowseService::FetchVerified(ctx, *d_.writer, job.req.task_id, e, job.folder));
          entry.info.mode = S_IFREG | (e.mode != 0 ? (e.mode & 0777) : 0644);
          entry.info.size = e.size;
          FdContent content(staged.Get());
          zip->Write(entry, &content);
        } catch (const std::exception& ex) {
          // A fetch cut short by a cancel is not the item's fault, so it is not listed as failed;
          // the check after the loop sets the phase.
          if (ctx.Done()) break;
          // The archive's own file failing (a full disk) fails the archive;
          // only an item that cannot be read is left out.
          if (output.Broken()) throw;
          failed.push_back({e.path, ex.what()});
        }
      }
      // Links are not followed into an archive and are left out.
      const int progress = static_cast<int>((i + 1) * 100 / picks.size());
      // Repeated percentages are dropped, so the notifier is called at most 101 times however many
      // items there are. With 1000 items the first nine all give 0, and only one of them is
      // reported.
      if (progress != last) {
        last = progress;
        job.record.SetProgress(progress);
        if (d_.notifier) d_.notifier->OnProgress(job.status.id, job.status.name, user, progress);
      }
    }
    // Leaves before Publish, so a cancelled build gives no file the archive's name.
    if (ctx.Done()) {
      set(jobs::Phase::kCancelled);
      return;
    }
    // The order matters: Close finishes the zip, Sync puts its data on disk, and only then does
    // Publish give it its name. Syncing the folder last makes the name itself survive a crash.
    zip->Close();
    if (int err = out.Sync(); err != 0) throw errs::Internal(fmt::format("ncsbackup: sync archive: {}", std::strerror(err)));
    if (int err = out.Close(); err != 0) throw errs::Internal(fmt::format("ncsbackup: close archive: {}", std::strerror(err)));
    if (int err = out.Publish(job.status.name); err != 0) {
      throw errs::Internal(fmt::format("ncsbackup: name archive: {}", std::strerror(err)));
    }
    if (int err = out.SyncFolder(); err != 0) {
      throw errs::Internal(fmt::format("ncsbackup: sync staging folder: {}", std::strerror(err)));
    }
    {
      std::lock_guard lk(job.mu);
      job.status.failed = failed;
    }
    // This is what brings an archive with nothing picked to 100, since the loop above never ran
    // for it. The phase is set after the file and the failed list are in place, because readers
    // take it as the sign that both are complete.
    job.record.SetProgress(100);
    for (const auto& f : failed) d_.log.Warnf("archive {}: {} left out: {}", job.status.id.String(), f.path, f.error);
    set(jobs::Phase::kSucceeded);
    if (d_.notifier) d_.notifier->OnCreated(job.status.id, job.status.name, user);
  } catch (const std::exception&) {
    const errs::Error err = errs::FromCurrent();
    // An exception raised after a stop request counts as the cancel taking effect, so it is
    // neither logged as an error nor sent to the notifier.
    if (ctx.Done()) {
      set(jobs::Phase::kCancelled);
    } else {
      d_.log.Errorf("archive {} failed: {}", job.status.id.String(), err.what());
      set(jobs::Phase::kFailed);
      if (d_.notifier) d_.notifier->OnFailed(job.status.id, job.status.name, user, &err);
    }
  }
}

void ArchiveManager::CancelArchive(const Ctx&, const model::Uuid& id) {
  const auto job = Find(id);
  // The wait must come before the folder is removed, or a Build still running could be writing
  // into it. Comparing addresses limits the cancel to this one job, and the local shared pointer
  // keeps its folder path usable afterwards.
  jobs_.CancelAndWait([&](const jobs::Job& j) { return &j == job.get(); }, jobs::Table::kForget);
  std::error_code ec;
  fs::remove_all(job->folder, ec);
  if (ec) d_.log.Warnf("archive {}: staging folder not removed: {}", id.String(), ec.message());
}

// Phase and progress come from the record, not from the stored status. The record is read before
// the failed list is copied: Build stores the list first and sets the phase after it, so a "ready"
// answer carries the full list.
ArchiveStatus ArchiveManager::GetArchive(const model::Uuid& id) {
  const auto job = Find(id);
  const jobs::Record::State state = job->record.Get();
  std::lock_guard lk(job->mu);
  ArchiveStatus out = job->status;
  out.status = std::string(StatusText(state.phase));
  out.progress = static_cast<int>(state.progress);
  return out;
}

bool ArchiveManager::IsArchiving(const model::Uuid& task_id) {
  // The cast holds because CreateArchive admits nothing but this job type. The task id is set
  // before admission, so it needs no lock.
  return jobs_.AnyLive([&](const jobs::Job& j) { return static_cast<const Job&>(j).status.task_id == task_id; });
}

void ArchiveManager::Wait() { jobs_.WaitIdle(); }

void ArchiveManager::DownloadArchive(const Ctx&, const model::Uuid& id, vask::http::server::Request& req,
                                     vask::http::server::ResponseWriter& w) {
  const auto job = Find(id);
  // Waiting, building, failed and cancelled archives all give the same conflict; only a succeeded
  // one has a file under its final name.
  if (job->record.Get().phase != jobs::Phase::kSucceeded) {
    throw Coded(errs::Kind::kConflict, kErrArchiveNotReady, id.String());
  }
  const std::string& name = job->status.name;
  UniqueFd fd(::open(job->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // A file that has gone from the staging folder, or is not a regular file, is answered like an
  // unknown archive.
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Coded(errs::Kind::kNotFound, kErrArchiveNotFound, id.String());
  }
  w.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + ncs::UriEncode(name, false));
  filebrowser::ServeFile(req, w, fd.Get(), st, [] { return std::string("application/zip"); });
}

}  // namespace sundrel::remotebackup::ncsbackup

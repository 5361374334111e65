#include "internal/remotebackup/ncsbackup/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/filebrowser/serve_file.h"
#include "internal/remotebackup/naming.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/jobs.h"
#include "internal/ncs/sigv4.h"
#include "vask/archive/format.h"
#include "vask/files/fd.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;
namespace fs = std::filesystem;
using vask::files::UniqueFd;

namespace {

errs::Error Coded(errs::Kind kind, std::string_view text, std::string detail = {}) {
  return errs::Error(kind, detail.empty() ? std::string(text) : fmt::format("{}: {}", text, detail), std::string(text));
}

class FdOutput final : public vask::archive::Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    if (vask::files::WriteAll(fd_, bytes) != bytes.size()) {
      throw errs::Internal(fmt::format("ncsbackup: write archive: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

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

struct Pick {
  model::Uuid drive_id;
  const ManifestEntry* entry = nullptr;
  std::string name;  // inside the archive
};

}  // namespace

ArchiveManager::ArchiveManager(ArchiveDeps deps) : d_(std::move(deps)) {
  if (!d_.writer || !d_.browse) throw errs::Invalid("ncsbackup: archive manager without writer or browse");
}

ArchiveManager::~ArchiveManager() { StopAndJoin(mu_, jobs_); }

std::shared_ptr<ArchiveManager::Job> ArchiveManager::Find(const model::Uuid& id) {
  std::lock_guard lk(mu_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) throw Coded(errs::Kind::kNotFound, kErrArchiveNotFound, id.String());
  return it->second;
}

model::Uuid ArchiveManager::CreateArchive(const Ctx& ctx, const ArchiveRequest& req) {
  std::string root;
  try {
    if (d_.staging_root) root = d_.staging_root();
  } catch (const std::exception& e) {
    d_.log.Warnf("no staging pool for archives: {}", e.what());
  }
  if (root.empty()) throw Coded(errs::Kind::kUnavailable, kErrNoStagingPool);
  for (const auto& id : req.item_ids) {
    if (!ParseItemID(id)) throw ErrInvalidScope("invalid item id");
  }
  const VersionRecord v = d_.browse->FindSnapshot(ctx, req.task_id, req.snapshot_id);
  for (const auto& id : req.drive_ids) {
    if (!v.Drive(id)) throw ErrItemNotFound();
  }
  auto job = std::make_shared<Job>();
  job->req = req;
  job->version = v;
  job->status.id = model::Uuid::NewRandom();
  job->status.task_id = req.task_id;
  std::string name = req.name.empty() ? fmt::format("{}_v{}", v.task_name.empty() ? "backup" : v.task_name, v.version)
                                      : req.name;
  if (name.size() > 4 && name.ends_with(".zip")) name.resize(name.size() - 4);
  name = SafeFilename(name);
  if (!IsSafeItemName(name)) name = "archive";
  job->status.name = name + ".zip";
  job->status.status = std::string(kArchiveWaiting);
  job->folder = (fs::path(root) / ".ncsbackup-archives" / job->status.id.String()).string();
  job->file = (fs::path(job->folder) / job->status.name).string();
  std::lock_guard lk(mu_);
  jobs_[job->status.id] = job;
  job->thread = std::thread([this, job] { Build(job); });
  return job->status.id;
}

void ArchiveManager::Build(const std::shared_ptr<Job>& job) {
  const Ctx ctx = Ctx().WithStopToken(job->stop.get_token());
  const auto set = [&](std::string_view status) {
    std::lock_guard lk(mu_);
    job->status.status = std::string(status);
  };
  const auto end = [&] {
    std::lock_guard lk(mu_);
    job->running = false;
    cv_.notify_all();
  };
  const std::string user = job->req.user_id;
  set(kArchiveBuilding);
  std::vector<FailedItem> failed;
  try {
    // What goes in, with the names inside the archive.
    std::map<model::Uuid, std::vector<ManifestEntry>> manifests;
    const auto manifest = [&](const model::Uuid& drive) -> const std::vector<ManifestEntry>& {
      auto it = manifests.find(drive);
      if (it == manifests.end()) {
        std::vector<std::string> refused;
        it = manifests.emplace(drive, d_.writer->ReadManifest(ctx, job->version, drive, &refused)).first;
        for (auto& r : refused) failed.push_back({std::move(r), "unsafe item name in the backup"});
      }
      return it->second;
    };
    std::vector<Pick> picks;
    if (!job->req.item_ids.empty()) {
      for (const auto& id : job->req.item_ids) {
        const auto parsed = ParseItemID(id);
        const DriveRecord* d = parsed ? job->version.Drive(parsed->drive_id) : nullptr;
        if (d == nullptr || d->status == kStatusFailed || d->status == kStatusInProgress) {
          failed.push_back({id, std::string(kErrItemNotFound)});
          continue;
        }
        const auto& entries = manifest(parsed->drive_id);
        const std::string& item = parsed->path;
        const std::size_t cut = item == "/" ? 1 : item.rfind('/') + 1;
        const std::string top = item == "/" ? SafeFilename(d->drive_name) + "/" : "";
        bool found = false;
        for (const auto& e : entries) {
          if (e.path != item && !e.path.starts_with(item == "/" ? "/" : item + "/")) continue;
          found = true;
          if (e.path == "/") continue;
          picks.push_back({parsed->drive_id, &e, top + e.path.substr(cut)});
        }
        if (!found) failed.push_back({item, std::string(kErrItemNotFound)});
      }
    } else {
      for (const auto& d : job->version.drives) {
        if (!job->req.drive_ids.empty() &&
            std::find(job->req.drive_ids.begin(), job->req.drive_ids.end(), d.drive_id) == job->req.drive_ids.end()) {
          continue;
        }
        if (d.status == kStatusFailed || d.status == kStatusInProgress) continue;
        const std::string top = SafeFilename(d.drive_name.empty() ? d.drive_id.String() : d.drive_name);
        for (const auto& e : manifest(d.drive_id)) {
          if (e.path == "/") continue;
          picks.push_back({d.drive_id, &e, top + e.path});
        }
      }
    }
    std::error_code ec;
    fs::create_directories(job->folder, ec);
    if (ec) throw errs::Internal(fmt::format("ncsbackup: make staging folder: {}", ec.message()));
    UniqueFd out(::open(job->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out) throw errs::Internal(fmt::format("ncsbackup: make archive file: {}", std::strerror(errno)));
    FdOutput output(out.Get());
    auto zip = vask::archive::NewZipWriter();
    zip->Create(output);
    int last = -1;
    for (std::size_t i = 0; i < picks.size(); ++i) {
      if (ctx.Done()) break;
      const ManifestEntry& e = *picks[i].entry;
      vask::archive::Entry entry;
      entry.name = picks[i].name;
      entry.info.name = entry.name.substr(entry.name.rfind('/') + 1);
      entry.info.mtime_sec = e.mtime / 1'000'000'000;
      entry.info.mtime_nsec = e.mtime % 1'000'000'000;
      if (e.type == kItemDir) {
        entry.info.mode = S_IFDIR | (e.mode != 0 ? (e.mode & 0777) : 0755);
        zip->Write(entry, nullptr);
      } else if (e.type == kItemFile) {
        try {
          UniqueFd staged(BrowseService::FetchVerified(ctx, *d_.writer, job->req.task_id, e, job->folder));
          entry.info.mode = S_IFREG | (e.mode != 0 ? (e.mode & 0777) : 0644);
          entry.info.size = e.size;
          FdContent content(staged.Get());
          zip->Write(entry, &content);
        } catch (const std::exception& ex) {
          if (ctx.Done()) break;
          failed.push_back({e.path, ex.what()});
        }
      }
      // Links are not followed into an archive and are left out.
      const int progress = static_cast<int>((i + 1) * 100 / picks.size());
      if (progress != last) {
        last = progress;
        {
          std::lock_guard lk(mu_);
          job->status.progress = progress;
        }
        if (d_.notifier) d_.notifier->OnProgress(job->status.id, job->status.name, user, progress);
      }
    }
    if (ctx.Done()) {
      set(kArchiveCancelled);
      end();
      return;
    }
    zip->Close();
    if (::fsync(out.Get()) != 0) throw errs::Internal(fmt::format("ncsbackup: sync archive: {}", std::strerror(errno)));
    {
      std::lock_guard lk(mu_);
      job->status.failed = failed;
      job->status.progress = 100;
    }
    for (const auto& f : failed) d_.log.Warnf("archive {}: {} left out: {}", job->status.id.String(), f.path, f.error);
    set(kArchiveReady);
    if (d_.notifier) d_.notifier->OnCreated(job->status.id, job->status.name, user);
  } catch (const std::exception&) {
    const errs::Error err = errs::FromCurrent();
    if (ctx.Done()) {
      set(kArchiveCancelled);
    } else {
      d_.log.Errorf("archive {} failed: {}", job->status.id.String(), err.what());
      set(kArchiveFailed);
      if (d_.notifier) d_.notifier->OnFailed(job->status.id, job->status.name, user, &err);
    }
  }
  end();
}

void ArchiveManager::CancelArchive(const Ctx&, const model::Uuid& id) {
  const auto job = Find(id);
  job->stop.request_stop();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !job->running; });
  }
  if (job->thread.joinable()) job->thread.join();
  std::error_code ec;
  fs::remove_all(job->folder, ec);
  if (ec) d_.log.Warnf("archive {}: staging folder not removed: {}", id.String(), ec.message());
  std::lock_guard lk(mu_);
  jobs_.erase(id);
}

ArchiveStatus ArchiveManager::GetArchive(const model::Uuid& id) {
  const auto job = Find(id);
  std::lock_guard lk(mu_);
  return job->status;
}

bool ArchiveManager::IsArchiving(const model::Uuid& task_id) {
  std::lock_guard lk(mu_);
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [&](const auto& p) { return p.second->running && p.second->status.task_id == task_id; });
}

void ArchiveManager::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    return std::none_of(jobs_.begin(), jobs_.end(), [](const auto& p) { return p.second->running; });
  });
}

void ArchiveManager::DownloadArchive(const Ctx&, const model::Uuid& id, vask::http::server::Request& req,
                                     vask::http::server::ResponseWriter& w) {
  const auto job = Find(id);
  std::string name;
  {
    std::lock_guard lk(mu_);
    if (job->status.status != kArchiveReady) throw Coded(errs::Kind::kConflict, kErrArchiveNotReady, id.String());
    name = job->status.name;
  }
  UniqueFd fd(::open(job->file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Coded(errs::Kind::kNotFound, kErrArchiveNotFound, id.String());
  }
  w.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + ncs::UriEncode(name, false));
  filebrowser::ServeFile(req, w, fd.Get(), st, [] { return std::string("application/zip"); });
}

}  // namespace sundrel::remotebackup::ncsbackup

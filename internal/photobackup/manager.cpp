/*
 * Keeps one entry for a user and device, with the backup folder, an in-memory index from content
 * hash to photos, and the progress of an organize run. Entries are loaded from the database on
 * first need and guarded by mu_, while slow work runs in jobs started by Spawn. An index job
 * builds its map without the lock and publishes it only if its generation is still the entry's
 * current one. Organize moves photos from the folder's top level into year/month folders, then has
 * the index rebuilt. Hashes live in file attributes, so a rebuild reads content only where the
 * record is missing or stale.
 */
#include "internal/photobackup/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/photobackup/errors.h"
#include "internal/photobackup/file_info.h"
#include "internal/xattr/xattr.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "vask/database/db.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::photobackup {

using vask::errors::Error;
using vask::errors::Kind;
using vask::files::UniqueFd;
using Clock = std::chrono::system_clock;

namespace {

// Deeper folders are not indexed: a backup folder holds a few levels.
constexpr int kMaxIndexDepth = 32;
// Free names probed for a photo whose name its month folder already has.
constexpr int kMaxNameProbes = 10000;
// Limits for one run of the image program: 64 KiB of output, 1 GiB of memory and 30 seconds of CPU
// time, so one odd photo cannot tie up an organize run.
constexpr std::size_t kMaxToolOutput = 64 * 1024;
constexpr std::uint64_t kToolMemoryLimit = 1ull << 30;
constexpr unsigned kToolCPUSeconds = 30;

Error Coded(Kind kind, std::string_view text) { return Error(kind, std::string(text), std::string(text)); }

// LoadLocked builds the key from the user id as the database prints it, the other methods from the
// caller's string; the two must be spelled alike or the lookup misses.
std::string Key(const std::string& user_id, const std::string& device_id) { return user_id + "/" + device_id; }

// Nanoseconds since the epoch: 5 s and 7 ns give 5000000007. The full precision matters because
// HashIsCurrent compares for equality.
std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A capture time as RFC 3339 text ("2019-06-01T00:30:00+02:00"): the time
// point and the offset of the clock that wrote it. Throws for other text.
struct WrittenTime {
  Clock::time_point at;
  std::chrono::minutes offset{0};
};
// For "2019-06-01T00:30:00+02:00" the time point is 22:30 UTC on 31 May and the wall clock read as
// UTC is 00:30 on 1 June, so the offset is 120 minutes. Fractions of a second are cut from both
// sides, since the first 19 characters end at the seconds.
WrittenTime ParseWrittenTime(const std::string& text) {
  const auto at = vask::timeutil::ParseRFC3339(text);
  // The date and time of the text as its clock showed them, read as UTC:
  // their distance from the time point is the offset.
  const auto wall = vask::timeutil::ParseRFC3339(text.substr(0, 19) + "Z");
  return {at, std::chrono::floor<std::chrono::minutes>(wall - std::chrono::floor<std::chrono::seconds>(at))};
}

// The day a photo was taken by the calendar of the clock that wrote its time.
std::chrono::sys_days LocalDay(Clock::time_point at, std::chrono::minutes offset) {
  // 22:30 UTC on 31 May plus 120 minutes falls on 1 June. floor, unlike a plain cast, also rounds
  // times before 1970 down to their own day.
  return std::chrono::floor<std::chrono::days>(at + offset);
}

// The parent folder of a drive file opened beneath the drive root, and the
// file's name in it.
std::pair<UniqueFd, std::string> OpenParent(const zdpath::DriveFilePath& file) {
  const std::string parent = zdpath::Dir(file.FilePath());
  auto dfp = file.GetDrivePath()->GetDataPath(parent);
  // The path built from the parent does not carry the trash root over by itself, so it is set
  // again for a trashed file.
  if (file.IsTrash()) dfp.SetTrashRoot();
  return {zdpath::OpenInDrive(dfp, O_PATH | O_DIRECTORY), zdpath::Base(file.FilePath())};
}

// The folder `name` of `dir`, made when missing; a link or a file of that
// name is refused. `made` tells whether it was made here.
UniqueFd OpenOrMakeDir(int dir, const std::string& name, const struct stat& owner, bool& made,
                       const std::string& shown) {
  // Reset first because Organize passes the same flag for the year and then the month folder; a
  // leftover true would report a folder that already existed.
  made = false;
  // Making the folder first and accepting EEXIST leaves no gap between a check and the creation in
  // which another process could step in.
  if (::mkdirat(dir, name.c_str(), 0770) == 0) {
    made = true;
    if (::fchownat(dir, name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      // Left as made: the service's account still owns it.
    }
  } else if (errno != EEXIST) {
    throw osext::PathError("mkdir", shown, errno);
  }
  // Opened whether made here or found. O_NOFOLLOW and O_DIRECTORY turn a link or a plain file of
  // that name into an error here, before anything is moved into it.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw osext::PathError("open", shown, errno);
  return UniqueFd(fd);
}

// "name (n).ext" for the n-th free name probed.
std::string NumberedName(const std::string& name, int n) {
  // "a.jpg" with 2 gives "a (2).jpg". Without a dot, or with the only dot in front, the number
  // goes at the end: ".hidden" becomes ".hidden (2)".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Folder ToFolder(const vask::database::Row& row) {
  Folder f;
  f.user_id = row.Get<std::string>("user_id");
  f.device_id = row.Get<std::string>("device_id");
  f.path = row.Get<std::string>("folder_path");
  f.created_at = row.Get<vask::database::TimePoint>("created_at");
  f.updated_at = row.Get<vask::database::TimePoint>("updated_at");
  return f;
}

// ToFolder reads columns by these names, so the alias must stay; loading, creating and changing
// folders all share this list.
constexpr std::string_view kFolderColumns = "user_id::text AS user_id, device_id, folder_path, created_at, updated_at";

}  // namespace

// A background thread and its finished flag. The flag is shared with the thread's function, which
// sets it last, so Spawn can tell which threads it can join without waiting for work.
struct Manager::Job {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

// State of one device's backup folder. Jobs hold it by shared pointer, so an entry that
// ChangeFolder has replaced lives on until the jobs using it end.
struct Manager::Entry {
  Folder folder;
  std::string os_path;            // the folder's, for GetFolderOf
  // Guarded by the manager's mutex.
  std::uint64_t generation = 0;   // of the index being built or held
  // Set once a build has been asked for. It stays false for a folder loaded from the database
  // until a query needs the index.
  bool index_started = false;
  // False during a rebuild too, although the previous index is still held and searched then.
  bool ready = false;
  std::unordered_map<std::string, std::vector<Photo>> index;
  OrganizeProgress organize;
  std::stop_source organize_stop;
};

Manager::Manager(Deps deps) : deps_(std::move(deps)) {
  if (deps_.service_paths == nullptr) throw vask::errors::Internal("photo backup manager needs the service paths");
}

// Stops and joins the jobs in an order that cannot deadlock: new jobs are barred and the list
// taken under mu_, then the threads are joined without it, because both kinds of job lock mu_
// before they end.
Manager::~Manager() {
  std::vector<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // a job ending now starts no other
    jobs.swap(jobs_);
  }
  // Stop is requested from all jobs before the first join, so they wind down side by side and not
  // one after another.
  for (auto& j : jobs) j->thread.request_stop();
  jobs.clear();  // joins
}

void Manager::Spawn(std::function<void(std::stop_token)> job) {
  // Under mu_. Finished jobs are joined here, so few threads are kept.
  if (stopping_) return;
  // A job marked done has returned from its work and no longer needs mu_, so joining its thread
  // here, with the mutex held, cannot block on it.
  std::erase_if(jobs_, [](const std::unique_ptr<Job>& j) { return j->done->load(); });
  auto j = std::make_unique<Job>();
  j->thread = std::jthread([job = std::move(job), done = j->done](std::stop_token stop) {
    job(stop);
    done->store(true);
  });
  jobs_.push_back(std::move(j));
}

// --- upload file information ---------------------------------------------------

std::string Manager::UploadChecksum(const std::string& full_path) {
  UniqueFd fd(::open(full_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw osext::PathError("open", full_path, errno);
  // The size and time recorded are those from before the hashing. A write during the pass gives
  // the file another modification time, so HashIsCurrent rejects the hash.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw osext::PathError("stat", full_path, errno);
  if (!S_ISREG(st.st_mode)) throw Coded(Kind::kInvalid, kErrNotAFile);
  const Digests d = HashContent(fd.Get(), full_path);
  try {
    WriteFileInfo(fd.Get(), {.hash = HexXXH64(d.xxh64), .mtime_ns = MtimeNs(st), .size = st.st_size}, full_path);
  } catch (const std::exception& e) {
    // Only the stored record is lost here; the caller still gets its checksum, and the hash can be
    // computed again later.
    deps_.log.Errorf("failed to write file hash to file {}: {}", full_path, e.what());
  }
  return HexCRC32(d.crc32);
}

// Completes the record of a file at its final path and adds the file to the ready indexes of the
// folders that contain it. Failures are logged and not thrown, so they do not reach the caller.
void Manager::OnFileUpload(const std::string& full_path, const std::string& local_id,
                           const std::string& create_date) {
  try {
    const auto file = zdpath::ParseDriveFilePath(*deps_.service_paths, full_path);
    auto [dir, name] = OpenParent(file);
    UniqueFd fd = xattr::OpenEntry(dir.Get(), name, full_path);
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    FileInfo info = ReadFileInfo(fd.Get()).value_or(FileInfo{});
    // The upload was hashed before it got its final time and place; its
    // content is the same, so the hash carries over. A file without one
    // is hashed now.
    if (info.hash.empty() || info.size != st.st_size) info.hash = HexXXH64(HashContent(fd.Get(), full_path).xxh64);
    // The size and time of the file as it is now make the carried-over hash current again under
    // HashIsCurrent.
    info.size = st.st_size;
    info.mtime_ns = MtimeNs(st);
    // An empty id means that none was given; one recorded earlier stays.
    if (!local_id.empty()) info.local_id = local_id;
    if (!create_date.empty()) {
      try {
        // Parsed in full before either field is set, so a bad date leaves the recorded capture
        // time and offset as they were.
        const WrittenTime t = ParseWrittenTime(create_date);
        info.capture_time = t.at;
        info.capture_offset = t.offset;
      } catch (const std::exception& e) {
        deps_.log.Warnf("photo backup create date {} of {} ignored: {}", create_date, full_path, e.what());
      }
    }
    WriteFileInfo(fd.Get(), info, full_path);

    // Taken only after the file work, so hashing a large upload does not hold up queries.
    std::lock_guard lock(mu_);
    // The loop does not stop at the first match, because folders of several devices may be the
    // same or lie inside one another.
    for (auto& [key, entry] : entries_) {
      std::string rel;
      if (!entry->ready || !zdpath::Rel(entry->os_path, full_path, rel) || rel == "." || rel.starts_with("..")) {
        continue;
      }
      // One record a file: the index built meanwhile may hold this upload
      // already, and a file written again may be held under its old hash.
      for (auto it = entry->index.begin(); it != entry->index.end();) {
        // The index is keyed by hash, not by path, so finding an old record of this path takes a
        // pass over all of its lists.
        std::erase_if(it->second, [&](const Photo& p) { return p.path == rel; });
        it = it->second.empty() ? entry->index.erase(it) : std::next(it);
      }
      entry->index[info.hash].push_back({info.hash, rel, static_cast<std::uint64_t>(st.st_ino)});
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to record photo backup info of {}: {}", full_path, e.what());
  }
}

// Returns what the record of a regular file offers; unset fields mean nothing is known, and errors
// only reach the debug log.
PhotoAttrs Manager::GetFilePhotoXattrs(const std::string& os_path) {
  PhotoAttrs out;
  try {
    const auto file = zdpath::ParseDriveFilePath(*deps_.service_paths, os_path);
    auto [dir, name] = OpenParent(file);
    UniqueFd fd = xattr::OpenEntry(dir.Get(), name, os_path);
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    const auto info = ReadFileInfo(fd.Get());
    if (!info) return out;
    // The hash is withheld once size or time differ. The capture time is given regardless, as it
    // does not depend on that comparison.
    if (HashIsCurrent(*info, st.st_size, MtimeNs(st))) out.hash = info->hash;
    if (info->capture_time) out.capture_time = *info->capture_time;
  } catch (const std::exception& e) {
    deps_.log.Debugf("read photo backup info of {}: {}", os_path, e.what());
  }
  return out;
}

// Finds the innermost backup folder that is, or contains, the path. With folders /d/Photos and
// /d/Photos/Phone, the file /d/Photos/Phone/a.jpg belongs to the second, whose path is longer.
std::optional<FolderMatch> Manager::GetFolderOf(const std::string& os_path) {
  std::lock_guard lock(mu_);
  LoadLocked();
  std::optional<FolderMatch> best;
  for (const auto& [key, entry] : entries_) {
    const std::string& p = entry->os_path;
    // The character after the prefix must be a slash: /d/Photos2/a.jpg starts with /d/Photos, but
    // its next character is "2", so it lies outside.
    const bool inside = os_path == p || (os_path.size() > p.size() && os_path.starts_with(p) &&
                                         (p.ends_with('/') || os_path[p.size()] == '/'));
    if (!inside) continue;
    // Devices of one user that share the folder are gathered in one match.
    if (best && best->os_path == p && best->user_id == entry->folder.user_id) {
      best->device_ids.push_back(entry->folder.device_id);
    } else if (!best || p.size() > best->os_path.size()) {
      best = FolderMatch{p, entry->folder.user_id, {entry->folder.device_id}};
    }
  }
  return best;
}

// --- folders -------------------------------------------------------------------

void Manager::LoadLocked() {
  if (loaded_) return;
  auto rows = deps_.db->Query(fmt::format("SELECT {} FROM photo_backup_folders", kFolderColumns));
  for (const auto& row : rows) {
    Folder f = ToFolder(row);
    try {
      entries_[Key(f.user_id, f.device_id)] = NewEntry(f);
    } catch (const std::exception& e) {
      deps_.log.Warnf("photo backup folder {} of user {} skipped: {}", f.path, f.user_id, e.what());
    }
  }
  loaded_ = true;
}

Manager::EntryPtr Manager::NewEntry(const Folder& folder) {
  auto e = std::make_shared<Entry>();
  e->folder = folder;
  e->os_path = deps_.locate(folder.user_id, folder.path).String();
  return e;
}

// Expects mu_ to be held. Throws not-found for an unknown device, where GetFolder returns nothing.
Manager::EntryPtr Manager::MustEntry(const std::string& user_id, const std::string& device_id) {
  LoadLocked();
  auto it = entries_.find(Key(user_id, device_id));
  if (it == entries_.end()) throw Coded(Kind::kNotFound, kErrFolderNotFound);
  return it->second;
}

// Turns the caller's path into a drive path and proves that it opens as a folder now. Both callers
// run it before taking mu_, so a slow disk does not block the others.
zdpath::DriveFilePath Manager::CheckFolderPath(const std::string& user_id, const std::string& path) {
  try {
    zdpath::ValidateRelPath(path);
  } catch (const Error& e) {
    throw Error(Kind::kInvalid, std::string(kErrInvalidFolderPath), e, std::string(kErrInvalidFolderPath));
  }
  auto file = deps_.locate(user_id, zdpath::Clean(zdpath::ToAbsolute(path)));
  UniqueFd fd;
  try {
    // Opened only as a test; the handle closes on return, and later work opens the folder anew.
    fd = zdpath::OpenInDrive(file, O_PATH | O_DIRECTORY);
  } catch (const Error& e) {
    // A path that leaves the drive or is forbidden gets the same answer as one that is malformed;
    // a missing path or a plain file gets its own text, and other errors pass through unchanged.
    if (e.kind() == Kind::kForbidden || e.Has(vask::errors::codes::kPathEscapesRoot)) {
      throw Error(Kind::kInvalid, std::string(kErrInvalidFolderPath), e, std::string(kErrInvalidFolderPath));
    }
    if (e.Has("ENOTDIR") || e.kind() == Kind::kNotFound) throw Error(Kind::kInvalid, std::string(kErrNotAFolder), e, std::string(kErrNotAFolder));
    throw;
  }
  return file;
}

std::optional<Folder> Manager::GetFolder(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  LoadLocked();
  auto it = entries_.find(Key(user_id, device_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second->folder;
}

Folder Manager::CreateFolder(const std::string& user_id, const std::string& device_id, const std::string& path) {
  const auto file = CheckFolderPath(user_id, path);
  std::lock_guard lock(mu_);
  LoadLocked();
  // On a conflict DO NOTHING returns no row, so the database itself decides whether the folder
  // exists, even between two simultaneous requests.
  auto row = deps_.db->QueryRow(
      fmt::format("INSERT INTO photo_backup_folders (user_id, device_id, folder_path) VALUES ($1, $2, $3) "
                  "ON CONFLICT (user_id, device_id) DO NOTHING RETURNING {}",
                  kFolderColumns),
      {user_id, device_id, file.FilePath().empty() ? std::string("/") : file.FilePath()});
  if (!row) throw Coded(Kind::kConflict, kErrFolderExists);
  Folder f = ToFolder(*row);
  auto entry = NewEntry(f);
  entries_[Key(user_id, device_id)] = entry;
  StartIndexLocked(entry);
  return f;
}

// Replaces the entry with a new one, which begins with an empty index and fresh organize progress.
// A build still running for the old folder holds the old entry and can publish only there.
Folder Manager::ChangeFolder(const std::string& user_id, const std::string& device_id, const std::string& path) {
  const auto file = CheckFolderPath(user_id, path);
  std::lock_guard lock(mu_);
  auto old = MustEntry(user_id, device_id);
  // An organize run holds the old entry and path; swapping the entry under it would hide its
  // progress from later calls.
  if (old->organize.state == "running") throw Coded(Kind::kConflict, kErrOrganizeRunning);
  auto row = deps_.db->QueryRow(
      fmt::format("UPDATE photo_backup_folders SET folder_path = $3, updated_at = now() "
                  "WHERE user_id = $1 AND device_id = $2 RETURNING {}",
                  kFolderColumns),
      {user_id, device_id, file.FilePath().empty() ? std::string("/") : file.FilePath()});
  if (!row) throw Coded(Kind::kNotFound, kErrFolderNotFound);
  Folder f = ToFolder(*row);
  auto entry = NewEntry(f);
  // Continues the old entry's count, so a generation number is not used again for the same device.
  entry->generation = old->generation + 1;
  entries_[Key(user_id, device_id)] = entry;
  StartIndexLocked(entry);
  return f;
}

// --- the hash index ------------------------------------------------------------

void Manager::StartIndexLocked(const EntryPtr& entry) {
  entry->index_started = true;
  entry->ready = false;
  const std::uint64_t generation = ++entry->generation;
  Spawn([this, entry, generation](std::stop_token stop) { BuildIndex(entry, generation, stop); });
}

// Runs as a job and gathers the whole index in a local map, so mu_ is held only for the swap at
// the end.
void Manager::BuildIndex(const EntryPtr& entry, std::uint64_t generation, std::stop_token stop) {
  std::unordered_map<std::string, std::vector<Photo>> index;
  const std::string& shown = entry->os_path;
  // Walks folder handles only: a link is never followed, a folder swapped
  // for a link mid-walk is not entered.
  std::function<void(int, const std::string&, int)> walk = [&](int dir_fd, const std::string& rel, int depth) {
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& de : osext::ReadDirEntries(dir_fd, "readdir", rel.empty() ? shown : shown + "/" + rel)) {
      struct stat st {};
      // An entry that vanished since the listing is passed over. The stat does not follow links,
      // so they count as neither folder nor file and are left out.
      if (::fstatat(dir_fd, de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) names.emplace_back(de.name, S_ISDIR(st.st_mode));
    }
    for (const auto& [name, is_dir] : names) {
      if (stop.stop_requested()) return;
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (is_dir) {
        // The root has depth 0, so folders down to depth 32 are read and those below them are not.
        if (depth >= kMaxIndexDepth) continue;
        UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) walk(sub.Get(), child, depth + 1);
        continue;
      }
      try {
        // The name may have come to mean something else since the listing, so the type is checked
        // again on the opened handle, and size and time are taken from it.
        UniqueFd fd = xattr::OpenEntry(dir_fd, name, shown + "/" + child);
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto info = ReadFileInfo(fd.Get());
        if (!info || !HashIsCurrent(*info, st.st_size, MtimeNs(st))) {
          // Starts from the old record, so a stale hash is replaced while the asset id and capture
          // time survive.
          FileInfo fresh = info.value_or(FileInfo{});
          fresh.hash = HexXXH64(HashContent(fd.Get(), shown + "/" + child).xxh64);
          fresh.size = st.st_size;
          fresh.mtime_ns = MtimeNs(st);
          try {
            WriteFileInfo(fd.Get(), fresh, shown + "/" + child);
          } catch (const std::exception& e) {
            deps_.log.Warnf("failed to write file hash to file {}: {}", shown + "/" + child, e.what());
          }
          // Used even when the attribute could not be written: the photo is indexed all the same,
          // and a later build has to hash it again.
          info = fresh;
        }
        index[info->hash].push_back({info->hash, child, static_cast<std::uint64_t>(st.st_ino)});
      } catch (const std::exception& e) {
        deps_.log.Warnf("photo backup index skipped {}: {}", shown + "/" + child, e.what());
      }
    }
  };
  try {
    auto file = deps_.locate(entry->folder.user_id, entry->folder.path);
    UniqueFd root = zdpath::OpenInDrive(file, O_RDONLY | O_DIRECTORY);
    walk(root.Get(), "", 0);
  } catch (const std::exception& e) {
    deps_.log.Errorf("build photo backup index of {} failed: {}", shown, e.what());
  }
  // A walk cut short by the destructor has an incomplete map, which must not be published as
  // ready.
  if (stop.stop_requested()) return;
  std::lock_guard lock(mu_);
  if (entry->generation != generation) return;
  entry->index = std::move(index);
  entry->ready = true;
}

// Looks the hashes up under mu_, then checks the hits on disk without it. While a build runs,
// scan_ready is false and the hits come from the previous index, if there is one, so a missing
// hash is not final yet.
QueryResult Manager::QueryFiles(const std::string& user_id, const std::string& device_id,
                                const std::vector<std::string>& hashes) {
  if (hashes.size() > kMaxQueryHashes) {
    throw Coded(Kind::kInvalid, kErrTooManyHashes);
  }
  QueryResult out;
  Folder folder;
  {
    std::lock_guard lock(mu_);
    auto entry = MustEntry(user_id, device_id);
    // The first query starts the index of a folder that was loaded from the database.
    if (!entry->index_started) StartIndexLocked(entry);
    out.scan_ready = entry->ready;
    folder = entry->folder;
    for (const auto& h : hashes) {
      auto it = entry->index.find(h);
      // One hash can bring several photos, as copies of the same content share it.
      if (it != entry->index.end()) out.found.insert(out.found.end(), it->second.begin(), it->second.end());
    }
  }
  // A photo moved or removed since it was indexed is not reported.
  std::optional<zdpath::DriveFilePath> base;
  // Set whenever there are hits, which is what lets the check below use base without testing it.
  if (!out.found.empty()) base = deps_.locate(user_id, folder.path);
  std::erase_if(out.found, [&](const Photo& p) {
    try {
      auto file = base->NewJoinedPath(p.path);
      UniqueFd fd = zdpath::OpenInDrive(file, O_PATH | O_NOFOLLOW);
      struct stat st {};
      // Comparing the inode catches another file put at the same path. The content is not hashed
      // again, so a photo edited in place is still reported under its indexed hash.
      return ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != p.inode;
    } catch (const std::exception&) {
      return true;
    }
  });
  return out;
}

// Asking also starts the index when none was started, so a client that only polls this will see it
// become ready.
bool Manager::IsScanReady(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto entry = MustEntry(user_id, device_id);
  if (!entry->index_started) StartIndexLocked(entry);
  return entry->ready;
}

// --- organize ------------------------------------------------------------------

OrganizeProgress Manager::TriggerOrganize(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto entry = MustEntry(user_id, device_id);
  if (entry->organize.state == "running") throw Coded(Kind::kConflict, kErrOrganizeRunning);
  entry->organize = OrganizeProgress{.state = "running"};
  // A stop source that has been triggered stays triggered; without a new one, a run after a
  // cancelled one would stop at once.
  entry->organize_stop = std::stop_source();
  Spawn([this, entry, stop = entry->organize_stop.get_token()](std::stop_token own) {
    // Two things can end a run, StopOrganize through the entry's source and the destructor through
    // the thread's own token. The callback joins them, so Organize watches a single token.
    std::stop_callback forward(own, [entry] { entry->organize_stop.request_stop(); });
    Organize(entry, stop);
  });
  return entry->organize;
}

OrganizeProgress Manager::GetOrganizeProgress(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  return MustEntry(user_id, device_id)->organize;
}

// Asks the run to stop and returns at once; the state returned is still "running", and turns to
// "cancelled" when the job notices before its next photo. With no run going, nothing changes.
OrganizeProgress Manager::StopOrganize(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto entry = MustEntry(user_id, device_id);
  if (entry->organize.state == "running") entry->organize_stop.request_stop();
  return entry->organize;
}

// Finds the calendar day a photo is filed under. A capture time recorded at upload is preferred
// and spares starting the program; no result means the photo stays where it is.
std::optional<std::chrono::sys_days> Manager::CaptureDay(int dir, const std::string& name, int fd,
                                                         const std::string& shown, std::stop_token stop) {
  if (auto info = ReadFileInfo(fd); info && info->capture_time) return LocalDay(*info->capture_time, info->capture_offset);
  // The program reaches the name through the folder this handle holds,
  // whatever the folder's path names by now, and refuses the name when it
  // has become a link.
  const std::vector<std::string> argv = {deps_.imgstamp, "--", fmt::format("/proc/{}/fd/{}/{}", ::getpid(), dir, name)};
  osext::RunOptions o;
  o.stderr_mode = osext::StderrMode::kDiscard;
  o.max_output = kMaxToolOutput;
  o.timeout = deps_.imgstamp_timeout;
  o.memory_limit = kToolMemoryLimit;
  o.cpu_seconds = kToolCPUSeconds;
  o.stop = std::move(stop);
  auto r = osext::Run(argv, o);
  if (!r.Succeeded()) {
    // A cancelled run is no fault of the photo, so nothing is logged.
    if (r.cancelled) return std::nullopt;
    deps_.log.Warnf("read capture time of {} failed: {}", shown, r.Failure(argv));
    return std::nullopt;
  }
  const auto answer = nlohmann::json::parse(r.out, nullptr, false);
  // The program answers with a JSON object holding either "datetime" or "error"; anything else is
  // logged as unexpected output.
  if (answer.is_object() && answer.contains("datetime") && answer["datetime"].is_string()) {
    try {
      const WrittenTime t = ParseWrittenTime(answer["datetime"].get<std::string>());
      return LocalDay(t.at, t.offset);
    } catch (const std::exception& e) {
      deps_.log.Warnf("read capture time of {} failed: {}", shown, e.what());
      return std::nullopt;
    }
  }
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    deps_.log.Debugf("no capture time of {}: {}", shown, answer["error"].get<std::string>());
    return std::nullopt;
  }
  deps_.log.Warnf("read capture time of {} failed: unexpected output of {}", shown, deps_.imgstamp);
  return std::nullopt;
}

// Runs as a job: lists the top-level files, finds the day of each and renames the dated ones into
// their month folder. It works from the open root handle, so the moves stay in that folder even if
// its path is renamed meanwhile.
void Manager::Organize(const EntryPtr& entry, std::stop_token stop) {
  const std::string& shown = entry->os_path;
  // Locks mu_ itself, so it must not be called where the lock is already held.
  auto finish = [&](std::string state) {
    std::lock_guard lock(mu_);
    entry->organize.state = std::move(state);
  };
  try {
    auto folder = deps_.locate(entry->folder.user_id, entry->folder.path);
    UniqueFd root = zdpath::OpenInDrive(folder, O_RDONLY | O_DIRECTORY);
    // The root folder's owner and group are given to the year and month folders made here.
    struct stat owner {};
    if (::fstat(root.Get(), &owner) != 0) throw osext::PathError("stat", shown, errno);
    std::vector<std::string> names;
    for (const auto& de : osext::ReadDirEntries(root.Get(), "readdir", shown)) {
      struct stat st {};
      if (::fstatat(root.Get(), de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        // Listed before anything moves, and only from the top level, so photos already filed in
        // year folders are not touched again.
        names.push_back(de.name);
      }
    }
    // Sorting fixes the order in which photos compete for a name, so numbering does not depend on
    // the order the directory returns.
    std::sort(names.begin(), names.end());
    {
      std::lock_guard lock(mu_);
      entry->organize.total = static_cast<std::int64_t>(names.size());
    }
    for (const auto& name : names) {
      if (stop.stop_requested()) return finish("cancelled");
      const std::string from = shown + "/" + name;
      try {
        UniqueFd fd = xattr::OpenEntry(root.Get(), name, from);
        struct stat st {};
        std::optional<std::chrono::sys_days> day;
        if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) day = CaptureDay(root.Get(), name, fd.Get(), from, stop);
        if (day) {
          const std::chrono::year_month_day ymd{*day};
          // A photo of 1 June 2019 goes to 2019/06; the zero padding makes the folders sort by
          // date.
          const std::string year = fmt::format("{:04d}", static_cast<int>(ymd.year()));
          const std::string month = fmt::format("{:02d}", static_cast<unsigned>(ymd.month()));
          bool made = false;
          UniqueFd year_fd = OpenOrMakeDir(root.Get(), year, owner, made, shown + "/" + year);
          // Reported only when the folder was made here; the callback is optional.
          if (made && deps_.report_create) deps_.report_create(entry->folder.user_id, shown + "/" + year);
          const std::string month_path = shown + "/" + year + "/" + month;
          UniqueFd month_fd = OpenOrMakeDir(year_fd.Get(), month, owner, made, month_path);
          if (made && deps_.report_create) deps_.report_create(entry->folder.user_id, month_path);
          // Never over another file: a taken name gets the next number.
          std::string target = name;
          for (int n = 1;; ++n) {
            // RENAME_NOREPLACE makes the check and the move one step, so a file that appears at
            // the target in between is not overwritten.
            if (::renameat2(root.Get(), name.c_str(), month_fd.Get(), target.c_str(), RENAME_NOREPLACE) == 0) break;
            // The plain name is tried first, then numbers 1 to 10000. Errors other than a taken
            // name end the attempt at once.
            if (errno != EEXIST || n > kMaxNameProbes) throw osext::PathError("rename", from, errno);
            target = NumberedName(name, n);
          }
        }
      } catch (const std::exception& e) {
        // One bad photo is logged and stays in place; the run goes on with the next.
        deps_.log.Warnf("organize photo {} failed: {}", from, e.what());
      }
      std::lock_guard lock(mu_);
      // Counts photos dealt with, not photos moved: undated and failed ones are included, so done
      // can reach total.
      ++entry->organize.done;
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("organize photo backup folder {} failed: {}", shown, e.what());
    return finish("failed");
  }
  // State and index restart change under one lock, so no caller sees the run completed with the
  // old index still marked ready. Renaming keeps a file's inode, time and attribute, so the new
  // build finds the recorded hashes and need not read the photos again.
  std::lock_guard lock(mu_);
  entry->organize.state = "completed";
  // The photos have new paths: the index is made again.
  if (entry->index_started) StartIndexLocked(entry);
}

// --- preferences ---------------------------------------------------------------

std::string Manager::GetPreferences(const std::string& user_id, const std::string& device_id) {
  auto row = deps_.db->QueryRow(
      "SELECT preferences::text AS p FROM photo_backup_preferences WHERE user_id = $1 AND device_id = $2",
      {user_id, device_id});
  return row ? row->Get<std::string>("p") : std::string("{}");
}

std::string Manager::PutPreferences(const std::string& user_id, const std::string& device_id,
                                    const std::string& json) {
  // The limit applies to the text as sent and is checked first, so an oversized body is not
  // parsed.
  if (json.size() > kMaxPreferencesBytes) {
    throw Coded(Kind::kInvalid, kErrInvalidPreferences);
  }
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw Coded(Kind::kInvalid, kErrInvalidPreferences);
  // Inserts or overwrites in one statement, so two simultaneous writes cannot fail on the key; the
  // later one wins. The whole object is replaced, not merged, and the text returned is
  // PostgreSQL's form of it, in which spacing and key order may differ from what was sent.
  auto row = deps_.db->MustQueryRow(
      "INSERT INTO photo_backup_preferences (user_id, device_id, preferences) VALUES ($1, $2, $3::jsonb) "
      "ON CONFLICT (user_id, device_id) DO UPDATE SET preferences = EXCLUDED.preferences, updated_at = now() "
      "RETURNING preferences::text AS p",
      {user_id, device_id, parsed.dump()});
  return row.Get<std::string>("p");
}

}  // namespace sundrel::photobackup

/*
 * Lists, describes and serves the contents of backed-up versions without restoring them. A version
 * comes from a per-task cached list, and an item id is resolved against that version's drive
 * manifest, which holds the drive's items as a flat list of paths. Folders, parents and symlinks
 * are worked out from those paths alone; only reading a file's content fetches data, through
 * FetchVerified into a staged copy. Requests for one task share a single fetch of its version
 * list, guarded by one mutex and a condition variable.
 */
#include "internal/remotebackup/ncsbackup/browse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/filebrowser/serve_file.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/ncs/sigv4.h"
#include "vask/encoding/base64.h"
#include "vask/files/fd.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::remotebackup::ncsbackup {

namespace errs = vask::errors;
using nlohmann::json;

errs::Error ErrInvalidScope(std::string_view detail) {
  return errs::Error(errs::Kind::kInvalid, fmt::format("{}: {}", kErrInvalidScope, detail), std::string(kErrInvalidScope));
}

errs::Error ErrNotRegularFile() {
  return errs::Error(errs::Kind::kInvalid, std::string(kErrNotRegularFile), std::string(kErrNotRegularFile));
}

// Goes by the last extension, ignoring ASCII case: "A.JPG" is an image and "x.tar.gz" an archive
// through "gz". A name whose only dot comes first, such as ".profile", has no extension and is
// "other".
std::string FileTypeOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "other";
  const std::string ext = vask::strings::ToLowerAscii(name.substr(dot + 1));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"jpg", "image"},    {"jpeg", "image"},   {"png", "image"},    {"gif", "image"},    {"heic", "image"},
      {"webp", "image"},   {"bmp", "image"},    {"tif", "image"},    {"tiff", "image"},   {"mp4", "video"},
      {"mov", "video"},    {"mkv", "video"},    {"avi", "video"},    {"m4v", "video"},    {"webm", "video"},
      {"mp3", "audio"},    {"wav", "audio"},    {"flac", "audio"},   {"aac", "audio"},    {"m4a", "audio"},
      {"ogg", "audio"},    {"pdf", "document"}, {"doc", "document"}, {"docx", "document"}, {"xls", "document"},
      {"xlsx", "document"}, {"ppt", "document"}, {"pptx", "document"}, {"txt", "document"}, {"md", "document"},
      {"csv", "document"}, {"zip", "archive"},  {"tar", "archive"},  {"gz", "archive"},   {"7z", "archive"},
      {"rar", "archive"},
  };
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "other" : it->second;
}

namespace {

std::string TimeText(std::int64_t nanos) {
  // Zero stands for an unknown time and gives empty text instead of a date in 1970.
  if (nanos == 0) return {};
  return vask::timeutil::FormatRFC3339(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos))));
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives an empty string, which is what ends the walk up
// the parents in GetItem.
std::string ParentOf(const std::string& path) {
  if (path == "/") return {};
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) { return path == "/" ? "" : path.substr(path.rfind('/') + 1); }

const std::vector<std::string_view> kOrders = {"name", "size", "modifyTime", "createdTime", "isDir"};

// The cursor is a small JSON object with the sort order and the offset, in URL-safe Base64. The
// padding is stripped and DecodeCursor puts it back.
std::string EncodeCursor(const std::string& order, std::size_t offset) {
  std::string b = vask::encoding::Base64Encode(json{{"o", order}, {"n", offset}}.dump(),
                                               vask::encoding::Base64Alphabet::kURLSafe);
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::size_t DecodeCursor(const std::string& cursor, const std::string& order) {
  if (cursor.empty()) return 0;
  std::string b = cursor;
  while (b.size() % 4 != 0) b += '=';
  const auto text = vask::encoding::Base64Decode(b, vask::encoding::Base64Alphabet::kURLSafe);
  if (!text) throw ErrInvalidScope("undecodable cursor");
  try {
    const json j = json::parse(*text);
    // An offset means something only within the order it was counted in; under another order it
    // would skip some items and repeat others.
    if (j.at("o").get<std::string>() != order) throw ErrInvalidScope("cursor of another order");
    return j.at("n").get<std::size_t>();
  } catch (const errs::Error&) {
    // Passes the more exact error from above through unchanged; the handler below would otherwise
    // replace it with the general one.
    throw;
  } catch (const std::exception&) {
    throw ErrInvalidScope("undecodable cursor");
  }
}

// "a/../b" against the link's folder, kept inside the drive; none when it
// leaves it or is absolute.
std::optional<std::string> ResolveLink(const std::string& link_path, const std::string& target) {
  if (target.empty() || target[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  const std::string parent = ParentOf(link_path);
  // Walks the link's folder first and the target after it on one stack. For link "/a/b" and target
  // "../c", "a" is pushed, popped by "..", and the result is "/c"; "../../c" finds the stack empty
  // and is refused.
  for (const auto& p : {parent, target}) {
    std::size_t start = 0;
    while (start <= p.size()) {
      auto end = p.find('/', start);
      if (end == std::string::npos) end = p.size();
      const std::string part = p.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  if (!IsSafeItemPath(out)) return std::nullopt;
  return out;
}

}  // namespace

BrowseService::BrowseService(BrowseDeps deps) : d_(std::move(deps)) {
  if (!d_.writer) throw errs::Invalid("ncsbackup: browse without a writer");
}

// At most one fetch runs per task. Callers that arrive meanwhile wait, then look at the cache
// again: after a successful fetch they normally share its result, after a failed one the next of
// them fetches for itself.
std::vector<VersionRecord> BrowseService::ListSnapshots(const Ctx& ctx, const model::Uuid& task_id) {
  std::unique_lock lk(mu_);
  auto& slot = cache_[task_id];
  while (slot.fetching) cv_.wait(lk);
  if (slot.valid && std::chrono::steady_clock::now() - slot.at < d_.snapshots_ttl) return slot.versions;
  slot.fetching = true;
  // The lock is released for the slow listing, so lists of other tasks stay available; the
  // fetching flag keeps the slot reserved.
  lk.unlock();
  std::vector<VersionRecord> versions;
  try {
    versions = d_.writer->ListVersions(ctx, task_id, true);
  } catch (...) {
    lk.lock();
    // Without clearing the flag and waking the waiters, a failed listing would block later callers
    // for this task for good.
    cache_[task_id].fetching = false;
    cv_.notify_all();
    throw;
  }
  // The cache and the callers get the reverse of the writer's order.
  std::reverse(versions.begin(), versions.end());
  lk.lock();
  auto& s = cache_[task_id];
  s.fetching = false;
  s.valid = true;
  s.at = std::chrono::steady_clock::now();
  s.versions = versions;
  cv_.notify_all();
  return versions;
}

void BrowseService::Invalidate(const model::Uuid& task_id) {
  std::lock_guard lk(mu_);
  auto it = cache_.find(task_id);
  // The slot is only marked stale, not erased, because a fetch in progress may still hold its flag
  // there.
  if (it != cache_.end()) it->second.valid = false;
}

VersionRecord BrowseService::FindSnapshot(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id) {
  for (auto& v : ListSnapshots(ctx, task_id)) {
    if (v.snapshot_id == snapshot_id) return v;
  }
  throw ErrSnapshotNotFound();
}

std::vector<DriveSummary> BrowseService::ListDrives(const Ctx& ctx, const model::Uuid& task_id,
                                                    const model::Uuid& snapshot_id) {
  const VersionRecord v = FindSnapshot(ctx, task_id, snapshot_id);
  std::vector<DriveSummary> out;
  for (const auto& d : v.drives) {
    DriveSummary s;
    s.drive_id = d.drive_id;
    s.drive_name = d.drive_name;
    s.drive_type = d.drive_type;
    // A drive left in progress in a recorded version is shown as failed, in line with Locate,
    // which refuses both states.
    s.status = d.status == kStatusInProgress ? std::string(kStatusFailed) : d.status;
    s.backup_time = v.completed_at;
    s.root_folder_id = RootID(d.drive_id);
    // Without a drive_exists callback no drive is offered for restoring.
    s.restorable = s.status != kStatusFailed && d_.drive_exists && d_.drive_exists(d.drive_id);
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the version, the drive's full manifest and the item's index in it. Callers get their own
// copy of the manifest, so entries they point to stay valid as long as the result does. Unknown
// items and items of unusable drives give the same error.
BrowseService::Located BrowseService::Locate(const Ctx& ctx, const model::Uuid& task_id,
                                             const model::Uuid& snapshot_id, const std::string& item_id) {
  const auto parsed = ParseItemID(item_id);
  if (!parsed) throw ErrInvalidScope("invalid item id");
  Located l;
  l.version = FindSnapshot(ctx, task_id, snapshot_id);
  const DriveRecord* d = l.version.Drive(parsed->drive_id);
  if (d == nullptr || d->status == kStatusFailed || d->status == kStatusInProgress) throw ErrItemNotFound();
  l.drive_id = parsed->drive_id;
  l.entries = d_.writer->ReadManifest(ctx, l.version, l.drive_id);
  const auto it = std::find_if(l.entries.begin(), l.entries.end(),
                               [&](const ManifestEntry& e) { return e.path == parsed->path; });
  if (it == l.entries.end()) throw ErrItemNotFound();
  l.index = static_cast<std::size_t>(it - l.entries.begin());
  return l;
}

FileEntry BrowseService::EntryOf(const model::Uuid& drive_id, const VersionRecord& v, const ManifestEntry& e) const {
  FileEntry f;
  f.item_id = ItemID(drive_id, e.path);
  f.name = BaseName(e.path);
  f.is_dir = e.type == kItemDir;
  f.is_file = e.type == kItemFile;
  f.is_symlink = e.type == kItemSymlink;
  if (f.is_file) {
    const auto dot = f.name.rfind('.');
    // The extension keeps its case, so "A.JPG" shows "JPG" even though its type is found ignoring
    // case. A leading dot does not start an extension.
    if (dot != std::string::npos && dot > 0) f.extension = f.name.substr(dot + 1);
  }
  f.size = e.size;
  f.birth_time = TimeText(e.btime);
  f.modify_time = TimeText(e.mtime);
  f.type = f.is_dir ? "folder" : f.is_symlink ? "symlink" : FileTypeOf(f.name);
  f.version = v.version;
  return f;
}

// The manifest is read, filtered and sorted afresh for each page, and the cursor holds just a
// position in that result. The search and type filters are not part of the cursor, so the caller
// has to repeat them unchanged for the next page.
FolderPage BrowseService::GetFolder(const Ctx& ctx, const FolderQuery& q) {
  const std::string order = q.order_by.empty() ? "isDir" : q.order_by;
  if (std::find(kOrders.begin(), kOrders.end(), order) == kOrders.end()) throw ErrInvalidScope("unknown orderBy");
  const std::size_t offset = DecodeCursor(q.cursor, order);
  // Zero or a negative limit means 1000, and anything above 5000 is cut to 5000.
  const std::size_t limit = q.limit <= 0 ? 1000 : std::min(q.limit, 5000);
  const Located l = Locate(ctx, q.task_id, q.snapshot_id, q.parent_id);
  const ManifestEntry& parent = l.entries[l.index];
  if (parent.type != kItemDir) throw ErrItemNotFound();
  const std::string search = vask::strings::ToLowerAscii(q.search);
  std::vector<const ManifestEntry*> children;
  for (const auto& e : l.entries) {
    // Only direct children pass; deeper items have another parent.
    if (e.path == "/" || ParentOf(e.path) != parent.path) continue;
    const std::string name = BaseName(e.path);
    if (!search.empty() && vask::strings::ToLowerAscii(name).find(search) == std::string::npos) continue;
    if (!q.file_type.empty()) {
      const std::string t = e.type == kItemDir ? "folder" : e.type == kItemSymlink ? "symlink" : FileTypeOf(name);
      if (t != q.file_type) continue;
    }
    children.push_back(&e);
  }
  // Sorting by name first and then stably by the key leaves equal keys in name order. That gives a
  // full, repeatable order, without which offsets could shift between pages.
  std::sort(children.begin(), children.end(),
            [](const ManifestEntry* a, const ManifestEntry* b) { return BaseName(a->path) < BaseName(b->path); });
  const auto by = [&](auto key) {
    std::stable_sort(children.begin(), children.end(),
                     [&](const ManifestEntry* a, const ManifestEntry* b) { return key(*a) < key(*b); });
  };
  if (order == "size") by([](const ManifestEntry& e) { return e.size; });
  if (order == "modifyTime") by([](const ManifestEntry& e) { return e.mtime; });
  if (order == "createdTime") by([](const ManifestEntry& e) { return e.btime; });
  // Folders get 0 and everything else 1, so folders come first.
  if (order == "isDir") by([](const ManifestEntry& e) { return e.type == kItemDir ? 0 : 1; });
  FolderPage page;
  for (std::size_t i = offset; i < children.size() && page.files.size() < limit; ++i) {
    page.files.push_back(EntryOf(l.drive_id, l.version, *children[i]));
  }
  // With 2500 children and a limit of 1000, the first two pages carry offsets 1000 and 2000, and
  // the third returns 500 items and no token. An offset past the end gives an empty page without a
  // token.
  if (offset + page.files.size() < children.size()) page.next_token = EncodeCursor(order, offset + page.files.size());
  return page;
}

FileInfo BrowseService::GetItem(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id,
                                const std::string& item_id) {
  const Located l = Locate(ctx, task_id, snapshot_id, item_id);
  const ManifestEntry& e = l.entries[l.index];
  FileInfo info;
  info.entry = EntryOf(l.drive_id, l.version, e);
  info.fullpath = e.path;
  // Climbs from the nearest parent and inserts at the front, so the ids run from the root down:
  // for "/a/b/c" they are those of "/", "/a" and "/a/b". The root itself gets none.
  for (std::string p = ParentOf(e.path); !p.empty(); p = ParentOf(p)) {
    info.parent_ids.insert(info.parent_ids.begin(), ItemID(l.drive_id, p));
  }
  if (e.type == kItemDir) {
    // The root already ends in a slash; adding another would give "//" and match nothing. The
    // counts cover the whole tree below the folder, not just its direct children.
    const std::string below = e.path == "/" ? "/" : e.path + "/";
    for (const auto& c : l.entries) {
      if (c.path == e.path || !c.path.starts_with(below)) continue;
      const std::string name = BaseName(c.path);
      ++info.num_types[c.type == kItemDir ? "folder" : c.type == kItemSymlink ? "symlink" : FileTypeOf(name)];
    }
  }
  return info;
}

// Returns a descriptor that the caller owns and must close, set back to the start for reading. If
// the download or its check throws, the descriptor is closed here and the copy goes with it.
int BrowseService::FetchVerified(const Ctx& ctx, Writer& writer, const model::Uuid& task_id, const ManifestEntry& e,
                                 const std::string& dir) {
  std::string where = dir;
  std::error_code ec;
  if (!where.empty()) std::filesystem::create_directories(where, ec);
  // Without a staging folder of its own the copy goes to the system's.
  if (where.empty() || !std::filesystem::is_directory(where, ec)) where = std::filesystem::temp_directory_path().string();
  // O_TMPFILE makes a file without a name, so the copy needs no cleanup and disappears when its
  // last descriptor is closed.
  vask::files::UniqueFd fd(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) throw errs::Internal(fmt::format("ncsbackup: staging file: {}", std::strerror(errno)));
  DownloadVerified(ctx, writer, task_id, e, fd.Get());
  ::lseek(fd.Get(), 0, SEEK_SET);
  return fd.Release();
}

void BrowseService::ServeFileContent(const Ctx& ctx, const model::Uuid& task_id, const model::Uuid& snapshot_id,
                                     const std::string& item_id, vask::http::server::Request& req,
                                     vask::http::server::ResponseWriter& w) {
  const Located l = Locate(ctx, task_id, snapshot_id, item_id);
  const ManifestEntry* e = &l.entries[l.index];
  // Follows links inside the manifest only, never on the disk. Up to eight links are followed and
  // a ninth is refused, which also ends links that point at each other in a circle.
  for (int hops = 0; e->type == kItemSymlink; ++hops) {
    const auto target = hops < 8 ? ResolveLink(e->path, e->target) : std::nullopt;
    if (!target) throw ErrNotRegularFile();
    const auto it = std::find_if(l.entries.begin(), l.entries.end(),
                                 [&](const ManifestEntry& c) { return c.path == *target; });
    // A target that was not backed up is reported like a target that is not a file.
    if (it == l.entries.end()) throw ErrNotRegularFile();
    e = &*it;
  }
  if (e->type != kItemFile) throw ErrNotRegularFile();
  vask::files::UniqueFd fd(FetchVerified(ctx, *d_.writer, task_id, *e, d_.staging_dir));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw errs::Internal("ncsbackup: stat staged file");
  // The staged copy was written just now, so its own time is replaced by the backed-up one before
  // the file is served.
  st.st_mtim.tv_sec = static_cast<time_t>(e->mtime / 1'000'000'000);
  st.st_mtim.tv_nsec = static_cast<long>(e->mtime % 1'000'000'000);
  // Uses the name of the item asked for, so a download through a link carries the link's name and
  // not its target's.
  w.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + ncs::UriEncode(BaseName(l.entries[l.index].path), false));
  filebrowser::ServeFile(req, w, fd.Get(), st, [] { return std::string("application/octet-stream"); });
}

}  // namespace sundrel::remotebackup::ncsbackup

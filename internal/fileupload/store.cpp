/*
 * Keeps a resumable upload in two halves, a bin file with the bytes and a database row with the
 * info, and turns a finished one into a file of its drive. Store creates, reloads and sweeps
 * uploads; a FileUpload, which shares ownership of the Store, works on one of them. For an
 * unfinished upload the offset is read from the bin file's size at each reload. A finish marks the
 * row with its time, and reload, write, finish, terminate and cleanup look at that mark before
 * they touch the bin file.
 */
#include "internal/fileupload/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/fileops/file.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"
#include "vask/keylock/keylock.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::fileupload {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;
using Clock = std::chrono::system_clock;
using vask::files::UniqueFd;

// Holds the address, not a copy: the caller's paths must outlive the store built with this option.
Option WithServicePaths(const zdpath::ServicePaths& paths) {
  return [paths = &paths](StoreOptions& o) { o.service_paths = paths; };
}
Option WithUploadMoveFunc(UploadMoveFn fn) {
  return [fn = std::move(fn)](StoreOptions& o) { o.upload_move = fn; };
}
Option WithUploadThumbnailMoveFunc(UploadMoveFn fn) {
  return [fn = std::move(fn)](StoreOptions& o) { o.thumbnail_move = fn; };
}
Option WithVerifyFunc(VerifyFn fn) {
  return [fn = std::move(fn)](StoreOptions& o) { o.verify = fn; };
}
Option WithFinishFailedFunc(FinishFailedFn fn) {
  return [fn = std::move(fn)](StoreOptions& o) { o.finish_failed = fn; };
}
Option WithRoomFunc(RoomFn fn) {
  return [fn = std::move(fn)](StoreOptions& o) { o.room = fn; };
}
Option WithClock(std::function<Clock::time_point()> now) {
  return [now = std::move(now)](StoreOptions& o) { o.now = now; };
}

namespace {

// Gives no value for an upload without the mark, else the finish time in seconds since 1970. The
// presence of the mark decides, so a broken number still means finished.
std::optional<std::int64_t> FinishedAt(const tus::FileInfo& info) {
  auto it = info.storage.find(std::string(kFinishedAt));
  if (it == info.storage.end()) return std::nullopt;
  try {
    return std::stoll(it->second);
  } catch (const std::exception&) {
    return 0;  // marked, at no readable time: long expired
  }
}

}  // namespace

// Tests only that the mark is there, so it agrees with FinishedAt even when the time cannot be
// parsed.
bool FinishedBefore(const tus::FileInfo& info) { return info.storage.count(std::string(kFinishedAt)) != 0; }

// The shared holder is the way back to the caller: NewUpload finds it in the context under the
// same key and writes the bin file's inode into it. The request's context is replaced here, so
// this has to run before the context is handed on to the upload code.
std::shared_ptr<UploadContextValue> WrapRequestContext(vask::http::server::Request& r) {
  auto value = std::make_shared<UploadContextValue>();
  r.context = r.context.WithValue(std::string(kUploadContextKey), value);
  return value;
}

namespace {

// Counted from the finish for a finished upload. An unfinished one is swept only when both its
// row's creation and the last change of its bin file lie further back than this.
constexpr auto kExpiry = std::chrono::hours(24);

Error NotFound() { return vask::errors::NotFound("upload not found", std::string(tus::kErrUploadNotFound)); }

// One URL path segment: unreserved characters and the sub-delimiters that
// a segment may hold stay, everything else is percent-encoded.
std::string EscapeSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values other than EOF, and a byte of a
  // UTF-8 letter can be negative as a plain char. A blank becomes "%20" and a slash "%2F", so the
  // result stays one segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Takes up to 64 bytes of printable ASCII, from blank to tilde. The empty id passes; NewUpload
// asks only when the key is present at all.
bool ValidPhotoBackupLocalID(std::string_view s) {
  if (s.size() > 64) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string Meta(const tus::FileInfo& info, std::string_view key) {
  auto it = info.meta_data.find(std::string(key));
  return it == info.meta_data.end() ? std::string() : it->second;
}

// A failure on the bin file as the client is told it: the bin file is named
// only in the log.
Error DataError(std::string_view op, int err_no) { return osext::PathError(op, "upload data", err_no); }

// The write errors a client can do something about. The answer names no
// server path: the bin file goes to the log only.
Error ChunkError(int err_no) {
  auto cause = DataError("write", err_no);
  if (err_no == EDQUOT) return Error(Kind::kUnavailable, "write chunk", cause, std::string(kErrInsufficientDiskQuota));
  if (err_no == ENOSPC) return Error(Kind::kUnavailable, "write chunk", cause, std::string(kErrInsufficientSpace));
  return Wrapf(cause, "write chunk");
}

// The free space of the file system holding the bin file; none when its
// folder cannot be read (the creation then reports the folder).
std::optional<std::int64_t> FreeSpaceOfBin(const tus::FileInfo& info) {
  auto it = info.storage.find("binPath");
  if (it == info.storage.end()) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(fs::path(it->second).parent_path().c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
  // formed in 128 bits and capped, since it may not fit in 64: 2^52 blocks of 4096 bytes make
  // 2^64, which would wrap to 0 and look like a full disk.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return bytes > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

Error NoQuota(std::int64_t size, std::int64_t room) {
  return Error(Kind::kUnavailable,
               fmt::format("disk quota exceeded: upload of {} bytes, {} bytes left in the drive", size, room),
               std::string(kErrInsufficientDiskQuota));
}

Error NoSpace(std::int64_t size, std::int64_t free) {
  return Error(Kind::kUnavailable,
               fmt::format("no space left in the storage pool: upload of {} bytes, {} bytes free", size, free),
               std::string(kErrInsufficientSpace));
}

// The root of the drive an upload's final path lies in.
std::string FinalRoot(const zdpath::ServicePaths& paths, const tus::FileInfo& info, const std::string& final_path) {
  // A root recorded at creation wins; only without one is it derived from the final path. The
  // callers run this inside a try, so a path that cannot be parsed becomes their failure to
  // handle.
  if (auto it = info.storage.find("finalRoot"); it != info.storage.end() && !it->second.empty()) return it->second;
  return zdpath::ParseDriveFilePath(paths, final_path).RootDir();
}

// The target of an upload as its drive shows it ("/folder/name"); a
// thumbnail, or a target that names no drive, by its name alone.
std::string ShownTarget(const zdpath::ServicePaths& paths, const tus::FileInfo& info, const std::string& final_path,
                        bool thumbnail) {
  if (!thumbnail) {
    try {
      std::string rel;
      const std::string root = FinalRoot(paths, info, final_path);
      // A target outside the root must not be shown by its path, so it falls through to the bare
      // name. With the root /srv/d, the target /srv/d/a/b.txt is shown as /a/b.txt, while /srv/e/x
      // gives ../e/x and is shown as x. A name that merely starts with two dots, such as "..b",
      // still counts as inside.
      if (!root.empty() && zdpath::Rel(root, final_path, rel) && rel != ".." && rel.rfind("../", 0) != 0) {
        return zdpath::ToAbsolute(rel);
      }
    } catch (const std::exception&) {
      // named by its name below
    }
  }
  return zdpath::Base(final_path);
}

// The failure of a finish as the client is told it: its kind and code stay
// (the answer's status, and the handlers' reading of "file name too long"
// or a full quota, come from them), the target is named as the drive shows
// it, and no server path is said. The whole error goes to the log.
Error FinishError(const std::exception& e, const std::string& shown) {
  static const std::vector<std::pair<std::string_view, int>> kErrnos = {
      {"ENOENT", ENOENT},         {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"ELOOP", ELOOP},
      {"ENAMETOOLONG", ENAMETOOLONG}, {"EEXIST", EEXIST}, {"ENOTEMPTY", ENOTEMPTY}, {"EACCES", EACCES},
      {"EPERM", EPERM},           {"EDQUOT", EDQUOT},   {"ENOSPC", ENOSPC},   {"EROFS", EROFS},
      {"EXDEV", EXDEV},           {"EINVAL", EINVAL},   {"EIO", EIO},
  };
  std::string code;
  // Stays for an exception of another type and for an error with none of the codes looked for
  // below; its details are then found only in the log.
  std::string reason = "internal error";
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    // Walks from the outermost error to its causes and keeps the first code found, so a wrapper
    // without a code does not hide the one beneath it.
    for (const Error* p = err; p != nullptr && code.empty(); p = p->cause().get()) code = p->code();
    // The order decides when an error carries several codes: the store's own reasons come before
    // the errno names, and among those the first match in the table wins. ENOTEMPTY, for example,
    // is told as "directory not empty".
    if (err->Has(vask::errors::codes::kPathEscapesRoot)) {
      reason = "the path leads out of the drive";
    } else if (err->Has(kErrInsufficientDiskQuota)) {
      reason = "disk quota exceeded";
    } else if (err->Has(kErrInsufficientSpace)) {
      reason = "no space left on device";
    } else {
      for (const auto& [name, number] : kErrnos) {
        if (err->Has(name)) {
          reason = vask::strings::ToLowerAscii(std::strerror(number));
          break;
        }
      }
    }
  }
  return Error(vask::errors::KindOf(e), fmt::format("finish upload of {}: {}", shown, reason), code);
}

class Store;

class FileUpload : public tus::Upload {
 public:
  // Members are initialised in the order of their declaration, so info_ has to stay declared
  // before bin_ and final_, which are read from it. A path missing from the storage map gives an
  // empty string.
  FileUpload(std::shared_ptr<Store> store, tus::FileInfo info)
      : store_(std::move(store)), info_(std::move(info)), bin_(info_.storage["binPath"]),
        final_(info_.storage["finalPath"]) {}

  tus::FileInfo GetInfo(const vask::ctx::Context&) override { return info_; }
  std::int64_t WriteChunk(const vask::ctx::Context&, std::int64_t, tus::Reader& body, std::int64_t& written) override;
  void FinishUpload(const vask::ctx::Context&) override;
  void Terminate(const vask::ctx::Context&) override;
  void DeclareLength(const vask::ctx::Context&, std::int64_t length) override;
  void ConcatUploads(const vask::ctx::Context&, const std::vector<std::shared_ptr<tus::Upload>>& partials) override;

 private:
  std::shared_ptr<Store> store_;
  tus::FileInfo info_;
  std::string bin_, final_;
};

// Each FileUpload gets its share of the store through shared_from_this, so a Store must already be
// owned by a shared_ptr when NewUpload or GetUpload is called; otherwise that call throws
// std::bad_weak_ptr.
class Store : public tus::DataStore, public FileStoreHouseKeeper, public std::enable_shared_from_this<Store> {
 public:
  Store(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db, StoreOptions o)
      : log_(std::move(log)), db_(std::move(db)), o_(std::move(o)) {}

  // Checks the metadata and the room before it creates anything, then makes the bin file, the row
  // and the ownership in that order. The row is saved before the owner is changed, so that a
  // failure there can be undone by Terminate, which removes both halves.
  std::shared_ptr<tus::Upload> NewUpload(const vask::ctx::Context& ctx, tus::FileInfo info) override {
    const std::string name = Meta(info, kUploadName);
    if (name.empty()) throw vask::errors::Invalid("missing upload name");
    info.id = EscapeSegment(name);
    const std::string bin = Meta(info, kUploadBinPath);
    if (bin.empty()) throw vask::errors::Invalid("missing bin path");
    const std::string final_path = Meta(info, kUploadFinalPath);
    if (final_path.empty()) throw vask::errors::Invalid("missing final path");
    if (info.meta_data.count(std::string(kPhotoBackupLocalID)) &&
        !ValidPhotoBackupLocalID(Meta(info, kPhotoBackupLocalID))) {
      throw vask::errors::Invalid("invalid photo backup local id");
    }
    info.storage = {{"binPath", bin}, {"finalPath", final_path}};
    if (const std::string root = Meta(info, kUploadFinalRoot); !root.empty()) info.storage["finalRoot"] = root;
    CheckRoom(info);

    // O_TRUNC empties a file left under this name, so the upload starts at offset 0. O_NOFOLLOW
    // makes the open fail if the last part of the path is a symbolic link. The umask may still
    // take bits from the mode.
    UniqueFd fd(::open(bin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (!fd.Valid()) {
      // The staging folder is the server's: it is named in the log only.
      const int e = errno;
      log_.Errorf("create bin file of upload {}: {}", info.id, osext::PathError("open", bin, e).what());
      if (e == ENOENT) throw vask::errors::Invalid("upload directory does not exist");
      throw DataError("create", e);
    }
    // The inode is an extra for the caller. any_cast on a pointer gives null for a value of
    // another type, which is then passed over, and a failed fstat is logged while the creation
    // goes on.
    if (const std::any* v = ctx.Value(kUploadContextKey)) {
      if (const auto* holder = std::any_cast<std::shared_ptr<UploadContextValue>>(v); holder && *holder) {
        struct stat st {};
        if (::fstat(fd.Get(), &st) == 0) {
          (*holder)->file_inode = st.st_ino;
        } else {
          log_.Errorf("stat bin file error: {}", std::strerror(errno));
        }
      }
    }
    try {
      SaveInfo(info);
    } catch (const std::exception& e) {
      throw Wrapf(e, "save upload info to database");
    }
    auto upload = std::make_shared<FileUpload>(shared_from_this(), info);
    try {
      const std::string owner = Meta(info, kOwner);
      int uid = 0;
      try {
        uid = osext::GetUserIDInt(owner);
      } catch (const std::exception& e) {
        throw Wrapf(e, "failed to find user {} in os", owner);
      }
      // Works on the open descriptor, so it reaches the file opened above whatever its path names
      // by now. The group id -1 leaves the group as it is.
      if (::fchown(fd.Get(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0) {
        const int e = errno;
        log_.Errorf("chown bin file of upload {}: {}", info.id, osext::PathError("chown", bin, e).what());
        throw Wrapf(DataError("chown", e), "failed to change file owner");
      }
    } catch (...) {
      // A failure of the undo is only logged, so that the bare throw below still passes on the
      // error that stopped the creation.
      try {
        upload->Terminate(ctx);
      } catch (const std::exception& e) {
        log_.Errorf("undo upload creation {}: {}", info.id, e.what());
      }
      throw;
    }
    log_.Infof("new upload {} created ({})", info.id, final_path);
    return upload;
  }

  // Rebuilds an upload from its row. The size of the bin file decides where an unfinished one goes
  // on: with 700 of 1000 bytes in the file, the client resumes at 700, whatever offset the row
  // holds.
  std::shared_ptr<tus::Upload> GetUpload(const vask::ctx::Context&, const std::string& id) override {
    // Ids are UUIDs; anything else names no upload.
    if (!model::Uuid::Parse(id)) throw NotFound();
    std::optional<vask::database::Row> row;
    try {
      row = db_->QueryRow("SELECT info::text FROM file_upload_infos WHERE id = $1::uuid", {id});
    } catch (const std::exception& e) {
      throw Wrapf(e, "get upload info from database");
    }
    if (!row) throw NotFound();
    tus::FileInfo info;
    try {
      info = tus::FromJSON(row->Get<std::string>(0));
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, fmt::format("Failed to unmarshal JSONB value={}", row->Get<std::string>(0)));
    }
    // A finished upload is answered as complete, with its offset equal to its size, for 24 hours
    // after the mark. After that it is not found, even if the cleanup has not yet deleted its row.
    if (const auto at = FinishedAt(info)) {
      // Done: its bytes are in the drive and its bin file is gone.
      if (Clock::from_time_t(static_cast<std::time_t>(*at)) + kExpiry < Now()) throw NotFound();
      info.offset = info.size;
      return std::make_shared<FileUpload>(shared_from_this(), std::move(info));
    }
    const std::string bin = info.storage["binPath"];
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path is seen as one and refused by
    // the check for a regular file. A row whose bin file is gone counts as no upload.
    if (::lstat(bin.c_str(), &st) != 0) {
      const int e = errno;
      log_.Errorf("stat bin file error: {}", osext::PathError("stat", bin, e).what());
      if (e == ENOENT) throw NotFound();
      throw DataError("stat", e);
    }
    if (!S_ISREG(st.st_mode)) throw NotFound();
    info.offset = st.st_size;
    return std::make_shared<FileUpload>(shared_from_this(), std::move(info));
  }

  // The query picks rows by their creation time, and each is then judged by its finish mark or by
  // its bin file, since an old upload may still be active. An error in one row is logged and the
  // next row is tried; only a failing query ends the whole sweep.
  void CleanupExpiredUploads() override {
    const auto cutoff = Now() - kExpiry;
    vask::database::Result rows;
    try {
      rows = db_->Query("SELECT id::text, info::text FROM file_upload_infos WHERE created_at < $1", {cutoff});
    } catch (const std::exception& e) {
      throw Wrapf(e, "failed to query expired uploads");
    }
    for (const auto& row : rows) {
      const std::string id = row.Get<std::string>(0);
      try {
        const auto info = tus::FromJSON(row.Get<std::string>(1));
        // A row created 25 hours ago and finished 2 hours ago is picked by the query but kept
        // here, so that a client that missed the answer can still ask. Once the mark is too old
        // only the row is deleted; the file in the drive is not touched.
        if (const auto at = FinishedAt(info)) {
          // A finished upload's bin file is its file in the drive now.
          if (Clock::from_time_t(static_cast<std::time_t>(*at)) >= cutoff) continue;
          log_.Infof("found expired finished upload {} to delete", id);
          DeleteInfo(id);
          continue;
        }
        const std::string bin = info.storage.count("binPath") ? info.storage.at("binPath") : std::string();
        struct stat st {};
        // Without a bin file nothing is left to wait for or to compare, so the row alone is
        // deleted.
        if (::lstat(bin.c_str(), &st) != 0) {
          if (errno != ENOENT) throw Wrapf(osext::PathError("stat", bin, errno), "stat bin file failed");
          log_.Infof("found expired upload {} to delete", id);
          DeleteInfo(id);
          continue;
        }
        const auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime > cutoff) continue;  // still receiving data
        log_.Infof("found expired upload {} to delete", id);
        // Compared with the bin file, so before that goes.
        RemoveLeftoverCopies(info, info.id.empty() ? id : info.id, bin,
                             info.storage.count("finalPath") ? info.storage.at("finalPath") : std::string());
        try {
          DeleteInfo(id);
        } catch (const std::exception& e) {
          throw Wrapf(e, "failed to delete upload info");
        }
        if (::unlink(bin.c_str()) != 0 && errno != ENOENT) {
          throw Wrapf(osext::PathError("remove", bin, errno), "failed to remove bin file");
        }
      } catch (const std::exception& e) {
        log_.Errorf("failed to cleanup upload {}: {}", id, e.what());
      }
    }
  }

  // What a finish cut short in its copy left beside the target; a failure
  // is logged and the cleanup goes on.
  void RemoveLeftoverCopies(const tus::FileInfo& info, const std::string& id, const std::string& bin,
                            const std::string& final_path) {
    if (final_path.empty()) return;
    try {
      const bool thumbnail = Meta(info, kIsThumbnail) == "true";
      const zdpath::ServicePaths& paths = *o_.service_paths;
      // A thumbnail's target lies outside the drives, so its call has no root to pass; any other
      // target is searched beneath the root of its drive.
      const auto removed =
          thumbnail ? filestore::RemoveUnconfirmedCopies(paths, bin, final_path, id)
                    : filestore::RemoveUnconfirmedCopies(paths, bin, FinalRoot(paths, info, final_path), final_path, id);
      for (const auto& p : removed) {
        log_.Infof("removed unconfirmed copy {} of upload {}", p, id);
      }
    } catch (const std::exception& e) {
      log_.Errorf("failed to remove unconfirmed copy of upload {}: {}", id, e.what());
    }
  }

  // Refuses a declared length past the drive's free quota, or past the
  // free space of the pool that holds it; each with its own code.
  void CheckRoom(const tus::FileInfo& info) const {
    // A deferred length is unknown here and is checked by DeclareLength once the client names it.
    // The quota comes before the pool, so an upload too large for both is reported as over quota.
    // A limit that cannot be told is skipped, and an exact fit passes: with 100 bytes of room, 100
    // is taken and 101 refused.
    if (info.size_is_deferred || info.size <= 0) return;
    if (o_.room) {
      if (const std::optional<std::int64_t> room = o_.room(info); room && info.size > *room) {
        throw NoQuota(info.size, *room);
      }
    }
    if (const std::optional<std::int64_t> free = FreeSpaceOfBin(info); free && info.size > *free) {
      throw NoSpace(info.size, *free);
    }
  }

  void SaveInfo(const tus::FileInfo& info) {
    // On a conflict only the info is replaced and created_at keeps the time of the first save. The
    // cleanup therefore picks a row by the age of the upload, not by its last change.
    db_->Exec(
        "INSERT INTO file_upload_infos (id, info, created_at) VALUES ($1::uuid, $2::jsonb, now()) "
        "ON CONFLICT (id) DO UPDATE SET info = EXCLUDED.info",
        {info.id, tus::ToJSON(info)});
  }
  void DeleteInfo(const std::string& id) { db_->Exec("DELETE FROM file_upload_infos WHERE id = $1::uuid", {id}); }
  Clock::time_point Now() const { return o_.now ? o_.now() : Clock::now(); }

  vask::logger::Logger log_;
  std::shared_ptr<vask::database::DB> db_;
  StoreOptions o_;
  // Folder-and-name locks of the finishes.
  vask::keylock::KeyedLock locks_;
};

// Appends the body to the bin file. O_APPEND puts the bytes at the end of the file, so the offset
// argument is not used, and without O_CREAT a missing bin file is an error instead of a new, empty
// upload. The caller passes written as 0, since all of it is added to the offset, and can read it
// even after a throw.
std::int64_t FileUpload::WriteChunk(const vask::ctx::Context&, std::int64_t, tus::Reader& body, std::int64_t& written) {
  if (FinishedBefore(info_)) return 0;  // complete: takes nothing more
  UniqueFd fd(::open(bin_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int e = errno;
    store_->log_.Errorf("open bin file of upload {}: {}", info_.id, osext::PathError("open", bin_, e).what());
    throw DataError("open", e);
  }
  std::vector<char> buf(1 << 20);
  while (std::size_t n = body.Read(buf.data(), buf.size())) {
    std::size_t done = 0;
    // write may take fewer bytes than it is given, so the rest is offered again until the buffer
    // is used up; an interrupted call is simply repeated.
    while (done < n) {
      ssize_t w = ::write(fd.Get(), buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int e = errno;
        // What reached the file before the failure still counts. If 2 MiB were stored and the next
        // write fails, the offset moves on by 2 MiB and stays in step with the file.
        info_.offset += written;
        store_->log_.Errorf("write chunk of upload {} err: {}", info_.id, osext::PathError("write", bin_, e).what());
        throw ChunkError(e);
      }
      done += static_cast<std::size_t>(w);
      written += w;
    }
  }
  info_.offset += written;
  return written;
}

// Runs in a fixed order: verify the bytes, set the modify time, move the file, then update the
// row. Finishing again after the mark does nothing, so a client may repeat the request. Rejected
// bytes end the upload, whereas after a failed move this method itself deletes neither the bin
// file nor the row.
void FileUpload::FinishUpload(const vask::ctx::Context& ctx) {
  auto& s = *store_;
  if (FinishedBefore(info_)) {
    s.log_.Debugf("upload {} finished before", info_.id);
    return;
  }
  s.log_.Debugf("start to finish upload {}", info_.id);
  if (s.o_.verify) {
    try {
      s.o_.verify(info_, bin_);
    } catch (const std::exception& e) {
      s.log_.Errorf("failed to verify upload {}: {}", info_.id, e.what());
      // The upload is dropped because more data cannot repair bytes that were refused. The inner
      // handler has ended when the bare throw runs, so the caller gets the verifier's error and
      // not that of the clean-up.
      try {
        Terminate(ctx);
      } catch (const std::exception& t) {
        s.log_.Errorf("failed to clean upload {}: {}", info_.id, t.what());
      }
      throw;
    }
  }
  const bool overwrite = Meta(info_, kConflictHandling) == "overwrite";
  const bool thumbnail = Meta(info_, kIsThumbnail) == "true";
  const std::string modify_time = Meta(info_, kModifyTime);
  if (!modify_time.empty() && !thumbnail) {
    std::optional<Clock::time_point> t;
    try {
      t = vask::timeutil::ParseRFC3339(modify_time);
    } catch (const std::exception& e) {
      s.log_.Warnf("failed to change modify time for file '{}': parse modify time failed: {}", bin_, e.what());
    }
    if (t) {
      const auto since = t->time_since_epoch();
      // Rounding down keeps the nanoseconds between 0 and 999999999 for times before 1970 too:
      // -0.25 s becomes -1 s plus 750000000 ns. The first entry of the array is the access time,
      // set to now, and the second the modify time.
      const auto sec = std::chrono::floor<std::chrono::seconds>(since);
      struct timespec times[2] = {{0, UTIME_NOW},
                                  {static_cast<time_t>(sec.count()),
                                   static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec).count())}};
      if (::utimensat(AT_FDCWD, bin_.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        s.log_.Warnf("failed to change modify time for file '{}': {}", bin_, std::strerror(errno));
      }
    }
  }
  const UploadMoveFn& move = thumbnail && s.o_.thumbnail_move ? s.o_.thumbnail_move : s.o_.upload_move;
  std::optional<vask::keylock::KeyedLock::Guard> guard;
  try {
    // A thumbnail goes outside the drives; everything else stays beneath
    // the root of its drive.
    const std::string root = thumbnail ? std::string() : FinalRoot(*s.o_.service_paths, info_, final_);
    // Overwriting takes the name as it is, so it needs neither the lock nor the search for a free
    // one.
    if (overwrite) {
      move(root, bin_, final_, true, info_.id);
    } else {
      const fs::path target(final_);
      // The name is lower-cased and the folder is not, so finishes of A.txt and a.txt in one
      // folder wait for each other while they choose names. The guard is declared outside the try,
      // so the lock is held until this method returns, also while the row is updated.
      const std::string key =
          (target.parent_path() / vask::strings::ToLowerUnicode(target.filename().string())).lexically_normal().string();
      guard.emplace(s.locks_.Lock(key));
      // The rename refuses to replace: a name taken between the look and the
      // move is passed over for the next free one.
      for (int attempt = 0;; ++attempt) {
        // The lock binds only the finishes of this store, so another writer can still take the
        // name first. Each try starts again from the unchanged final_, which keeps suffixes from
        // piling up. EEXIST is retried up to 100 times and thrown at the 101st try; any other
        // error is thrown at once.
        const std::string path = fileops::AddVersionSuffixCaseInsensitive(final_, false);
        try {
          move(root, bin_, path, false, info_.id);
          final_ = path;
          break;
        } catch (const Error& e) {
          if (!e.Has("EEXIST") || attempt >= 100) throw;
        }
      }
      // The chosen name may carry a suffix the client did not ask for, so both copies of the path
      // in the info are set to it before the record is saved.
      info_.storage["finalPath"] = final_;
      info_.meta_data[std::string(kUploadFinalPath)] = final_;
    }
  } catch (const std::exception& e) {
    // The same failure is told three ways: in full to the log, as the original exception to the
    // callback, and without server paths to the client. An error of the callback is logged so that
    // it cannot replace the real one.
    s.log_.Errorf("failed to move upload {}: {}", info_.id, e.what());
    if (s.o_.finish_failed) {
      try {
        s.o_.finish_failed(info_, e);
      } catch (const std::exception& f) {
        s.log_.Errorf("failed to report the failed finish of upload {}: {}", info_.id, f.what());
      }
    }
    throw FinishError(e, ShownTarget(*s.o_.service_paths, info_, final_, thumbnail));
  }
  if (info_.is_partial) {
    // A part of a concatenation is read by its final upload only while it
    // has its bin file: nothing to answer for once it moved.
    try {
      s.DeleteInfo(info_.id);
    } catch (const std::exception& e) {
      s.log_.Warnf("failed to clean upload {}: {}", info_.id, e.what());
    }
  } else {
    // The record stays, marked, for a client that lost this answer; what
    // this finish reports (its own info) carries no mark.
    tus::FileInfo done = info_;
    done.offset = done.size;
    done.storage[std::string(kFinishedAt)] = std::to_string(Clock::to_time_t(s.Now()));
    // The file is already in the drive, so a failure from here on is only a warning. If the mark
    // cannot be saved, the row is deleted, because an unmarked row would still describe a bin file
    // that has moved away.
    try {
      s.SaveInfo(done);
    } catch (const std::exception& e) {
      s.log_.Warnf("failed to keep the record of finished upload {}: {}", info_.id, e.what());
      try {
        s.DeleteInfo(info_.id);
      } catch (const std::exception& d) {
        s.log_.Warnf("failed to clean upload {}: {}", info_.id, d.what());
      }
    }
  }
  s.log_.Infof("upload {} finished", info_.id);
}

// Tries both removals and gathers their errors, so that trouble with one half does not stop the
// other. A bin file that is already gone is no error.
void FileUpload::Terminate(const vask::ctx::Context&) {
  auto& s = *store_;
  // A finished upload is a file in its drive now, which termination leaves
  // alone: as an upload it is gone.
  if (FinishedBefore(info_)) throw NotFound();
  std::vector<std::string> errors;
  if (::unlink(bin_.c_str()) != 0 && errno != ENOENT) {
    const std::string text = osext::PathError("remove", bin_, errno).what();
    s.log_.Errorf("failed to clean bin file {}: {}", bin_, text);
    errors.push_back("clean bin err: " + text);
  }
  try {
    s.DeleteInfo(info_.id);
  } catch (const std::exception& e) {
    s.log_.Errorf("failed to clean info file {}: {}", info_.id, e.what());
    errors.push_back(std::string("clean info err: ") + e.what());
  }
  if (!errors.empty()) throw vask::errors::Internal(vask::strings::Join(errors, "; "));
}

// Checks only the bytes still to come, since those received already take up space: a length of
// 1000 with 300 received asks for room for 700. info_ changes only after the check has passed, so
// a refused length leaves the upload deferred.
void FileUpload::DeclareLength(const vask::ctx::Context&, std::int64_t length) {
  tus::FileInfo declared = info_;
  declared.size = length - info_.offset;  // what is still to come
  declared.size_is_deferred = false;
  store_->CheckRoom(declared);
  info_.size = length;
  info_.size_is_deferred = false;
  try {
    store_->SaveInfo(info_);
  } catch (const std::exception& e) {
    throw Wrapf(e, "save upload info to database");
  }
}

// Joins the bin files of the partial uploads in the order given, which becomes the order of the
// bytes. Each partial must still have its bin file; a missing one stops the joining with an error.
void FileUpload::ConcatUploads(const vask::ctx::Context& ctx, const std::vector<std::shared_ptr<tus::Upload>>& partials) {
  UniqueFd out(::open(bin_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!out.Valid()) {
    const int e = errno;
    store_->log_.Errorf("open bin file of upload {}: {}", info_.id, osext::PathError("open", bin_, e).what());
    throw DataError("open", e);
  }
  std::vector<char> buf(1 << 20);
  for (const auto& p : partials) {
    const auto info = p->GetInfo(ctx);
    const std::string path = info.storage.count("binPath") ? info.storage.at("binPath") : std::string();
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.Valid()) {
      const int e = errno;
      store_->log_.Errorf("open bin file of upload {}: {}", info.id, osext::PathError("open", path, e).what());
      throw DataError("open", e);
    }
    for (;;) {
      ssize_t n = ::read(in.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        store_->log_.Errorf("read bin file of upload {}: {}", info.id, osext::PathError("read", path, e).what());
        throw DataError("read", e);
      }
      if (n == 0) break;
      // The whole buffer has to be written before the next read fills it again, so a short write
      // is continued here.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.Get(), buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          const int e = errno;
          store_->log_.Errorf("concatenate upload {} err: {}", info_.id, osext::PathError("write", bin_, e).what());
          // A full quota or pool gets the same codes here as when a chunk is written.
          throw ChunkError(e);
        }
        done += w;
      }
    }
  }
}

// Hands out one Store under two interfaces, so the upload engine and the cleanup share its
// database, options and clock.
class Manager : public FileStoreManager {
 public:
  explicit Manager(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<tus::DataStore> Composer() override { return store_; }
  std::shared_ptr<FileStoreHouseKeeper> HouseKeeper() override { return store_; }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace

// The order matters: the thumbnail move is set first so that an option can replace it, while the
// default upload move comes after the options because it needs the service paths one of them
// brings. Options run in turn, so a later one wins over an earlier one, and empty ones are
// skipped.
std::unique_ptr<FileStoreManager> NewFileStoreManager(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                                      const std::vector<Option>& options) {
  StoreOptions o;
  o.thumbnail_move = [](const std::string&, const std::string& bin, const std::string& target, bool replace,
                        const std::string& upload_id) { filestore::MoveThumbnail(bin, target, replace, upload_id); };
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  if (!o.service_paths) throw vask::errors::Internal("the upload store needs the service paths");
  if (!o.upload_move) {
    o.upload_move = [paths = o.service_paths](const std::string& root, const std::string& bin,
                                              const std::string& target, bool replace, const std::string& upload_id) {
      // FinishUpload passes an empty root for a thumbnail, so a thumbnail without a move of its
      // own ends here with an error instead of going into a drive.
      if (root.empty()) throw vask::errors::Invalid(fmt::format("no drive root for upload target {}", target));
      filestore::MoveBeneath(*paths, root, bin, target, replace, upload_id);
    };
  }
  return std::make_unique<Manager>(std::make_shared<Store>(std::move(logger), std::move(db), std::move(o)));
}

}  // namespace sundrel::fileupload

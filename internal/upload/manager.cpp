/*
 * Checks received uploads, finishes them and reports the outcome to their owner. An upload
 * normally passes two hooks: the verify hook checks the bin file and notes its id in verified_,
 * then the completion hook takes that id out and need not read the bytes again. A thumbnail is
 * then renamed from its staging place to its destination, while another file is announced to the
 * journal, notification, thumbnail and photo backup services that are present. A failed check
 * becomes an error code in a notification and a failed status. mu_ guards verified_, which the
 * hooks share across threads.
 */
#include "internal/upload/manager.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/upload/checksum/checksum.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::upload {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// A missing key and an empty value look the same to callers, which treat both as not given.
std::string Meta(const tus::FileInfo& info, std::string_view key) {
  auto it = info.meta_data.find(std::string(key));
  return it == info.meta_data.end() ? std::string() : it->second;
}

// Opens the file itself, refusing a final link, and gives libmagic the descriptor instead of the
// path. The result is judged by content, so a misleading file name has no effect.
std::string DetectMimeWithMagic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw osext::PathError("open", path, errno);
  // MAGIC_ERROR makes trouble while reading come back as an error and not as text in the place of
  // the type.
  magic_t m = ::magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  if (m == nullptr || ::magic_load(m, nullptr) != 0) {
    // Without a handle there is nothing to ask for the reason, so errno has to serve. The text is
    // copied before the handle that owns it is closed.
    std::string why = m ? ::magic_error(m) : std::strerror(errno);
    if (m) ::magic_close(m);
    ::close(fd);
    throw vask::errors::Internal("load magic database: " + why);
  }
  const char* type = ::magic_descriptor(m, fd);
  // The returned text belongs to the handle as well, so it is copied before magic_close.
  std::string out = type ? type : std::string();
  std::string why = type ? std::string() : std::string(::magic_error(m) ? ::magic_error(m) : "unknown");
  ::magic_close(m);
  ::close(fd);
  if (out.empty()) throw vask::errors::Internal(why);
  return out;
}

// " (<path>)" for a name the uploader knows; nothing without one.
std::string Named(const std::string& shown) { return shown.empty() ? std::string() : " (" + shown + ")"; }

// Marks the upload "failed" when the step ends, unless it completed.
class StatusGuard {
 public:
  StatusGuard(StatusStore& s, std::string id) : s_(s), id_(std::move(id)) {}
  // Runs on early returns and on exceptions too, so an upload cannot stay "processing" because a
  // path forgot to set its status.
  ~StatusGuard() { s_.Set(id_, completed_ ? UploadStatus::kCompleted : UploadStatus::kFailed); }
  void Completed() { completed_ = true; }

 private:
  StatusStore& s_;
  std::string id_;
  bool completed_ = false;
};

}  // namespace

// Null means success and gives an empty code. Otherwise the first of the two specific codes found
// on the error wins, and what carries neither becomes kErrUnknown.
std::string ToErrCode(const std::exception* err) {
  if (err == nullptr) return {};
  for (std::string_view code : {kErrFailedChecksum, kErrInvalidThumbnailFormat}) {
    if (vask::errors::HasCode(*err, code)) return std::string(code);
  }
  return std::string(kErrUnknown);
}

void ApplyMtimeFromString(const std::string& full_path, std::string_view text) {
  vask::timeutil::TimePoint t;
  try {
    t = vask::timeutil::ParseRFC3339(text);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("parse modify time \"{}\"", text), e);
  }
  const auto since = t.time_since_epoch();
  // Rounds down, not towards zero, because the nanosecond part must not be negative. A time 0.25 s
  // before 1970 becomes -1 s plus 0.75 s; truncation would give 0 s and -0.25 s, which utimensat
  // refuses.
  const auto sec = std::chrono::floor<std::chrono::seconds>(since);
  // The first entry is the access time, set to the present; the second is the modification time
  // asked for.
  struct timespec times[2] = {{0, UTIME_NOW},
                              {static_cast<time_t>(sec.count()), static_cast<long>((since - sec).count())}};
  if (::utimensat(AT_FDCWD, full_path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw osext::PathError("chtimes", full_path, errno);
  }
}

// Derives the one place where the thumbnail of this file may go. Throws when the original path
// does not parse as a drive file.
std::string ThumbnailDestination(const zdpath::ServicePaths& paths, const std::string& original_path) {
  return zdpath::ParseDriveFilePath(paths, original_path).ThumbnailNoSuffixPath() +
         std::string(zdpath::kThumbnailSuffix);
}

UploadManager::UploadManager(Deps deps) : deps_(std::move(deps)) {
  // Paths are parsed through this pointer without further null checks, so construction fails
  // without it.
  if (!deps_.service_paths) throw vask::errors::Internal("the upload manager needs the service paths");
  if (!deps_.statuses) deps_.statuses = std::make_shared<StatusStore>();
  if (!deps_.detect_mime) deps_.detect_mime = DetectMimeWithMagic;
  if (deps_.photo_backup) {
    // The lambda holds its own copy of the pointer, so it does not depend on deps_ staying
    // unchanged.
    checksum_ = [pb = deps_.photo_backup](const std::string& p) { return pb->UploadChecksum(p); };
  } else {
    deps_.log.Debugf("no photo backup manager, upload checksums are CRC-32");
    checksum_ = checksum::CalculateCRC32;
  }
}

// The manager must already be owned by a shared_ptr when this is called, otherwise the weak
// pointer is empty and the hook does nothing. Being weak, it does not keep the manager alive;
// during a call the locked pointer does.
fileupload::VerifyFn UploadManager::VerifyFunc() {
  std::weak_ptr<UploadManager> self = weak_from_this();
  return [self](const tus::FileInfo& info, const std::string& bin) {
    if (auto me = self.lock()) me->VerifyUpload(info, bin);
  };
}

fileupload::FinishFailedFn UploadManager::FinishFailedFunc() {
  std::weak_ptr<UploadManager> self = weak_from_this();
  return [self](const tus::FileInfo& info, const std::exception& err) {
    if (auto me = self.lock()) me->FinishFailed(info, err);
  };
}

fileupload::CompleteUploadHandler UploadManager::CompleteUploadHandler() {
  std::weak_ptr<UploadManager> self = weak_from_this();
  return [self](const std::string& id, const fileupload::Metadata& meta, const std::exception* err) {
    if (auto me = self.lock()) me->CompleteUpload(id, meta, err);
  };
}

// Gives an empty string when there is no path, no converter or no valid drive path. Callers use it
// for messages and notifications, where a missing name must not turn into a failure of its own.
std::string UploadManager::FullPathToURLPath(const std::string& full_path) const {
  if (full_path.empty() || !deps_.url_path) return {};
  try {
    return deps_.url_path(zdpath::ParseDriveFilePath(*deps_.service_paths, full_path));
  } catch (const std::exception&) {
    return {};
  }
}

// An empty error_code reports success. Thumbnails are reported with both names empty.
void UploadManager::Notify(const std::string& owner_id, const std::string& upload_id, const std::string& task_id,
                           std::string_view error_code, const std::string& original,
                           const std::string& actual) const {
  if (!deps_.notifications) {
    deps_.log.Debugf("no notification manager, upload notification of {} not sent", upload_id);
    return;
  }
  deps_.notifications->SendUploadNotification(
      {owner_id, upload_id, task_id, std::string(error_code), original, actual});
}

void UploadManager::RemoveFile(const std::string& path) const {
  // A file that is already gone is what the caller wanted, so it is not logged.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    deps_.log.Errorf("failed to remove uploaded file {}: {}", path, std::strerror(errno));
  }
}

// The uploader names the destination itself, so it is accepted just when it equals the path
// derived from the original. Returns nothing when they match.
std::optional<CheckFailure> UploadManager::CheckThumbnailDestination(const MetaFn& get,
                                                                    const std::string& shown) const {
  const std::string original_path = get("upload-original-path");
  const std::string dest = get("thumbnail-final-path");
  std::string want;
  try {
    if (!original_path.empty()) want = ThumbnailDestination(*deps_.service_paths, original_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("thumbnail of {}: {}", original_path, e.what());
  }
  // want stays empty when the original path is missing or does not parse. Testing that first keeps
  // an empty dest from matching it.
  if (!want.empty() && dest == want) return std::nullopt;
  return CheckFailure{Kind::kInvalid, std::string(kErrUnknown),
                      fmt::format("thumbnail destination ({}) is not the thumbnail of ({})", dest, original_path),
                      fmt::format("thumbnail destination is not the thumbnail of{}", Named(shown))};
}

// Checks in order: checksum, then for thumbnails the destination and the content type. Returns the
// first failure, with one text for the log that may hold server paths and one for the uploader
// that uses the shown name.
std::optional<CheckFailure> UploadManager::CheckBytes(const MetaFn& get, const std::string& path, bool thumbnail,
                                                      const std::string& shown) const {
  std::string sum;
  try {
    sum = checksum_(path);
  } catch (const std::exception& e) {
    return CheckFailure{Kind::kInvalid, std::string(kErrUnknown),
                        fmt::format("calculate file({}) checksum err: {}", path, e.what()),
                        fmt::format("calculate file{} checksum err", Named(shown))};
  }
  // Every upload must carry one; one that does not fails as a mismatch
  // would, and says what it lacks.
  const std::string want = get("checksum");
  // nullptr means the sums match. The comparison is exact text, so a CRC-32 sent in upper-case
  // digits counts as a mismatch.
  const char* failed = want.empty() ? "checksum missing" : sum != want ? "checksum mismatched" : nullptr;
  if (failed != nullptr) {
    return CheckFailure{Kind::kInvalid, std::string(kErrFailedChecksum), fmt::format("file ({}): {}", path, failed),
                        fmt::format("file{}: {}", Named(shown), failed)};
  }
  deps_.log.Infof("file({}) checksum verified", path);
  if (!thumbnail) return std::nullopt;
  if (auto failure = CheckThumbnailDestination(get, shown)) return failure;
  std::string type;
  try {
    type = deps_.detect_mime(path);
  } catch (const std::exception& e) {
    return CheckFailure{Kind::kInvalid, std::string(kErrUnknown),
                        fmt::format("detect thumbnail mimetype ({}): {}", path, e.what()),
                        fmt::format("detect thumbnail mimetype{}", Named(shown))};
  }
  // Decided by the detected content, not by the name or a type the uploader states.
  if (type != "image/jpeg") {
    const std::string text = "thumbnail must be JPEG format: got " + type;
    return CheckFailure{Kind::kInvalid, std::string(kErrInvalidThumbnailFormat), text, text};
  }
  return std::nullopt;
}

// Runs while the data is still in the bin file. Returning lets the upload go on; throwing rejects
// it, after the owner has been notified and the status set to failed.
void UploadManager::VerifyUpload(const tus::FileInfo& info, const std::string& bin_path) {
  const MetaFn get = [&info](std::string_view key) { return Meta(info, key); };
  const std::string owner_id = get("owner-id");
  const bool thumbnail = get(fileupload::kIsThumbnail) == "true";
  // What the uploader gets back names the file as it asked for it: the bin
  // file and the drive's folders on this server stay in the log.
  const std::string shown = FullPathToURLPath(get("upload-original-path"));
  std::optional<CheckFailure> failure = CheckBytes(get, bin_path, thumbnail, shown);
  // Overwriting never replaces a folder.
  struct stat st {};
  const std::string target = get(fileupload::kUploadFinalPath);
  // lstat does not follow links, so a link to a folder is not taken for a folder here. A target
  // that does not exist makes lstat fail, which is fine for a new file.
  if (!failure && get(fileupload::kConflictHandling) == "overwrite" && ::lstat(target.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    failure = CheckFailure{Kind::kConflict, std::string(kErrUnknown),
                           fmt::format("upload target ({}) is a folder", target),
                           fmt::format("upload target{} is a folder", Named(shown))};
  }
  if (failure) {
    deps_.log.Errorf("failed to verify checksum: {}", failure->logged);
    // Comes before the throw because the exception leaves this method and would skip the report.
    FailFinish(info, failure->code);
    throw Error(failure->kind, failure->answered, failure->code);
  }
  // The store drops the upload's row once it has moved the file, and the
  // completion hook runs on a thread of its own: "processing" from here on
  // keeps the status route from answering 404 in between.
  deps_.statuses->Set(info.id, UploadStatus::kProcessing, owner_id);
  std::lock_guard lock(mu_);
  // Tells CompleteUpload that the bytes were checked. The id is recorded after the checks have
  // passed, so a rejected upload never gets in from here.
  verified_.insert(info.id);
}

void UploadManager::FailFinish(const tus::FileInfo& info, std::string_view code) {
  const MetaFn get = [&info](std::string_view key) { return Meta(info, key); };
  const std::string owner_id = get("owner-id");
  std::string actual, original;
  // For a thumbnail both names stay empty, so the notification does not present it as a file of
  // the drive.
  if (get(fileupload::kIsThumbnail) != "true") {
    actual = FullPathToURLPath(get(fileupload::kUploadFinalPath));
    original = FullPathToURLPath(get("upload-original-path"));
    // Without a usable original path, the final one stands in, so the two names are then equal.
    if (original.empty()) original = actual;
  }
  Notify(owner_id, info.id, get("task-id"), code, original, actual);
  deps_.statuses->Set(info.id, UploadStatus::kFailed, owner_id);
}

void UploadManager::FinishFailed(const tus::FileInfo& info, const std::exception& err) {
  deps_.log.Errorf("failed to finish upload {}: {}", info.id, err.what());
  {
    std::lock_guard lock(mu_);
    // CompleteUpload is the other place that takes ids out; without this, one that never gets
    // there would stay in the set.
    verified_.erase(info.id);
  }
  // Reporting can itself throw, and the hook must not replace the first failure with a second one.
  try {
    FailFinish(info, ToErrCode(&err));
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to report the failed upload {}: {}", info.id, e.what());
  }
}

void UploadManager::CompleteUpload(const std::string& upload_id, const fileupload::Metadata& meta,
                                   const std::exception* err) {
  const MetaFn get = [&meta](std::string_view key) { return meta.Get(key); };
  const std::string owner_id = get("owner-id");
  deps_.statuses->Set(upload_id, UploadStatus::kProcessing, owner_id);
  // Must come after the Set above, which records the owner with the status. From here on leaving
  // the method marks the upload failed unless Completed() was called.
  StatusGuard status(*deps_.statuses, upload_id);
  const std::string final_path = get(fileupload::kUploadFinalPath);
  const std::string task_id = get("task-id");
  const bool thumbnail = get(fileupload::kIsThumbnail) == "true";
  bool verified = false;
  {
    std::lock_guard lock(mu_);
    // Looks up and removes the id in one step under the lock; erase returns 1 for an upload the
    // verify hook passed and 0 otherwise.
    verified = verified_.erase(upload_id) > 0;
  }

  std::string actual, original;
  if (thumbnail) {
    deps_.log.Debugf("Start complete upload for thumbnail file: {}", final_path);
  } else {
    actual = FullPathToURLPath(final_path);
    original = FullPathToURLPath(get("upload-original-path"));
    if (original.empty()) original = actual;
    deps_.log.Infof("Start complete upload for file: {}", final_path);
  }
  // The store has already failed, so there is nothing to check or move; the guard sets the failed
  // status on return.
  if (err != nullptr) {
    Notify(owner_id, upload_id, task_id, ToErrCode(err), original, actual);
    return;
  }
  // Normally checked on the bin file before it moved; a store built without
  // that check gets it here, on the moved file.
  std::optional<CheckFailure> failure;
  if (!verified) failure = CheckBytes(get, final_path, thumbnail, original);
  // Repeats the destination check for verified thumbnails on the metadata given to this hook,
  // since the rename below takes its target from there.
  if (!failure && thumbnail) failure = CheckThumbnailDestination(get, original);
  if (failure) {
    deps_.log.Errorf("failed to verify checksum: {}", failure->logged);
    Notify(owner_id, upload_id, task_id, failure->code, original, actual);
    // The file already lies at its final path, so a failed check has to remove it or the rejected
    // content would stay.
    RemoveFile(final_path);
    return;
  }

  if (thumbnail) {
    const std::string dest = get("thumbnail-final-path");
    // rename replaces an existing thumbnail in one step, so readers see the old or the new one and
    // never half a file. It fails across file systems; the staging file is then removed.
    if (::rename(final_path.c_str(), dest.c_str()) != 0) {
      const auto e = osext::PathError("rename", final_path, errno);
      deps_.log.Errorf("failed to promote thumbnail staging ({} -> {}): {}", final_path, dest, e.what());
      Notify(owner_id, upload_id, task_id, ToErrCode(&e), {}, {});
      RemoveFile(final_path);
      return;
    }
    // A missing time leaves the thumbnail's own, and a bad one is merely logged: the thumbnail is
    // already in place, so the upload still counts as completed.
    if (const std::string mtime = get(fileupload::kModifyTime); !mtime.empty()) {
      try {
        ApplyMtimeFromString(dest, mtime);
      } catch (const std::exception& e) {
        deps_.log.Warnf("failed to apply source mtime to thumbnail {}: {}", dest, e.what());
      }
    }
    Notify(owner_id, upload_id, task_id, {}, {}, {});
    status.Completed();
    return;
  }

  Notify(owner_id, upload_id, task_id, {}, original, actual);
  // Only sets a flag; the status is written when the guard goes out of scope, after
  // AfterFileUpload. Until then the upload shows as processing, and an exception from that call no
  // longer turns it into a failure.
  status.Completed();
  AfterFileUpload(upload_id, meta, final_path, owner_id);
}

// Tells the other services about a file that is in place. The absent ones are logged and skipped.
// The thumbnail is requested in the background, so its creation does not hold up the completion.
void UploadManager::AfterFileUpload(const std::string& upload_id, const fileupload::Metadata& meta,
                                    const std::string& final_path, const std::string& owner_id) const {
  if (deps_.file_activities) {
    deps_.file_activities->ReportNoData(owner_id, final_path, "create", "upload");
  } else {
    deps_.log.Debugf("no file activity journal, upload of {} not recorded", upload_id);
  }
  std::optional<zdpath::DriveFilePath> path;
  try {
    // The steps below need the parsed path, so a failure here ends the method; the journal entry
    // above has been made by then.
    path = zdpath::ParseDriveFilePath(*deps_.service_paths, final_path);
  } catch (const std::exception& e) {
    throw Error(fmt::format("parse file path ({}) failed", final_path), e);
  }
  if (deps_.notifications) {
    deps_.notifications->SendResCreateNotification(*path);
    deps_.notifications->SendStorageUpdateEvents(*path);
  } else {
    deps_.log.Debugf("no notification manager, creation of {} not sent", final_path);
  }
  if (deps_.thumbnails) {
    // Captures copies and not this, because the work can still run after this method and its
    // locals are gone.
    auto work = [thumbnails = deps_.thumbnails, notifications = deps_.notifications, log = deps_.log,
                 p = *path](const vask::ctx::Context& ctx) {
      try {
        thumbnails->Get(ctx, p, [notifications, p] {
          if (!notifications) return;
          std::optional<std::chrono::system_clock::time_point> mtime;
          struct stat st {};
          // When the thumbnail cannot be read, mtime stays empty and the notification is sent
          // without a time.
          if (::stat(p.ThumbnailPath().c_str(), &st) == 0) {
            mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
          }
          notifications->SendThumbnailCreated(p, mtime);
        });
      } catch (const std::exception& e) {
        // One given up because the manager goes is no failure.
        if (ctx.StopToken().stop_requested()) return;
        log.Errorf("failed to get thumbnail for file ({}) failed: {}", p.String(), e.what());
      }
    };
    // A given spawn function replaces the manager's own background runner and gets a plain
    // context. Otherwise the runner's stop token goes into the context, which is how the work
    // learns that it should give up.
    if (deps_.spawn) {
      deps_.spawn([work = std::move(work)] { work(vask::ctx::Background()); });
    } else {
      background_.Start([work = std::move(work)](std::stop_token st) {
        work(vask::ctx::Background().WithStopToken(std::move(st)));
      });
    }
  } else {
    deps_.log.Debugf("no thumbnail manager, no thumbnail requested for {}", final_path);
  }
  if (deps_.photo_backup) {
    deps_.photo_backup->OnFileUpload(final_path, meta.Get("photo-backup-local-id"),
                                     meta.Get("photo-backup-create-date"));
  } else {
    deps_.log.Debugf("no photo backup manager, upload of {} not reported", final_path);
  }
}

}  // namespace sundrel::upload

// The item routes that act on one item: download, delete, thumbnails,
// streaming and the name check.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/filebrowser/archive_writer.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/download.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/model/columns.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/http/router/context.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::drivefiles {

using nlohmann::json;
using vask::errors::Error;
using vask::http::router::GroupContext;

namespace {

// "..", "../.." and the like clean to the root as well: the drive's paths
// never climb above it.
bool IsDriveRoot(const std::string& path) { return zdpath::ToAbsolute(path) == "/"; }

// An absent parameter counts as false, while an unknown spelling such as "yes" or "tRUE" gives no
// value, which lets the caller refuse it instead of guessing.
std::optional<bool> ParseQueryBool(std::string_view v) {
  if (v.empty() || v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  return std::nullopt;
}

}  // namespace

// A request that resumes an earlier download: a byte range that does not
// start at 0.
bool IsContinuation(const std::string& range) {
  // A missing header or another range unit counts as a fresh download.
  if (!range.starts_with("bytes=")) return false;
  const auto dash = range.find('-');
  if (dash == std::string::npos) return false;
  // For "bytes=500-" the dash is at 9, so three characters from 6 give "500" and the request is a
  // continuation; "bytes=0-" gives "0" and is not. "bytes=-500" gives an empty start, which also
  // counts as one. Of several ranges only the first is looked at.
  return range.substr(6, dash - 6) != "0";
}

namespace {

// The cast gives null for exceptions of other types, so a plain std::exception is never taken for
// a missing file. Either the system code or the error kind is enough.
bool IsNotExist(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err && (err->Has("ENOENT") || err->kind() == vask::errors::Kind::kNotFound);
}

// An exception that is not an Error carries no code, so callers fall through to their general
// answer.
bool HasCode(const std::exception& e, std::string_view code) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err && err->Has(code);
}

}  // namespace

// A result of 200 means that ServeFile took over the response, not that it sent that status. With
// any other result no header has been set and nothing written, so the caller can still answer.
int ServeCacheFile(vask::http::server::Request& req, vask::http::server::ResponseWriter& w, const std::string& path,
                   const vask::logger::Logger& log) {
  // A link in the cache's place is never served, wherever it leads.
  const filebrowser::OpenedFile file = filebrowser::OpenFileNoFollow(path, O_NONBLOCK);
  const struct stat& st = file.st;
  if (file.failed != filebrowser::OpenedFile::Failed::kNone) {
    const int err = file.error;
    log.Errorf("failed to download file: {}", osext::PathError("open", path, err).what());
    // ELOOP is how a no-follow open reports a link, so a link is answered like a missing file.
    // Other errors, such as a denied permission, are 500.
    return err == ENOENT || err == ENOTDIR || err == ELOOP ? 404 : 500;
  }
  // Folders can be opened too, and O_NONBLOCK lets the open of a FIFO return at once instead of
  // waiting for a writer, so the type has to be checked before anything is sent.
  if (!S_ISREG(st.st_mode)) {
    log.Errorf("failed to download file: {} is not a regular file", path);
    return 404;
  }
  const std::string name = zdpath::Base(path);
  // The headers are set only after the checks, so an error answer does not carry them, and before
  // ServeFile, which sends them.
  auto& h = w.Header();
  h.Set("Content-Disposition", filebrowser::ContentDispositionValue(name));
  h.Set("Cache-Control", "private");
  h.Set("X-Accel-Buffering", "no");
  // The content type comes from the extension of the cache file, with a generic binary type when
  // the extension is unknown.
  filebrowser::ServeFile(req, w, file.fd.Get(), st, [&] {
    std::string mime = filebrowser::MimeTypeByExtension(filebrowser::ExtensionOf(name));
    return mime.empty() ? std::string("application/octet-stream") : mime;
  });
  return 200;
}

namespace {

// Serves a cache file and, when nothing of it could be, answers its status
// with an empty body.
void AnswerCacheFile(GroupContext& c, const frame::ApiBase& base, const std::string& path,
                     const vask::logger::Logger& log) {
  const int status = ServeCacheFile(c.Req(), c.Writer(), path, log);
  if (status != 200 && !c.Writer().HeaderWritten()) base.RespondJSON(c, status, nullptr);
  // The chain is stopped in both cases, so that no later handler writes after a served file.
  c.Abort();
}

}  // namespace

// The limit lies between 1 byte and 2^40, which is 1,099,511,627,776 and has 13 digits.
// UploadThumbnail refuses lengths of more than 18 digits unparsed and relies on the limit staying
// below that.
std::int64_t ReadMaxThumbnailUploadBytes(const vask::config::Section& thumbnail) {
  return thumbnail.IntegerIn("maxUploadSize", kDefaultMaxThumbnailUploadBytes, 1, std::int64_t{1} << 40);
}

// The injected spawn wins, which lets tests run the work inline. The background runner's stop
// token is not passed on, so a job that has started runs to its end. Work must own what it uses,
// because it can outlive the request.
void DriveFilesAPI::RunSpawned(std::function<void()> work) const {
  if (deps_.spawn) {
    deps_.spawn(std::move(work));
  } else {
    background_.Start([work = std::move(work)](std::stop_token) { work(); });
  }
}

// The answer of a file-serving call: answered, or its status with the body
// null while nothing was written. A stream cut after its first bytes can
// only end.
void DriveFilesAPI::Serve(GroupContext& c, const std::string& os_path, const filebrowser::ArchiveOpt& opt) const {
  // Without a file browser client the status stays 500, so the request is still answered.
  int status = 500;
  if (deps_.files) {
    status = deps_.files->DownloadResource(c.Req(), c.Writer(), os_path, opt);
  } else {
    deps_.log.Errorf("no file browser client: download of {} refused", os_path);
  }
  // For 200 and 202 the client has produced the answer itself. For other statuses the header check
  // prevents a second answer on top of a partly sent one.
  if (status != 200 && status != 202 && !c.Writer().HeaderWritten()) deps_.base->RespondJSON(c, status, nullptr);
  c.Abort();
}

// --- download ----------------------------------------------------------------

void DriveFilesAPI::ReportDownloadActivity(GroupContext& c, const std::string& user_id,
                                           const std::string& os_path) const {
  // A download that is resumed in pieces is reported once, by the request that starts at 0.
  if (IsContinuation(c.GetHeader("Range"))) return;
  const std::string files = c.Query("files");
  std::string folder = os_path;
  std::vector<std::string> names;
  if (!files.empty()) {
    try {
      // With a files list, os_path is the folder and the list names items in it.
      names = model::cols::DecodeTextList(files);
    } catch (const std::exception& e) {
      // A bad list is only logged here. DownloadFiles decodes the same parameter again and answers
      // 400.
      deps_.log.Errorf("report download file activities failed: read files parameter failed: {}", e.what());
      return;
    }
  } else {
    // A single item is split into folder and name: "/x/docs/a.txt" is reported as "a.txt" in
    // "/x/docs".
    folder = zdpath::Dir(os_path);
    names = {zdpath::Base(os_path)};
  }
  if (!deps_.activities) {
    deps_.log.Debugf("no file activity journal: download of {} not reported", os_path);
    return;
  }
  deps_.activities->ReportDownloads(user_id, folder, names);
}

void DriveFilesAPI::DownloadFiles(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  auto login = base.GetLoginUser(c);
  if (!login) return base.AbortWithInternalError(c, 401, "missing login user", nullptr);
  auto preview = ParseQueryBool(c.Query("preview"));
  // This tests whether the parameter could be read, not its value: a readable "false" passes.
  if (!preview) return base.AbortWithError(c, 400, "invalid query parameters", nullptr);
  // An archive format no writer knows is refused before anything is
  // reported or walked.
  if (!filebrowser::IsArchiveAlgo(c.Query("algo"))) {
    return base.AbortWithError(c, 400, "unknown archive format", nullptr);
  }
  const std::string os_path = drive.DrivePath(*deps_.service_paths)->GetDataPath(path).String();

  // A preview is not counted as a download. The report is made before serving, so it records the
  // request and not a completed transfer.
  if (!*preview) ReportDownloadActivity(c, login->unique_id, os_path);

  filebrowser::ArchiveOpt opt;
  // The archive name is set only for the drive root. A personal drive gives "Rosa's Drive" from
  // the first name, or "root's Drive" from the username when the first name is empty; other drives
  // use their own name.
  if (IsDriveRoot(path)) {
    if (drive.IsPersonalDrive()) {
      model::User user;
      try {
        auto id = model::Uuid::Parse(login->unique_id);
        // A malformed user id is thrown as an access error so that the catch below answers it with
        // 403, while a failed lookup gives 500.
        if (!id) throw frame::ErrAccess();
        user = deps_.services->GetUserDetails(*id);
      } catch (const std::exception& e) {
        return base.AbortWithInternalError(c, HasCode(e, frame::kErrAccess) ? 403 : 500, "get user details failed",
                                           &e);
      }
      opt.name = fmt::format("{}'s Drive", user.first_name.empty() ? user.username : user.first_name);
    } else {
      opt.name = drive.name;
    }
  }
  // The list narrows the download to these items of the folder. Unlike in the activity report, an
  // unreadable list ends the request.
  if (const std::string files = c.Query("files"); !files.empty()) {
    try {
      opt.files = model::cols::DecodeTextList(files);
    } catch (const std::exception& e) {
      return base.AbortWithError(c, 400, "invalid files parameter", &e);
    }
  }
  opt.algo = c.Query("algo");
  opt.streaming = true;
  Serve(c, os_path, opt);
}

// --- delete ------------------------------------------------------------------

void DriveFilesAPI::DeleteFile(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  // The drive root holds every item of the drive: never moved or removed.
  if (IsDriveRoot(path)) return base.AbortWithError(c, 403, "cannot delete the drive root", nullptr);
  // Items on a USB drive are removed directly, while shared and personal drives move them to the
  // trash. Any other drive type is refused at the end.
  if (drive.type == model::kDriveTypeUSB) {
    // The path object is made before the removal and copied into the job, which needs it after the
    // item is gone.
    zdpath::DriveFilePath item = drive.DrivePath(*deps_.service_paths)->GetDataPath(path);
    try {
      items_.Remove(drive, zdpath::ToAbsolute(path));
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, StatusOf(e), "delete file failed", &e);
    }
    // The job captures copies of the shared pointers and of the logger, not this or the request,
    // because it may run after both the answer and the handler are done.
    RunSpawned([services = deps_.services, thumbnails = deps_.thumbnails, log = deps_.log, item] {
      services->SendResDeleteNotification(item);
      if (!thumbnails) {
        log.Debugf("no thumbnail manager: thumbnail of {} not deleted", item.String());
        return;
      }
      try {
        // A background context is used, since the request's own may have ended by the time this
        // runs.
        thumbnails->Delete(vask::ctx::Background(), item);
      } catch (const std::exception& e) {
        // The item is already removed, so a thumbnail that stays behind is logged and does not
        // change the answer.
        log.Errorf("delete file: delete thumbnail failed: {}", e.what());
      }
    });
    base.RespondJSON(c, 200, nullptr);
    return c.Abort();
  }
  if (drive.IsSharedDrive() || drive.IsPersonalDrive()) return MoveFileToTrashcan(c, drive, path);
  base.AbortWithError(c, 400, "invalid drive type", nullptr);
}

void DriveFilesAPI::MoveFileToTrashcan(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  // LoginUserRecord gets the context and the message to answer with, so an empty result returns
  // without a second answer.
  auto found = LoginUserRecord(c, "get username failed");
  if (!found) return;
  const model::User& user = *found;
  zdpath::DrivePathPtr drive_path;
  try {
    drive_path = drive.DrivePath(*deps_.service_paths);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 403, "invalid file path", &e);
  }
  const zdpath::DriveFilePath item = drive_path->GetDataPath(path);

  // Permissions are repaired only on shared drives that are not NFS-isolated, and before the move,
  // because wrong permissions could make the move fail.
  if (drive.IsSharedDrive() && !drive.nfs_isolated) {
    // The parent is repaired only when it is a folder below the root: for "docs/a.txt" that is
    // "docs", for "a.txt" nothing.
    if (!item.Dir().IsRootDir()) {
      deps_.services->RepairNFSParentPermission(item, "moving to trash");
    }
    try {
      items_.RepairNFSPermissionBelow(drive, item);
    } catch (const std::exception& e) {
      // A failed repair does not stop the delete; the move that follows decides the outcome.
      deps_.log.Warnf("failed to change folder/file ({}) permission before moving to trash: {}", item.String(),
                      e.what());
    }
  }

  // Only the last part of the path is kept: "docs/a.txt" aims at "a.txt" in the trash.
  const zdpath::DriveFilePath target = drive_path->GetTrashPath(item.BaseName());
  auto [final_path, status] = deps_.services->MoveToTrashcan(user.basic.id.String(), user.username, item, target);
  // The status of a failed move goes to the client unchanged, with a null body.
  if (status != 200) {
    base.RespondJSON(c, status, nullptr);
    return c.Abort();
  }
  // The trash record shows no members to clients; only the key is kept.
  base.RespondJSON(c, 200, json{{"path", json::object()}});
  c.Abort();
}

// --- thumbnails --------------------------------------------------------------

ThumbnailHook DriveFilesAPI::ThumbnailNotificationHook(const zdpath::DriveFilePath& file) const {
  return NewThumbnailNotificationHook(deps_.attachments, deps_.log, file);
}

// The hook owns copies of all it needs, so it can run after the request that made it. Failures
// derived from std::exception are caught inside, so a lost notification does not fail the
// thumbnail.
ThumbnailHook NewThumbnailNotificationHook(std::shared_ptr<AttachmentNotifier> attachments, vask::logger::Logger log,
                                           const zdpath::DriveFilePath& file) {
  return [attachments = std::move(attachments), log = std::move(log), file] {
    if (!attachments) {
      log.Debugf("no notification manager: thumbnail of {} not announced", file.String());
      return;
    }
    // The time is read when the hook runs, not when it is made, so that it belongs to the
    // thumbnail as it is then.
    model::Time mtime{};
    try {
      mtime = drives::Stat(file.ThumbnailPath()).m_time;
    } catch (const std::exception&) {
      // The zero time stands for an unreadable thumbnail.
    }
    try {
      attachments->NotifyAttachmentCreated(file, shared::ToURLPath(file), "thumbnail", mtime);
    } catch (const std::exception& e) {
      log.Errorf("send thumbnail created notification failed: {}", e.what());
    }
  };
}

// Turns the request into an ordinary upload: it checks the photo and the declared length, replaces
// the upload metadata with its own and passes the request to the upload engine. The checks come
// first, so a refused request creates no upload.
void DriveFilesAPI::UploadThumbnail(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  const std::string os_path = drive.DrivePath(*deps_.service_paths)->GetDataPath(path).String();
  std::optional<zdpath::DriveFilePath> file;
  try {
    // The path is resolved to a host path and parsed back, so a path that cannot be assigned to a
    // drive is refused here with 403.
    file = zdpath::ParseDriveFilePath(*deps_.service_paths, os_path);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 403, "invalid file path", &e);
  }

  drives::FileInfo photo;
  try {
    // The result is used twice: to refuse folders now, and for the photo's modification time in
    // the metadata below.
    photo = items_.Stat(drive, {}, zdpath::ToAbsolute(path));
  } catch (const std::exception& e) {
    if (IsNotExist(e)) return base.AbortWithError(c, 404, "original file not found", &e);
    return base.AbortWithInternalError(c, 500, "stat original file failed", &e);
  }
  if (photo.is_dir) return base.AbortWithError(c, 400, "cannot upload thumbnail for a directory", nullptr);

  std::string type;
  try {
    // The type is judged by the first bytes of the file, not by its extension, so a renamed photo
    // is still recognised.
    type = sniffer_->Sniff(items_.ReadHead(*file, filebrowser::kSniffLength));
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "detect file type failed", &e);
  }
  // Comparing prefixes also admits longer types such as "image/heic-sequence".
  if (!type.starts_with("image/heic") && !type.starts_with("image/heif")) {
    return base.AbortWithError(c, 400, "thumbnail upload is only allowed for HEIC/HEIF files", nullptr);
  }

  auto found = LoginUserRecord(c, "get user failed");
  if (!found) return;
  const model::User& user = *found;
  if (!deps_.uploader) {
    return base.AbortWithInternalError(c, 500, "create thumbnail upload failed: no upload engine", nullptr);
  }

  auto& r = c.Req();
  // A thumbnail is small: its length is declared up front and bounded, so
  // that no client can fill the thumbnail cache through this route.
  if (r.headers.Has("Upload-Defer-Length")) {
    return base.AbortWithError(c, 413, "thumbnail upload length must be declared", nullptr);
  }
  // Only a length made entirely of digits is judged here; an empty one or "-5" goes on to the
  // upload engine.
  if (const std::string length = r.headers.Get("Upload-Length");
      !length.empty() && length.find_first_not_of("0123456789") == std::string::npos) {
    // Other malformed lengths are the upload server's to refuse.
    const std::size_t digits = length.size() - std::min(length.find_first_not_of('0'), length.size());
    // Leading zeros do not count: "007" has one digit, and "000" has none and passes as zero. More
    // than 18 digits are refused before stoll, which throws on values beyond 64 bits; the largest
    // 18-digit number still fits.
    if (digits > 18 || (digits > 0 && std::stoll(length) > deps_.max_thumbnail_upload_bytes)) {
      return base.AbortWithError(c, 413, "thumbnail upload too large", nullptr);
    }
  }

  // A random name for each upload keeps two uploads for the same photo apart, both in the
  // temporary place and in the staging name.
  const std::string upload_name = model::Uuid::NewRandom().String();
  auto drive_path = drive.DrivePath(*deps_.service_paths);
  std::string tmp;
  try {
    tmp = deps_.services->GenerateUploadTempPath(*drive_path, upload_name, zdpath::Dir(zdpath::ToAbsolute(path)));
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "generate upload temp path failed", &e);
  }
  const std::string thumbnail = file->ThumbnailNoSuffixPath() + std::string(zdpath::kThumbnailSuffix);

  // The client's metadata is kept except for the keys the handlers own. These are stripped before
  // the values below are set, so that a client cannot choose paths or owner.
  fileupload::Metadata meta = fileupload::NewMetadata(r.headers.Get("Upload-Metadata"));
  fileupload::StripHandlerOwnedKeys(meta);
  meta.Set("owner", OwnerName(drive, user));
  meta.Set("upload-name", upload_name);
  meta.Set("upload-bin-path", tmp);
  // The upload ends in a staging file beside the thumbnail, with the upload name in between; the
  // real place is passed separately. An existing thumbnail is therefore not overwritten by data
  // that is still unchecked.
  meta.Set("upload-final-path", thumbnail + "." + upload_name + std::string(zdpath::kThumbnailStagingSuffix));
  meta.Set("thumbnail-final-path", thumbnail);
  // The completion checks the thumbnail against the photo it belongs to.
  meta.Set("upload-original-path", file->String());
  meta.Set("conflict-handling", "overwrite");
  // The upload carries the photo's modification time, not the time of the request. The cast brings
  // it to the system clock's precision, which the formatter takes.
  meta.Set("modify-time", vask::timeutil::FormatRFC3339Nano(
                              std::chrono::time_point_cast<std::chrono::system_clock::duration>(photo.m_time)));
  meta.Set("is-thumbnail", "true");
  meta.Set("owner-id", user.basic.id.String());
  // The engine reads its metadata from the request header, so the new value must be in place
  // before CreateFile is called.
  r.headers.Set("Upload-Metadata", meta.String());

  // The engine writes into this buffer instead of to the client, so its answer can be inspected
  // before anything is sent.
  fileupload::RespWriter rw;
  fileupload::WrapRequestContext(r);
  vask::http::router::Context inner(r, rw);
  deps_.uploader->CreateFile(inner);
  // A 500 is turned into this API's own error answer, with the engine's text in the message. Other
  // statuses, refusals included, are passed on below.
  if (rw.Status() == 500) {
    return base.AbortWithInternalError(c, 500, "create thumbnail upload failed: " + rw.Body(), nullptr);
  }
  rw.RewriteResponse(c.Writer(), deps_.log);
  c.Abort();
}

void DriveFilesAPI::DownloadThumbnail(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  // The thumbnail manager is optional; without it the route answers 503 before resolving any path.
  if (!deps_.thumbnails) return base.AbortWithError(c, 503, "thumbnail service unavailable", nullptr);
  std::optional<zdpath::DriveFilePath> file;
  try {
    const zdpath::ServicePaths& paths = *deps_.service_paths;
    file = zdpath::ParseDriveFilePath(paths, drive.DrivePath(paths)->GetDataPath(path).String());
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 403, "invalid file path", &e);
  }
  try {
    // Get returns no image: after it succeeds, the thumbnail is read from its cache path at the
    // end. The hook is passed along to announce a thumbnail.
    deps_.thumbnails->Get(c.Context(), *file, {ThumbnailNotificationHook(*file)});
  } catch (const std::exception& e) {
    // The named refusals are tested before the general mapping, which would otherwise answer them
    // with a less exact status.
    if (HasCode(e, kErrTaskConflict)) {
      return base.AbortWithInternalError(c, 409, "thumbnail is already waiting to be created", &e);
    }
    if (HasCode(e, kErrUnsupportedFormat)) return base.AbortWithInternalError(c, 403, "can not generate thumbnail", &e);
    if (HasCode(e, kErrNotApplicable)) return base.AbortWithInternalError(c, 404, "can not generate thumbnail", &e);
    if (HasCode(e, kErrBlockedBySystemOperation)) {
      return base.AbortWithError(c, 403, std::string("aborted generating thumbnail: ") + e.what(), &e);
    }
    // A file that is not there is answered as the other item routes answer it.
    const int status = StatusOf(e);
    // A missing file can show as an error code, an error kind or a mapped status, and all of them
    // get the same 404.
    if (IsNotExist(e) || status == 404) return base.AbortWithError(c, 404, "file not found", &e);
    return base.AbortWithInternalError(c, status, "generate thumbnail failed", &e);
  }
  // The path is put together as in UploadThumbnail, so a thumbnail uploaded by a client is served
  // from the same place as a generated one.
  AnswerCacheFile(c, base, file->ThumbnailNoSuffixPath() + std::string(zdpath::kThumbnailSuffix), deps_.log);
}

// --- streaming ---------------------------------------------------------------

void DriveFilesAPI::GetStreamingVodM3u8(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  if (!deps_.streaming) return base.AbortWithError(c, 503, "streaming service unavailable", nullptr);
  const std::string os_path = drive.DrivePath(*deps_.service_paths)->GetDataPath(path).String();
  std::string manifest;
  try {
    // Manifest gives the path of a cached file, not its text; the file is served by
    // AnswerCacheFile below.
    manifest = deps_.streaming->Manifest(os_path);
  } catch (const std::exception& e) {
    // Media that cannot be streamed is a refusal, so it is told apart before the status mapping.
    if (HasCode(e, kErrUnsupported)) return base.AbortWithError(c, 403, "unsupported media file", &e);
    const int status = StatusOf(e);
    if (IsNotExist(e) || status == 404) return base.AbortWithError(c, 404, "file not found", &e);
    return base.AbortWithInternalError(c, status, "get streaming manifest failed", &e);
  }
  AnswerCacheFile(c, base, manifest, deps_.log);
}

void DriveFilesAPI::GetStreamingMediaMP4(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  if (!deps_.streaming) return base.AbortWithError(c, 503, "streaming service unavailable", nullptr);
  std::string media;
  try {
    // As with the manifest, the result is the path of a file that is then served with the cache
    // headers.
    media = deps_.streaming->Media(drive.DrivePath(*deps_.service_paths)->GetDataPath(path).String());
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "get streaming media failed", &e);
  }
  AnswerCacheFile(c, base, media, deps_.log);
}

// --- name check --------------------------------------------------------------

void DriveFilesAPI::CheckFilenames(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  std::vector<std::string> wanted;
  {
    // Parsing does not throw: malformed JSON gives a discarded value, which is not an object and
    // so ends in the 400 below.
    json body = json::parse(c.Req().body, nullptr, false);
    bool ok = body.is_object() && body.contains("filenames") && body["filenames"].is_array();
    if (ok) {
      for (const auto& name : body["filenames"]) {
        // The type is tested first because get_ref throws on a value that is not a string. One bad
        // or empty name refuses the whole request, while an empty array is accepted.
        if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
          ok = false;
          break;
        }
        wanted.push_back(name.get<std::string>());
      }
    }
    if (!ok) return base.AbortWithError(c, 400, "invalid request body", nullptr);
  }
  // The folder is read once into a set, so each wanted name costs a lookup and not a file system
  // call. Names match only when they are exactly equal, upper and lower case included.
  std::set<std::string> present;
  try {
    for (auto& e : items_.ReadFolder(drive, {}, zdpath::ToAbsolute(path))) present.insert(std::move(e.name));
  } catch (const std::exception& e) {
    // A link whose target lies outside the drive is refused, not a failure;
    // a folder that is not there is not found.
    const int status = HasCode(e, vask::errors::codes::kPathEscapesRoot) ? 403 : StatusOf(e);
    return base.AbortWithInternalError(c, status, "read directory failed", &e);
  }
  // It stays null when no name is present, and the first push_back turns it into an array. With
  // only "a.txt" in the folder, asking for "a.txt", "b.txt", "a.txt" answers "a.txt" twice: order
  // and duplicates of the request are kept.
  json existing = nullptr;
  for (const auto& name : wanted) {
    if (present.count(name)) existing.push_back(name);
  }
  base.RespondJSON(c, 200, json{{"existingFilenames", existing}});
}

}  // namespace sundrel::api::drivefiles

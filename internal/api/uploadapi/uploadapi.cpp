/*
 * Stands between HTTP clients and the upload engine: it settles who is asking and whether the
 * upload is theirs, then relays the request to the engine and replaces its internal errors.
 * Creating an upload also resolves the drive, the folder and the temporary path, and writes them
 * with the owner's id into the upload metadata. Later requests read that id back from the stored
 * record to tell owners from strangers. Successful create and check answers may point the client
 * to a separate upload server instead. The upload manager built here reports its events through
 * the shared services.
 */
#include "internal/api/uploadapi/uploadapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/store.h"
#include "internal/model/uuid/uuid.h"
#include "internal/strchecker/strchecker.h"
#include "internal/upload/server_route.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/errors.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "pkg/tus/tus.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::uploadapi {
namespace {

using vask::http::router::Context;

using vask::strings::kBlank;
using vask::strings::Trim;

// Runs a yes-or-no check of a request; false after answering 403 when it
// says no, or 500 when it throws (logged as "<what> err: …").
template <typename Check>
bool Allowed(Context& c, const vask::logger::Logger& log, const char* what, Check check) {
  try {
    if (check()) return true;
    c.Forbidden();
  } catch (const std::exception& e) {
    log.Errorf("{} err: {}", what, e.what());
    c.InternalError(e);
  }
  return false;
}

// The client's writer as the upload engine sees it: headers and body go
// straight through; `adjust` sees the status and headers just before the
// status goes out. An answer of 500 is held back, its headers undone, so
// that the relay can answer in its place.
class RelayWriter final : public vask::http::server::ResponseWriter {
 public:
  using Adjust = std::function<void(int, vask::http::server::Headers&)>;
  RelayWriter(vask::http::server::ResponseWriter& out, const Adjust& adjust)
      : out_(out), adjust_(adjust), before_(out.Header()) {}

  // Hands out the client's own headers, not a copy. What the engine sets is therefore already in
  // the real answer, which is why a held 500 has to put the earlier headers back.
  vask::http::server::Headers& Header() override { return out_.Header(); }
  void WriteHeader(int status) override {
    // The first status wins. A later one is ignored, as headers may already be on their way.
    if (status_ != 0) return;
    status_ = status;
    if (status == 500) {
      // Brings back the headers as they were before the engine ran, so that nothing describing its
      // 500 sticks to the answer sent in its place. The status is not passed on, which leaves the
      // client's writer free for that answer.
      out_.Header() = before_;
      return;
    }
    // Has to run before the status goes out, since header changes made after that would not reach
    // the client.
    if (adjust_) adjust_(status, out_.Header());
    out_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    // A body without a status counts as a 200, and going through `WriteHeader` makes sure `adjust`
    // sees that case too.
    if (status_ == 0) WriteHeader(200);
    if (status_ == 500) {
      // Kept for the log and for the caller's own error answer; the client does not get it from
      // here.
      held_.append(data);
    } else {
      out_.Write(data);
    }
  }
  // Also true for a held 500, although the client has received nothing yet. To the engine its
  // answer is finished.
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const vask::http::server::Headers&) override {
    throw vask::errors::Invalid("an upload answer cannot be a websocket");
  }

  const std::string& HeldBody() const { return held_; }

 private:
  // This and `adjust_` are references, so the writer must not outlive the call that made it.
  // `Relay` keeps it on its stack.
  vask::http::server::ResponseWriter& out_;
  const Adjust& adjust_;
  const vask::http::server::Headers before_;
  // Zero means that no status has been given yet.
  int status_ = 0;
  std::string held_;
};

// The answer the tus server gives for an id it does not know, so that
// another user's upload cannot be told from a missing one.
void AnswerUnknownUpload(Context& c) {
  auto& h = c.Writer().Header();
  h.Set("Tus-Resumable", std::string(tus::kVersion));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  c.Writer().WriteHeader(404);
  // An answer to HEAD carries no body, so only the other methods get the text.
  if (c.Req().method != "HEAD") c.Writer().Write(std::string(tus::kErrUploadNotFound) + ": upload not found\n");
}

// Passes the upload manager's events on to the shared services. Where it talks to the notifier
// itself, a missing notifier or an exception ends in the log, so that an upload does not fail
// because a client could not be told about it.
class ServicesNotifications final : public upload::Notifications {
 public:
  ServicesNotifications(vask::logger::Logger log, std::shared_ptr<shared::Services> services)
      : log_(std::move(log)), services_(std::move(services)) {}
  void SendUploadNotification(const upload::UploadNotification& n) override {
    const auto& notifier = services_->deps().notifications;
    if (!notifier) {
      log_.Debugf("no client notification manager, upload notification of {} not sent", n.upload_id);
      return;
    }
    try {
      notifier->NotifyClients(notifier->NewUploadEvents(n.user_id, n.upload_id, n.task_id, n.error_code,
                                                        n.original_path, n.actual_path));
    } catch (const std::exception& e) {
      log_.Errorf("send UploadNotification failed: {}", e.what());
    }
  }
  void SendResCreateNotification(const zdpath::DriveFilePath& path) override {
    services_->SendResCreateNotification(path);
  }
  void SendStorageUpdateEvents(const zdpath::DriveFilePath& path) override {
    const auto& n = services_->deps().notifications;
    if (!n) {
      log_.Debugf("no notification manager, storage update of {} not sent", path.String());
      return;
    }
    try {
      n->NotifyClients(n->NewStorageUpdateEvents(path));
    } catch (const std::exception& e) {
      log_.Errorf("send StorageUpdateNotification failed: {}", e.what());
    }
  }
  void SendThumbnailCreated(const zdpath::DriveFilePath& path,
                            std::optional<std::chrono::system_clock::time_point> modify_time) override {
    const auto& notifier = services_->deps().notifications;
    if (!notifier) {
      log_.Debugf("no client notification manager, thumbnail of {} not announced", path.String());
      return;
    }
    try {
      // A missing modification time becomes the zero time, which listeners can tell from a real
      // one.
      notifier->NotifyClients(notifier->NewResAttchCreateEvents(path, shared::ToURLPath(path), "thumbnail",
                                                                modify_time.value_or(model::Time{})));
    } catch (const std::exception& e) {
      log_.Errorf("send ResAttchCreateNotification failed: {}", e.what());
    }
  }

 private:
  vask::logger::Logger log_;
  std::shared_ptr<shared::Services> services_;
};

}  // namespace

// Wires the manager to the shared services.
std::shared_ptr<upload::UploadManager> NewUploadManager(const zdpath::ServicePaths& paths, vask::logger::Logger log,
                                                        std::shared_ptr<shared::Services> services,
                                                        std::shared_ptr<upload::StatusStore> statuses,
                                                        std::shared_ptr<upload::FileActivities> file_activities,
                                                        std::shared_ptr<upload::PhotoBackup> photo_backup,
                                                        std::shared_ptr<upload::Thumbnails> thumbnails) {
  upload::Deps d;
  // Copied and not moved, because the notifications below need the logger as well.
  d.log = log;
  d.statuses = std::move(statuses);
  d.file_activities = std::move(file_activities);
  d.photo_backup = std::move(photo_backup);
  d.thumbnails = std::move(thumbnails);
  d.notifications = std::make_shared<ServicesNotifications>(log, std::move(services));
  d.url_path = shared::ToURLPath;
  // Only the address is kept, so the caller has to keep `paths` alive as long as the manager.
  d.service_paths = &paths;
  return std::make_shared<upload::UploadManager>(std::move(d));
}

// Reduces the browser's brand list to one of three words. For `"Chromium";v="1", "Google
// Chrome";v="1"` the first brand matches nothing and the second gives "chrome". With "Chromium"
// alone, or with an empty header, the answer is "others".
std::string BrowserFromClientHint(std::string_view sec_ch_ua) {
  bool edge = false;
  for (std::string_view field : vask::strings::Split(sec_ch_ua, ',')) {
    std::string_view brand = Trim(field, kBlank);
    // Without a semicolon `find` gives `npos`, and `substr` then keeps the whole field.
    brand = Trim(brand.substr(0, brand.find(';')), kBlank);
    // The length check keeps a single quote character from being taken as both the opening and the
    // closing one.
    if (brand.size() >= 2 && brand.front() == '"' && brand.back() == '"') brand = brand.substr(1, brand.size() - 2);
    if (brand == "Google Chrome") return "chrome";
    // Only remembered and not returned, so that "Google Chrome" wins wherever it stands in the
    // list.
    if (brand == "Microsoft Edge") edge = true;
  }
  return edge ? "edge" : "others";
}

// Refuses only when the length is known, the drive has a limit and the upload is larger than what
// is left. In every other case, a failed quota query included, the upload goes on.
bool FitsDriveQuota(const shared::Services& services, const zdpath::DrivePath& drive,
                    const vask::http::server::Request& r, const vask::logger::Logger& log) {
  const std::string length = r.headers.Get("Upload-Length");
  // Eighteen digits always fit into a signed 64-bit integer, while nineteen may not. This and the
  // digits-only test let the conversion below run without throwing.
  if (drive.IsUSB() || length.empty() || length.size() > 18 ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    return true;  // no length to hold, or one the engine refuses
  }
  const auto& zdc = services.deps().zdc;
  if (!zdc) return true;
  std::optional<client::QuotaInfo> quota;
  try {
    quota = zdc->DriveQuotaGet(drive.String(), false);
  } catch (const std::exception& e) {
    log.Warnf("get quota of drive {} for upload err: {}", drive.DriveName(), e.what());
    return true;
  }
  // A limit of zero or less is taken as no limit, so the available figure is not looked at.
  if (!quota || quota->limit <= 0) return true;
  const std::int64_t want = std::stoll(length);
  // An upload may fill the drive exactly: with 100 bytes left, 100 pass and 101 are refused.
  if (want <= quota->avail) return true;
  log.Infof("upload of {} bytes refused: {} bytes left in drive {}", want, quota->avail, drive.DriveName());
  return false;
}

FilesAPIHandler::FilesAPIHandler(Deps deps) : deps_(std::move(deps)) {
  // Lets the status route use the store without a null check.
  if (!deps_.statuses) deps_.statuses = std::make_shared<upload::StatusStore>();
}

// Gives the user's id in its canonical text form, the same form that is stored as "owner-id", so
// that the two can be compared as strings. An empty result means the client has its answer and the
// caller just returns.
std::optional<std::string> FilesAPIHandler::AuthUser(Context& c, const char* what) const {
  try {
    auto [user, id] = frame::ParseAuthUser(c);
    deps_.log.Infof("{}, userId: {}", what, user.unique_id);
    return boost::uuids::to_string(id);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
}

std::optional<model::User> FilesAPIHandler::LoadUser(Context& c, const std::string& id) const {
  try {
    // Thrown inside the `try` so that a missing service is logged and answered like any other
    // failed lookup.
    if (!deps_.services) throw vask::errors::Unavailable("no user service");
    return deps_.services->GetUserByID(id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, frame::kErrAccess)) {
      c.Forbidden();
    } else {
      deps_.log.Errorf("get user failed: {}", e.what());
      c.InternalError(e);
    }
    return std::nullopt;
  }
}

// The result has three meanings: no value when there is no record, an empty string when a record
// names no owner, and otherwise the owner's id. `finished` is written only when a record was
// found, so callers have to set it first.
std::optional<std::string> FilesAPIHandler::StoredOwner(const std::string& upload_id, bool* finished) const {
  // A malformed id would make the database's uuid cast fail and turn an unknown upload into an
  // internal error, so it is sorted out here.
  if (!model::Uuid::Parse(upload_id) || !deps_.db) return std::nullopt;
  auto row = deps_.db->QueryRow("SELECT info::text FROM file_upload_infos WHERE id = $1::uuid", {upload_id});
  if (!row) return std::nullopt;
  auto info = tus::FromJSON(row->Get<std::string>(0));
  if (finished != nullptr) *finished = fileupload::FinishedBefore(info);
  auto it = info.meta_data.find("owner-id");
  return it == info.meta_data.end() ? std::string() : it->second;
}

bool FilesAPIHandler::HasEngine(Context& c) const {
  if (deps_.uploader) return true;
  deps_.log.Errorf("no upload engine");
  c.InternalError(frame::ErrInternal());
  return false;
}

// An upload without a record passes, and the engine then gives its own answer for it. A record
// without an owner does not pass, because its empty owner differs from every user id.
bool FilesAPIHandler::CheckOwner(Context& c, const std::string& user_id) const {
  const std::string id = c.Req().vars["uploadID"];
  std::optional<std::string> owner;
  try {
    owner = StoredOwner(id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("query upload info err: {}", e.what());
    c.InternalError(e);
    return false;
  }
  if (owner && *owner != user_id) {
    deps_.log.Warnf("upload {} of another user asked for by {}", id, user_id);
    AnswerUnknownUpload(c);
    return false;
  }
  return true;
}


// The checks go from cheap to costly, and each has answered the client when it returns early. The
// engine is called only once user, names, permission, drive, quota and folder have passed.
void FilesAPIHandler::UploadFile(Context& c) {
  auto& r = c.Req();
  const std::string header = r.headers.Get("Upload-Metadata");
  // Tested on the raw header, before any work goes into parsing it.
  if (header.size() > tus::kMaxMetadataBytes) {
    c.BadRequest(vask::errors::Invalid("upload metadata too long"));
    return;
  }
  auto meta = fileupload::NewMetadata(header);
  auto user_id = AuthUser(c, "upload file");
  if (!user_id) return;
  auto user = LoadUser(c, *user_id);
  if (!user) return;

  const std::string filename = meta.Filename();
  const std::string dir = meta.Get("dir");
  const std::string drive_name = meta.Get("shared-drive");
  if (filename.empty()) {
    c.BadRequest(vask::errors::Invalid("missing filename"));
    return;
  }
  // C file functions stop at a zero byte, so a name holding one would be checked as one path and
  // opened as another.
  for (const auto* v : {&filename, &dir, &drive_name}) {
    if (v->find('\0') != std::string::npos) {
      c.BadRequest(frame::ErrInvalidPath());
      return;
    }
  }
  // Every folder the name brings in is a new name too; the engine checks
  // the file's own name and each folder level the upload makes ("dir"'s
  // included) on every route.
  static const auto kFileNameChecker = strchecker::NewCheckerFactory(nullptr)->Get(strchecker::kFileName);
  // Built once, at the first upload, and shared by all later requests.
  if (!kFileNameChecker->Check(filename)) {
    deps_.log.Warnf("upload refused: file name {:?} holds a control character", filename);
    c.BadRequest(vask::errors::Invalid("invalid file name: it holds a control character"));
    return;
  }

  // Needed only for shared drives, as a personal drive is found through the user's own name.
  // `deps_.services` is not null here because `LoadUser` would have failed without it.
  if (!drive_name.empty() && !Allowed(c, deps_.log, "check shared drive upload permission", [&] {
        return deps_.services->CheckSharedDrivePermission(drive_name, {model::PermissionUpload}, user->basic.id);
      })) {
    return;
  }
  zdpath::DrivePathPtr drive;
  try {
    const zdpath::ServicePaths& paths = deps_.services->Paths();
    drive = drive_name.empty() ? zdpath::NewPersonalDrivePathByName(paths, user->username)
                               : zdpath::NewSharedDrivePathByName(paths, drive_name);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get drive path: {}", e.what());
    // A user without a storage pool has no personal drive yet. That is answered as not found and
    // not as a mistake in the request.
    if (drive_name.empty() && vask::errors::HasCode(e, zdpath::kErrHasNoStoragePool)) {
      c.NotFound("personal drive not found");
      return;
    }
    c.BadRequest(e);
    return;
  }
  if (!Allowed(c, deps_.log, "check drive active", [&] {
        if (deps_.services->IsDriveActive(*drive)) return true;
        deps_.log.Warnf("drive {} is not active", drive->DriveName());
        return false;
      })) {
    return;
  }

  if (!FitsDriveQuota(*deps_.services, *drive, r, deps_.log)) {
    frame::SendError(c, frame::ErrInsufficientDiskQuota());
    return;
  }

  // The id is chosen here and not left to the engine, because the temporary path is built from it.
  // The engine gets it as "upload-name".
  const std::string upload_id = model::Uuid::NewRandom().String();
  // The file name may bring folders of its own: "a" and "b/c.txt" give "a/b/c.txt".
  const auto dest = drive->GetDataPath(dir + "/" + filename);
  // The folder may be missing (the finish makes it), but what exists of it
  // must lie in the drive and lead somewhere: an upload that could never
  // finish is refused before its bytes are sent.
  try {
    switch (filestore::CheckUploadFolder(dest.RootDir(), dest.Dir().FilePath())) {
      case filestore::UploadFolderRefusal::kNone: break;
      case filestore::UploadFolderRefusal::kLeavesDrive:
        deps_.log.Warnf("upload target {} leaves drive {}", dest.String(), drive->DriveName());
        c.Forbidden();
        return;
      case filestore::UploadFolderRefusal::kLinkLoop:
        deps_.log.Warnf("upload target {} lies behind a link loop", dest.String());
        c.Forbidden();
        return;
      case filestore::UploadFolderRefusal::kNotAFolder:
        deps_.log.Warnf("upload target {} lies below a file", dest.String());
        c.BadRequest(vask::errors::Invalid("path is not a directory"));
        return;
    }
  } catch (const std::exception& e) {
    // The finish reports what the look could not tell.
    deps_.log.Warnf("check upload folder of {} err: {}", dest.String(), e.what());
  }
  const std::string bin = deps_.services->GenerateUploadTempPath(*drive, upload_id, "");
  if (drive->IsShared()) {
    // Starts as true so that a failed check skips the repair and the upload still goes on.
    bool isolated = true;
    try {
      isolated = deps_.services->CheckSharedDriveIsNFSIsolated(drive->DriveName());
    } catch (const std::exception& e) {
      deps_.log.Warnf("failed to check NFS isolation for drive {}: {}", drive->DriveName(), e.what());
    }
    // A file placed directly in the drive's root has no parent folder in the drive that could need
    // the repair.
    if (!isolated && !dest.Dir().IsRootDir()) deps_.services->RepairNFSParentPermission(dest, "upload");
  }

  // Has to come before the keys are set. It drops any values the client sent under these names, so
  // the paths and the owner below are the ones worked out here.
  fileupload::StripHandlerOwnedKeys(meta);
  meta.Set("owner", user->username);
  meta.Set("upload-name", upload_id);
  meta.Set("upload-bin-path", bin);
  meta.Set("upload-final-path", dest.String());
  meta.Set("upload-final-root", dest.RootDir());
  meta.Set("upload-original-path", dest.String());
  // `StoredOwner` reads this key back on every later request for the upload. Without it the record
  // would belong to nobody and its creator would be turned away.
  meta.Set("owner-id", *user_id);
  deps_.log.Debugf("upload file with metadata: {}", meta.String());

  if (!HasEngine(c)) return;
  // A copy, so that the engine sees the extended metadata while the client's request keeps its
  // original header.
  vask::http::server::Request create = r;
  create.headers.Set("Upload-Metadata", meta.String());
  Relay(c, std::move(create), "create", &fileupload::Uploader::CreateFile,
        [&](int status, vask::http::server::Headers& headers) {
          if (status != 201) return;
          // The engine's Location is the path of the new upload, and the token is made for just
          // that path. Without an offer the header stays as it is and the client goes on uploading
          // here.
          if (auto offer = TryDirectUpload(c, *user, headers.Get("Location"))) {
            headers.Set("Location", offer->url);
            headers.Set("X-Upload-Key", offer->key);
          }
        });
}

void FilesAPIHandler::CheckFile(Context& c) {
  auto user_id = AuthUser(c, "check file");
  if (!user_id) return;
  auto user = LoadUser(c, *user_id);
  // The order counts: the first step that fails has already answered, and `||` keeps the later
  // ones from answering again.
  if (!user || !HasEngine(c) || !CheckOwner(c, *user_id)) return;
  Relay(c, c.Req(), "check", &fileupload::Uploader::CheckFile, [&](int status, vask::http::server::Headers& headers) {
    if (status != 200) return;
    // A check answer names no new location, so the offer is made for the path the client just
    // asked for.
    if (auto offer = TryDirectUpload(c, *user, c.Req().target)) {
      headers.Set("Location", offer->url);
      headers.Set("X-Upload-Key", offer->key);
    }
  });
}

void FilesAPIHandler::PatchFile(Context& c) {
  auto user_id = AuthUser(c, "patch file");
  if (!user_id || !HasEngine(c) || !CheckOwner(c, *user_id)) return;
  // The user's record is not loaded, since a patch makes no direct offer. Failures go to a
  // function of their own, which gets the engine's held body.
  Relay(c, c.Req(), "patch", &fileupload::Uploader::PatchFile, nullptr, upload::SendUploadError);
}

void FilesAPIHandler::DeleteFile(Context& c) {
  auto user_id = AuthUser(c, "delete file");
  if (!user_id || !HasEngine(c) || !CheckOwner(c, *user_id)) return;
  Relay(c, c.Req(), "delete", &fileupload::Uploader::DeleteFile, nullptr);
}

// Runs one engine operation behind a `RelayWriter`. Any answer but a 500 has reached the client
// when the operation returns. For a 500 the engine's text goes to the log, and the client gets
// `fail`'s answer or a general internal error.
void FilesAPIHandler::Relay(Context& c, vask::http::server::Request request, const char* what,
                            void (fileupload::Uploader::*op)(Context&), const AdjustAnswer& adjust,
                            const std::function<void(Context&, const std::string&)>& fail) const {
  RelayWriter relay(c.Writer(), adjust);
  // The engine works on a context of its own, with the possibly changed request and the relay as
  // its writer. Both live until this function returns.
  Context inner(request, relay);
  ((*deps_.uploader).*op)(inner);
  if (relay.Status() == 500) {
    deps_.log.Errorf("failed to {} file, status: {}, body: {}", what, relay.Status(), relay.HeldBody());
    if (fail) {
      fail(c, relay.HeldBody());
    } else {
      c.InternalError(frame::ErrInternal());
    }
  }
}

// Asks the status store first, as only it knows how a completion went. The stored record is used
// just to tell that an upload is still under way.
void FilesAPIHandler::GetUploadStatus(Context& c) {
  const std::string id = c.Req().vars["uploadID"];
  auto user_id = AuthUser(c, "get upload status");
  if (!user_id) return;
  if (auto entry = deps_.statuses->Get(id)) {
    if (!entry->owner_id.empty() && entry->owner_id != *user_id) {
      // The same answer as for an unknown id, so that a foreign upload does not show that it
      // exists.
      c.NotFound("upload not found");
      return;
    }
    c.JSON(200, nlohmann::json{{"status", std::string(upload::StatusText(entry->status))}});
    return;
  }
  std::optional<std::string> owner;
  // Needs its starting value, since the lookup leaves it alone when there is no record.
  bool finished = false;
  try {
    owner = StoredOwner(id, &finished);
  } catch (const std::exception& e) {
    deps_.log.Errorf("query upload info err: {}", e.what());
    c.InternalError(e);
    return;
  }
  // The record a finished upload keeps tells its offset, not how its
  // completion went: once that status is gone, so is the upload.
  if (!owner || *owner != *user_id || finished) {
    c.NotFound("upload not found");
    return;
  }
  c.JSON(200, nlohmann::json{{"status", "uploading"}});
}

// All conditions have to hold: a listed browser, a readable client address, a local network and no
// console id in the request.
bool FilesAPIHandler::IsDirectUploadSupported(const Context& c) const {
  const auto& h = c.Req().headers;
  const std::string browser = BrowserFromClientHint(h.Get("sec-ch-ua"));
  bool listed = false;
  // Compared with the words `BrowserFromClientHint` gives, so an entry "others" admits every
  // browser it does not recognise.
  for (const auto& a : deps_.support_user_agents) listed = listed || Trim(a, kBlank) == browser;
  if (!listed) {
    deps_.log.Infof("the client browser is not in support list, browser: {}", browser);
    return false;
  }
  const std::string xff = h.Get("X-Forwarded-For");
  // Takes the last entry, the one added by the nearest proxy: "a, b" gives "b". Without a comma
  // the whole header is used.
  const std::string ip(Trim(std::string_view(xff).substr(xff.rfind(',') == std::string::npos ? 0 : xff.rfind(',') + 1), kBlank));
  // Large enough for both address families. The parsed bytes are not used, only whether parsing
  // worked.
  unsigned char buf[sizeof(struct in6_addr)];
  if (ip.empty() || (::inet_pton(AF_INET, ip.c_str(), buf) != 1 && ::inet_pton(AF_INET6, ip.c_str(), buf) != 1)) {
    deps_.log.Infof("falied to get client IP");
    return false;
  }
  // Without a function to judge the address, the client counts as not local.
  if (!deps_.is_local_network || !deps_.is_local_network(ip)) {
    deps_.log.Infof("client is not from local network");
    return false;
  }
  if (h.Has("X-Group-Console-Id")) {
    deps_.log.Infof("request is from co-located console");
    return false;
  }
  return true;
}

// Every failure gives no offer and is only logged, because the upload can always go on through
// this server.
std::optional<DirectUploadOffer> FilesAPIHandler::TryDirectUpload(const Context& c, const model::User& user,
                                                                  const std::string& resource_path) const {
  if (!deps_.upload_server) {
    deps_.log.Debugf("no upload server, no direct upload");
    return std::nullopt;
  }
  // Asked before the upload server is touched, so it is not started for a client that could not
  // use it.
  if (!IsDirectUploadSupported(c)) return std::nullopt;
  auto port = deps_.upload_server->StartAndPort();
  if (!port) {
    deps_.log.Debugf("falied to get upload server port");
    return std::nullopt;
  }
  auto ip = shared::Services::GetServerIP(c);
  if (!ip) {
    deps_.log.Debugf("falied to get server IP");
    return std::nullopt;
  }
  const std::string url = "https://" + *ip + ":" + std::to_string(*port) + resource_path;
  // An IPv6 address without brackets reads as another host and port.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host() != *ip || parsed->port() != std::to_string(*port)) {
    deps_.log.Debugf("faile to parse url: {}", parsed ? "host and port do not read back" : parsed.error().message());
    return std::nullopt;
  }
  DirectUploadOffer offer;
  try {
    // Made last, so no token is issued for a URL that was turned down. It is tied to the user and
    // the path, not to the host or port.
    offer.key = deps_.upload_server->CreateUploadToken(user.basic.id.String(), resource_path);
  } catch (const std::exception& e) {
    deps_.log.Debugf("failed to create token: {}", e.what());
    return std::nullopt;
  }
  offer.url = url;
  deps_.log.Debugf("The following uploading will be boosted by upload server with url: {}", url);
  return offer;
}

}  // namespace sundrel::api::uploadapi

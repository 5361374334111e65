// What becomes of unused drives: the transfer of a personal drive into
// another user's drive, and the download of an unused personal drive or a
// deactivated shared drive, streamed as a zip or built as an archive on the
// console. An archive belongs to the drive it was built from: its download
// and deletion answer 404 on the route of another drive.
#include <algorithm>

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/archive_notifications.h"
#include "internal/api/storagev1/errors.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/archive/errors.h"
#include "internal/archive/manager.h"
#include "internal/model/drivepath/path.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/download.h"
#include "internal/filebrowser/entries.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::storagev1 {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

// One error for the transfer and for the download routes, so a client sees the same text whichever
// of them meets a transfer in progress.
Error TransferringErr() { return Error(Kind::kConflict, std::string(kErrPersonalDriveTransferring)); }

// Answers with a JSON null where the status alone tells the outcome.
void AnswerNull(Context& c, int status) { c.JSON(status, vask::meta::Any(nullptr)); }

// "required" covers a missing id. RequireSet adds the check for the nil UUID, whose text is well
// formed, once the body is bound.
struct TransferPersonalDriveReq {
  Uuid storage_profile_id;
  Uuid transfer_to;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = TransferPersonalDriveReq;
    return vask::meta::Record("transferPersonalDriveReq",
                              F("StorageProfileID", "StorageProfileID", &R::storage_profile_id, "required"),
                              F("TransferTo", "TransferTo", &R::transfer_to, "required"));
  }
};

// The record demands a value for the algorithm but does not restrict it; the text goes on to the
// archive options as it is.
struct CreateArchiveReq {
  std::string algo;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("createArchiveReq", F("Algo", "Algo", &CreateArchiveReq::algo, "required"));
  }
};

// Builds the kind of error that field validation reports, with the namespace
// "transferPersonalDriveReq.TransferTo" for the second id. Thrown inside the try around BindBody,
// it is answered like any other fault in the body.
void RequireSet(const Uuid& id, std::string_view field) {
  if (!id.IsNil()) return;
  vask::meta::FieldError fe;
  fe.ns = "transferPersonalDriveReq." + std::string(field);
  fe.field = std::string(field);
  fe.tag = "notnil";
  throw vask::meta::ValidationError({fe});
}

// One folder name: never a way out of the folder it is joined to.
bool SingleElement(std::string_view name) {
  // An empty name is refused as well, since joining it would yield the parent folder, which holds
  // the drives of other users. A zero byte could end the path early in C string calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The creator an archive of a drive is recorded under.
std::string PersonalArchiveOwner(const std::string& profile_id) { return "storage-personal:" + profile_id; }
// The prefixes keep the two kinds apart: a profile id "x" gives "storage-personal:x", a shared
// drive "x" gives "storage-shared:x". The same text is needed when an archive is built and when it
// is served or deleted, so a changed prefix would cut off the archives already recorded.
std::string SharedArchiveOwner(const std::string& name) { return "storage-shared:" + name; }

// Prefers the path as the client sent it and falls back to the decoded one when no raw form was
// kept.
std::string RequestURL(Context& c) { return c.Req().raw_path.empty() ? c.Req().path : c.Req().raw_path; }

// The options of an archive stored on the console, built for the caller,
// who hears of its progress and completion.
void StoredArchive(Context& c, const std::shared_ptr<shared::ClientNotifier>& notifier, const Uuid& caller,
                   const Uuid& id, const std::string& algo, std::string owner, filebrowser::ArchiveOpt& opt) {
  // Fills in what concerns storing and leaves the name, the file list and the display paths as the
  // caller set them. `streaming` is false here and true for the direct zip downloads; that, the
  // creator and the notifications set the two uses apart.
  opt.id = id;
  opt.algo = algo;
  opt.streaming = false;
  opt.creator = std::move(owner);
  opt.on_progress = shared::SendArchiveCreateProgressNotif(notifier, caller.String());
  opt.on_complete = shared::SendArchiveCreateCompletedNotif(RequestURL(c), notifier, caller.String());
}

// The archive of an unused personal drive's folder, which lies in no drive
// root: only this download of the file browser reaches it.
void DownloadUnused(Context& c, const filebrowser::Client* files, const std::string& folder,
                    const filebrowser::ArchiveOpt& opt) {
  // Both the zip stream and the building of an archive of a personal drive end here; the options
  // decide which it is. For a status other than 200 the answer is written here, with null as its
  // body.
  if (!files) return c.InternalError(Error(Kind::kUnavailable, "no file browser"));
  const int status = files->DownloadUnusedDriveFolder(c.Req(), c.Writer(), folder, opt);
  if (status == 200) return;  // the download answered itself
  AnswerNull(c, status);
}

}  // namespace

// Lists what goes into the archive and the names shown for it. For "/t/alice" with "a.txt" in
// ".data", the files are ".data/a.txt" and ".trashcan", shown as "a.txt" and "alice's Drive
// Trash".
RemovedDriveFiles GetRemovedPDV2FilesAndCustomFilePaths(const std::string& folder) {
  RemovedDriveFiles out;
  // A ".data" folder that cannot be read counts as empty, and the trash is still listed.
  for (const auto& name : filebrowser::ReadFolderNames(folder, ".data").value_or(std::vector<std::string>{})) {
    const std::string path = ".data/" + name;
    out.files.push_back(path);
    out.custom_file_paths[path] = name;
  }
  out.files.emplace_back(".trashcan");
  // Takes the part after the last slash, or the whole text if there is none. The folder should
  // come without a slash at its end, which would leave the name empty.
  const auto slash = folder.find_last_of('/');
  const std::string base = slash == std::string::npos ? folder : folder.substr(slash + 1);
  out.custom_file_paths[".trashcan"] = fmt::format("{}'s Drive Trash", base);
  return out;
}

// Finds the folder to pack and how to pack it. `path` is what goes into the archive, `data` is the
// folder whose lock is checked. A drive that still has a user lies in the home folder of its pool,
// one without a user in the trash. An empty result means the answer is written.
std::optional<StorageAPIHandler::DriveFolder> StorageAPIHandler::PersonalDriveFolder(
    Context& c, const model::PersonalDrive& drive) const {
  const auto& profile = drive.storage_profile;
  DriveFolder out;
  try {
    if (!deps_.service_paths) throw Error(Kind::kInternal, "no service paths");
    // A nil user id marks a drive whose user is gone. With a user, the name becomes part of the
    // path, so it is checked first.
    if (!drive.user.basic.id.IsNil()) {
      if (!SingleElement(drive.user.username)) throw Error(Kind::kInvalid, "invalid user name");
      // The whole drive folder: its data and its trash, under the profile's
      // name.
      out.path = deps_.service_paths->GetServicePathHomeDir(profile.storage_pool_id) + "/" + drive.user.username;
      out.data = out.path + "/.data";
      // The archive is named after the profile, not after the folder, which bears the user name.
      out.opt.name = profile.name;
      out.check_lock = true;
      return out;
    }
    // Without a user name to go by, the folder is found through the profile's name.
    out.path = deps_.service_paths->NewTrashedPersonalDrivePath(profile.storage_pool_id, profile.name);
    out.data = out.path + "/.data";
  } catch (const std::exception& e) {
    deps_.log.Errorf("get personal drive folder err: {}", e.what());
    c.InternalError(InternalErr());
    return std::nullopt;
  }
  // A removed drive of the second layout holds ".data" and ".trashcan":
  // the archive shows the data at its top and the trash under the drive's
  // name. The first layout holds the files themselves and goes whole.
  const auto names = filebrowser::ReadFolderNames(out.path);
  // Tells the layouts apart by the names at the top of the folder: if each begins with a dot, it
  // is the second one. An empty folder passes this test too, while a folder that cannot be read
  // does not and keeps the plain options.
  const auto hidden = [](const std::string& n) { return !n.empty() && n.front() == '.'; };
  if (names && std::all_of(names->begin(), names->end(), hidden)) {
    auto files = GetRemovedPDV2FilesAndCustomFilePaths(out.path);
    out.opt.name = profile.name;
    out.opt.files = std::move(files.files);
    out.opt.custom_file_paths = std::move(files.custom_file_paths);
    out.check_lock = true;
  }
  return out;
}

// True means the caller may go on; false means the answer is written. A missing or failing check
// ends in an internal error, so a drive whose lock state is unknown is not packed. A locked one
// answers 423, the HTTP status for a locked resource.
bool StorageAPIHandler::CheckUnlocked(Context& c, const std::string& data_folder, const std::string& what) const {
  bool locked = false;
  try {
    if (!deps_.data_folder_locked) throw Error(Kind::kUnavailable, "no encryption checks");
    locked = deps_.data_folder_locked(data_folder);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check resource lock err: {}", e.what());
    c.InternalError(InternalErr());
    return false;
  }
  if (locked) {
    deps_.log.Warnf("{} is locked", what);
    AnswerNull(c, 423);
    return false;
  }
  return true;
}

// The counterpart of DownloadUnused for folders the file browser reaches as ordinary resources;
// the shared drive routes use it.
void StorageAPIHandler::Download(Context& c, const std::string& folder, const filebrowser::ArchiveOpt& opt) const {
  if (!deps_.files) return c.InternalError(Error(Kind::kUnavailable, "no file browser"));
  const int status = deps_.files->DownloadResource(c.Req(), c.Writer(), folder, opt);
  if (status == 200) return;  // the download answered itself
  AnswerNull(c, status);
}

// Has three outcomes. Without the parameter, or with an empty one, the result holds a nil id; a
// valid UUID is returned as it is; "abc" answers as a bad request and returns nothing. Callers
// must test the optional and not the id.
std::optional<model::Uuid> StorageAPIHandler::AsyncID(Context& c) const {
  const auto params = vask::http::requests::ParseParams(c.Req());
  model::Uuid id;
  if (auto it = params.find("asyncId"); it != params.end() && !it->second.empty()) {
    auto parsed = model::Uuid::Parse(it->second);
    if (!parsed) {
      c.BadRequest(frame::ErrInvalidAsyncID());
      return std::nullopt;
    }
    id = *parsed;
  }
  return id;
}

// The common start of both archive routes: async id, body, then the manager check. Someone who is
// not a manager and sends a malformed request therefore hears of the format first. The pair holds
// the id and the algorithm.
std::optional<std::pair<Uuid, std::string>> StorageAPIHandler::ArchiveCreation(Context& c, const Uuid& who,
                                                                             const std::string& what) const {
  const auto async_id = AsyncID(c);
  if (!async_id) return std::nullopt;
  CreateArchiveReq req;
  try {
    c.BindBody(req);
  } catch (const std::exception& e) {
    deps_.log.Warnf("bind request body err: {}", e.what());
    c.BadRequest(e);
    return std::nullopt;
  }
  // The formatted text is a temporary that lives until the end of the full expression, so its
  // c_str() stays valid during the call.
  if (!CheckManagerOr(c, who, fmt::format("{} by {}", what, who.String()).c_str(), true)) return std::nullopt;
  return std::make_pair(*async_id, req.algo);
}

// Takes `opt` by value, since StoredArchive changes it, and the caller's options stay as they
// were. Personal drives make the same two steps themselves because their download goes through
// DownloadUnused.
void StorageAPIHandler::BuildArchive(Context& c, const Uuid& caller, const Uuid& id, const std::string& algo,
                                     const std::string& folder, filebrowser::ArchiveOpt opt,
                                     std::string owner) const {
  StoredArchive(c, deps_.notifier, caller, id, algo, std::move(owner), opt);
  Download(c, folder, opt);
}

void StorageAPIHandler::ServeArchive(Context& c, const std::string& owner, bool remove) const {
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto it = params.find("archivePath");
  // A missing parameter becomes an empty text and goes through the same verification as any other.
  const std::string text = it == params.end() ? std::string() : it->second;
  if (!deps_.archives) return c.InternalError(Error(Kind::kUnavailable, "no archive manager"));
  archive::ArchivePath path;
  try {
    // The client's text serves for this check and for the log. Everything after it works on the
    // verified path.
    path = deps_.archives->VerifyArchivePath(text);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to verify archive path {}: {}", text, e.what());
    return c.Forbidden();
  }
  if (remove) {
    try {
      // The owner goes along with the path, which ties the deletion to the drive in the route.
      // Each way through this branch returns, so the code below it deals with downloads alone.
      deps_.archives->DeleteArchive(path, owner);
    } catch (const std::exception& e) {
      if (vask::errors::HasCode(e, archive::kErrArchiveUnavailable)) return AnswerNull(c, 404);
      if (vask::errors::HasCode(e, archive::kErrInvalidResourcePath)) return c.Forbidden();
      deps_.log.Errorf("failed to delete archive {}: {}", path.RelativePath(), e.what());
      return AnswerNull(c, 500);
    }
    return AnswerNull(c, 200);
  }
  filebrowser::OpenedFile file;
  try {
    // An archive that is still being built is answered as a conflict and not as missing, so the
    // client can tell that it may ask again.
    file = filebrowser::OpenStoredArchive(*deps_.archives, path, owner);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, archive::kErrArchiveNotReady)) return c.DuplicatedResource(e);
    if (vask::errors::HasCode(e, archive::kErrArchiveUnavailable)) return AnswerNull(c, 404);
    deps_.log.Errorf("failed to download archive {}: {}", path.RelativePath(), e.what());
    return AnswerNull(c, 500);
  }
  auto& h = c.Writer().Header();
  // The headers must be set before ServeFile starts to write the response. "private" keeps shared
  // caches from storing a user's archive.
  h.Set("Content-Disposition", filebrowser::ContentDispositionValue(path.name));
  h.Set("Cache-Control", "private");
  // ServeFile is lent the descriptor while `file` keeps it, so `file` must stay in scope during
  // the call. A name whose extension is unknown is served as plain binary data.
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [&] {
    std::string mime = filebrowser::MimeTypeByExtension(filebrowser::ExtensionOf(path.name));
    return mime.empty() ? std::string("application/octet-stream") : mime;
  });
}

// --- personal drives ---

void StorageAPIHandler::TransferPersonalDrive(Context& c) const {
  // The drive is loaded and the permission checked before the transfer is claimed, so a refused
  // caller cannot block the drive for others. From the claim on, each way out has to release it.
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  log.Infof("transfer personal drive by {}", who->String());
  TransferPersonalDriveReq req;
  try {
    c.BindBody(req);
    RequireSet(req.storage_profile_id, "StorageProfileID");
    RequireSet(req.transfer_to, "TransferTo");
  } catch (const std::exception& e) {
    log.Warnf("bind request body err: {}", e.what());
    return c.BadRequest(e);
  }
  model::PersonalDrive drive;
  try {
    if (!deps_.personal_drives) throw Error(Kind::kUnavailable, "no user service");
    // Loaded ahead of the permission check, which needs the id of the drive's present user.
    drive = deps_.personal_drives->GetPersonalDrive(req.storage_profile_id.String());
  } catch (const std::exception& e) {
    log.Errorf("get personal drive info err: {}", e.what());
    return c.InternalError(InternalErr());
  }
  try {
    // Two users are covered: the one who has the drive now and the one who is to receive it.
    auto p = CheckUnusedPersonalDriveOperationPermission(deps_, {drive.user.basic.id, req.transfer_to}, *who);
    if (!p.allowed) {
      log.Errorf("transfer personal drive: {}", p.refusal);
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    log.Errorf("check permission failed: {}", e.what());
    return c.InternalError(e);
  }
  const std::string id = req.storage_profile_id.String();
  // Claims the drive. A false result means that a transfer of the same profile is already entered,
  // and this request is refused.
  if (!transferring_->Add(id, req.transfer_to.String())) {
    log.Warnf("{}", kErrPersonalDriveTransferring);
    return c.BadRequest(TransferringErr());
  }
  // Releases the claim on every way out, early returns and exceptions included. Without it a
  // failed transfer would leave the drive refused for further transfers and downloads. It is
  // created after Add has succeeded, so a refused request does not remove the entry of the running
  // one.
  struct Done {
    TransferringDrives& set;
    std::string id;
    ~Done() { set.Delete(id); }
  } done{*transferring_, id};

  model::User target;
  try {
    if (!deps_.user_by_id) throw Error(Kind::kUnavailable, "no user lookup");
    target = deps_.user_by_id(req.transfer_to.String());
  } catch (const std::exception& e) {
    log.Errorf("get user err: {}", e.what());
    // The lookup reports an unknown user as an access refusal, which is answered as 404 here.
    // Other failures are internal.
    if (vask::errors::HasCode(e, frame::kErrAccess)) return c.NotFound(e.what());
    return c.InternalError(e);
  }
  try {
    if (!deps_.directory_user) throw Error(Kind::kUnavailable, "no directory");
    // The recipient is completed with the directory's data first, because the transfer works on
    // this object.
    target.MergeNosUser(deps_.directory_user(target.basic.id.String()));
  } catch (const std::exception& e) {
    log.Errorf("get user from nlp-go err: {}", e.what());
    return c.InternalError(InternalErr());
  }
  try {
    if (!deps_.transfer) throw Error(Kind::kUnavailable, "no personal drive transfer");
    // Runs within the request: the claim is held until this call has returned or thrown.
    deps_.transfer->TransferPersonalDrive(target, drive);
  } catch (const std::exception& e) {
    log.Errorf("transfer personal drive {} err: {}", id, e.what());
    return c.InternalError(InternalErr());
  }
  c.Ok();
}

// The checks before a personal drive is packed, for the zip stream as well as for the archive: no
// transfer under way, permission for the drive's user, profile not enabled, data not locked.
// `what` names the operation in the log. An empty result means the answer is written.
std::optional<StorageAPIHandler::DriveFolder> StorageAPIHandler::UnusedDriveFolder(Context& c, const Uuid& who,
                                                                                  const std::string& id,
                                                                                  const std::string& what) const {
  const auto& log = deps_.log;
  // Looks in the set that TransferPersonalDrive fills, so it refuses for as long as a transfer
  // holds its claim. No claim is made here.
  if (transferring_->Exist({id})) {
    log.Warnf("{}", kErrPersonalDriveTransferring);
    c.BadRequest(TransferringErr());
    return std::nullopt;
  }
  model::PersonalDrive drive;
  try {
    if (!deps_.personal_drives) throw Error(Kind::kUnavailable, "no user service");
    drive = deps_.personal_drives->GetPersonalDrive(id);
  } catch (const std::exception& e) {
    log.Errorf("get personal drive info err: {}", e.what());
    // An id that names no drive is the caller's mistake.
    const auto kind = vask::errors::KindOf(e);
    if (kind == Kind::kNotFound || kind == Kind::kInvalid) {
      c.ThrownError(e);
    } else {
      c.InternalError(InternalErr());
    }
    return std::nullopt;
  }
  try {
    // One user is enough here, as nobody receives the drive.
    auto p = CheckUnusedPersonalDriveOperationPermission(deps_, {drive.user.basic.id}, who);
    if (!p.allowed) {
      log.Errorf("{} by {}: {}", what, who.String(), p.refusal);
      c.Forbidden();
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    log.Errorf("check permission failed: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
  // An enabled profile means that the drive is in use. It is refused even to a caller who passed
  // the permission check.
  if (drive.storage_profile.enable) {
    log.Errorf("{} of an active personal drive: access {}", what, kErrProhibited);
    c.Forbidden();
    return std::nullopt;
  }
  auto folder = PersonalDriveFolder(c, drive);
  if (!folder) return std::nullopt;
  // The lock is checked on the data folder, not on the folder that goes into the archive.
  if (folder->check_lock && !CheckUnlocked(c, folder->data, fmt::format("personal drive {}", id))) return std::nullopt;
  return folder;
}

void StorageAPIHandler::DownloadPersonalDrive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const std::string id = c.Req().vars["storageProfileId"];
  deps_.log.Infof("download personal drive [{}] by {}", id, who->String());
  auto folder = UnusedDriveFolder(c, *who, id, "download personal drive");
  if (!folder) return;
  // Set on the options that UnusedDriveFolder returned, so the name and the file list chosen there
  // are kept. The zip goes straight into the response, hence no id, owner or notifications.
  folder->opt.algo = "zip";
  folder->opt.streaming = true;
  DownloadUnused(c, deps_.files.get(), folder->path, folder->opt);
}

void StorageAPIHandler::CreatePersonalDriveArchive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const std::string id = c.Req().vars["storageProfileId"];
  deps_.log.Infof("create personal drive [{}] archive by {}", id, who->String());
  // Checks that the caller is a manager. UnusedDriveFolder then checks the permission for this
  // particular drive, so both have to pass.
  const auto req = ArchiveCreation(c, *who, "create personal drive archive");
  if (!req) return;
  // Built like the zip stream: no archive of a drive in transfer, nor of
  // another manager's drive.
  auto folder = UnusedDriveFolder(c, *who, id, "create personal drive archive");
  if (!folder) return;
  // Recorded under the profile id, the same one the download and deletion routes build their owner
  // from.
  StoredArchive(c, deps_.notifier, *who, req->first, req->second, PersonalArchiveOwner(id), folder->opt);
  DownloadUnused(c, deps_.files.get(), folder->path, folder->opt);
}

void StorageAPIHandler::DownloadPersonalDriveArchive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const std::string id = c.Req().vars["storageProfileId"];
  deps_.log.Infof("download personal drive archive {}", c.Req().vars["archivePath"]);
  if (!CheckManagerOr(c, *who, fmt::format("download personal drive archive by {}", who->String()).c_str(), true)) {
    return;
  }
  // The route's id is used to form the owner, and the drive itself is not looked up, so this route
  // does not ask whether the drive still exists or is unused.
  ServeArchive(c, PersonalArchiveOwner(id), false);
}

void StorageAPIHandler::DeletePersonalDriveArchive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const std::string id = c.Req().vars["storageProfileId"];
  deps_.log.Infof("delete personal drive archive by {}", who->String());
  if (!CheckManagerOr(c, *who, fmt::format("delete personal drive archive by {}", who->String()).c_str(), true)) {
    return;
  }
  // The last argument selects deletion; path check and owner are the same as for the download.
  ServeArchive(c, PersonalArchiveOwner(id), true);
}

// --- shared drives ---

std::optional<std::string> StorageAPIHandler::DeactivatedSharedDriveFolder(Context& c, const std::string& name,
                                                                           const char* what) const {
  // Finds the folder of a shared drive and makes sure that it may be packed: deactivated and not
  // locked. An empty result means the answer is written.
  model::SharedDrive drive;
  try {
    if (!deps_.shared_drives) throw Error(Kind::kUnavailable, "no shared drive manager");
    drive = deps_.shared_drives->GetSharedDrive(name);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get shared drive err: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
  // The state is checked before the path is built, so an active drive answers 403 without its
  // folder being touched.
  if (!drive.IsDeactivated()) {
    deps_.log.Errorf("{} [{}]: shared drive is not deactivated", what, name);
    c.Forbidden();
    return std::nullopt;
  }
  std::string folder;
  try {
    if (!deps_.service_paths) throw Error(Kind::kInternal, "no service paths");
    // The empty second part addresses the drive's own root folder.
    folder = model::drivepath::NewPathHelperFromSharedDrive(*deps_.service_paths, name, "").FileFullPath();
  } catch (const std::exception& e) {
    deps_.log.Errorf("get path helper: {}", e.what());
    c.InternalError(InternalErr());
    return std::nullopt;
  }
  // The lock is checked on the drive folder itself, whereas a personal drive is checked on its
  // ".data" folder.
  if (!CheckUnlocked(c, folder, fmt::format("shared drive {}", name))) return std::nullopt;
  return folder;
}

void StorageAPIHandler::DownloadSharedDrive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const std::string name = c.Req().vars["sharedDriveName"];
  deps_.log.Infof("download shared drive [{}] by {}", name, who->String());
  // Comes before the drive is looked up, so others are refused whatever name they give.
  if (!CheckManagerOr(c, *who, "download shared drive", true)) return;
  auto folder = DeactivatedSharedDriveFolder(c, name, "download shared drive");
  if (!folder) return;
  filebrowser::ArchiveOpt opt;
  // The folder is packed as it stands, with no file list or display names as for a removed
  // personal drive.
  opt.name = name;
  opt.algo = "zip";
  opt.streaming = true;
  Download(c, *folder, opt);
}

void StorageAPIHandler::CreateSharedDriveArchive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  const std::string name = c.Req().vars["sharedDriveName"];
  log.Infof("create shared drive [{}] archive by {}", name, who->String());
  // Includes the manager check, which is why none follows here as it does in the zip route.
  const auto req = ArchiveCreation(c, *who, "create shared drive archive");
  if (!req) return;
  auto folder = DeactivatedSharedDriveFolder(c, name, "create shared drive archive");
  if (!folder) return;
  filebrowser::ArchiveOpt opt;
  opt.name = name;
  // The owner is formed from the drive's name, so an archive can be reached under the name it was
  // built with.
  BuildArchive(c, *who, req->first, req->second, *folder, opt, SharedArchiveOwner(name));
}

void StorageAPIHandler::DownloadSharedDriveArchive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  deps_.log.Infof("download shared drive archive {}", c.Req().vars["archivePath"]);
  if (!CheckManagerOr(c, *who, fmt::format("download shared drive archive by {}", who->String()).c_str(), true)) {
    return;
  }
  // As with personal drives, the name from the route goes into the owner without a lookup of the
  // drive or of its state.
  ServeArchive(c, SharedArchiveOwner(c.Req().vars["sharedDriveName"]), false);
}

void StorageAPIHandler::DeleteSharedDriveArchive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  deps_.log.Infof("delete shared drive archive by {}", who->String());
  if (!CheckManagerOr(c, *who, fmt::format("delete shared drive archive by {}", who->String()).c_str(), true)) {
    return;
  }
  ServeArchive(c, SharedArchiveOwner(c.Req().vars["sharedDriveName"]), true);
}

}  // namespace sundrel::api::storagev1

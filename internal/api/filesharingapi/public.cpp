// The guest routes under "public/": a link token in the query and, after
// authentication, an access token in the "JWT" header.

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/filesharingapi/errors.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/filesharingapi/internal.h"
#include "internal/api/shared/archive_notifications.h"
#include "internal/api/shared/services.h"
#include "internal/archive/errors.h"
#include "internal/archive/manager.h"
#include "internal/eventcenter/center.h"
#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/download.h"
#include "internal/filebrowser/entries.h"
#include "internal/filebrowser/search/paths.h"
#include "internal/filebrowser/search/search.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/attempt_guard.h"
#include "internal/filesharing/errors.h"
#include "internal/filesharing/manager.h"
#include "internal/model/columns.h"
#include "internal/model/trash.h"
#include "internal/systemevent/builders.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "proto/sysevent/activity_userAccess.pb.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"
#include "vask/strings/strings.h"

namespace sundrel::api::filesharingapi {

namespace {

bool TrueText(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::string DriveName(const model::FileSharing& link) {
  if (link.shared_drive) return link.shared_drive->name;
  if (!link.shared_drive_id.IsNil()) return "";
  if (link.created_by_user) return fmt::format("{}'s Drive", link.created_by_user->Name());
  return "Unknown Drive";
}

std::string DriveIDText(const model::FileSharing& link) {
  if (!link.shared_drive_id.IsNil()) return link.shared_drive_id.String();
  if (!link.storage_profile_id.IsNil()) return link.storage_profile_id.String();
  return "";
}

template <class M>
std::unique_ptr<google::protobuf::Message> AccessMessage(const model::FileSharing& link, const std::string& address) {
  auto m = std::make_unique<M>();
  const std::string path = zdpath::Clean("/" + link.resource_path);
  m->mutable_data()->set_drive(DriveName(link));
  m->mutable_data()->set_path(path);
  m->mutable_data()->set_address(address);
  m->mutable_panel_data()->mutable_path()->set_driveid(DriveIDText(link));
  m->mutable_panel_data()->mutable_path()->set_path(path);
  return m;
}

// The part of `full` below `root`, "" for root itself; none when it is not below.
std::optional<std::string> Below(const std::string& root, const std::string& full) {
  if (full == root) return std::string();
  if (full.size() > root.size() && full.starts_with(root) && full[root.size()] == '/') return full.substr(root.size());
  return std::nullopt;
}

// The media managers are optional: while one is absent its routes say so.
void Unavailable(GroupContext& c, std::string_view msg) {
  detail::Answer(c, 503, frame::ErrorResponse(msg, kErrServiceUnavailable, std::nullopt));
}

// The canonical text of an IP address, none for anything else.
std::optional<std::string> CanonicalIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(::inet_ntop(AF_INET, buf, out, sizeof out));
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(::inet_ntop(AF_INET6, buf, out, sizeof out));
  return std::nullopt;
}

// The host of "ip:port" or "[ip]:port".
std::string_view PeerHost(std::string_view peer) {
  if (peer.starts_with('[')) {
    const auto end = peer.find(']');
    return end == std::string_view::npos ? std::string_view{} : peer.substr(1, end - 1);
  }
  const auto colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

}  // namespace

std::vector<std::string> ParseTrustedProxies(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    throw vask::errors::Newf(Kind::kInvalid, "fileSharing.trustedProxies: not a list of addresses");
  }
  for (const auto& entry : value) {
    std::optional<std::string> ip;
    if (entry.is_string()) ip = CanonicalIP(vask::strings::Trim(entry.get_ref<const std::string&>()));
    if (!ip) throw vask::errors::Newf(Kind::kInvalid, "fileSharing.trustedProxies: {} is not an IP address", entry.dump());
    out.push_back(std::move(*ip));
  }
  return out;
}

std::string GuestClientAddress(std::string_view peer, std::string_view forwarded_for,
                               const std::vector<std::string>& trusted) {
  const auto host = CanonicalIP(PeerHost(peer));
  if (!host) return "unknownIP";
  if (std::find(trusted.begin(), trusted.end(), *host) == trusted.end()) return *host;
  const auto comma = forwarded_for.rfind(',');
  const auto last = vask::strings::Trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
  return CanonicalIP(last).value_or("unknownIP");
}

std::optional<std::string> FileSharingAPI::GuestAccess(GroupContext& c) const {
  std::string token = c.Query("token");
  if (token.empty()) {
    SendFileSharingError(c, ErrGuestInvalidRequest());
    return std::nullopt;
  }
  const std::string jwt = c.GetHeader("JWT");
  if (jwt.empty()) {
    SendFileSharingError(c, ErrGuestInvalidAccessToken());
    return std::nullopt;
  }
  if (!deps_.access) {
    deps_.log.Errorf("guest access refused: no access-token manager");
    detail::ErrorBody(c, 500, "internal error");
    return std::nullopt;
  }
  try {
    deps_.access->Validate(token, jwt);
  } catch (const std::exception& e) {
    deps_.log.Infof("validate access token of link {} failed: {}", deps_.links->LinkIDByToken(token), e.what());
    SendFileSharingError(c, e);
    return std::nullopt;
  }
  return token;
}

std::optional<filebrowser::WalkRoot> FileSharingAPI::SharedItemRoot(GroupContext& c,
                                                                    const model::FileSharingWithResource& got) const {
  if (!got.resource_ph || !got.share_base_ph || !deps_.files) {
    detail::ErrorBody(c, 500, "internal error");
    return std::nullopt;
  }
  try {
    const std::string item = model::drivepath::ToZDDriveFilePath(*deps_.service_paths, *got.resource_ph).String();
    filebrowser::WalkRoot root = deps_.files->OpenWalkRoot(
        model::drivepath::ToZDDriveFilePath(*deps_.service_paths, *got.share_base_ph).String());
    const auto rel = Below(zdpath::Clean(root.path), zdpath::Clean(item));
    if (!rel) {
      throw Error(Kind::kForbidden, "path leaves the shared item", std::string(vask::errors::codes::kPathEscapesRoot));
    }
    if (!root.is_dir && !rel->empty()) throw osext::PathError("open", item, ENOTDIR);
    if (!rel->empty()) {
      // The item, links inside the shared item followed, stays inside it; a
      // missing one is answered by the step that needs it.
      try {
        zdpath::ResolveBeneath(filebrowser::HandlePath(root), *rel);
      } catch (const std::exception& e) {
        if (!HasCode(e, "ENOENT")) throw;
      }
    }
    return root;
  } catch (const std::exception& e) {
    // The answers carry the link's own texts: the errors name server paths.
    const int status = deps_.files->ErrToStatusCode(&e);
    if (status == 403) {
      deps_.log.Warnf("guest request refused: {}", e.what());
      detail::ErrorBody(c, 403, "Forbidden");
    } else if (status == 404) {
      deps_.log.Infof("shared item not found: {}", e.what());
      SendFileSharingError(c, filesharing::ErrResourceNotFound());
    } else {
      deps_.log.Errorf("open shared item failed: {}", e.what());
      SendFileSharingError(c, filesharing::ErrUnknownResourceError());
    }
    return std::nullopt;
  }
}

void FileSharingAPI::GuestDriveInfo(GroupContext& c) const {
  detail::Single(c, 200, model::FileSharingDriveInfo{deps_.manifest_version});
}

void FileSharingAPI::GuestLinkInfo(GroupContext& c) const {
  const std::string token = c.Query("token");
  if (token.empty()) return SendFileSharingError(c, ErrGuestInvalidRequest());
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(token, "", true);
  } catch (const std::exception& e) {
    deps_.log.Warnf("get file sharing public err: {}", e.what());
    return SendFileSharingError(c, e);
  }
  try {
    detail::Single(c, 200, model::FileSharingPublic{*got.file_sharing});
  } catch (const std::exception& e) {
    SendFileSharingError(c, e);
  }
}

void FileSharingAPI::GuestAuth(GroupContext& c) const {
  const std::string token = c.Query("token");
  if (token.empty()) return SendFileSharingError(c, ErrGuestInvalidRequest());
  AuthPublicReq req;
  try {
    req = AuthPublicReq::Parse(c.Req().body);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to bind request body: {}", e.what());
    return detail::ErrorBody(c, 400, "invalid request body");
  }
  const std::string link_id = deps_.links->LinkIDByToken(token);
  deps_.log.Infof("guest asks for an access token of link {}", link_id);
  deps_.log.Debugf("payload {}", req.String());

  // Whether the link itself asks for a password: a wrong password counts
  // whatever authType names.
  bool password_link = false;
  try {
    password_link = deps_.links->GetFileSharingPublic(token, "", false).file_sharing->HasPassword();
  } catch (const std::exception&) {
    // Issue below answers for an unknown link.
  }
  const bool counted = req.auth_type == model::kFileSharingAuthPassword || password_link;
  const std::string address =
      GuestClientAddress(c.Req().remote_addr, c.GetHeader("X-Forwarded-For"), deps_.trusted_proxies);

  std::string issued;
  std::optional<Error> failure;
  bool limit_reached = false;
  try {
    if (!deps_.access) throw Error(Kind::kUnavailable, "no access-token manager", std::string(filesharing::kErrInternal));
    if (req.auth_type == model::kFileSharingAuthPublic || req.auth_type == model::kFileSharingAuthUserLogin ||
        req.auth_type == model::kFileSharingAuthPassword) {
      issued = deps_.access->Issue(token, req.username, req.password, req.remember_me);
    } else if (req.auth_type == "access-token") {
      issued = deps_.access->IssueByAccessToken(token, req.access_token);
    } else {
      throw ErrUnknownAuthType();
    }
  } catch (...) {
    failure = vask::errors::FromCurrent();
  }

  if (counted && deps_.attempts) {
    if (failure && failure->Has(filesharing::kErrChallengeFailed)) {
      // Failures are counted per link and address whether or not the
      // address may be reported.
      if (!deps_.attempts->Allow(token, address)) {
        limit_reached = true;
        failure = Error(Kind::kForbidden, fmt::format("{}; auth failed and attempt limit reached", failure->what()),
                        std::string(kErrAttemptLimit));
      }
    } else if (!failure) {
      deps_.attempts->CleanUpByRequestIP(token, address);
    }
  }

  if (failure) {
    if (failure->Has(kErrUnknownAuthType)) {
      deps_.log.Infof("unknown auth type: {}", req.auth_type);
    } else if (failure->Has(kErrAttemptLimit) || failure->Has(filesharing::kErrInvalidAccessToken) ||
               failure->Has(filesharing::kErrChallengeFailed) || failure->Has(filesharing::kErrAccessLimitReached)) {
      deps_.log.Infof("auth rejected: {}", failure->what());
    } else {
      deps_.log.Warnf("failed to authorize client: {}", failure->what());
    }
    SendFileSharingError(c, *failure);
  } else {
    detail::Single(c, 200, model::FileSharingAccess{issued});
  }

  const bool ok = !failure;
  Spawn([this, token, address, ok, limit_reached] {
    ReportAuthAttempt(token, address, ok);
    if (limit_reached) RemoveAfterAttempts(token, address);
  });
}

void FileSharingAPI::ReportAuthAttempt(const std::string& token, const std::string& address, bool ok) const {
  if (!deps_.ip_tracking_supported || !deps_.ip_tracking_supported()) return;
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(token, "", false);
  } catch (const std::exception& e) {
    deps_.log.Infof("get file sharing public err: {}", e.what());
    return;
  }
  if (!deps_.events) return;
  auto legacy = systemevent::GenSharedLinkAuthAttemptSysEvent(&got, address, ok, std::nullopt);
  if (ok) {
    deps_.events->ProcessAndReportNewEvent(
        std::move(legacy), AccessMessage<sysevent::SharedLinkAccessSuccessfulV1>(*got.file_sharing, address));
  } else {
    deps_.events->ProcessAndReportNewEvent(
        std::move(legacy), AccessMessage<sysevent::SharedLinkAccessFailedV1>(*got.file_sharing, address));
  }
}

void FileSharingAPI::RemoveAfterAttempts(const std::string& token, const std::string& address) const {
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(token, "", false);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get file sharing public err: {}", e.what());
    return;
  }
  const std::string id = got.file_sharing->id.String();
  try {
    deps_.links->DeleteFileSharingBySystem(token);
  } catch (const std::exception& e) {
    deps_.log.Errorf("delete file sharing {} after too many failed attempts err: {}", id, e.what());
    return;
  }
  deps_.log.Warnf("file sharing {} removed after too many failed password attempts from {}", id, address);
  if (!deps_.events) return;
  std::optional<std::uint64_t> limit;
  if (deps_.attempts) limit = static_cast<std::uint64_t>(deps_.attempts->MaxAttempts());
  deps_.events->ProcessAndReportNewEvent(
      systemevent::GenSharedLinkAuthAttemptSysEvent(&got, address, false, limit),
      AccessMessage<sysevent::SharedLinkRemovedAfterFailedAttemptsV1>(*got.file_sharing, address));
}

void FileSharingAPI::GuestGetLinkResource(GroupContext& c) const {
  auto token = GuestAccess(c);
  if (!token) return;
  const std::string sub = c.Param("resourcePath");
  deps_.log.Debugf("guest lists resource path {}", sub);
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(*token, sub, true);
  } catch (const std::exception& e) {
    deps_.log.Warnf("get file sharing public err: {}", e.what());
    return SendFileSharingError(c, e);
  }
  AnswerLinkResource(c, got);
}

std::optional<model::OwnerMap> FileSharingAPI::OwnerNames() const {
  if (!deps_.services) return std::nullopt;
  try {
    return deps_.services->GetUserFullNameMap();
  } catch (const std::exception& e) {
    deps_.log.Warnf("get users from nlpgo err: {}", e.what());
    return std::nullopt;
  }
}

void FileSharingAPI::AnswerLinkResource(GroupContext& c, model::FileSharingWithResource& got, bool with_owners) const {
  if (!got.resource || !got.share_base_ph) return detail::ErrorBody(c, 500, "unexpected nil resource");
  if (!SharedItemRoot(c, got)) return;
  if (with_owners) {
    // The owners come from the files' accounts, read while the paths are
    // still the drive's.
    if (auto owners = OwnerNames()) {
      try {
        got.resource->FillOwnerInfoV2(*owners);
      } catch (const std::exception& e) {
        deps_.log.Warnf("fill owner info err: {}", e.what());
      }
    }
  }
  const model::drivepath::PathHelper base = *got.share_base_ph;
  got.resource->MapPath(
      [this, &base](const std::string& p) {
        return MapFileSharingFilePath(base, model::drivepath::ServiceFullPathToFilePath(*deps_.service_paths, p));
      });
  detail::Single(c, 200, *got.resource);
}

int FileSharingAPI::ServeFile(GroupContext& c, const std::string& os_path, const filebrowser::ArchiveOpt& opt) const {
  int status = 500;
  if (deps_.files) {
    status = deps_.files->DownloadResource(c.Req(), c.Writer(), os_path, opt);
  } else {
    deps_.log.Errorf("no file browser client: guest download refused");
  }
  if (status != 200 && status != 202) {
    deps_.log.Warnf("failed to serve guest download, status: {}", status);
    if (!c.Writer().HeaderWritten()) detail::Null(c, status);
  }
  c.Abort();
  return status;
}

void FileSharingAPI::GuestDownloadLinkResource(GroupContext& c) const {
  auto token = GuestAccess(c);
  if (!token) return;
  const std::string sub = c.Param("resourcePath");
  deps_.log.Debugf("guest downloads resource path {}", sub);
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(*token, sub, false);
  } catch (const std::exception& e) {
    deps_.log.Warnf("get file sharing public err: {}", e.what());
    return SendFileSharingError(c, e);
  }
  DownloadLinkItem(c, got);
}

void FileSharingAPI::DownloadLinkItem(GroupContext& c, const model::FileSharingWithResource& got) const {
  if (!got.resource_ph || !got.share_base_ph) return detail::ErrorBody(c, 500, "internal error");
  if (!SharedItemRoot(c, got)) return;
  std::optional<zdpath::DriveFilePath> file;
  std::string os_path;
  try {
    file = model::drivepath::ToZDDriveFilePath(*deps_.service_paths, *got.resource_ph);
    os_path = file->String();
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to convert path helper to file path: {}", e.what());
    return SendFileSharingError(c, e);
  }
  if (!file) return SendFileSharingError(c, filesharing::ErrInternal());
  if (TrueText(c.Query("thumbnail"))) {
    if (!deps_.thumbnails) return Unavailable(c, "thumbnails are not available");
    try {
      std::vector<drivefiles::ThumbnailHook> hooks;
      if (deps_.attachments) {
        hooks.push_back([notifier = deps_.attachments, paths = deps_.service_paths, f = *file, os_path] {
          const model::Time mtime = filebrowser::ThumbnailTime(f);
          const std::string url =
              model::drivepath::FilePathToURLPath(model::drivepath::ServiceFullPathToFilePath(*paths, os_path));
          notifier->NotifyAttachmentCreated(f, url, "thumbnail", mtime);
        });
      }
      deps_.thumbnails->Get(c.Context(), *file, hooks);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to get thumbnail for file ({}) failed: {}", os_path, e.what());
      return SendFileSharingError(c, e);
    }
    // Thumbnails live in the service's thumbnail folder, outside every
    // drive root: served as the file they are.
    const std::string thumb = file->ThumbnailNoSuffixPath() + ".thumb.jpg";
    const filebrowser::OpenedFile thumb_file = filebrowser::OpenFileNoFollow(thumb);
    if (!thumb_file.Regular()) {
      deps_.log.Warnf("open thumbnail of {} failed", os_path);
      return detail::Null(c, 404);
    }
    filebrowser::ServeFile(c.Req(), c.Writer(), thumb_file.fd.Get(), thumb_file.st,
                           [] { return std::string("image/jpeg"); });
    c.Abort();
    return;
  }
  filebrowser::ArchiveOpt opt;
  if (const std::string files = c.Query("files"); !files.empty()) {
    try {
      opt.files = model::cols::DecodeTextList(files);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to read files parameter: {}", e.what());
      return SendFileSharingError(c, ErrInvalidRequestBody());
    }
  }
  opt.algo = c.Query("algo");
  opt.streaming = true;
  ServeLinkItem(c, got, opt);
}

void FileSharingAPI::GuestCreateArchive(GroupContext& c) const {
  auto token = GuestAccess(c);
  if (!token) return;
  const auto req = detail::BindArchiveReq(c, deps_.log);
  if (!req) return;
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(*token, req->resource_path, false);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to prepare guest archive: {}", e.what());
    return SendFileSharingError(c, e);
  }
  // The archive belongs to the link: only it may poll, fetch or delete it.
  CreateLinkArchive(c, got, *req, got.file_sharing ? ArchiveCreator(*got.file_sharing) : std::string(), model::kNilUuid,
                    nullptr);
}

void FileSharingAPI::CreateLinkArchive(GroupContext& c, const model::FileSharingWithResource& got,
                                       const CreateArchiveReq& req, const std::string& creator,
                                       const model::Uuid& id, const model::User* notified) const {
  std::vector<std::string> files;
  try {
    if (!got.resource_ph || creator.empty()) throw filesharing::ErrInternal();
    files = ParseFileSharingArchiveFiles(req, *got.resource_ph);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to parse file-sharing archive files: {}", e.what());
    return SendFileSharingError(c, e);
  }
  filebrowser::ArchiveOpt opt;
  opt.id = id;
  opt.algo = req.algo;
  opt.streaming = false;
  opt.flatten = true;
  opt.files = std::move(files);
  opt.creator = creator;
  if (notified != nullptr) {
    const std::string user_id = notified->basic.id.String();
    opt.on_progress = shared::SendArchiveCreateProgressNotif(deps_.notifier, user_id);
    opt.on_complete = shared::SendArchiveCreateCompletedNotif(c.Req().target, deps_.notifier, user_id);
  }
  // A folder answers 202 with its "Location" and a null body.
  if (ServeLinkItem(c, got, opt) == 202 && !c.Writer().HeaderWritten()) {
    detail::Null(c, 202);
  }
}

void FileSharingAPI::GuestCheckArchiveTaskStatus(GroupContext& c) const {
  auto token = GuestAccess(c);
  if (!token) return;
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(*token, "", false);
  } catch (const std::exception& e) {
    return SendFileSharingError(c, e);
  }
  if (!deps_.archives) return detail::ErrorBody(c, 500, "internal error");
  const std::string text = c.Param("archivePath");
  archive::ArchivePath path;
  try {
    path = deps_.archives->VerifyArchivePath(text);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to verify archive path {}: {}", text, e.what());
    return SendFileSharingError(c, e);
  }
  archive::Readiness r;
  try {
    r = deps_.archives->CheckArchiveReadiness(path, ArchiveCreator(*got.file_sharing));
  } catch (const std::exception& e) {
    deps_.log.Warnf("check archive {} readiness err: {}", text, e.what());
    return SendFileSharingError(c, e);
  }
  model::FileSharingArchiveStatus status;
  status.ready = r.ready;
  if (r.progress) {
    model::FileSharingArchiveProgress p;
    p.eta = model::DurationSec{r.progress->eta.count()};
    p.speed = r.progress->speed;
    p.progress = r.progress->progress;
    status.progress = p;
  }
  detail::Single(c, r.ready ? 200 : 202, status);
}

std::optional<std::pair<model::FileSharingWithResource, archive::ArchivePath>> FileSharingAPI::GuestArchive(
    GroupContext& c) const {
  auto token = GuestAccess(c);
  if (!token) return std::nullopt;
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(*token, "", false);
  } catch (const std::exception& e) {
    SendFileSharingError(c, e);
    return std::nullopt;
  }
  if (!deps_.archives) {
    detail::Null(c, 500);
    return std::nullopt;
  }
  const std::string text = c.Param("archivePath");
  try {
    return std::pair{std::move(got), deps_.archives->VerifyArchivePath(text)};
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to verify archive path {}: {}", text, e.what());
    detail::ErrorBody(c, 403, "Forbidden");
    return std::nullopt;
  }
}

void FileSharingAPI::GuestDownloadArchive(GroupContext& c) const {
  auto target = GuestArchive(c);
  if (!target) return;
  auto& [got, path] = *target;
  DownloadLinkArchive(c, path, ArchiveCreator(*got.file_sharing));
}

void FileSharingAPI::DownloadLinkArchive(GroupContext& c, const archive::ArchivePath& path,
                                         const std::string& creator) const {
  filebrowser::OpenedFile file;
  try {
    file = filebrowser::OpenStoredArchive(*deps_.archives, path, creator);
  } catch (const std::exception& e) {
    if (HasCode(e, archive::kErrArchiveNotReady)) return detail::Null(c, 409);
    if (HasCode(e, archive::kErrArchiveUnavailable)) return detail::Null(c, 404);
    deps_.log.Errorf("failed to download archive {}: {}", path.RelativePath(), e.what());
    return detail::Null(c, 500);
  }
  auto& h = c.Writer().Header();
  h.Set("Content-Disposition", filebrowser::ContentDispositionValue(path.name));
  h.Set("Cache-Control", "private");
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [&] {
    std::string mime = filebrowser::MimeTypeByExtension(filebrowser::ExtensionOf(path.name));
    return mime.empty() ? std::string("application/octet-stream") : mime;
  });
  c.Abort();
}

void FileSharingAPI::GuestDeleteArchive(GroupContext& c) const {
  auto target = GuestArchive(c);
  if (!target) return;
  auto& [got, path] = *target;
  DeleteLinkArchive(c, path, ArchiveCreator(*got.file_sharing));
}

void FileSharingAPI::DeleteLinkArchive(GroupContext& c, const archive::ArchivePath& path,
                                       const std::string& creator) const {
  try {
    deps_.archives->DeleteArchive(path, creator);
  } catch (const std::exception& e) {
    if (HasCode(e, archive::kErrArchiveUnavailable)) return detail::Null(c, 404);
    deps_.log.Errorf("failed to delete archive {}: {}", path.RelativePath(), e.what());
    return detail::Null(c, 500);
  }
  detail::Null(c, 200);
}

void FileSharingAPI::GuestGetStreaming(GroupContext& c) const {
  auto token = GuestAccess(c);
  if (!token) return;
  const std::string sp = c.Param("streamingPath");
  const auto slash = sp.rfind('/');
  const std::string media_dir = slash == std::string::npos ? "" : sp.substr(0, slash);
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(*token, media_dir, false);
  } catch (const std::exception& e) {
    return SendFileSharingError(c, e);
  }
  StreamLinkItem(c, got, sp);
}

void FileSharingAPI::StreamLinkItem(GroupContext& c, const model::FileSharingWithResource& got,
                                    const std::string& sp) const {
  const auto slash = sp.rfind('/');
  const std::string last = slash == std::string::npos ? sp : sp.substr(slash + 1);
  if (last != "vod.m3u8" && last != "media.mp4") {
    deps_.log.Infof("requested invalid streaming path {}", sp);
    return detail::ErrorBody(c, 400, "invalid path");
  }
  const auto root = SharedItemRoot(c, got);
  if (!root) return;
  if (!deps_.streaming) return Unavailable(c, "streaming is not available");
  const std::string media = model::drivepath::ToZDDriveFilePath(*deps_.service_paths, *got.resource_ph).String();
  // The streaming cache reads the media by its drive path: it must be the
  // file reached beneath the shared item, not one a link below it leads to.
  try {
    if (!deps_.files->SameItemBelow(*root, media)) {
      deps_.log.Warnf("media file {} leaves the shared item", media);
      return detail::ErrorBody(c, 403, "Forbidden");
    }
  } catch (const std::exception& e) {
    const int status = deps_.files->ErrToStatusCode(&e);
    deps_.log.Infof("media file {} not reachable in the shared item: {}", media, e.what());
    if (status == 403) return detail::ErrorBody(c, 403, "Forbidden");
    if (status == 404) return SendFileSharingError(c, filesharing::ErrResourceNotFound());
    return SendFileSharingError(c, filesharing::ErrUnknownResourceError());
  }
  std::string served;
  try {
    served = last == "vod.m3u8" ? deps_.streaming->Manifest(media) : deps_.streaming->Media(media);
  } catch (const std::exception& e) {
    if (HasCode(e, "ENOENT")) {
      deps_.log.Infof("media file {} not found: {}", media, e.what());
    } else if (HasCode(e, drivefiles::kErrUnsupported)) {
      deps_.log.Infof("unsupported media file {}: {}", media, e.what());
    } else {
      deps_.log.Errorf("failed to get streaming {}: {}", last == "vod.m3u8" ? "manifest" : "media", e.what());
    }
    return SendFileSharingError(c, e);
  }
  // The cache lies outside every drive, so it is served as a cache file,
  // not through the drive download (which refuses anything outside a drive).
  const int status = drivefiles::ServeCacheFile(c.Req(), c.Writer(), served, deps_.log);
  if (status != 200 && !c.Writer().HeaderWritten()) detail::Null(c, status);
  c.Abort();
}

void FileSharingAPI::GuestSearchResources(GroupContext& c) const {
  auto token = GuestAccess(c);
  if (!token) return;
  const std::string query = c.Query("query");
  const std::string type = c.Query("type");
  model::FileSharingWithResource got;
  try {
    got = deps_.links->GetFileSharingPublic(*token, "", true);
  } catch (const std::exception& e) {
    return SendFileSharingError(c, e);
  }
  if (!got.share_base_ph) return detail::ErrorBody(c, 500, "internal error");
  SearchLink(c, got, *got.share_base_ph, query, type);
}

void FileSharingAPI::SearchLink(GroupContext& c, const model::FileSharingWithResource& got,
                                const model::drivepath::PathHelper& start, const std::string& query,
                                const std::string& type, bool with_owners) const {
  if (!got.share_base_ph || !got.file_sharing) return detail::ErrorBody(c, 500, "internal error");
  if (!deps_.searcher) return detail::ErrorBody(c, 500, "internal error");
  auto root = SharedItemRoot(c, got);
  if (!root) return;
  std::vector<std::string> folders;
  try {
    if (deps_.search_paths) {
      folders = deps_.search_paths->Get(start, got.file_sharing->created_by_user.get());
    } else {
      folders = {model::drivepath::ToZDDriveFilePath(*deps_.service_paths, start).String()};
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get search paths: {}", e.what());
    return SendFileSharingError(c, e);
  }
  const model::drivepath::PathHelper base = *got.share_base_ph;
  filebrowser::search::SearchOpt opt;
  opt.opt.walk_root = std::move(*root);
  // The walk runs the transformation on several threads: the account names
  // are looked up once per numeric id, under a lock.
  std::mutex names_mu;
  std::map<std::string, std::string> names;
  opt.transform = [&](model::Item& item, const osext::FileInfo& info) {
    item.path =
        MapFileSharingFilePath(base, model::drivepath::ServiceFullPathToFilePath(*deps_.service_paths, item.path));
    if (!with_owners) return;
    const std::string uid = osext::GetUIDStrByFileInfo(&info);
    {
      std::lock_guard lock(names_mu);
      if (auto it = names.find(uid); it != names.end()) {
        item.owner_username = it->second;
        return;
      }
    }
    try {
      std::string name = model::LookupUsernameByUID(uid);
      std::lock_guard lock(names_mu);
      names.emplace(uid, name);
      item.owner_username = std::move(name);
    } catch (const std::exception& e) {
      deps_.log.Warnf("failed to get file owner: {}", e.what());
    }
  };
  std::vector<model::Item> hits;
  for (const auto& folder : folders) {
    auto r = deps_.searcher->SearchResources(folder, query, type, opt);
    if (r.status != 200) {
      deps_.log.Warnf("failed to search resources in path {}", folder);
      continue;
    }
    hits.insert(hits.end(), r.items.begin(), r.items.end());
  }
  if (with_owners) {
    if (auto owners = OwnerNames()) {
      model::Items all{std::move(hits)};
      all.FillOwnerInfo(*owners);
      hits = std::move(all.list);
    }
  }
  detail::AnswerText(c, 200, vask::meta::Marshal(responses::NewCollectionResponse(hits, responses::kBrief)));
}

}  // namespace sundrel::api::filesharingapi

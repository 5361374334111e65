// A link's content for signed-in users: the listing, downloads, prepared
// archives, streaming and search under "/v1/file-sharing/links/:linkId".
// Each route resolves the link as the caller may see it, then does what
// the guest route does with the link it reached by token.

#include <optional>
#include <string>
#include <utility>

#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/filesharingapi/internal.h"
#include "internal/archive/manager.h"
#include "internal/filesharing/errors.h"
#include "internal/filesharing/manager.h"

namespace sundrel::api::filesharingapi {

// The string is the ownership key of an archive, so its format must match between creating an
// archive and reaching it later. A link with id L gives "link:L", which everyone using this
// overload for that link shares.
std::string ArchiveCreator(const model::FileSharing& link) { return "link:" + link.id.String(); }

// Adds the user to the link's key: link L and user U give "link:L:user:U". The extra part keeps it
// different from the guest key of the same link.
std::string ArchiveCreator(const model::FileSharing& link, const model::User& user) {
  return "link:" + link.id.String() + ":user:" + user.basic.id.String();
}

// Shared first step of the signed-in content routes: resolves the link for this user and the given
// path inside it. Nothing is returned once an error is answered, so callers just stop.
std::optional<model::FileSharingWithResource> FileSharingAPI::SignedLink(GroupContext& c, const Signed& s,
                                                                         const std::string& sub,
                                                                         bool with_resource) const {
  const auto id = model::Uuid::Parse(c.Param("linkId"));
  if (!id) {
    detail::ErrorBody(c, 400, "invalid parameters");
    return std::nullopt;
  }
  deps_.log.Debugf("resource path {}", sub);
  try {
    if (!deps_.links) throw filesharing::ErrInternal();
    auto got = deps_.links->GetFileSharing(s.user, s.groups, *id, sub, with_resource);
    // Callers dereference file_sharing without a check when they build the archive owner, so an
    // empty one is turned into an error here.
    if (!got.file_sharing) throw filesharing::ErrInternal();
    return got;
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to get file-sharing link {} resource path {}: {}", id->String(), sub, e.what());
    SendFileSharingError(c, e);
    return std::nullopt;
  }
}

void FileSharingAPI::GetLinkResource(GroupContext& c) const {
  auto s = SignedIn(c, true);
  if (!s) return;
  deps_.log.Infof("user {} gets file-sharing link {} resource", s->user.basic.id.String(), c.Param("linkId"));
  // This route asks for the resource itself because the answer is built from it; the download,
  // archive, streaming and search routes pass false and work from the link.
  auto got = SignedLink(c, *s, c.Param("resourcePath"), true);
  if (!got) return;
  AnswerLinkResource(c, *got, true);
}

void FileSharingAPI::DownloadLinkResource(GroupContext& c) const {
  auto s = SignedIn(c, true);
  if (!s) return;
  deps_.log.Infof("user {} downloads file-sharing link {} resource", s->user.basic.id.String(), c.Param("linkId"));
  auto got = SignedLink(c, *s, c.Param("resourcePath"), false);
  if (!got) return;
  DownloadLinkItem(c, *got);
}

void FileSharingAPI::CreateArchive(GroupContext& c) const {
  auto s = SignedIn(c, true);
  if (!s) return;
  // SignedLink parses the id again, but it needs the path from the body. Checking here first means
  // a bad id is reported ahead of a bad async id or body.
  if (!model::Uuid::Parse(c.Param("linkId"))) {
    deps_.log.Errorf("decode link id failed: {}", c.Param("linkId"));
    return detail::ErrorBody(c, 400, "invalid parameters");
  }
  model::Uuid async_id = model::kNilUuid;
  // The async id is optional: an absent or empty one leaves the nil id, while a malformed one is
  // refused with 400 instead of being treated as absent.
  if (const std::string text = c.Query("asyncId"); !text.empty()) {
    auto parsed = model::Uuid::Parse(text);
    if (!parsed) return detail::ErrorBody(c, 400, "invalid async id");
    async_id = *parsed;
  }
  const auto req = detail::BindArchiveReq(c, deps_.log);
  if (!req) return;
  deps_.log.Infof("user {} creates file-sharing link {} resource archive", s->user.basic.id.String(), c.Param("linkId"));
  auto got = SignedLink(c, *s, req->resource_path, false);
  if (!got) return;
  // The archive belongs to this user through this link: neither another
  // user of the link nor this user through another link reaches it.
  CreateLinkArchive(c, *got, *req, ArchiveCreator(*got->file_sharing, s->user), async_id, &s->user);
}

// Common part of downloading and deleting a prepared archive. The caller's access to the link is
// settled before the archive path is looked at, and the result pairs the verified path with the
// same owner key that CreateArchive used. The verb serves only the log line.
std::optional<std::pair<archive::ArchivePath, std::string>> FileSharingAPI::SignedArchive(GroupContext& c,
                                                                                        const char* verb) const {
  auto s = SignedIn(c, true);
  if (!s) return std::nullopt;
  deps_.log.Infof("user {} {} file-sharing link {} resource archive", s->user.basic.id.String(), verb,
                  c.Param("linkId"));
  auto got = SignedLink(c, *s, "", false);
  if (!got) return std::nullopt;
  if (!deps_.archives) {
    detail::Null(c, 500);
    return std::nullopt;
  }
  const std::string text = c.Param("archivePath");
  try {
    return std::pair{deps_.archives->VerifyArchivePath(text), ArchiveCreator(*got->file_sharing, s->user)};
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to verify archive path {}: {}", text, e.what());
    // Whatever the reason for the rejection, the client sees the same 403; the detail stays in the
    // log.
    detail::ErrorBody(c, 403, "Forbidden");
    return std::nullopt;
  }
}

void FileSharingAPI::DownloadArchive(GroupContext& c) const {
  if (auto target = SignedArchive(c, "downloads")) DownloadLinkArchive(c, target->first, target->second);
}

void FileSharingAPI::DeleteArchive(GroupContext& c) const {
  if (auto target = SignedArchive(c, "deletes")) DeleteLinkArchive(c, target->first, target->second);
}

void FileSharingAPI::GetStreaming(GroupContext& c) const {
  auto s = SignedIn(c, true);
  if (!s) return;
  const std::string sp = c.Param("streamingPath");
  deps_.log.Infof("user {} gets file-sharing link {} streaming file", s->user.basic.id.String(), c.Param("linkId"));
  // The link is resolved for the folder part only, while the full streaming path goes on to
  // StreamLinkItem. For "clips/a/index.m3u8" the last slash is at 7, so the folder is "clips/a"; a
  // name without a slash gives an empty folder.
  const auto slash = sp.rfind('/');
  auto got = SignedLink(c, *s, slash == std::string::npos ? "" : sp.substr(0, slash), false);
  if (!got) return;
  StreamLinkItem(c, *got, sp);
}

void FileSharingAPI::SearchResources(GroupContext& c) const {
  auto s = SignedIn(c, true);
  if (!s) return;
  if (!model::Uuid::Parse(c.Param("linkId"))) {
    deps_.log.Errorf("link id '{}' parse failed", c.Param("linkId"));
    return detail::ErrorBody(c, 400, "invalid parameter");
  }
  const std::string location = c.Query("location");
  const std::string query = c.Query("query");
  const std::string type = c.Query("type");
  deps_.log.Infof("user {} searches resources in file-sharing link {}", s->user.basic.id.String(), c.Param("linkId"));
  deps_.log.Debugf("location {}, query {}, search type {}", location, query, type);
  auto got = SignedLink(c, *s, location, false);
  if (!got) return;
  // The search starts from this path and dereferences it on the next line, so a link resolved
  // without one ends in a 500.
  if (!got->resource_ph) return detail::ErrorBody(c, 500, "internal error");
  SearchLink(c, *got, *got->resource_ph, query, type, true);
}

}  // namespace sundrel::api::filesharingapi

#pragma once

// The share-link routes under "/api/v1/file-sharing": the console-wide
// feature switch and its events, link management for signed-in users, and
// the guest routes under "public/" for holders of a link token.
//
//   auto api = filesharingapi::New({.base = base, .services = services, .links = links, ...});
//   filesharingapi::RegisterV1FileSharing(root, api, owner_guard, placeholder);
//   events::RegisterSubscribeFunc("fileSharing.feature.change", api->FeatureSubscribeFunc());
//
// Every error reaches the client through SendFileSharingError, which tells
// errors by their codes, never by their texts. Link tokens, access tokens
// and passwords never reach a log: request bodies are logged only in their
// log forms, links by id. Guest archives belong to the link that made them
// (the archive's creator is the link id): another link, or an access token
// of another link, finds nothing (404). Every handler answers and never
// throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/drivefiles/media.h"
#include "internal/api/filesharingapi/errors.h"
#include "internal/archive/archive_path.h"
#include "internal/api/frame/base.h"
#include "internal/model/drivepath/path.h"
#include "internal/model/basic.h"
#include "internal/model/file_sharing.h"
#include "pkg/events/broker.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::shared {
class ClientNotifier;
class Services;
}
namespace sundrel::api::events {
class Subscription;
}
namespace sundrel::archive {
class Manager;
}
namespace sundrel::eventcenter {
class EventCenter;
}
namespace sundrel::filebrowser {
class ArchiveStore;
class Client;
struct ArchiveOpt;
struct WalkRoot;
}
namespace sundrel::filebrowser::search {
class Paths;
class Searcher;
}
namespace sundrel::filesharing {
class Manager;
class AccessManager;
class AttemptGuard;
}  // namespace sundrel::filesharing

namespace sundrel::api::filesharingapi {

inline constexpr std::string_view kFeatureEventType = "fileSharing.feature.change";
inline constexpr std::size_t kFeatureQueueSize = 32;

// The addresses of "fileSharing.trustedProxies" in canonical text form;
// absent or null reads as none. Throws kind invalid naming the key for
// anything but a list of IP address texts.
std::vector<std::string> ParseTrustedProxies(const nlohmann::json& value);
// The address a guest's attempts are counted and reported under: the
// connection's peer (`peer` as "ip:port" or "[ip]:port"), or, only when that
// peer is one of the `trusted` proxies, the last "X-Forwarded-For" entry,
// which any client can set. "unknownIP" when the chosen text is no address.
std::string GuestClientAddress(std::string_view peer, std::string_view forwarded_for,
                               const std::vector<std::string>& trusted);

// The one mapping from errors to answers of every file-sharing route.
void SendFileSharingError(vask::http::router::GroupContext& c, const std::exception& err);

// A drive file path shown inside the link whose shared item is `base`:
// /A/B/c.txt becomes B/c.txt for the item /A/B, and /A/B becomes B.
std::string MapFileSharingFilePath(const model::drivepath::PathHelper& base, const std::string& file_path);

// The archive request body of the guest and link archive routes.
struct CreateArchiveReq {
  std::string resource_path;
  std::string algo;  // required, not blank
  std::vector<std::string> files;
};
// The entries of an archive request relative to the requested folder: for
// a request on the shared item itself ("" or "/") each entry must begin with
// "/<item name>" and loses it; otherwise the list passes unchanged. Throws
// "file <entry>: invalid path" (ErrInvalidPath) for an entry outside.
std::vector<std::string> ParseFileSharingArchiveFiles(const CreateArchiveReq& req, const model::drivepath::PathHelper& item);

// The request bodies of link creation and update, with their log forms.
struct CreateSharingReq {
  std::string type;
  model::Time expires_at{};
  std::int64_t access_limit = 0;
  std::string password;
  std::string path;
  std::optional<std::vector<model::Uuid>> shared_with;
  // Throws "invalid request body: <cause>" (ErrInvalidRequestBody).
  static CreateSharingReq Parse(std::string_view body);
  // {"AccessLimit","ExpiresAt","Password","Path","SharedWith","Type"}; a
  // given password reads "<erased>".
  std::string String() const;
};
struct UpdateSharingReq {
  std::optional<std::int64_t> access_limit;
  std::optional<std::string> password;
  std::optional<std::vector<model::Uuid>> shared_with;
  static UpdateSharingReq Parse(std::string_view body);
  // Only the keys present; "Password" is always "<erased>".
  std::string String() const;
};
// The guest authentication body.
struct AuthPublicReq {
  std::string auth_type;
  std::string username;
  std::string password;
  std::string access_token;
  bool remember_me = false;
  static AuthPublicReq Parse(std::string_view body);
  // {"AccessToken","AuthType","Password","RememberMe"}; secrets "<erased>".
  std::string String() const;
};

// Published on every link change, for the "file.shareLink.change" events.
enum class FileSharingEventAction : int { kCreated = 0, kUpdated = 1, kDeleted = 2 };
struct FileSharingEvent {
  FileSharingEventAction action = FileSharingEventAction::kCreated;
  std::string drive_id;
  std::string path;  // the link's resource path inside its drive
};
using LinkBroker = sundrel::events::Broker<FileSharingEvent>;

struct FileSharingFeatureEvent {
  bool enabled = false;
};
using FeatureBroker = sundrel::events::Broker<FileSharingFeatureEvent>;

// The file activity journal for link changes; logs its own failures.
class LinkActivities {
 public:
  virtual ~LinkActivities() = default;
  virtual void ReportCreateShareLink(const std::string& user_id, const std::string& full_path) = 0;
  virtual void ReportUpdateShareLink(const std::string& user_id, const std::string& full_path) = 0;
  virtual void ReportRemoveShareLink(const std::string& user_id, const std::string& full_path) = 0;
};

struct Deps {
  vask::logger::Logger log;                       // topic "api"
  std::shared_ptr<const frame::ApiBase> base;     // login user, error bodies
  // The database handle of the feature switch, asked at each use; null (or
  // no handle): the switch cannot be read or stored (500).
  std::function<std::shared_ptr<vask::database::DB>()> raw_db;
  std::shared_ptr<shared::Services> services;     // users and groups
  std::shared_ptr<filesharing::Manager> links;    // required
  // The pools' service paths, where the shared items lie. Required; they
  // outlive the API.
  const zdpath::ServicePaths* service_paths = nullptr;
  std::shared_ptr<filesharing::AccessManager> access;  // null: guest auth answers 500
  std::shared_ptr<filesharing::AttemptGuard> attempts;  // null: failures are not counted
  std::shared_ptr<archive::Manager> archives;     // null: archive routes answer 500
  std::shared_ptr<const filebrowser::Client> files;  // null: downloads answer 500
  std::shared_ptr<const filebrowser::search::Paths> search_paths;  // null: the shared item itself
  std::shared_ptr<const filebrowser::search::Searcher> searcher;  // null: search answers 500
  std::shared_ptr<drivefiles::ThumbnailManager> thumbnails;  // null: thumbnails answer 503
  std::shared_ptr<drivefiles::StreamingManager> streaming;   // null: streaming answers 503
  std::shared_ptr<drivefiles::AttachmentNotifier> attachments;  // null: made thumbnails are not announced
  // The progress and end of archives signed-in users make through links;
  // null: not announced.
  std::shared_ptr<shared::ClientNotifier> notifier;
  std::shared_ptr<eventcenter::EventCenter> events;  // null: nothing reported
  std::shared_ptr<LinkActivities> activities;        // null: nothing journaled
  std::shared_ptr<LinkBroker> link_events;           // null: a broker of its own
  // Whether the console core is recent enough for IP tracking; null reads
  // as unsupported. It decides only whether authentications are reported:
  // failed passwords are counted either way.
  std::function<bool()> ip_tracking_supported;
  std::string manifest_version;  // "version" of the manifest section
  // Proxies whose "X-Forwarded-For" names the guest (ParseTrustedProxies);
  // empty: the connection's peer is the guest.
  std::vector<std::string> trusted_proxies;
  // Runs work the answer does not wait for. Null: a detached thread.
  std::function<void(std::function<void()>)> spawn;
};

class FileSharingAPI {
 public:
  // Throws (kind internal) without `deps.service_paths`.
  explicit FileSharingAPI(Deps deps);

  const std::shared_ptr<LinkBroker>& LinkEvents() const { return link_events_; }
  const std::shared_ptr<FeatureBroker>& FeatureEvents() const { return feature_events_; }

  // The feature guard: 403 "ErrFileSharingNotEnabled" while the switch is off.
  void Middleware(vask::http::router::GroupContext& c) const;

  // Switch and info.
  void FileSharingInfo(vask::http::router::GroupContext& c) const;
  void EnableFileSharing(vask::http::router::GroupContext& c) const;
  void DisableFileSharing(vask::http::router::GroupContext& c) const;
  // The source of "fileSharing.feature.change" subscriptions.
  std::shared_ptr<events::Subscription> SubscribeFeatureEvents(const vask::ctx::Context& ctx,
                                                               const nlohmann::json& condition) const;

  // Link management.
  void CreateLink(vask::http::router::GroupContext& c) const;
  void GetLink(vask::http::router::GroupContext& c) const;
  void UpdateLink(vask::http::router::GroupContext& c) const;
  void DeleteLink(vask::http::router::GroupContext& c) const;
  void GetLinksByURLPath(vask::http::router::GroupContext& c) const;
  void GetAllLinks(vask::http::router::GroupContext& c) const;
  void GetLinksSharedWithUser(vask::http::router::GroupContext& c) const;

  // Guests.
  void GuestDriveInfo(vask::http::router::GroupContext& c) const;
  void GuestLinkInfo(vask::http::router::GroupContext& c) const;
  void GuestAuth(vask::http::router::GroupContext& c) const;
  void GuestGetLinkResource(vask::http::router::GroupContext& c) const;
  void GuestDownloadLinkResource(vask::http::router::GroupContext& c) const;
  void GuestCreateArchive(vask::http::router::GroupContext& c) const;
  void GuestDownloadArchive(vask::http::router::GroupContext& c) const;
  void GuestDeleteArchive(vask::http::router::GroupContext& c) const;
  void GuestCheckArchiveTaskStatus(vask::http::router::GroupContext& c) const;
  void GuestGetStreaming(vask::http::router::GroupContext& c) const;
  void GuestSearchResources(vask::http::router::GroupContext& c) const;

  // A link's content for a signed-in user who may see the link.
  void GetLinkResource(vask::http::router::GroupContext& c) const;
  void DownloadLinkResource(vask::http::router::GroupContext& c) const;
  void CreateArchive(vask::http::router::GroupContext& c) const;
  void DownloadArchive(vask::http::router::GroupContext& c) const;
  void DeleteArchive(vask::http::router::GroupContext& c) const;
  void GetStreaming(vask::http::router::GroupContext& c) const;
  void SearchResources(vask::http::router::GroupContext& c) const;

 private:
  struct Signed;
  // The switch as stored; no settings row, or no value in it, reads as off.
  // None once a database failure has been answered.
  std::optional<bool> ReadEnabled(vask::http::router::GroupContext& c) const;
  std::optional<Signed> SignedIn(vask::http::router::GroupContext& c, bool with_groups) const;
  // Stores the switch; false when there was no settings row to store it in.
  bool SetEnabled(bool enabled) const;
  // Stores the switch and answers a failure; false once answered.
  bool StoreSwitch(vask::http::router::GroupContext& c, bool enabled) const;
  void ReportSwitch(const std::string& user_id, bool enabled) const;
  void Spawn(std::function<void()> work) const;
  // A handle on the shared item, opened beneath its drive without following
  // any link, when the requested item lies at or below it; none after
  // answering (403 for an item that is or became a link or lies below one,
  // 404 for a missing one; no answer names a server path).
  std::optional<filebrowser::WalkRoot> SharedItemRoot(vask::http::router::GroupContext& c,
                                                      const model::FileSharingWithResource& got) const;
  // A1 to A3: the link token, or none after answering.
  std::optional<std::string> GuestAccess(vask::http::router::GroupContext& c) const;
  // The link and the archive of a guest's archive route, or none after
  // answering.
  std::optional<std::pair<model::FileSharingWithResource, archive::ArchivePath>> GuestArchive(
      vask::http::router::GroupContext& c) const;
  void ReportAuthAttempt(const std::string& token, const std::string& address, bool ok) const;
  void RemoveAfterAttempts(const std::string& token, const std::string& address) const;
  // The link as the signed-in user sees it at `sub`, or none after
  // answering.
  std::optional<model::FileSharingWithResource> SignedLink(vask::http::router::GroupContext& c, const Signed& s,
                                                           const std::string& sub, bool with_resource) const;
  // The archive a signed-in archive route names and who it must belong to,
  // or none after answering.
  std::optional<std::pair<archive::ArchivePath, std::string>> SignedArchive(vask::http::router::GroupContext& c,
                                                                            const char* verb) const;
  // What a link's content routes do once the link and the item are known;
  // the guest and the signed-in routes share them. An archive belongs to
  // `creator`, who alone may fetch or delete it. `with_owners`: the items
  // carry their owners' full names (signed-in users; guests see none).
  void AnswerLinkResource(vask::http::router::GroupContext& c, model::FileSharingWithResource& got,
                          bool with_owners = false) const;
  void DownloadLinkItem(vask::http::router::GroupContext& c, const model::FileSharingWithResource& got) const;
  // `notified`: the signed-in user told of the archive's progress and end
  // (none for a guest).
  void CreateLinkArchive(vask::http::router::GroupContext& c, const model::FileSharingWithResource& got,
                         const CreateArchiveReq& req, const std::string& creator, const model::Uuid& id,
                         const model::User* notified) const;
  void DownloadLinkArchive(vask::http::router::GroupContext& c, const archive::ArchivePath& path,
                           const std::string& creator) const;
  void DeleteLinkArchive(vask::http::router::GroupContext& c, const archive::ArchivePath& path,
                         const std::string& creator) const;
  // `streaming_path`: the item's path inside the link, then "/vod.m3u8" or
  // "/media.mp4".
  void StreamLinkItem(vask::http::router::GroupContext& c, const model::FileSharingWithResource& got,
                      const std::string& streaming_path) const;
  void SearchLink(vask::http::router::GroupContext& c, const model::FileSharingWithResource& got,
                  const model::drivepath::PathHelper& start, const std::string& query, const std::string& type,
                  bool with_owners = false) const;
  // The directory's account-name to full-name map; none (logged) when the
  // directory does not answer.
  std::optional<model::OwnerMap> OwnerNames() const;
  // The download layer's status; answered already unless 200 or 202.
  int ServeFile(vask::http::router::GroupContext& c, const std::string& os_path, const filebrowser::ArchiveOpt& opt) const;
  // The download of the link's requested item through ServeFile, walked
  // from the shared item's handle, so that no link leads the download out of
  // the shared item. Answered already unless 200 or 202 (a 202 still needs
  // its body).
  int ServeLinkItem(vask::http::router::GroupContext& c, const model::FileSharingWithResource& got,
                    const filebrowser::ArchiveOpt& opt) const;

  Deps deps_;
  std::shared_ptr<LinkBroker> link_events_;
  std::shared_ptr<FeatureBroker> feature_events_;
  // The background work started without a spawner; joined when the handler
  // goes.
  mutable vask::workers::TaskGroup background_;
};

std::shared_ptr<FileSharingAPI> New(Deps deps);

// Registers every route of the group "/v1/file-sharing" under `root`: the
// switch routes, the management and guest routes behind the feature guard,
// and the signed-in content routes. `placeholder` answers routes whose
// handler is not built (none at present).
void RegisterV1FileSharing(vask::http::router::RouteGroup& root, std::shared_ptr<FileSharingAPI> api,
                           vask::http::router::GroupHandler owner_guard,
                           const std::function<vask::http::router::GroupHandler(std::string_view handler)>& placeholder);

}  // namespace sundrel::api::filesharingapi

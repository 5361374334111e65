// The feature switch, its events and the link management routes.

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/events/session.h"
#include "internal/api/filesharingapi/errors.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/filesharingapi/internal.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/services.h"
#include "internal/model/drivepath/errors.h"
#include "internal/eventcenter/center.h"
#include "internal/filesharing/errors.h"
#include "internal/filesharing/manager.h"
#include "proto/sysevent/settings_sharedLinks.pb.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"

namespace sundrel::api::filesharingapi {

namespace {

// A link's drive that does not exist is a 404 like a missing item; the
// rest as every share-link route answers it.
void SendLinkError(GroupContext& c, const std::exception& e) {
  // The code is tested before the general mapping because SendFileSharingError would otherwise
  // choose the answer. Routes that call that function directly do not get this special case.
  if (HasCode(e, model::drivepath::kErrDriveNotFound)) return detail::ErrorBody(c, 404, "drive not found");
  SendFileSharingError(c, e);
}

// A template because the routes list two record types: GetLinksByURLPath passes plain links, while
// GetAllLinks and GetLinksSharedWithUser pass links with their resources. Both leave here in the
// brief view.
template <class Range>
void Collection(GroupContext& c, const Range& records) {
  detail::AnswerText(c, 200, vask::meta::Marshal(responses::NewCollectionResponse(records, responses::kBrief)));
}

// The link id of the route; nothing once 400 is answered.
std::optional<model::Uuid> LinkIDParam(GroupContext& c, const vask::logger::Logger& log) {
  auto id = model::Uuid::Parse(c.Param("linkId"));
  if (!id) {
    // The failure is logged and answered here, so a caller that gets nothing must return without
    // writing a second answer.
    log.Errorf("parse uuid failed: {}", "invalid UUID");
    detail::ErrorBody(c, 400, "invalid paramaters");
  }
  return id;
}

// Writes the status without a body, so it does not go through the detail helpers, which send JSON
// text. The abort keeps later handlers of the chain from running after the answer.
void NoContent(GroupContext& c) {
  c.Writer().WriteHeader(204);
  c.Abort();
}

// Joins both names with a space and trims the ends, so a missing part leaves no stray blank. "Ann"
// with an empty last name gives "Ann ", where b is 0 and e is 2, and the result is "Ann". If both
// names are blank, the first search finds nothing and the result is empty; without that return,
// substr would be called with npos and throw.
std::string UserName(const model::User& u) {
  std::string s = u.first_name + " " + u.last_name;
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Adapts the typed feature broker to the generic event interface, so a switch change can be
// delivered over the shared subscription route. Publishing an enabled switch reaches the
// subscriber as {"enabled": true}.
class FeatureSubscription final : public events::Subscription {
 public:
  explicit FeatureSubscription(std::shared_ptr<sundrel::events::Subscription<FileSharingFeatureEvent>> sub)
      : sub_(std::move(sub)) {}
  void Close() override { sub_->Close(); }
  events::EventValue NextEvent(const vask::ctx::Context& ctx) override {
    try {
      // Takes the next queued switch change, with ctx handed on to the wait. An Error is wrapped
      // with a message but keeps its kind, so callers can still tell the cases apart by kind;
      // other exceptions pass through unchanged.
      FileSharingFeatureEvent e = sub_->Recv(ctx);
      return events::EventValue(nlohmann::json{{"enabled", e.enabled}});
    } catch (const Error& e) {
      throw Error(e.kind(), "receive feature event failed", e);
    }
  }

 private:
  std::shared_ptr<sundrel::events::Subscription<FileSharingFeatureEvent>> sub_;
};

}  // namespace

// The broker initializer reads deps_, not the moved-from parameter, so deps_ has to stay declared
// before link_events_ in the class: members are initialized in declaration order. A link broker
// handed in is shared with whoever else holds it, while the feature broker is created here for
// each instance.
FileSharingAPI::FileSharingAPI(Deps deps)
    : deps_(std::move(deps)),
      link_events_(deps_.link_events ? deps_.link_events : std::make_shared<LinkBroker>()),
      feature_events_(std::make_shared<FeatureBroker>()) {
  // The link routes dereference service_paths without a check of their own, so construction is
  // refused when it is missing.
  if (!deps_.service_paths) throw vask::errors::Internal("the file-sharing API needs the service paths");
}

std::shared_ptr<FileSharingAPI> New(Deps deps) { return std::make_shared<FileSharingAPI>(std::move(deps)); }

// Runs work outside the request, on the injected spawner if there is one and otherwise on the
// object's own background runner. The exception guard wraps the work before that choice, so both
// ways log a failed task in the same manner.
void FileSharingAPI::Spawn(std::function<void()> work) const {
  // The logger is captured by value, so the guard itself needs nothing from this object. Whatever
  // the work captures remains the caller's concern.
  auto guarded = [work = std::move(work), log = deps_.log] {
    try {
      work();
    } catch (const std::exception& e) {
      log.Errorf("file-sharing background work failed: {}", e.what());
    }
  };
  if (deps_.spawn) return deps_.spawn(std::move(guarded));
  // The stop token is ignored, so a stop request does not interrupt work that has already begun.
  background_.Start([guarded = std::move(guarded)](std::stop_token) { guarded(); });
}

// --- feature switch -----------------------------------------------------------

std::optional<bool> FileSharingAPI::ReadEnabled(GroupContext& c) const {
  try {
    auto db = deps_.raw_db ? deps_.raw_db() : nullptr;
    // Thrown inside the try so that a missing database takes the same path as a failed query: one
    // log line and a 500.
    if (!db) throw Error(Kind::kUnavailable, "no database");
    auto row = db->QueryRow("SELECT file_sharing_enabled FROM settings LIMIT 1");
    // No settings row and a NULL column both read as false, meaning switched off. That differs
    // from nullopt, which says the read itself failed and the 500 is already written; callers must
    // test the optional before its value.
    return row && !row->IsNull(0) && row->Get<bool>(0);
  } catch (const std::exception& e) {
    deps_.log.Errorf("read file_sharing_enabled flag failed: {}", e.what());
    detail::ErrorBody(c, 500, "internal server error");
    return std::nullopt;
  }
}

// Gate in front of the link and guest routes. The switch is read from the database on each
// request, so a change applies to the next request without a restart. Neither early return calls
// Next, so the route handler behind it does not run.
void FileSharingAPI::Middleware(GroupContext& c) const {
  auto enabled = ReadEnabled(c);
  if (!enabled) return;
  if (!*enabled) {
    detail::Answer(c, 403, frame::ErrorResponse("file sharing not enabled", kErrFileSharingNotEnabled, std::nullopt));
    return;
  }
  c.Next();
}

// Reports the switch itself and therefore answers 200 with {"enabled": false} when it is off,
// where Middleware would answer 403.
void FileSharingAPI::FileSharingInfo(GroupContext& c) const {
  auto enabled = ReadEnabled(c);
  if (!enabled) return;
  detail::Answer(c, 200, {{"enabled", *enabled}});
}

bool FileSharingAPI::SetEnabled(bool enabled) const {
  auto db = deps_.raw_db ? deps_.raw_db() : nullptr;
  if (!db) throw Error(Kind::kUnavailable, "no database");
  // The result tells whether a row was updated, not what the switch now holds. With one settings
  // row the count is 1 and the result is true; with an empty table it is 0 and the result is
  // false, which StoreSwitch turns into an error.
  return db->Exec("UPDATE settings SET file_sharing_enabled = $1 WHERE 1 = 1", {enabled}) > 0;
}

// Returns true only when the new value is stored. On false the 500 has already been sent, so the
// enable and disable routes simply return, and neither the feature event nor the report goes out
// for a change that was not stored.
bool FileSharingAPI::StoreSwitch(GroupContext& c, bool enabled) const {
  bool stored = false;
  try {
    stored = SetEnabled(enabled);
  } catch (const std::exception& e) {
    deps_.log.Errorf("update file_sharing_enabled flag failed: {}", e.what());
    detail::ErrorBody(c, 500, "internal server error");
    return false;
  }
  if (!stored) {
    // An update of no row would leave the switch where it was behind a
    // success.
    deps_.log.Errorf("update file_sharing_enabled flag failed: no settings row");
    detail::ErrorBody(c, 500, "file sharing setting not stored: no settings row");
    return false;
  }
  return true;
}

// Runs as background work after the 204 has been sent, so nothing here can change the answer. A
// failed user lookup is logged and ends the report, since the event must name who made the change.
void FileSharingAPI::ReportSwitch(const std::string& user_id, bool enabled) const {
  model::User user;
  try {
    if (!deps_.services) throw Error(Kind::kUnavailable, "no user service");
    // The stored record holds no name: the directory's record gives it.
    const auto id = model::Uuid::Parse(user_id);
    if (!id) throw Error(Kind::kInvalid, "invalid user id");
    user = deps_.services->GetUserDetails(*id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user {} for file sharing {} event failed: {}", user_id, enabled ? "enabled" : "disabled",
                     e.what());
    return;
  }
  // Without an event center there is nobody to report to. Otherwise the same change is built in
  // two forms, a legacy record and a protobuf message, and both go out in one call; a change to
  // the name or user id has to be made in both.
  if (!deps_.events) return;
  const std::string name = UserName(user);
  model::SysEvent legacy;
  legacy.type = enabled ? "fileSharingEnabled" : "fileSharingDisabled";
  model::SysEventDataParam param;
  param.id = user.basic.id.String();
  param.text = name;
  legacy.data.params.emplace("user", param);
  std::unique_ptr<google::protobuf::Message> message;
  // Each direction has its own message type, so the branches fill the same fields separately and
  // meet again in the base pointer.
  if (enabled) {
    auto m = std::make_unique<sysevent::SharedLinksPermissionEnabledV1>();
    m->mutable_data()->set_user(name);
    m->mutable_panel_data()->mutable_performedby()->set_id(user.basic.id.String());
    message = std::move(m);
  } else {
    auto m = std::make_unique<sysevent::SharedLinksPermissionDisabledV1>();
    m->mutable_data()->set_user(name);
    m->mutable_panel_data()->mutable_performedby()->set_id(user.basic.id.String());
    message = std::move(m);
  }
  deps_.events->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
}

// The order matters: the value is stored first, then the client is answered, and only then are
// subscribers told, so no one hears of a switch that was not saved.
void FileSharingAPI::EnableFileSharing(GroupContext& c) const {
  if (!StoreSwitch(c, true)) return;
  NoContent(c);
  feature_events_->Publish({.enabled = true});
  // The id is copied out of the request now because the spawned work may run after this handler
  // has returned, when the context can no longer be used.
  const std::string user_id = frame::GetUserID(c.Context());
  Spawn([this, user_id] { ReportSwitch(user_id, true); });
}

void FileSharingAPI::DisableFileSharing(GroupContext& c) const {
  if (!StoreSwitch(c, false)) return;
  try {
    if (!deps_.links) throw Error(Kind::kUnavailable, "no share-link manager");
    // The switch is already off at this point, so Middleware turns new link requests away while
    // the links are being deleted. If the deletion throws, the route answers 500 and returns
    // before the feature event and the report.
    deps_.links->DeleteAllFileSharings();
  } catch (const std::exception& e) {
    deps_.log.Errorf("delete all filesharing failed: {}", e.what());
    return detail::ErrorBody(c, 500, "internal server error");
  }
  NoContent(c);
  feature_events_->Publish({.enabled = false});
  const std::string user_id = frame::GetUserID(c.Context());
  Spawn([this, user_id] { ReportSwitch(user_id, false); });
}

std::shared_ptr<events::Subscription> FileSharingAPI::SubscribeFeatureEvents(const vask::ctx::Context&,
                                                                              const nlohmann::json&) const {
  return std::make_shared<FeatureSubscription>(feature_events_->Subscribe(kFeatureQueueSize));
}

// --- signed-in users ----------------------------------------------------------

std::optional<FileSharingAPI::Signed> FileSharingAPI::SignedIn(GroupContext& c, bool with_groups) const {
  // A missing or malformed id becomes the nil id instead of failing here. The check below then
  // throws an access error, so both cases meet a failed lookup in one catch, which alone decides
  // between 403 and the general error.
  auto id = model::Uuid::Parse(frame::GetUserID(c.Context())).value_or(model::kNilUuid);
  Signed s;
  try {
    if (id.IsNil()) throw frame::ErrAccess();
    if (!deps_.services) throw Error(Kind::kUnavailable, "no user service");
    s.user = deps_.services->GetUserDetails(id);
  } catch (const std::exception& e) {
    // No id, a malformed one or one that names no user is the caller's
    // mistake, answered as the other signed-in routes answer it.
    if (frame::CallerLookupStatus(e) == 403) {
      deps_.log.Warnf("no user for the request's id {}: {}", id.String(), e.what());
      detail::ErrorBody(c, 403, "Forbidden");
      return std::nullopt;
    }
    deps_.log.Errorf("failed to get user {}: {}", id.String(), e.what());
    SendFileSharingError(c, filesharing::ErrFailedToGetUserData());
    return std::nullopt;
  }
  if (with_groups) {
    try {
      // Groups are best effort: if the lookup fails, the caller goes on with an empty list and is
      // judged as a user without groups. CreateLink passes false and loads them itself after
      // validating the body.
      s.groups = model::IdTexts(deps_.services->GetGroupIDsByUserID(id));
    } catch (const std::exception& e) {
      deps_.log.Warnf("get group ids of user {} failed: {}", id.String(), e.what());
    }
  }
  return s;
}

namespace {

// Share-relative paths for the resource of each link; owners from the
// directory when it answers.
void TransformResources(const zdpath::ServicePaths& paths, std::vector<model::FileSharingWithResource>& links,
                        shared::Services* services,
                        const vask::logger::Logger& log) {
  // Filled at the first link that needs it and then reused. If the first of three links has no
  // resource, the directory is asked at the second, and the third uses the same map. An empty
  // optional means there are no owner names, and the paths are still mapped.
  std::optional<model::OwnerMap> owners;
  for (auto& l : links) {
    // Both parts are needed: the resource holds the paths to rewrite, and the base is what they
    // are made relative to. A link lacking either is left as it is.
    if (!l.resource || !l.share_base_ph) continue;
    if (!owners && services) {
      try {
        owners = services->GetUserFullNameMap();
      } catch (const std::exception& e) {
        log.Warnf("get users from nlpgo err: {}", e.what());
      }
    }
    if (owners) {
      try {
        l.resource->FillOwnerInfoV2(*owners);
      } catch (const std::exception& e) {
        log.Warnf("fill owner info err: {}", e.what());
      }
    }
    const model::drivepath::PathHelper base = *l.share_base_ph;
    l.resource->MapPath(
        [&base, &paths](const std::string& p) {
          // Two conversions in this order: the full service path becomes a path on its drive, then
          // that is expressed relative to the shared item. The base is a drive path too, so the
          // first step cannot be skipped.
          return MapFileSharingFilePath(base, model::drivepath::ServiceFullPathToFilePath(paths, p));
        });
  }
}

}  // namespace

void FileSharingAPI::CreateLink(GroupContext& c) const {
  auto s = SignedIn(c, false);
  if (!s) return;
  CreateSharingReq req;
  try {
    req = CreateSharingReq::Parse(c.Req().body);
  } catch (const std::exception& e) {
    return detail::ErrorBody(c, 400, e.what());
  }
  // Drive paths are separated by "/" only; a backslash would name another
  // drive or item than the one the client sees.
  if (req.path.find('\\') != std::string::npos) return SendFileSharingError(c, ErrInvalidPath());
  deps_.log.Infof("user {} creates file-sharing link", s->user.basic.id.String());
  deps_.log.Debugf("payload: {}", req.String());
  try {
    // Groups are loaded only now, so a request refused for its body or path costs no group lookup.
    // SignedIn has already thrown for a missing user service, which makes the plain dereference
    // valid here.
    s->groups = model::IdTexts(deps_.services->GetGroupIDsByUserID(s->user.basic.id));
  } catch (const std::exception& e) {
    deps_.log.Warnf("get group ids of user {} failed: {}", s->user.basic.id.String(), e.what());
  }
  filesharing::CreateOptions opts;
  opts.type = req.type;
  opts.user = s->user;
  opts.group_ids = s->groups;
  opts.expires_at = req.expires_at;
  opts.path = req.path;
  opts.access_limit = req.access_limit;
  opts.password = req.password;
  if (req.shared_with) opts.shared_with = *req.shared_with;
  model::FileSharingWithResource made;
  try {
    made = deps_.links->CreateFileSharing(opts);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to create file-sharing link: {}", e.what());
    return SendLinkError(c, e);
  }
  // The answer goes out before the activity report and the link event, both of which need a link
  // that exists. The report is also skipped when the manager returned no path for the item.
  detail::Single(c, 200, *made.file_sharing);
  if (deps_.activities && made.resource_ph) {
    deps_.activities->ReportCreateShareLink(s->user.basic.id.String(), made.resource_ph->FileFullPath());
  }
  link_events_->Publish({FileSharingEventAction::kCreated, made.file_sharing->DriveID(), made.file_sharing->resource_path});
  deps_.log.Debugf("user {} created file-sharing link {} successfully", s->user.basic.id.String(),
                   made.file_sharing->id.String());
}

void FileSharingAPI::GetLink(GroupContext& c) const {
  auto id = model::Uuid::Parse(c.Param("linkId"));
  if (!id) return detail::ErrorBody(c, 400, "invalid parameters");
  auto s = SignedIn(c, true);
  if (!s) return;
  deps_.log.Infof("user {} gets file-sharing link {}", s->user.basic.id.String(), id->String());
  // A vector of one, because TransformResources works on a list and is shared with the routes that
  // return many links.
  std::vector<model::FileSharingWithResource> got(1);
  try {
    try {
      got[0] = deps_.links->GetFileSharing(s->user, s->groups, *id, "", true);
    } catch (const std::exception& e) {
      // A missing or unreadable item still shows the link, without resource.
      if (!HasCode(e, filesharing::kErrResourceNotFound) && !HasCode(e, filesharing::kErrUnknownResourceError)) throw;
      got[0] = deps_.links->GetFileSharing(s->user, s->groups, *id, "", false);
    }
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to get file-sharing link {}: {}", id->String(), e.what());
    return SendLinkError(c, e);
  }
  TransformResources(*deps_.service_paths, got, deps_.services.get(), deps_.log);
  detail::Single(c, 200, got[0]);
}

void FileSharingAPI::UpdateLink(GroupContext& c) const {
  auto id = LinkIDParam(c, deps_.log);
  if (!id) return;
  auto s = SignedIn(c, true);
  if (!s) return;
  UpdateSharingReq req;
  try {
    req = UpdateSharingReq::Parse(c.Req().body);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to bind request body: {}", e.what());
    return detail::ErrorBody(c, 400, "invalid request body");
  }
  deps_.log.Infof("user {} updates file-sharing link {}", s->user.basic.id.String(), id->String());
  deps_.log.Debugf("payload: {}", req.String());
  // Filled by position, so the order here must match the fields of UpdateOptions: access limit,
  // password, shared-with.
  filesharing::UpdateOptions opts{req.access_limit, req.password, req.shared_with};
  model::FileSharingWithResource updated;
  try {
    updated = deps_.links->UpdateFileSharing(s->user, s->groups, *id, opts);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to update file-sharing link: {}", e.what());
    return SendLinkError(c, e);
  }
  detail::Single(c, 200, *updated.file_sharing);
  link_events_->Publish(
      {FileSharingEventAction::kUpdated, updated.file_sharing->DriveID(), updated.file_sharing->resource_path});
  if (deps_.activities && updated.resource_ph) {
    deps_.activities->ReportUpdateShareLink(s->user.basic.id.String(), updated.resource_ph->FileFullPath());
  }
  deps_.log.Debugf("user {} updated file-sharing link {} successfully", s->user.basic.id.String(), id->String());
}

void FileSharingAPI::DeleteLink(GroupContext& c) const {
  auto id = LinkIDParam(c, deps_.log);
  if (!id) return;
  auto s = SignedIn(c, true);
  if (!s) return;
  deps_.log.Infof("user {} deletes file-sharing link {}", s->user.basic.id.String(), id->String());
  model::FileSharing deleted;
  try {
    // The manager returns the removed record, and it must be kept: the event and the activity
    // report below need its drive and path, and by then the link can no longer be looked up.
    deleted = deps_.links->DeleteFileSharing(s->user, s->groups, *id);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to delete file-sharing link {}: {}", id->String(), e.what());
    return SendLinkError(c, e);
  }
  detail::Answer(c, 200, {{"type", "single"}, {"data", "OK"}});
  link_events_->Publish({FileSharingEventAction::kDeleted, deleted.DriveID(), deleted.resource_path});
  if (deps_.activities) {
    // The client already has its 200, so a path that cannot be resolved costs only the activity
    // entry and is logged.
    try {
      deps_.activities->ReportRemoveShareLink(s->user.basic.id.String(),
                                              deps_.links->GetPathFromFileSharing(deleted).FileFullPath());
    } catch (const std::exception& e) {
      deps_.log.Errorf("get drive data file full path for report delete share link failed: {}", e.what());
    }
  }
  deps_.log.Debugf("user {} deleted file-sharing link {} successfully", s->user.basic.id.String(), id->String());
}

void FileSharingAPI::GetLinksByURLPath(GroupContext& c) const {
  auto s = SignedIn(c, true);
  if (!s) return;
  const std::string url_path = c.Param("urlPath");
  deps_.log.Infof("user {} gets file-sharing links by url path {}", s->user.basic.id.String(), url_path);
  std::vector<model::FileSharing> got;
  try {
    got = deps_.links->GetFileSharingsByURLPath(s->user, s->groups, url_path);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to get file-sharing links by url path {}: {}", url_path, e.what());
    return SendLinkError(c, e);
  }
  // These records carry no resource, so there are no paths or owners to transform before
  // answering.
  Collection(c, got);
  deps_.log.Debugf("user {} got file-sharing links by url path {} successfully", s->user.basic.id.String(), url_path);
}

void FileSharingAPI::GetAllLinks(GroupContext& c) const {
  auto s = SignedIn(c, false);
  if (!s) return;
  deps_.log.Infof("user {} gets all file-sharing links", s->user.basic.id.String());
  std::vector<model::FileSharingWithResource> got;
  try {
    // Takes only the user, which is why SignedIn is called without groups here, unlike in
    // GetLinksSharedWithUser.
    got = deps_.links->GetAllFileSharings(s->user, true);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to get all file-sharing links: {}", e.what());
    return SendLinkError(c, e);
  }
  TransformResources(*deps_.service_paths, got, deps_.services.get(), deps_.log);
  Collection(c, got);
  deps_.log.Debugf("user {} got all file-sharing links successfully", s->user.basic.id.String());
}

void FileSharingAPI::GetLinksSharedWithUser(GroupContext& c) const {
  auto s = SignedIn(c, true);
  if (!s) return;
  deps_.log.Infof("user {} gets shared with user file-sharing links", s->user.basic.id.String());
  std::vector<model::FileSharingWithResource> got;
  try {
    got = deps_.links->GetFileSharingsSharedWithUser(s->user, s->groups, true);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to get shared with user file-sharing links: {}", e.what());
    return SendLinkError(c, e);
  }
  TransformResources(*deps_.service_paths, got, deps_.services.get(), deps_.log);
  Collection(c, got);
  deps_.log.Debugf("user {} got file-sharing links shared with user successfully", s->user.basic.id.String());
}

// --- routes -------------------------------------------------------------------

void RegisterV1FileSharing(vask::http::router::RouteGroup& root, std::shared_ptr<FileSharingAPI> api,
                           vask::http::router::GroupHandler owner_guard,
                           const std::function<vask::http::router::GroupHandler(std::string_view)>& /*placeholder*/) {
  using H = void (FileSharingAPI::*)(GroupContext&) const;
  // Each route handler holds its own shared pointer to the API object, so the object lives as long
  // as the routes do. The event subscription below does the same.
  auto bind = [api](H h) { return vask::http::router::GroupHandler([api, h](GroupContext& c) { ((*api).*h)(c); }); };
  events::RegisterSubscribeFunc(std::string(kFeatureEventType),
                                [api](const vask::ctx::Context& ctx, const nlohmann::json& condition) {
                                  return api->SubscribeFeatureEvents(ctx, condition);
                                });
  auto& g = root.Group("/v1/file-sharing");
  // Outside both guarded groups, so a client can ask for the state without being an owner and
  // while the feature is off.
  g.GET("/info", {bind(&FileSharingAPI::FileSharingInfo)});
  // The owner routes must stay out of the Middleware group: with the feature off, Middleware would
  // answer 403 to the very request that turns it on.
  auto& owner = g.Group("", {std::move(owner_guard)});
  owner.POST("/enable", {bind(&FileSharingAPI::EnableFileSharing)});
  owner.DELETE("/disable", {bind(&FileSharingAPI::DisableFileSharing)});
  // Everything registered on this group, the public guest routes included, is reached only while
  // the switch is on.
  auto& f = g.Group("", {bind(&FileSharingAPI::Middleware)});
  f.GET("/links", {bind(&FileSharingAPI::GetAllLinks)});
  f.POST("/links", {bind(&FileSharingAPI::CreateLink)});
  // If "me" were taken for a link id, GetLink would fail to parse it and answer 400, so this path
  // needs a route of its own.
  f.GET("/links/me", {bind(&FileSharingAPI::GetLinksSharedWithUser)});
  f.GET("/links/:linkId", {bind(&FileSharingAPI::GetLink)});
  f.PATCH("/links/:linkId", {bind(&FileSharingAPI::UpdateLink)});
  f.DELETE("/links/:linkId", {bind(&FileSharingAPI::DeleteLink)});
  f.GET("/resource-links/*urlPath", {bind(&FileSharingAPI::GetLinksByURLPath)});
  f.GET("/links/:linkId/resources/*resourcePath", {bind(&FileSharingAPI::GetLinkResource)});
  f.GET("/links/:linkId/files/*resourcePath", {bind(&FileSharingAPI::DownloadLinkResource)});
  f.POST("/links/:linkId/archives", {bind(&FileSharingAPI::CreateArchive)});
  f.DELETE("/links/:linkId/archives/*archivePath", {bind(&FileSharingAPI::DeleteArchive)});
  f.GET("/links/:linkId/archives/*archivePath", {bind(&FileSharingAPI::DownloadArchive)});
  f.GET("/links/:linkId/streaming/*streamingPath", {bind(&FileSharingAPI::GetStreaming)});
  f.GET("/links/:linkId/search", {bind(&FileSharingAPI::SearchResources)});
  f.GET("/public/drive-info", {bind(&FileSharingAPI::GuestDriveInfo)});
  f.GET("/public/link-info", {bind(&FileSharingAPI::GuestLinkInfo)});
  f.POST("/public/auth", {bind(&FileSharingAPI::GuestAuth)});
  // The same handler serves the path with and without a trailing item path.
  f.GET("/public/resources", {bind(&FileSharingAPI::GuestGetLinkResource)});
  f.GET("/public/resources/*resourcePath", {bind(&FileSharingAPI::GuestGetLinkResource)});
  f.GET("/public/files/*resourcePath", {bind(&FileSharingAPI::GuestDownloadLinkResource)});
  f.POST("/public/archives", {bind(&FileSharingAPI::GuestCreateArchive)});
  f.DELETE("/public/archives/*archivePath", {bind(&FileSharingAPI::GuestDeleteArchive)});
  f.GET("/public/archives/*archivePath", {bind(&FileSharingAPI::GuestDownloadArchive)});
  f.GET("/public/archive-task-status/*archivePath", {bind(&FileSharingAPI::GuestCheckArchiveTaskStatus)});
  f.GET("/public/streaming/*streamingPath", {bind(&FileSharingAPI::GuestGetStreaming)});
  f.GET("/public/search", {bind(&FileSharingAPI::GuestSearchResources)});
}

}  // namespace sundrel::api::filesharingapi

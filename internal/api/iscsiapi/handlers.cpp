/*
 * Serves the iSCSI routes for LUNs and host groups. A handler parses the path id, decodes the
 * body, calls the service and sends the result through Answer. What the service throws goes to
 * Refuse, which looks it up in the table of rows that the handler passes. Bad ids and bodies are
 * answered 400 before the service is looked at, so a missing service shows only for well-formed
 * requests.
 */
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/api/iscsiapi/errors.h"
#include "internal/api/iscsiapi/iscsiapi.h"
#include "internal/api/iscsiapi/request.h"
#include "internal/iscsi/errors.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::api::iscsiapi {
namespace {

using vask::http::router::GroupContext;
using Json = nlohmann::ordered_json;

// One row of a handler's error table: a service error matched by its code
// through any wrapping, the status it answers and its message ("" gives the
// error's own text).
struct Row {
  std::string_view code;
  int status;
  std::string_view msg = {};
};

// The rows every table shares.
constexpr Row kInvalid{iscsi::kErrInvalidOptions, 400};
constexpr Row kNameTaken{iscsi::kErrNameAlreadyExists, 409};
constexpr Row kStatusConflict{iscsi::kErrLUNStatusConflict, 409};
constexpr Row kBusy{iscsi::kErrISCSIBusy, 429};
// This row and the next match the same service code and differ only in their message, so a table
// takes the one that fits its resource. With both listed, the first would always win.
constexpr Row kLUNNotFound{iscsi::kErrNotFound, 404, "LUN not found"};
constexpr Row kHostGroupNotFound{iscsi::kErrNotFound, 404, "Host group not found"};

// Answers the first row that matches, else 500 with `fallback`.
void Refuse(const frame::ApiBase& base, GroupContext& c, const std::exception& e, std::initializer_list<Row> rows,
            std::string_view fallback) {
  // The order of the rows counts when an error wraps several codes: the first row found anywhere
  // in it decides, not the outermost code.
  for (const Row& r : rows) {
    if (!vask::errors::HasCode(e, r.code)) continue;
    const std::string msg = r.msg.empty() ? std::string(e.what()) : std::string(r.msg);
    // The unqualified name is this API's own "E_ISCSI_BUSY" from errors.h, not the service's code
    // it is compared with. Busy is the only row that answers with an explicit code.
    if (r.code == iscsi::kErrISCSIBusy) return base.AbortWithErrorCode(c, r.status, kErrISCSIBusy, msg, &e);
    return base.AbortWithError(c, r.status, msg, &e);
  }
  // An error that no row names gives the fallback as its message and not its own text.
  base.AbortWithError(c, 500, fallback, &e);
}

// Records keep the order of their fields in the answer.
template <class T>
void Answer(const frame::ApiBase& base, GroupContext& c, int status, const T& value) {
  // The value is encoded in full before anything is written, so a failure can still be answered
  // with a clean 500.
  Json out;
  try {
    vask::meta::ToJson(value, out);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 500, "encode response failed", &e);
  }
  frame::WriteJSON(c.Writer(), status, out, {.replace_invalid_utf8 = true});
}

// The path id, or none after answering 400 with `msg`.
std::optional<model::Uuid> PathID(const frame::ApiBase& base, GroupContext& c, std::string_view param,
                                  std::string_view msg) {
  // When this returns none the answer has already been sent, so the caller must return at once and
  // write nothing more.
  const std::string raw = c.Param(param);
  auto id = model::Uuid::Parse(raw);
  if (!id) {
    vask::errors::Error err(vask::errors::Kind::kInvalid, "not a UUID: " + raw);
    base.AbortWithError(c, 400, msg, &err);
  }
  return id;
}

// Puts the array inside an object, so the list answer is not a bare array.
struct LUNList {
  std::vector<iscsi::LUN> luns;
  static constexpr auto Fields() {
    return vask::meta::Record("LUNList", vask::meta::F("LUNs", "luns", &LUNList::luns));
  }
};

struct HostGroupList {
  std::vector<iscsi::HostGroup> host_groups;
  static constexpr auto Fields() {
    return vask::meta::Record("HostGroupList", vask::meta::F("HostGroups", "hostGroups", &HostGroupList::host_groups));
  }
};

// Handlers throw this inside the same try as the service call, so a missing service takes the path
// of any other failure. It carries no code for a row to match and ends as 500 with the handler's
// fallback.
vask::errors::Error NoService() {
  return vask::errors::Error(vask::errors::Kind::kUnavailable, "no iSCSI service");
}

}  // namespace

ISCSIAPI::ISCSIAPI(Deps deps) : deps_(std::move(deps)) {}

std::shared_ptr<const ISCSIAPI> New(Deps deps) { return std::make_shared<const ISCSIAPI>(std::move(deps)); }

// Gives an empty PerformedBy when there is no login, no lookup function, an id that is no UUID, or
// a failed lookup. The change then goes ahead without a name instead of being refused. Handlers
// call it after decoding, so a bad body costs no lookup.
iscsi::PerformedBy ISCSIAPI::ActingUser(const GroupContext& c) const {
  auto login = deps_.base->GetLoginUser(c);
  if (!login || !deps_.user_details) return {};
  auto id = model::Uuid::Parse(login->unique_id);
  if (!id) return {};
  try {
    model::User u = deps_.user_details(*id);
    return {.user_id = u.basic.id.String(), .username = u.username};
  } catch (const std::exception& e) {
    // Only a failed lookup is logged; the other empty results are silent.
    deps_.base->logger.Warnf("get user details of {}: {}", login->unique_id, e.what());
    return {};
  }
}

void ISCSIAPI::CreateLUN(GroupContext& c) const {
  const auto& base = *deps_.base;
  CreateLUNRequest req;
  try {
    req = Decode<CreateLUNRequest>(c.Req().body);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, "Invalid request body", &e);
  }
  // A second try keeps the two kinds of failure apart: a bad body is 400 above, while errors from
  // the conversion or the service go through the table.
  try {
    if (!deps_.service) throw NoService();
    auto lun = deps_.service->CreateLUN(c.Context(), ToCreateLunOptions(req, ActingUser(c)));
    Answer(base, c, 201, lun);
  } catch (const std::exception& e) {
    // Only a missing pool is a not-found here.
    Refuse(base, c, e, {kInvalid, kNameTaken, kStatusConflict, {iscsi::kErrStoragePoolNotFound, 404}, kBusy},
           "Failed to create LUN");
  }
}

void ISCSIAPI::ListLUNs(GroupContext& c) const {
  const auto& base = *deps_.base;
  try {
    if (!deps_.service) throw NoService();
    iscsi::ListLunsOptions opts{.expand_active_host_initiators = true,
                                .expand_host_group_ids = true,
                                .expand_status = true,
                                .expand_uncompressed_usage = true};
    Answer(base, c, 200, LUNList{deps_.service->ListLUNs(c.Context(), opts)});
  } catch (const std::exception& e) {
    // Listing names no single resource, so the table is empty and every error answers 500.
    Refuse(base, c, e, {}, "Failed to list LUNs");
  }
}

void ISCSIAPI::GetLUN(GroupContext& c) const {
  const auto& base = *deps_.base;
  auto id = PathID(base, c, "lunId", "invalid LUN id");
  if (!id) return;
  try {
    if (!deps_.service) throw NoService();
    Answer(base, c, 200, deps_.service->GetLUN(c.Context(), *id));
  } catch (const std::exception& e) {
    Refuse(base, c, e, {kLUNNotFound}, "Failed to get LUN");
  }
}

void ISCSIAPI::UpdateLUN(GroupContext& c) const {
  const auto& base = *deps_.base;
  auto id = PathID(base, c, "lunId", "invalid LUN id");
  // The id is checked before the body, so a request with both wrong gets "invalid LUN id".
  if (!id) return;
  UpdateLUNRequest req;
  try {
    req = Decode<UpdateLUNRequest>(c.Req().body);
  } catch (const std::exception& e) {
    // Unlike the other handlers, this one answers with the decoder's own text instead of "Invalid
    // request body".
    return base.AbortWithError(c, 400, e.what(), &e);
  }
  try {
    if (!deps_.service) throw NoService();
    Answer(base, c, 200, deps_.service->UpdateLUN(c.Context(), *id, ToUpdateLUNOptions(req, ActingUser(c))));
  } catch (const std::exception& e) {
    // Only the not-found row has a fixed message. The others answer with the error's text, such as
    // the 403 for shrinking a quota.
    Refuse(base, c, e,
           {kLUNNotFound, kStatusConflict, kInvalid, kNameTaken, {iscsi::kErrShrinkLUNQuota, 403}, kBusy},
           "Failed to update LUN");
  }
}

void ISCSIAPI::DeleteLUN(GroupContext& c) const {
  const auto& base = *deps_.base;
  auto id = PathID(base, c, "lunId", "invalid LUN id");
  if (!id) return;
  try {
    if (!deps_.service) throw NoService();
    deps_.service->DeleteLUN(c.Context(), iscsi::DeleteLunOptions{*id, ActingUser(c)});
    // Written only after the delete has returned, so a failure can still choose its own status.
    c.Writer().WriteHeader(204);
  } catch (const std::exception& e) {
    Refuse(base, c, e, {kLUNNotFound, kStatusConflict, kBusy}, "Failed to delete LUN");
  }
}

void ISCSIAPI::CreateHostGroup(GroupContext& c) const {
  const auto& base = *deps_.base;
  CreateHostGroupRequest req;
  try {
    req = Decode<CreateHostGroupRequest>(c.Req().body);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, "Invalid request body", &e);
  }
  try {
    if (!deps_.service) throw NoService();
    Answer(base, c, 201, deps_.service->CreateHostGroup(c.Context(), ToCreateHostGroupOptions(req, ActingUser(c))));
  } catch (const std::exception& e) {
    // Nothing is looked up by id here, so the table has no not-found row.
    Refuse(base, c, e, {kInvalid, kNameTaken, kBusy}, "Failed to create host group");
  }
}

void ISCSIAPI::ListHostGroups(GroupContext& c) const {
  const auto& base = *deps_.base;
  try {
    if (!deps_.service) throw NoService();
    Answer(base, c, 200, HostGroupList{deps_.service->ListHostGroups(c.Context())});
  } catch (const std::exception& e) {
    Refuse(base, c, e, {}, "Failed to list host groups");
  }
}

void ISCSIAPI::GetHostGroup(GroupContext& c) const {
  const auto& base = *deps_.base;
  auto id = PathID(base, c, "hostGroupId", "invalid host group id");
  if (!id) return;
  try {
    if (!deps_.service) throw NoService();
    Answer(base, c, 200, deps_.service->GetHostGroup(c.Context(), *id));
  } catch (const std::exception& e) {
    Refuse(base, c, e, {kHostGroupNotFound}, "Failed to get host group");
  }
}

// The table names kErrHostGroupNotFound, where GetHostGroup and DeleteHostGroup match
// kErrNotFound; the answer is the same 404. Unknown LUN ids in the request are a 403 and not a
// 404, which keeps them apart from a missing group.
void ISCSIAPI::UpdateHostGroup(GroupContext& c) const {
  const auto& base = *deps_.base;
  auto id = PathID(base, c, "hostGroupId", "invalid host group id");
  if (!id) return;
  UpdateHostGroupRequest req;
  try {
    req = Decode<UpdateHostGroupRequest>(c.Req().body);
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 400, "Invalid request body", &e);
  }
  try {
    if (!deps_.service) throw NoService();
    Answer(base, c, 200,
           deps_.service->UpdateHostGroup(c.Context(), *id, ToUpdateHostGroupOptions(req, ActingUser(c))));
  } catch (const std::exception& e) {
    // The host group itself not there is not found, as for reading or
    // deleting it.
    Refuse(base, c, e, {{iscsi::kErrHostGroupNotFound, 404, "Host group not found"}, kInvalid, kNameTaken, {iscsi::kErrUnknownLUNIDs, 403}, kBusy},
           "Failed to update host group");
  }
}

void ISCSIAPI::DeleteHostGroup(GroupContext& c) const {
  const auto& base = *deps_.base;
  auto id = PathID(base, c, "hostGroupId", "invalid host group id");
  if (!id) return;
  try {
    if (!deps_.service) throw NoService();
    deps_.service->DeleteHostGroup(c.Context(), iscsi::DeleteHostGroupOptions{*id, ActingUser(c)});
    c.Writer().WriteHeader(204);
  } catch (const std::exception& e) {
    // A busy configuration lock answers 429 here as for the other changes; the reading handlers
    // have no such row.
    Refuse(base, c, e, {kHostGroupNotFound, kBusy}, "Failed to delete host group");
  }
}

void RegisterV2ISCSI(vask::http::router::RouteGroup& luns, vask::http::router::RouteGroup& host_groups,
                     std::shared_ptr<const ISCSIAPI> api) {
  using Method = void (ISCSIAPI::*)(GroupContext&) const;
  // The outer lambda uses api by reference only during this call. Each handler it returns holds
  // its own copy of the shared pointer, so the API object lives as long as the routes do.
  auto bind = [&api](Method m) { return [api, m](GroupContext& c) { ((*api).*m)(c); }; };
  // Each chain holds the handler alone; whatever runs before it comes from the two groups passed
  // in.
  luns.POST("", {bind(&ISCSIAPI::CreateLUN)});
  luns.GET("", {bind(&ISCSIAPI::ListLUNs)});
  luns.GET("/:lunId", {bind(&ISCSIAPI::GetLUN)});
  luns.PATCH("/:lunId", {bind(&ISCSIAPI::UpdateLUN)});
  luns.DELETE("/:lunId", {bind(&ISCSIAPI::DeleteLUN)});
  host_groups.POST("", {bind(&ISCSIAPI::CreateHostGroup)});
  host_groups.GET("", {bind(&ISCSIAPI::ListHostGroups)});
  host_groups.GET("/:hostGroupId", {bind(&ISCSIAPI::GetHostGroup)});
  host_groups.PATCH("/:hostGroupId", {bind(&ISCSIAPI::UpdateHostGroup)});
  host_groups.DELETE("/:hostGroupId", {bind(&ISCSIAPI::DeleteHostGroup)});
}

}  // namespace sundrel::api::iscsiapi

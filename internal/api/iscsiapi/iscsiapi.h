#pragma once

// The iSCSI routes under "/api/v2/iscsi": LUNs and host groups. The
// handlers decode the body, turn it into the service's option record with
// the acting user, call the iSCSI service with the request's context and
// map its errors to statuses; every content rule is the service's.
//
//   auto api = iscsiapi::New({.base = base, .service = iscsi_service,
//                             .user_details = [svc](const model::Uuid& id) { return svc->GetUserDetails(id); }});
//   iscsiapi::RegisterV2ISCSI(luns_group, host_groups_group, api);
//
// Service errors are told apart by their codes through any wrapping
// (vask::errors::HasCode), never by text. The busy error answers 429 with
// code kErrISCSIBusy. Handlers answer every outcome themselves and never
// throw.

#include <functional>
#include <memory>

#include "internal/api/frame/base.h"
// The service header takes its Context from the runner header.
#include "internal/iscsi/exec_helper.h"
#include "internal/iscsi/service.h"
#include "internal/model/user.h"
#include "vask/http/router/group.h"

namespace sundrel::api::iscsiapi {

struct Deps {
  std::shared_ptr<const frame::ApiBase> base;
  // Null: every handler answers its 500.
  std::shared_ptr<iscsi::ISCSIService> service;
  // The stored user merged with the directory's record; throws when it
  // cannot be read. Null, or a failure, leaves a change without an acting
  // user.
  std::function<model::User(const model::Uuid& id)> user_details;
};

class ISCSIAPI {
 public:
  explicit ISCSIAPI(Deps deps);

  void CreateLUN(vask::http::router::GroupContext& c) const;
  void ListLUNs(vask::http::router::GroupContext& c) const;
  void GetLUN(vask::http::router::GroupContext& c) const;
  void UpdateLUN(vask::http::router::GroupContext& c) const;
  void DeleteLUN(vask::http::router::GroupContext& c) const;
  void CreateHostGroup(vask::http::router::GroupContext& c) const;
  void ListHostGroups(vask::http::router::GroupContext& c) const;
  void GetHostGroup(vask::http::router::GroupContext& c) const;
  void UpdateHostGroup(vask::http::router::GroupContext& c) const;
  void DeleteHostGroup(vask::http::router::GroupContext& c) const;

 private:
  // The logged-in user as the service records it; empty when the user
  // cannot be told.
  iscsi::PerformedBy ActingUser(const vask::http::router::GroupContext& c) const;

  Deps deps_;
};

std::shared_ptr<const ISCSIAPI> New(Deps deps);

// The five LUN routes on `luns` ("/v2/iscsi/luns") and the five host-group
// routes on `host_groups` ("/v2/iscsi/host-groups"); the guards are the
// groups'.
void RegisterV2ISCSI(vask::http::router::RouteGroup& luns, vask::http::router::RouteGroup& host_groups,
                     std::shared_ptr<const ISCSIAPI> api);

}  // namespace sundrel::api::iscsiapi

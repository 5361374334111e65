#pragma once

// The system event log, its keyword recommendations and its definitions,
// over both API versions (the reading and the answers are in log_view.h).
//
//   auto api = systemlogs::New({.base = base, .db_service = svc, .raw_db = handle, .legacy = sys_log_center});
//   v1 table: v1routes::Options{.system_logs = api}  // binds GetSystemLogs, ...
//   v2 group: v2routes::Options{.system_logs = api}  // binds GetLogs, ...
//
// v1 (every route checks its caller, as the log is for managers):
//   GET /v1/systems/logs                          200 {"type": "single", "data": <page>}
//   GET /v1/systems/logs/keyword-recommendations  200 {"type": "collection", "data": [<word>...]}
// without a signed-in user 403 (as every v1 route answers), 403 for a user who
// is no manager, 400 for a bad query parameter (the reason under
// "err"."metadata"."error").
// v2 (behind the managers-only guard of the route table):
//   GET /v2/systems/logs             200 <page>
//   GET /v2/systems/log-definitions  200 <definitions>
// 400 {"err": {"msg": <reason>, "code": "ErrBadRequest"}} for a bad query
// parameter.
// Built without collaborators every route answers 503 "system log is not
// available"; a failed read answers 500.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/api/frame/base.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::systemlog {
class LogQueryEngine;
}  // namespace sundrel::systemlog

namespace sundrel::api::systemlogs {

struct Deps {
  // The responders and the signed-in caller; null: every route answers 503.
  std::shared_ptr<const frame::ApiBase> base;
  // The managers check of the v1 routes; null: they answer 500.
  std::shared_ptr<vask::database::Service> db_service;
  // The database of `system_events`, asked at each request.
  std::function<std::shared_ptr<vask::database::DB>()> raw_db;
  // The legacy log; null leaves its rows out.
  std::shared_ptr<systemlog::LogQueryEngine> legacy;
};

class SystemLogsAPI {
 public:
  explicit SystemLogsAPI(Deps deps) : deps_(std::move(deps)) {}

  void GetSystemLogs(vask::http::router::Context& c) const;
  void RecommendSysLogKeywords(vask::http::router::Context& c) const;
  void GetLogs(vask::http::router::GroupContext& c) const;
  void GetLogDefinitions(vask::http::router::GroupContext& c) const;

 private:
  // False when answered: no caller, no manager, or the check failed.
  bool RequireManager(vask::http::router::Context& c) const;
  vask::logger::Logger Log() const;
  std::shared_ptr<vask::database::DB> DB() const;

  Deps deps_;
};

std::shared_ptr<const SystemLogsAPI> New(Deps deps);

}  // namespace sundrel::api::systemlogs

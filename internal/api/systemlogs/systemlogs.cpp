#include "internal/api/systemlogs/systemlogs.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/api/systemlogs/log_view.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"

namespace sundrel::api::systemlogs {

using json = nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
using vask::http::router::GroupContext;
namespace resp = vask::http::responses;

namespace {

constexpr std::string_view kNotAvailable = "system log is not available";

// A read that fails is the server's fault whatever the database called it;
// only a missing collaborator is told apart.
int ReadFailureStatus(const std::exception& e) {
  return vask::errors::KindOf(e) == Kind::kUnavailable ? 503 : 500;
}

void AnswerReadFailure(Context& c, const std::exception& e) {
  if (ReadFailureStatus(e) == 503) return c.ThrownError(e);
  c.InternalError(e);
}

}  // namespace

vask::logger::Logger SystemLogsAPI::Log() const { return deps_.base ? deps_.base->logger : vask::logger::Logger(); }

std::shared_ptr<vask::database::DB> SystemLogsAPI::DB() const { return deps_.raw_db ? deps_.raw_db() : nullptr; }

bool SystemLogsAPI::RequireManager(Context& c) const {
  if (!deps_.base) {
    c.ThrownError(Error(Kind::kUnavailable, std::string(kNotAvailable)));
    return false;
  }
  model::Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return false;  // answered
  }
  bool manager = false;
  try {
    if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
    manager = access::CheckManager(*deps_.db_service, caller);
  } catch (const std::exception& e) {
    Log().Errorf("check manager err: {}", e.what());
    c.InternalError(e);
    return false;
  }
  if (!manager) {
    Log().Errorf("user({}) try to read the system log: access prohibited", caller.String());
    c.Forbidden();
    return false;
  }
  return true;
}

void SystemLogsAPI::GetSystemLogs(Context& c) const {
  if (!RequireManager(c)) return;
  LogRequest req;
  try {
    req = ParseLogRequest(c.Req().raw_query);
  } catch (const std::exception& e) {
    c.BadRequest(e);
    return;
  }
  json page;
  try {
    page = QueryLogs({DB(), deps_.legacy, Log()}, c.Req().context, req);
  } catch (const std::exception& e) {
    Log().Errorf("query system logs err: {}", e.what());
    AnswerReadFailure(c, e);
    return;
  }
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.data = vask::meta::Any(std::move(page));
  c.JSON(200, std::move(out));
}

void SystemLogsAPI::RecommendSysLogKeywords(Context& c) const {
  if (!RequireManager(c)) return;
  KeywordRequest req;
  try {
    req = ParseKeywordRequest(c.Req().raw_query);
  } catch (const std::exception& e) {
    c.BadRequest(e);
    return;
  }
  json words;
  try {
    words = RecommendKeywords({DB(), deps_.legacy, Log()}, c.Req().context, req);
  } catch (const std::exception& e) {
    Log().Errorf("recommend system log keywords err: {}", e.what());
    AnswerReadFailure(c, e);
    return;
  }
  resp::Collection out;
  out.type = std::string(resp::kCollection);
  out.SetPaging(0, static_cast<std::uint32_t>(req.limit), static_cast<std::uint32_t>(words.size()));
  out.data = vask::meta::Any(std::move(words));
  c.JSON(200, std::move(out));
}

void SystemLogsAPI::GetLogs(GroupContext& c) const {
  if (!deps_.base) return frame::RespondError(c, 503, kNotAvailable);
  LogRequest req;
  try {
    req = ParseLogRequest(c.Req().raw_query);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithError(c, 400, e.what(), &e);
  }
  try {
    deps_.base->RespondJSON(c, 200, QueryLogs({DB(), deps_.legacy, Log()}, c.Context(), req));
  } catch (const std::exception& e) {
    deps_.base->AbortWithInternalError(c, ReadFailureStatus(e), "query system logs failed", &e);
  }
}

void SystemLogsAPI::GetLogDefinitions(GroupContext& c) const {
  if (!deps_.base) return frame::RespondError(c, 503, kNotAvailable);
  deps_.base->RespondJSON(c, 200, LogDefinitions());
}

std::shared_ptr<const SystemLogsAPI> New(Deps deps) { return std::make_shared<const SystemLogsAPI>(std::move(deps)); }

}  // namespace sundrel::api::systemlogs

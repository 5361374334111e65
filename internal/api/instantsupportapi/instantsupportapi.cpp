/*
 * Answers the list and delete requests for collected support issues. Each request locks the weakly
 * held manager for its own length, answers 503 if it has gone, and otherwise turns what the
 * manager throws into a status and a short message. Registration puts both handlers behind the
 * guard chain it is given.
 */
#include "internal/api/instantsupportapi/instantsupportapi.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/instantsupport/manager.h"
#include "vask/errors/error.h"

namespace sundrel::api::instantsupportapi {
namespace {

using vask::errors::Kind;
using vask::http::router::GroupContext;

// A kind without a case of its own becomes 500.
int StatusOf(const std::exception& e) {
  switch (vask::errors::KindOf(e)) {
    case Kind::kInvalid: return 400;
    case Kind::kNotFound: return 404;
    case Kind::kConflict: return 409;
    case Kind::kUnavailable: return 503;
    default: return 500;
  }
}

}  // namespace

InstantSupportAPI::InstantSupportAPI(vask::logger::Logger log, std::weak_ptr<instantsupport::Manager> manager)
    : log_(std::move(log)), manager_(std::move(manager)) {}

void InstantSupportAPI::GetIssues(GroupContext& c) const {
  const auto manager = manager_.lock();
  if (!manager) return frame::RespondError(c, 503, "instant support not available");
  // Starts as an array so that no issues give [] and not null.
  nlohmann::json out = nlohmann::json::array();
  try {
    for (const auto& issue : manager->List()) out.push_back(instantsupport::ToJSON(issue));
  } catch (const std::exception& e) {
    log_.Errorf("list support issues: {}", e.what());
    return frame::RespondError(c, 500, "internal error");
  }
  c.JSON(200, out);
}

void InstantSupportAPI::DeleteIssue(GroupContext& c) const {
  const auto manager = manager_.lock();
  if (!manager) return frame::RespondError(c, 503, "instant support not available");
  try {
    manager->Delete(c.Param("key"));
  } catch (const std::exception& e) {
    const int status = StatusOf(e);
    // Refusals caused by the request are not logged; 500 and 503 are, and both answer "internal
    // error".
    if (status >= 500) log_.Errorf("delete support issue: {}", e.what());
    return frame::RespondError(c, status, status == 400   ? "invalid issue key"
                                          : status == 404 ? "issue not found"
                                          : status == 409 ? "issue is being collected"
                                                          : "internal error");
  }
  c.Writer().WriteHeader(204);
}

void RegisterV2InstantSupport(vask::http::router::RouteGroup& group, const vask::http::router::GroupChain& guard,
                              std::shared_ptr<const InstantSupportAPI> api) {
  // The chain is copied for each route, and the handler goes last so that the guard runs first.
  // The captured pointer keeps the API alive.
  auto get = guard;
  get.push_back([api](GroupContext& c) { api->GetIssues(c); });
  group.Handle("GET", "", std::move(get));
  auto del = guard;
  del.push_back([api](GroupContext& c) { api->DeleteIssue(c); });
  group.Handle("DELETE", "/:key", std::move(del));
}

}  // namespace sundrel::api::instantsupportapi

#pragma once

// The v1 route table: 213 routes in a fixed order, each bound to one handler
// method. Routes whose handler family is not built yet answer 501 naming
// "<family>.<method>". A route either has the login guard in front of its
// handler (frame::RequireLogin; the handler's ParseAuthUser reads what it stored) or
// leaves the check of its caller to the handler, which makes it in its own
// order (a handler that answers "storage not ready" before it looks at the
// caller keeps doing so).
//
//   auto table = v1routes::GetInternalHTTPAPIs(*api, {.pool_states = ..., .qva_auth = {...}});  // options.h
//   v1routes::SetInternalHTTPApi(table, app.PublicRouter(), app.InternalRouter());
//   teardowns.Add(std::string(v1routes::kStopTeardown), table.stop);
//
// Call GetInternalHTTPAPIs once, before the v2 table is registered, so that
// the route paths of the API record list v1 first.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vask/http/router/context.h"
#include "vask/http/router/router.h"

namespace sundrel::api::frame {
class API;
}  // namespace sundrel::api::frame

namespace sundrel::api::search {
class SearchHandler;
}  // namespace sundrel::api::search

namespace sundrel::api::v1routes {

inline constexpr std::size_t kRouteCount = 213;
// What the start-up wiring names the stop function in its teardown list.
inline constexpr std::string_view kStopTeardown = "stopping internal api service...";
// Lower-case only; the version digit is free, the variant digit is 8, 9, a or b.
inline constexpr std::string_view kUUIDPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// One route of the table.
struct Route {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE" or "HEAD"
  std::string path;    // relative to "/api", or to "/public/api" when public
  vask::http::router::HandlerFunc handler;
  bool is_public = false;
  bool login_guard = false;  // frame::RequireLogin runs in front of the handler
  std::string handler_name;  // "<family>.<method>"
};

struct Table {
  std::vector<Route> routes;  // table order
  // The handler of "/v1/search", which also serves the websocket call
  // "search".
  std::shared_ptr<search::SearchHandler> search;
  std::function<void()> stop;
};

// What the handlers need beyond the API record: options.h.
struct Options;

// Builds the handler objects and the table, and appends the normalised
// paths of the 213 routes to the API record's route paths. Without options
// every collaborator comes from the API record.
Table GetInternalHTTPAPIs(frame::API& api);
Table GetInternalHTTPAPIs(frame::API& api, Options options);

// Registers the routes in table order: a public route on `public_v1`
// ("/public/api"), every other on `internal_v1` ("/api"). Both routers must
// outlive serving.
void SetInternalHTTPApi(const Table& table, vask::http::router::DocRouter& public_v1,
                        vask::http::router::DocRouter& internal_v1);

}  // namespace sundrel::api::v1routes

/*
 * Answers three routes: a health check, a list of blocked names read from a file, and a drive
 * restore that replies 501. Register builds one UtilAPI and captures its shared pointer in each
 * route, so the handlers and their collaborators live as long as the routes do. HealthCheck turns
 * the result of CheckHealth into a status code, and CheckHealth reaches the database and the pool
 * states through callbacks that may be absent. The handlers keep no state between requests.
 */
#include "internal/api/util/util.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/filebrowser/text_lines.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::util {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

struct Blacklist {
  std::vector<std::string> names;
  vask::meta::Any ToBrief() const { return names; }
  vask::meta::Any ToDetail() const { return names; }
};

}  // namespace

HealthStatus CheckHealth(const Deps& deps, const vask::ctx::Context& ctx) {
  HealthStatus out{"degraded", {}};
  std::string database = "unavailable";
  try {
    if (auto db = deps.raw_db ? deps.raw_db() : nullptr) {
      // Health requests come often and many at once: they share the
      // pool's sessions rather than open their own.
      db->Probe(ctx);
      out.status = "ok";
      database = "ok";
    }
  } catch (const std::exception&) {
    // A failed ping reads as an unavailable database.
  }
  out.checks["database"] = database;
  bool provisioned = false;
  if (deps.pool_states) {
    try {
      // One provisioned pool is enough: states 0 and 2 count as ready, an empty list does not.
      for (int state : deps.pool_states()) provisioned = provisioned || state == kPoolProvisioned;
    } catch (const std::exception&) {
      provisioned = false;
    }
  }
  out.checks["storage"] = provisioned ? "ok" : "not ready";
  // Takes back the "ok" the database earned: with a working database and no ready pool the answer
  // is "degraded" and 503, though the database check still reads "ok".
  if (!provisioned) out.status = "degraded";
  return out;
}

void UtilAPI::HealthCheck(vask::http::router::Context& c) const {
  HealthStatus status = CheckHealth(*deps_, c.Req().context);
  int code = status.status == "ok" ? 200 : 503;
  // The status is moved away here, so the code has to be worked out before this line.
  c.JSON(code, std::move(status));
}

// A file that cannot be opened is an error answer, not an empty list, so a caller cannot mistake
// it for having no blocked names.
void UtilAPI::GetBlacklist(vask::http::router::Context& c) const {
  const Deps& deps = *deps_;
  filebrowser::TextLines text;
  if (!deps.blacklist_path.empty()) text = filebrowser::ReadTextLines(deps.blacklist_path, kMaxLine);
  if (!text.opened) {
    int err = text.error;
    // An error number of 0 is replaced by ENOENT, since the text for 0 would read like success.
    vask::errors::Error e(vask::errors::Kind::kInternal,
                          deps.blacklist_path.empty()
                              ? std::string("open : no such file or directory")
                              : fmt::format("open {}: {}", deps.blacklist_path, std::strerror(err ? err : ENOENT)));
    deps.log.Errorf("failed to read blacklist: {}", e.what());
    c.InternalError(e);
    return;
  }
  Blacklist list;
  // A line longer than the limit, or a read error, ends the list: what was
  // read before it is answered.
  for (const auto& line : text.lines) list.names.push_back(vask::strings::ToLowerUnicode(line));
  c.JSON(200, vask::http::responses::NewSingleResponse(list, vask::http::responses::kDetail));
}

void UtilAPI::RestoreDrivesAccess(vask::http::router::Context& c) const {
  vask::http::responses::Single out;
  out.type = std::string(vask::http::responses::kSingle);
  out.err = vask::http::responses::Error{"unimplemented", {}, std::nullopt};
  c.JSON(501, std::move(out));
}

void Register(vask::http::router::DocRouter& public_v1, vask::http::router::DocRouter& internal_v1,
              std::shared_ptr<const Deps> deps) {
  auto api = std::make_shared<const UtilAPI>(std::move(deps));
  public_v1.GET("/v1/health", [api](vask::http::router::Context& c) { api->HealthCheck(c); });
  internal_v1.GET("/v1/blacklist", [api](vask::http::router::Context& c) { api->GetBlacklist(c); });
  internal_v1.POST("/v1/storage/drives/restore",
                   [api](vask::http::router::Context& c) { api->RestoreDrivesAccess(c); });
}

}  // namespace sundrel::api::util

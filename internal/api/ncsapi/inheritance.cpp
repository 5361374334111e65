/*
 * Serves the routes used after a console restore. The inheritance handlers first pass through
 * Open, which answers refusals itself, and then call the injected functions or read the key-value
 * entry. The mismatch handlers do no rights check of their own and turn the stored entries into
 * JSON or dismiss them together. Dependencies are plain function objects that may be empty, and
 * each handler decides what an empty one means.
 */
#include "internal/api/ncsapi/inheritance.h"

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "pkg/keyval/keyval.h"
#include "vask/errors/error.h"

namespace sundrel::api::ncsapi {
namespace {

using nlohmann::json;
using vask::http::router::Context;
using vask::http::router::GroupContext;

// The "snapshot" key is left out when the entry has no details. With details but no snapshots, the
// inner "snapshots" value is null and not an empty array, so clients must accept both forms.
json MismatchJSON(const RestoreMismatch& m) {
  json out = {{"id", m.id}, {"service", "snapshot"}, {"reason", m.reason}};
  if (m.snapshot) {
    json snapshots = nullptr;
    if (!m.snapshot->snapshots.empty()) {
      snapshots = json::array();
      for (const auto& s : m.snapshot->snapshots) {
        snapshots.push_back(
            {{"id", s.id.String()},
             {"createdAt", frame::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(s.created_at))}});
      }
    }
    out["snapshot"] = {{"driveType", m.snapshot->drive_type},
                       {"driveId", m.snapshot->drive_id.String()},
                       {"driveName", m.snapshot->drive_name},
                       {"snapshots", std::move(snapshots)}};
  }
  return out;
}

}  // namespace

InheritanceAPI::InheritanceAPI(InheritanceDeps deps) : d_(std::move(deps)) {}

bool InheritanceAPI::Open(Context& c, std::string_view handler) const {
  const auto caller = frame::AuthUserID(c);
  // Nothing is sent from here when there is no caller id, so callers of Open just return.
  if (!caller) return false;
  const model::Uuid& user = *caller;
  try {
    // Thrown inside the try so that a missing check is logged and answered like a failed one;
    // rights are granted only on a true result.
    if (!d_.check_manager) throw vask::errors::Unavailable("manager check is not available");
    if (d_.check_manager(user)) return true;
    d_.log.Warnf("{}: user {} is not a manager", handler, user.String());
    d_.send_error(c, frame::ErrManagerOnly());
  } catch (const std::exception& e) {
    d_.log.Errorf("{}: check manager err: {}", handler, e.what());
    d_.send_error(c, e);
  }
  return false;
}

void InheritanceAPI::DecideInheritanceComplete(Context& c) const {
  if (!Open(c, "decideInheritanceComplete")) return;
  try {
    if (!d_.complete_all) throw vask::errors::Unavailable("remote backup task manager is not available");
    // Success is answered only if this returns normally; a throw goes to send_error with its own
    // text.
    d_.complete_all(c.Req().context);
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to complete all NCS inheritance: {}", e.what());
    return d_.send_error(c, e);
  }
  c.JSON(200, json{{"success", true}});
}

// Past the rights check, a missing database or a failed read does not fail the request: the reason
// is logged at debug level and the answer is 200 with an empty sourceConsoleId.
void InheritanceAPI::InheritanceInfo(Context& c) const {
  if (!Open(c, "inheritanceInfo")) return;
  std::string source;
  try {
    if (!d_.db) throw vask::errors::Unavailable("no database");
    json value;
    keyval::DBKeyVal(d_.db).Get(kLastRestoreSourceConsoleKey, value);
    // A stored value of another type, such as an object, leaves the source empty.
    if (value.is_string()) source = value.get<std::string>();
  } catch (const std::exception& e) {
    d_.log.Debugf("inheritanceInfo: source console: {}", e.what());
  }
  // The JSON library's text, as this answer has always been written.
  frame::WriteJSON(c.Writer(), 200, json{{"sourceConsoleId", source}},
                   {.content_type = "application/json", .library_text = true});
}

RestoreMismatchAPI::RestoreMismatchAPI(MismatchDeps deps) : d_(std::move(deps)) {}

void RestoreMismatchAPI::GetMismatches(GroupContext& c) const {
  // Starting from an array makes the answer [] when there are no entries or no getter.
  json out = json::array();
  try {
    if (d_.get) {
      for (const auto& m : d_.get()) out.push_back(MismatchJSON(m));
    }
  } catch (const std::exception& e) {
    d_.log.Errorf("get restore mismatches: {}", e.what());
    return frame::RespondError(c, 500, "Internal Server Error");
  }
  c.JSON(200, out);
}

void RestoreMismatchAPI::Resolve(GroupContext& c) const {
  const auto body = json::parse(c.Req().body, nullptr, false);
  // Reduces a malformed body, a missing key, a non-string value and an empty string to nullopt, so
  // they share one 400 answer.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = body.is_object() ? body.find(key) : body.end();
    if (!body.is_object() || it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  const auto service = text("service");
  const auto action = text("action");
  if (!service || !action) return frame::RespondError(c, 400, "invalid request body");
  // The comparison is exact: "Snapshot" is refused as an unknown service.
  if (*service != "snapshot") return frame::RespondError(c, 400, "unknown service");
  if (*action != "dismiss") return frame::RespondError(c, 400, "unknown action for snapshot service");
  std::size_t count = 0;
  try {
    if (d_.dismiss) count = d_.dismiss();
  } catch (const std::exception& e) {
    d_.log.Errorf("dismiss restore mismatches: {}", e.what());
    return frame::RespondError(c, 500, "Internal Server Error");
  }
  // Zero covers both an empty store and a missing dismiss function, so repeating a successful
  // dismissal gives 404 unless new entries have arrived.
  if (count == 0) return frame::RespondError(c, 404, "no pending mismatches for this service");
  d_.log.Infof("security audit: restore mismatches resolved, service: {}, action: {}, count: {}", *service, *action,
               count);
  c.JSON(200, json{{"resolved", count}});
}

}  // namespace sundrel::api::ncsapi

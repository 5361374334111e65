/*
 * Filters SMB events down to successful connects to a real share, limits them per user and
 * address, and resolves the user before reporting. The database first turns the account name into
 * an id, then get_user loads that id; a failure at either step is logged and ends the handling.
 * What is left goes to the event center and to the analytics trace, each skipped when its
 * dependency is not set. The mutex guards only the limiter's map, so no lock is held during
 * lookups.
 */
#include "internal/fileservice/event_handler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/analytics.h"
#include "internal/model/sys_event.h"
#include "proto/sysevent/activity_userAccess.pb.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::fileservice {

namespace db = vask::database;

namespace {
constexpr std::string_view kShadowPrefix = "qxshd-";
// The length of a whole shadow name, prefix included: 6 characters of prefix and 26 of encoded id.
// A name with the prefix but another length is looked up as an ordinary username.
constexpr std::size_t kShadowNameSize = 32;
}  // namespace

EventHandler::EventHandler(EventHandlerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return std::chrono::steady_clock::now(); };
}

bool EventHandler::IsSambaAccessEvent(const model::SambaEvent& e) {
  return e.operation == model::kSambaOperationConnect && e.succeeded && e.path != kIPCShare;
}

void EventHandler::SambaEventHandler(const model::SambaEvent& event) {
  deps_.logger.Debugf("got a samba event: {{Timestamp:{} User:{} Hostname:{} Ip:{} Operation:{} Succeeded:{} Path:{}}}",
                      event.timestamp.time_since_epoch().count(), event.user, event.hostname, event.ip,
                      event.operation, event.succeeded, event.path);
  if (IsSambaAccessEvent(event)) HandleSambaAccessEvent(event);
}

bool EventHandler::Allow(const std::string& key) {
  const auto now = deps_.now();
  std::lock_guard lock(mu_);
  // Buckets idle for the whole interval are full: dropping them changes
  // nothing, and keeps the map to the keys seen in the last 3 s.
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kAccessInterval; });
  // An existing entry keeps its old time, so refused calls do not extend the wait: with accesses
  // at 0 s, 1 s and 3 s, the one at 1 s is refused and the one at 3 s passes.
  auto [it, fresh] = last_.try_emplace(key, now);
  return fresh;
}

void EventHandler::HandleSambaAccessEvent(const model::SambaEvent& event) {
  const std::string key = fmt::format("{}-{}", event.user, event.ip);
  // The token is taken before any lookup, so a burst of connects costs one query, and an access
  // whose lookup fails uses up the interval too.
  if (!Allow(key)) {
    deps_.logger.Debugf("samba access from {} too soon, skip it", key);
    return;
  }
  std::optional<db::Row> row;
  try {
    if (event.user.size() == kShadowNameSize && event.user.starts_with(kShadowPrefix)) {
      auto [id, ok] = model::GetUserIDFromShadowUsername(event.user);
      if (!ok) {
        deps_.logger.Errorf("invalid shadow username: {}", event.user);
        return;
      }
      row = deps_.db->QueryRow("SELECT id FROM users WHERE id = $1::uuid", {id.String()});
    } else {
      row = deps_.db->QueryRow("SELECT id FROM users WHERE username = $1", {event.user});
    }
  } catch (const std::exception& e) {
    deps_.logger.Errorf("find user in db err: {}", e.what());
    return;
  }
  if (!row) {
    deps_.logger.Errorf("username {} does not exist", event.user);
    return;
  }
  const std::string user_id = row->Get<model::Uuid>(0).String();
  model::NosUser user;
  try {
    user = deps_.get_user(user_id);
  } catch (const std::exception& e) {
    deps_.logger.Errorf("get user from nlp-go err: {}", e.what());
    return;
  }
  if (deps_.center) {
    model::SysEventDataSMBAccess data;
    data.user = model::SysEventDataParam{.id = user.id.String(), .text = user.Name()};
    data.ip = model::SysEventDataParam{.text = event.ip};
    auto message = std::make_unique<sysevent::SundrelAccessedFileServiceV1>();
    message->mutable_data()->set_user(user.Name());
    message->mutable_data()->set_protocol("SMB");
    message->mutable_data()->set_address(event.ip);
    message->mutable_panel_data()->mutable_targetuser()->set_id(user.id.String());
    deps_.center->ProcessAndReportNewEvent(model::NewSysEvent("smbAccessSucceeded", data), std::move(message));
  }
  if (deps_.send_trace) {
    model::EventMetric metric;
    metric.name = model::LoginEventName(model::kLoginTypeSamba, true);
    metric.type = std::string(model::kAnalyticsEventTypeLogin);
    metric.user_id = user_id;
    // Marshal gives JSON text, while send_trace takes a parsed value.
    deps_.send_trace("events", nlohmann::json::parse(vask::meta::Marshal(metric)));
  }
}

}  // namespace sundrel::fileservice

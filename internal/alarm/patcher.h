#pragma once

// Keeps one manager's alarms in the console's per-user alarm API in line
// with the program's defaults, speaking to the API as that user:
//
//   alarm::UserDefaultSettingHandler h(logger, {.base_url = "http://127.0.0.1:11011/api"});
//   h.PatchUserDefaultSetting(ctx, user_id);     // preferences of the default alarms
//   h.PatchNewEventsEmailSetting(ctx, user_id);  // an alarm for every trigger missing one
//   h.DeleteUnsupportedEvents(ctx, user_id);     // the user's alarms without triggers
//
// Every request carries "X-UserId" and "X-UserRole: admin" and ends after
// the request time-out. Failures throw vask::errors::Error with the texts
// the alarm manager and the user service log.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "internal/alarm/manager.h"
#include "internal/alarm/triggers.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace orvane::service::http::client {
class HttpClient;
}  // namespace orvane::service::http::client

namespace sundrel::alarm {

inline constexpr const char* kUserAlarmAPI = "http://127.0.0.1:11011/api";
// Preference requests of PatchUserDefaultSetting running at once.
inline constexpr int kPreferenceWorkers = 4;

struct PatcherOptions {
  std::string base_url = kUserAlarmAPI;  // no trailing "/"
  // A hung alarm service must not hold the start-up or the user service's
  // task for ever.
  std::chrono::milliseconds timeout{30000};
  HasFeature has_feature;  // absent: no trigger is ruled out
  // Starts a worker of the preference patching; absent: a std::thread. It
  // throws std::system_error when no thread can be made, as std::thread does.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class UserDefaultSettingHandler : public DefaultSettingsPatcher {
 public:
  UserDefaultSettingHandler(vask::logger::Logger logger, PatcherOptions options);
  ~UserDefaultSettingHandler() override;

  void PatchUserDefaultSetting(const vask::ctx::Context& ctx, const std::string& user_id);
  void PatchNewEventsEmailSetting(const vask::ctx::Context& ctx, const std::string& user_id) override;
  void DeleteUnsupportedEvents(const vask::ctx::Context& ctx, const std::string& user_id) override;

  // Trigger id to the alarm id of the user's default alarm for it.
  std::map<std::string, std::string> TriggerIDAndAlarmIDMap(const vask::ctx::Context& ctx, const std::string& user_id);
  std::set<std::string> AllAlarmTriggerIDs(const vask::ctx::Context& ctx, const std::string& user_id);
  // Alarm id to title of the user's alarms that have no trigger.
  std::map<std::string, std::string> UnsupportedAlarmIDs(const vask::ctx::Context& ctx, const std::string& user_id);

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Send(const vask::ctx::Context& ctx, const std::string& method, const std::string& path,
              const std::string& user_id, const std::string& body) const;
  // The user's alarms as listed; throws "request failed ..." when they
  // cannot be read or decoded.
  nlohmann::json ListAlarms(const vask::ctx::Context& ctx, const std::string& user_id) const;
  void SetPreferences(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& alarm_id,
                      const std::string& trigger_id, const char* what) const;
  void CreateDefaultAlarm(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& trigger_id);

  vask::logger::Logger logger_;
  PatcherOptions options_;
  std::unique_ptr<orvane::service::http::client::HttpClient> client_;
};

}  // namespace sundrel::alarm

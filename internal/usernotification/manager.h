#pragma once

// The one consumer of legacy system events: each event the event center
// hands over becomes an alarm event for the console's alarm service, with
// repeated storage failures throttled to one alarm a day or an hour. The
// same object mails the new system events for the system event service and
// keeps each user's notification settings.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/eventcenter/center.h"
#include "internal/model/notification_config.h"
#include "internal/syseventservice/service.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::usernotification {

// What the trigger needs of the alarm manager: one list of alarm events
// ([{"id", "data"}] or [{"id", "template_name", "data"}]) to the console's
// alarm service.
class AlarmEventSender {
 public:
  virtual ~AlarmEventSender() = default;
  virtual void SendEvent(const vask::ctx::Context& ctx, const nlohmann::json& events) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
using ThrottleKey = std::array<std::uint8_t, 16>;

// How long an alarm of the type stays suppressed after it was sent; none for
// types that are never throttled.
std::optional<std::chrono::hours> ThrottleWindow(std::string_view type);
// The MD5 of the type and the data in a canonical order (parameters by name,
// sub-ids by id then text), so that equal data in another order shares it.
ThrottleKey ThrottleKeyOf(const model::SysEvent& event);

// The settings of a user without a row.
model::UserNotificationConfig DefaultNotificationConfig(const model::Uuid& user_id);

class Manager : public eventcenter::EventHandler, public syseventservice::MailSender {
 public:
  Manager(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, AlarmEventSender& alarm,
          Clock clock = [] { return std::chrono::system_clock::now(); });
  ~Manager() override;

  // Sends the events, throttled, as one list; an error is logged and the
  // events are dropped.
  void HandleEvents(const std::vector<model::SysEvent>& events) override;
  // The same, throwing the alarm service's error.
  void TriggerAlarm(const vask::ctx::Context& ctx, const std::vector<model::SysEvent>& events);
  bool ShouldThrottle(const model::SysEvent& event);

  // [{"id": alarm id, "template_name": template name, "data": mail data}] to
  // the alarm service; the data is the message as JSON with its fields'
  // snake_case names, empty ones left out.
  void SendEventMail(const vask::ctx::Context& ctx, const std::string& alarm_id, const std::string& template_name,
                     const google::protobuf::Message* data) override;

  // The user's row, or the default (not stored) when there is none.
  model::UserNotificationConfig GetNotificationConfig(const vask::ctx::Context& ctx, const model::Uuid& user_id);
  // Replaces every row of the user by the given one, in one transaction.
  void UpdateNotificationConfig(const vask::ctx::Context& ctx, model::UserNotificationConfig config);

  // The cleaner sweeps entries older than a day every `interval`.
  void StartCleaner(std::chrono::nanoseconds interval = std::chrono::hours(12));
  void StopCleaner();
  // One sweep.
  void CleanThrottleMap();
  std::size_t ThrottleEntries();

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  AlarmEventSender& alarm_;
  Clock clock_;

  std::mutex throttle_mu_;
  std::map<ThrottleKey, std::chrono::system_clock::time_point> throttle_;

  std::mutex cleaner_mu_;
  std::condition_variable_any cleaner_cv_;
  std::optional<std::jthread> cleaner_;
};

}  // namespace sundrel::usernotification

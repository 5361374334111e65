/*
 * Turns system events into alarm calls and keeps each user's notification settings. HandleEvents
 * passes events to TriggerAlarm, which drops those repeated within their type's window and sends
 * the rest to the alarm sender as one JSON list; SendEventMail uses the same sender without
 * throttling. The map of last send times is guarded by throttle_mu_ and shared with a cleaner
 * thread, which StartCleaner launches and StopCleaner joins. Settings live in the database, with
 * defaults standing in for a missing row.
 */
#include "internal/usernotification/manager.h"

#include <openssl/evp.h>

#include <algorithm>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::usernotification {

namespace {

// Also the age at which CleanThrottleMap drops entries, so no window in ThrottleWindow may be
// longer than this, or entries would vanish while still needed.
constexpr auto kDay = std::chrono::hours(24);

// Owns one OpenSSL digest context; copying is deleted because two owners would free it twice.
// Write may be called repeatedly, but Sum finishes the digest and is meant to be called once,
// last.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Write(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  ThrottleKey Sum() {
    ThrottleKey key{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, key.data(), &n);
    return key;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// No value means that events of this type are not throttled at all. The map's string_view keys
// point at string literals, which live as long as the program.
std::optional<std::chrono::hours> ThrottleWindow(std::string_view type) {
  static const std::map<std::string_view, std::chrono::hours> windows = {
      {"storagePoolAtRisk", kDay},
      {"storagePoolFailed", kDay},
      {"storageDriveAtRisk", kDay},
      {"storageDriveFailed", kDay},
      {"storageGlobalSpareAtRisk", kDay},
      {"storageGlobalSpareFailed", kDay},
      {"storagePoolRemoved", std::chrono::hours(1)},
      {"storageCacheRemoved", std::chrono::hours(1)},
      {"storageDriveRemoved", std::chrono::hours(1)},
      {"storagePoolCacheRemoved", std::chrono::hours(1)},
      {"storageGlobalSpareRemoved", std::chrono::hours(1)},
      {"storagePoolNoDataProtection", std::chrono::hours(1)},
  };
  auto it = windows.find(type);
  if (it == windows.end()) return std::nullopt;
  return it->second;
}

// Two events share a key when their type and parameters agree, so the same fault on another device
// counts as a new event as long as a parameter differs. A parameter without a value adds only its
// name.
ThrottleKey ThrottleKeyOf(const model::SysEvent& event) {
  Md5 h;
  h.Write(event.type);
  // The parameter map is ordered by name already.
  for (const auto& [name, param] : event.data.params) {
    h.Write(name);
    if (!param) continue;
    h.Write(param->id);
    h.Write(param->text);
    h.Write(param->type);
    // Sorted on a copy, since the event is const, so the order of the sub texts does not matter:
    // ids "b", "a" give the same key as "a", "b".
    auto subs = param->sub_text_ids;
    std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
      return a.id != b.id ? a.id < b.id : a.text < b.text;
    });
    for (const auto& s : subs) {
      h.Write(s.id);
      h.Write(s.text);
      h.Write(s.type);
    }
  }
  return h.Sum();
}

// Switches on the listed notifications through member pointers. A new setting has to be added to
// this list to be on by default; otherwise it keeps the struct's own initial value.
model::UserNotificationConfig DefaultNotificationConfig(const model::Uuid& user_id) {
  model::UserNotificationConfig c;
  c.user_id = user_id;
  c.enable = true;
  for (auto member : {
           &model::UserNotificationConfig::my_drive_storage_usage_approaching_limit,
           &model::UserNotificationConfig::my_drive_storage_usage_limit_reached,
           &model::UserNotificationConfig::shared_drive_storage_usage_approaching_limit,
           &model::UserNotificationConfig::shared_drive_storage_usage_limit_reached,
           &model::UserNotificationConfig::storage_pool_failed,
           &model::UserNotificationConfig::storage_pool_at_risk,
           &model::UserNotificationConfig::storage_pool_usage_approaching_limit,
           &model::UserNotificationConfig::storage_pool_usage_limit_reached,
           &model::UserNotificationConfig::storage_pool_no_data_protection,
           &model::UserNotificationConfig::storage_pool_not_found,
           &model::UserNotificationConfig::storage_pool_removed,
           &model::UserNotificationConfig::storage_pool_cache_removed,
           &model::UserNotificationConfig::storage_drive_at_risk,
           &model::UserNotificationConfig::storage_drive_failed,
           &model::UserNotificationConfig::storage_drive_removed,
           &model::UserNotificationConfig::storage_global_spare_at_risk,
           &model::UserNotificationConfig::storage_global_spare_failed,
           &model::UserNotificationConfig::storage_global_spare_removed,
           &model::UserNotificationConfig::storage_cache_removed,
           &model::UserNotificationConfig::web_access_unauthenticated,
           &model::UserNotificationConfig::smb_access_unauthenticated,
           &model::UserNotificationConfig::smb_connectivity_disabled,
           &model::UserNotificationConfig::shared_link_access_failed,
           &model::UserNotificationConfig::shared_link_removed_due_to_too_many_failed_attempts,
       }) {
    c.*member = 1;
  }
  return c;
}

Manager::Manager(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, AlarmEventSender& alarm,
                 Clock clock)
    : logger_(std::move(logger)), db_(std::move(db)), alarm_(alarm), clock_(std::move(clock)) {}

// The cleaner thread uses this object's map and mutexes, so it must have ended before the members
// are destroyed.
Manager::~Manager() { StopCleaner(); }

// Only an event that passes updates the stored time, so a steady stream of repeats does not extend
// the window. With a window of one hour, an event at 10:00 passes, one at 10:40 is dropped and one
// at 11:00 passes again.
bool Manager::ShouldThrottle(const model::SysEvent& event) {
  auto window = ThrottleWindow(event.type);
  if (!window) return false;
  auto key = ThrottleKeyOf(event);
  // Lookup and update happen under one lock, so of two equal events arriving together only one
  // passes. The key is computed beforehand to keep the lock short.
  std::lock_guard lock(throttle_mu_);
  auto now = clock_();
  auto it = throttle_.find(key);
  if (it == throttle_.end() || now - it->second >= *window) {
    throttle_[key] = now;
    return false;
  }
  return true;
}

void Manager::TriggerAlarm(const vask::ctx::Context& ctx, const std::vector<model::SysEvent>& events) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& event : events) {
    if (ShouldThrottle(event)) {
      logger_.Infof("an event {} is throttled", event.type);
      continue;
    }
    list.push_back({{"id", model::ToAlarmEventID(event.type)},
                    {"data", nlohmann::json::parse(model::MarshalSysEvent(event))}});
  }
  alarm_.SendEvent(ctx, list);
}

// Uses a fresh context, so no caller's cancellation applies, and logs a failure instead of passing
// it on.
void Manager::HandleEvents(const std::vector<model::SysEvent>& events) {
  try {
    TriggerAlarm(vask::ctx::Context(), events);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to trigger alarm: {}", e.what());
  }
}

// A null data pointer is sent as JSON null.
void Manager::SendEventMail(const vask::ctx::Context& ctx, const std::string& alarm_id,
                            const std::string& template_name, const google::protobuf::Message* data) {
  nlohmann::json mail_data = nullptr;
  if (data) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    // Keeps field names as written in the proto definition; the default would turn user_name into
    // userName.
    options.preserve_proto_field_names = true;
    auto status = google::protobuf::util::MessageToJsonString(*data, &text, options);
    if (!status.ok()) {
      throw vask::errors::Invalid("encode mail data of " + alarm_id + ": " + std::string(status.message()));
    }
    mail_data = nlohmann::json::parse(text);
  }
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"id", alarm_id}, {"template_name", template_name}, {"data", std::move(mail_data)}});
  alarm_.SendEvent(ctx, list);
}

model::UserNotificationConfig Manager::GetNotificationConfig(const vask::ctx::Context& ctx,
                                                             const model::Uuid& user_id) {
  auto db = db_->WithContext(ctx);
  try {
    return model::GetUserNotificationConfig(db, user_id);
  } catch (const vask::errors::Error& e) {
    // Only a missing row leads to the defaults, which are returned without being stored. Other
    // database errors reach the caller.
    if (!e.Has(vask::database::kErrRecordNotFound)) throw;
  }
  return DefaultNotificationConfig(user_id);
}

void Manager::UpdateNotificationConfig(const vask::ctx::Context& ctx, model::UserNotificationConfig config) {
  // Delete and insert share one transaction, so a failed insert does not cost the user the old
  // settings. For a user without a row the delete matches nothing and the insert creates it.
  db_->Transaction(ctx, [&](vask::database::Executor& tx) {
    tx.Exec("DELETE FROM user_notification_configs WHERE user_id = $1", {config.user_id.String()});
    model::CreateUserNotificationConfig(tx, config);
  });
}

void Manager::CleanThrottleMap() {
  std::lock_guard lock(throttle_mu_);
  auto now = clock_();
  // Entries with a one-hour window may stay past their use; ShouldThrottle compares with the
  // type's own window, so a leftover entry blocks nothing.
  std::erase_if(throttle_, [&](const auto& entry) { return now - entry.second > kDay; });
}

std::size_t Manager::ThrottleEntries() {
  std::lock_guard lock(throttle_mu_);
  return throttle_.size();
}

void Manager::StartCleaner(std::chrono::nanoseconds interval) {
  std::lock_guard lock(cleaner_mu_);
  // While a cleaner exists, a further call changes nothing, not even the interval.
  if (cleaner_) return;
  cleaner_.emplace([this, interval](std::stop_token stop) {
    // Local to the thread and guarding no data; it exists because the condition variable needs a
    // lock to wait on.
    std::mutex mu;
    std::unique_lock wait_lock(mu);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so the wait ends only when the interval has passed or a
      // stop is requested. The stop token wakes it at once, so StopCleaner need not sit out a long
      // interval.
      if (cleaner_cv_.wait_for(wait_lock, stop, interval, [] { return false; })) break;
      if (stop.stop_requested()) break;
      CleanThrottleMap();
    }
  });
}

void Manager::StopCleaner() {
  std::optional<std::jthread> cleaner;
  {
    // Takes the thread out under the lock and joins it outside, so other callers are not held up
    // by the join. A second call finds nothing to stop, and StartCleaner may be used again
    // afterwards.
    std::lock_guard lock(cleaner_mu_);
    cleaner.swap(cleaner_);
  }
  if (cleaner) {
    cleaner->request_stop();
    cleaner->join();
  }
}

}  // namespace sundrel::usernotification

/*
 * Ties the console to the alarm service. At start, Init uploads the filtered manifest, then either
 * migrates the old per-user notification settings into alarms or, on an initialized console,
 * patches the admins' settings. The column alarm_manager_initialized chooses between the two, and
 * Migrate sets it only after the service has accepted the new alarms. Later, HandleAction turns
 * each action body into mails through the composer. Init and PreSetup log failures and return,
 * while the steps they call throw.
 */
#include "internal/alarm/manager.h"

#include <nlohmann/json.hpp>

#include "internal/model/basic.h"
#include "internal/model/notification_config.h"
#include "internal/model/sys_event.h"
#include "vask/errors/error.h"

namespace sundrel::alarm {

namespace {

// Adds context but keeps the kind of the caught error, so callers can still tell failures apart by
// kind.
vask::errors::Error Wrap(const std::string& context, const std::exception& e) {
  return vask::errors::Error(vask::errors::KindOf(e), context, e);
}

}  // namespace

// Builds one alarm per trigger, each with a preference entry for every admin. Push is off
// throughout, and email follows the trigger's default unless an override flips it.
nlohmann::json GenerateAlarms(const std::vector<std::string>& admin_ids, const Overrides& overrides) {
  // Without admins the receivers fall back to the single kAllItems entry, and the preference lists
  // stay empty.
  nlohmann::json receivers = admin_ids.empty() ? nlohmann::json::array({kAllItems}) : nlohmann::json(admin_ids);
  nlohmann::json alarms = nlohmann::json::array();
  for (const auto& trigger : Triggers()) {
    const std::string id(trigger.id);
    auto over = overrides.find(id);
    nlohmann::json prefs = nlohmann::json::array();
    for (const auto& admin : admin_ids) {
      bool email = trigger.email_by_default;
      // An override means "differs from the default", not "on". With a default of on and an
      // override for u1, u1 gets false and the other admins keep true.
      if (over != overrides.end() && over->second.count(admin)) email = !email;
      prefs.push_back(nlohmann::json{{"user_id", admin}, {"push", false}, {"email", email}});
    }
    nlohmann::json alarm;
    alarm["title"] = std::string(trigger.title);
    // The prefix is added only to outgoing ids; overrides are looked up by the bare trigger id.
    alarm["triggers_data"] = {{{{"id", std::string(kTriggerIDPrefix) + id}, {"data", nullptr}}}};
    alarm["actions_data"] = {{{{"id", std::string(kTriggerIDPrefix) + "notify"}, {"data", {{"receivers", receivers}}}}}};
    alarm["per_user_notification_preferences"] = prefs;
    alarms.push_back(std::move(alarm));
  }
  return alarms;
}

Manager::Manager(vask::logger::Logger logger, ManagerOptions options, std::shared_ptr<vask::database::DB> db,
                 AlarmService& alarms, Composer& composer, DefaultSettingsPatcher* patcher)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      db_(std::move(db)),
      alarms_(alarms),
      composer_(composer),
      patcher_(patcher) {}

// Reads, filters and uploads in that order, so a failure in the first two steps leaves the
// service's manifest untouched. An error from the upload itself passes through without added
// context.
void Manager::UpdateManifest(const vask::ctx::Context& ctx) {
  std::string manifest;
  try {
    manifest = ReadManifestFile(options_.manifest_path);
  } catch (const std::exception& e) {
    throw Wrap("failed to read manifest from " + options_.manifest_path, e);
  }
  std::string filtered;
  try {
    filtered = FilterManifest(manifest, BuildManifestFilters(options_.has_feature));
  } catch (const std::exception& e) {
    throw Wrap("failed to filter manifest", e);
  }
  alarms_.UpdateManifest(ctx, filtered);
}

// A failure is only logged, so the caller carries on; Init uploads the manifest again.
void Manager::PreSetup() {
  try {
    UpdateManifest({});
    logger_.Info("Alarm manager manifest updated");
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update alarm manifest: {}", e.what());
  }
}

std::vector<std::string> Manager::AdminUserIDs() {
  std::vector<std::string> ids;
  auto rows = db_->Query("SELECT user_id::text FROM groups_users WHERE group_id = $1",
                         {model::ManagerGroupID.String()});
  for (const auto& row : rows) ids.push_back(row.Get<std::string>(0));
  return ids;
}

// Reads the admins first, so a failed query changes nothing at the service. It passes no
// overrides.
void Manager::ResetAlarms(const vask::ctx::Context& ctx) {
  std::vector<std::string> admins;
  try {
    admins = AdminUserIDs();
  } catch (const std::exception& e) {
    throw Wrap("failed to get admin user ids", e);
  }
  alarms_.ResetAlarms(ctx, GenerateAlarms(admins));
}

void Manager::SendEvent(const vask::ctx::Context& ctx, const nlohmann::json& payload) {
  alarms_.SendEvent(ctx, payload);
}

void Manager::SendEmail(const std::vector<std::string>& sso_ids, const std::string& template_name,
                        const MailVars& vars) {
  composer_.SendEmail(sso_ids, template_name, vars);
}

// Parses the whole envelope before the first mail, so a malformed one sends nothing.
void Manager::HandleAction(const vask::ctx::Context&, const std::string& body) {
  logger_.Debugf("received action: {}", body);
  std::vector<std::string> user_ids;
  std::string custom_content;
  struct Event {
    std::string id, template_name, data;
  };
  std::vector<Event> events;
  try {
    auto envelope = nlohmann::json::parse(body);
    // Needed because contains() returns false on a non-object: a body such as [1] would otherwise
    // pass as an action without receivers.
    if (!envelope.is_object()) throw vask::errors::Invalid("action envelope is not a JSON object");
    if (envelope.contains("receivers") && !envelope.at("receivers").is_null()) {
      for (const auto& r : envelope.at("receivers")) {
        // A receiver without the email flag counts as not wanting mail.
        if (r.value("email", false)) user_ids.push_back(r.value("user_id", std::string()));
      }
    }
    if (envelope.contains("events") && !envelope.at("events").is_null()) {
      for (const auto& e : envelope.at("events")) {
        Event ev;
        ev.id = e.value("id", std::string());
        // A missing or null name leaves the field empty, which the composer reads as a legacy
        // event.
        if (e.contains("template_name") && !e.at("template_name").is_null()) {
          ev.template_name = e.at("template_name").get<std::string>();
        }
        // The composer parses the event data itself, so it is turned back into JSON text here. A
        // missing field stays an empty string.
        if (e.contains("data")) ev.data = e.at("data").dump();
        events.push_back(std::move(ev));
      }
    }
    // Custom content is optional: a wrong type here is ignored, unlike a wrong type in the
    // receivers or events.
    if (auto d = envelope.find("data"); d != envelope.end() && d->is_object()) {
      if (auto c = d->find("custom_content"); c != d->end() && c->is_string()) custom_content = c->get<std::string>();
    }
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "failed to unmarshal action envelope", e);
  }
  if (user_ids.empty()) return;
  for (const auto& ev : events) {
    try {
      composer_.SendEventEmail(user_ids, ev.id, ev.template_name, ev.data, custom_content);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to send email: {}", e.what());
      // Stops at the first failing mail. Later events are not tried, and mails already handed over
      // are not taken back.
      throw;
    }
  }
}

// Reads the old settings, reduces them to differences from the defaults, resets the alarms and
// only then drops the old rows. A failure before the final transaction commits keeps those rows
// and the flag, so the next Init can start over from the same data.
void Manager::Migrate() {
  std::vector<model::UserNotificationConfig> rows;
  {
    auto result = db_->Query("SELECT user_id::text FROM user_notification_configs ORDER BY id");
    for (const auto& row : result) {
      rows.push_back(model::GetUserNotificationConfig(*db_, model::Uuid::MustParse(row.Get<std::string>(0))));
    }
  }
  std::map<std::string, std::map<model::SysEventType, model::NotificationMethodSet>> settings;
  for (const auto& row : rows) {
    std::map<model::SysEventType, model::NotificationMethodSet> m;
    if (row.enable) {
      m = row.ToSysEventMap();
    } else {
      // A disabled configuration becomes an explicit "no method" for every type. Leaving the map
      // empty would give the user the defaults, and with them mails for triggers that are on by
      // default.
      for (const auto& [type, trigger] : model::SysEventTypeToTriggerIDMap()) m[type] = 0;
    }
    settings[row.user_id.String()] = std::move(m);
  }
  std::vector<std::string> admins;
  try {
    admins = AdminUserIDs();
  } catch (const std::exception& e) {
    throw Wrap("failed to get admin ids", e);
  }
  Overrides overrides;
  for (const auto& [user, types] : settings) {
    for (const auto& [type, set] : types) {
      auto trigger = model::ToAlarmEventID(type);
      // The lowest bit of the set is the email method. A set of 2 with a default of on records an
      // override, which GenerateAlarms flips to off; a set of 3 agrees with that default and
      // records nothing. Overrides of users who are not admins have no effect, as GenerateAlarms
      // looks up admins only.
      if (((set & 1) != 0) != IsEmailOnByDefault(trigger)) overrides[trigger].insert(user);
    }
  }
  auto alarms = GenerateAlarms(admins, overrides);
  try {
    alarms_.ResetAlarms({}, alarms);
  } catch (const std::exception& e) {
    throw Wrap("failed to reset alarms", e);
  }
  logger_.Infof("alarms migrated: {}", alarms.dump());
  try {
    // Both statements must take effect together. If the rows were deleted but the flag stayed
    // false, the next run would find no settings and reset the alarms to the defaults.
    db_->Transaction([&](vask::database::Executor& tx) {
      tx.Exec("DELETE FROM user_notification_configs WHERE 1 = 1");
      tx.Exec("UPDATE settings SET alarm_manager_initialized = true");
    });
  } catch (const std::exception& e) {
    throw Wrap("failed to set alarm manager initialized", e);
  }
}

// Does nothing without a patcher. The first failing user ends the loop, with the users before it
// already patched.
void Manager::EnableEmailForNewEvents() {
  auto admins = AdminUserIDs();
  if (admins.empty() || !patcher_) return;
  for (const auto& id : admins) {
    try {
      patcher_->PatchNewEventsEmailSetting({}, id);
    } catch (const std::exception& e) {
      throw Wrap("failed to patch new events email setting for user(" + id + ")", e);
    }
  }
}

void Manager::DeleteUnsupportedEvents() {
  auto admins = AdminUserIDs();
  if (admins.empty() || !patcher_) return;
  for (const auto& id : admins) {
    try {
      patcher_->DeleteUnsupportedEvents({}, id);
    } catch (const std::exception& e) {
      throw Wrap("failed to delete unsupported events for user(" + id + ")", e);
    }
  }
}

// Each stage runs only if the one before it succeeded, starting with the manifest. Errors end up
// in the log, not with the caller.
void Manager::Init() {
  try {
    UpdateManifest({});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to update alarm manifest: {}", e.what());
    return;
  }
  bool initialized = false;
  try {
    auto row = db_->QueryRow("SELECT alarm_manager_initialized FROM settings LIMIT 1");
    // A missing settings row counts as not initialized.
    initialized = row && row->Get<bool>(0);
  } catch (const std::exception& e) {
    // Taking this as "not initialized" would migrate again and replace every
    // alarm with the migrated set.
    logger_.Errorf("failed to check if alarm manager is initialized: {}", e.what());
    return;
  }
  if (initialized) {
    // The two steps have separate handlers, so a failure to enable email does not keep unsupported
    // events from being deleted.
    try {
      EnableEmailForNewEvents();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to enable email for new events: {}", e.what());
    }
    try {
      DeleteUnsupportedEvents();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to delete unsupported events: {}", e.what());
    }
    return;
  }
  try {
    Migrate();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to migrate alarms: {}", e.what());
    return;
  }
  logger_.Info("Alarm manager initialized");
}

}  // namespace sundrel::alarm

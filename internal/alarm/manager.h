#pragma once

// The program's side of the console's alarm service: the filtered manifest
// of triggers, the managers' default alarms, the one-time migration of the
// older per-user notification settings, and the actions the service
// delivers, each event of which becomes an e-mail.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/alarm/composition.h"
#include "internal/alarm/triggers.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::alarm {

// What the manager needs of the framework's alarm client.
class AlarmService {
 public:
  virtual ~AlarmService() = default;
  virtual void UpdateManifest(const vask::ctx::Context& ctx, const std::string& manifest) = 0;
  virtual void ResetAlarms(const vask::ctx::Context& ctx, const nlohmann::json& alarms) = 0;
  virtual void SendEvent(const vask::ctx::Context& ctx, const nlohmann::json& events) = 0;
};

// Brings one manager's alarms up to date in the per-user alarm API.
class DefaultSettingsPatcher {
 public:
  virtual ~DefaultSettingsPatcher() = default;
  virtual void PatchNewEventsEmailSetting(const vask::ctx::Context& ctx, const std::string& user_id) = 0;
  virtual void DeleteUnsupportedEvents(const vask::ctx::Context& ctx, const std::string& user_id) = 0;
};

inline constexpr const char* kAllItems = "ALL_ITEMS";

// Trigger id to the admin ids whose e-mail setting differs from the default.
using Overrides = std::map<std::string, std::set<std::string>>;

// One alarm per trigger of the table, for the admins (receivers
// ["ALL_ITEMS"] when there are none).
nlohmann::json GenerateAlarms(const std::vector<std::string>& admin_ids, const Overrides& overrides = {});

struct ManagerOptions {
  std::string manifest_path;
  HasFeature has_feature;
};

class Manager {
 public:
  Manager(vask::logger::Logger logger, ManagerOptions options, std::shared_ptr<vask::database::DB> db,
          AlarmService& alarms, Composer& composer, DefaultSettingsPatcher* patcher);

  void PreSetup();
  void Init();

  void UpdateManifest(const vask::ctx::Context& ctx);
  void ResetAlarms(const vask::ctx::Context& ctx);
  void SendEvent(const vask::ctx::Context& ctx, const nlohmann::json& payload);
  void HandleAction(const vask::ctx::Context& ctx, const std::string& body);
  void SendEmail(const std::vector<std::string>& sso_ids, const std::string& template_name, const MailVars& vars);

  // The ids of the members of the managers group.
  std::vector<std::string> AdminUserIDs();
  // Replaces the alarms from the per-user settings and then, in one
  // transaction, empties the settings table and sets the flag.
  void Migrate();

 private:
  void EnableEmailForNewEvents();
  void DeleteUnsupportedEvents();

  vask::logger::Logger logger_;
  ManagerOptions options_;
  std::shared_ptr<vask::database::DB> db_;
  AlarmService& alarms_;
  Composer& composer_;
  DefaultSettingsPatcher* patcher_;
};

}  // namespace sundrel::alarm

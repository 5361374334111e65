// Alarms of the start-up: the alarm manager over the console's alarm
// service, and the alarm trigger, which is the event center's one handler
// and the system event service's mail sender.
#include <memory>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "internal/alarm/manager.h"
#include "internal/eventcenter/center.h"
#include "internal/features/features.h"
#include "internal/usernotification/manager.h"
#include "orvane/internal/alarm/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "pkg/nlpgo/client.h"

namespace sundrel::cmd {

namespace {

class FrameworkAlarms : public sundrel::alarm::AlarmService, public sundrel::usernotification::AlarmEventSender {
 public:
  explicit FrameworkAlarms(orvane::ncore::CoreClient& ncore) : alarms_(ncore) {}
  void UpdateManifest(const vask::ctx::Context& ctx, const std::string& manifest) override {
    alarms_.UpdateManifest(ctx, manifest);
  }
  void ResetAlarms(const vask::ctx::Context& ctx, const nlohmann::json& alarms) override {
    alarms_.ResetAlarms(ctx, alarms);
  }
  void SendEvent(const vask::ctx::Context& ctx, const nlohmann::json& events) override {
    alarms_.SendEvent(ctx, events);
  }

 private:
  orvane::alarm::Manager alarms_;
};

// The console's facts from the latest system information.
class ConsoleFacts : public sundrel::alarm::Console {
 public:
  ConsoleFacts(orvane::ncore::CoreClient& ncore, Sundrel& s) : ncore_(ncore), s_(s) {}
  bool IsRemoteAccessEnabled() const override { return s_.system_manager && s_.system_manager->IsRemoteAccessEnabled(); }
  std::string ConsoleName() const override { return ncore_.SysInfoSnapshot().name; }
  std::string DeviceID() const override { return ncore_.SysInfoSnapshot().device_id; }
  std::optional<orvane::hardware::Hardware> Hardware() const override {
    auto hardware = ncore_.SysInfoSnapshot().hardware;
    if (hardware.sys_id == 0) return std::nullopt;
    return hardware;
  }

 private:
  orvane::ncore::CoreClient& ncore_;
  Sundrel& s_;
};

class DirectoryUsers : public sundrel::alarm::UserDirectory {
 public:
  explicit DirectoryUsers(std::shared_ptr<sundrel::nlpgo::Client> directory) : directory_(std::move(directory)) {}
  std::vector<sundrel::alarm::DirectoryUser> ListUsers() override {
    std::vector<sundrel::alarm::DirectoryUser> users;
    if (!directory_) throw vask::errors::Unavailable("identity directory not set up");
    auto list = directory_->GetAllUsersWithCache();
    if (!list) return users;
    for (const auto& u : *list) users.push_back({u.id.String(), u.scopes, u.sso_id});
    return users;
  }

 private:
  std::shared_ptr<sundrel::nlpgo::Client> directory_;
};

class CoreMailer : public sundrel::email::Sender {
 public:
  explicit CoreMailer(orvane::ncore::CoreClient& ncore) : ncore_(ncore) {}
  void SendEmail(const std::string& topic, const nlohmann::json& payload) override { ncore_.SendEmail(topic, payload); }

 private:
  orvane::ncore::CoreClient& ncore_;
};

}  // namespace

struct AlarmWiring {
  std::shared_ptr<FrameworkAlarms> framework;
  std::unique_ptr<ConsoleFacts> console;
  std::unique_ptr<DirectoryUsers> users;
  std::unique_ptr<CoreMailer> mailer;
  std::unique_ptr<sundrel::alarm::Composer> composer;
  std::shared_ptr<sundrel::alarm::Manager> manager;
  std::shared_ptr<sundrel::usernotification::Manager> trigger;
};

void WireAlarms(orvane::application::Application& app, Sundrel& s) {
  auto w = std::make_shared<AlarmWiring>();
  auto section = Section(app, "alarm");
  std::vector<sundrel::alarm::DeviceType> device_types;
  if (auto it = section.Raw().find("deviceTypes"); it != section.Raw().end() && !it->is_null()) {
    device_types = sundrel::alarm::ParseDeviceTypes(it->dump());
  }
  w->framework = std::make_shared<FrameworkAlarms>(app.NCore());
  w->console = std::make_unique<ConsoleFacts>(app.NCore(), s);
  w->users = std::make_unique<DirectoryUsers>(s.directory);
  w->mailer = std::make_unique<CoreMailer>(app.NCore());
  w->composer = std::make_unique<sundrel::alarm::Composer>(app.Logger("alarmManager"), *w->console, *w->users,
                                                           *w->mailer, std::move(device_types));
  w->manager = std::make_shared<sundrel::alarm::Manager>(
      app.Logger("alarmManager"),
      sundrel::alarm::ManagerOptions{section.Text("manifestPath"),
                                     [](features::HardwareFeature f) { return features::HasHardwareFeature(f); }},
      app.RawDB(), *w->framework, *w->composer, nullptr);
  w->trigger = std::make_shared<sundrel::usernotification::Manager>(app.Logger("userNotifManager"), app.RawDB(),
                                                                    *w->framework);
  // The trigger is the center's one handler, added before any reporter
  // holds the center.
  s.event_center->AddHandler(w->trigger);
  s.alarm_mail_sender = w->trigger;
  w->trigger->StartCleaner();
  s.teardowns.Add("stopping alarm trigger cleaner...", [w] { w->trigger->StopCleaner(); });
  s.pre_setup.Add("update alarm manifest", [w] { w->manager->PreSetup(); });
  s.post_setup.Add("initialize alarm manager", [w] { w->manager->Init(); });
  s.alarms = w;
}

std::function<void(const vask::ctx::Context&)> AlarmResetRoute(const Sundrel& s) {
  if (!s.alarms) return {};
  return [m = s.alarms->manager](const vask::ctx::Context& ctx) { m->ResetAlarms(ctx); };
}

std::function<void(const vask::ctx::Context&, const std::string&)> AlarmActionRoute(const Sundrel& s) {
  if (!s.alarms) return {};
  return [m = s.alarms->manager](const vask::ctx::Context& ctx, const std::string& body) { m->HandleAction(ctx, body); };
}

}  // namespace sundrel::cmd

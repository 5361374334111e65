// Housekeeping of the start-up: the legacy system log's queries, per-user
// interface state, the trash expiry, the rotated-log cleaning and the
// console's entry in the maker's device database.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/consolecontext/context.h"
#include "internal/drives/drive.h"
#include "internal/nidb/nidb.h"
#include "internal/storageclean/service.h"
#include "internal/systemlog/log_center.h"
#include "internal/trashcan/manager.h"
#include "internal/userstate/manager.h"
#include "orvane/internal/application/application.h"
#include "vask/http/router/router.h"

namespace sundrel::cmd {

HousekeepingFamily::HousekeepingFamily(orvane::application::Application& app, CronJobs& cron,
                                       const sundrel::zdpath::ServicePaths& paths) {
  auto log = app.Logger("app");

  // The legacy system log: its templates by event type, and its queries for
  // the log views of the HTTP API.
  sundrel::systemlog::InitEventTypeToTemplateMap(app.Logger("syslogCenter"), *app.RawDB());
  log_queries_ = sundrel::systemlog::NewLogCenter(app.RawDB(), app.Logger("syslogCenter"));

  // Per-user interface state (read by the user API), the trash expiry of the
  // drives and the rotated-log cleaning the console core asks for.
  user_states_ = std::make_shared<sundrel::userstate::Manager>(app.RawDB(), nullptr);
  trashcan_ = std::make_shared<sundrel::trashcan::Manager>(
      paths, app.Logger("trashcanManager"), [registry = std::make_shared<sundrel::drives::Drives>(app.RawDB())] {
        return registry->ListDrives();
      });
  cron.Add(Section(app, "trashcan").Text("schedule"), [t = trashcan_] { t->CleanupDriveTrashcan(); },
           "add trashcan cleanup cronjob err: {}");
  const auto log_section = Section(app, "log");
  storage_clean_ = std::make_shared<sundrel::storageclean::Service>(
      app.Logger("app"), log_section.Text("folder"), static_cast<int>(log_section.Integer("maxBackupsOnCleanup", 1)));
  app.InternalRouter().POST(kStorageCleanPath, [svc = storage_clean_](vask::http::router::Context& c) {
    try {
      svc->StorageClean();
    } catch (const std::exception& e) {
      c.InternalError(e);
      return;
    }
    c.Ok();
  });

  // Device info: the host and the table of console models are deployment
  // data ("nidb": {"host": base URL, "models": {"<sysid>": "<GUID>"}}).
  const auto nidb = Section(app, "nidb");
  sundrel::nidb::Settings device_settings{.host = nidb.Text("host")};
  if (const auto& models = nidb.Raw().is_object() ? nidb.Raw().value("models", nlohmann::json::object())
                                                  : nlohmann::json::object();
      models.is_object()) {
    for (const auto& [key, guid] : models.items()) {
      try {
        std::size_t used = 0;
        const std::int64_t sysid = std::stoll(key, &used, 0);
        if (used != key.size() || !guid.is_string()) throw std::invalid_argument(key);
        device_settings.models[sysid] = guid.get<std::string>();
      } catch (const std::exception&) {
        log.Warnf("nidb: skip model entry '{}'", key);
      }
    }
  }
  device_info_ = std::make_shared<sundrel::nidb::Lookup>(std::move(device_settings));
}

HousekeepingFamily::~HousekeepingFamily() = default;

std::unique_ptr<HousekeepingFamily> WireHousekeeping(orvane::application::Application& app, CronJobs& cron,
                                                     const sundrel::consolecontext::ConsoleContext& console) {
  return std::make_unique<HousekeepingFamily>(app, cron, console.service_paths);
}

}  // namespace sundrel::cmd

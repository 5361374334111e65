// Instant support: support data collected on request (the framework's
// support-dump route) into section "instantSupport"."dir", the managers' v2
// routes over it, and the administrators' e-mail once a collection is ready.
#include <sys/utsname.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/instantsupport/manager.h"
#include "internal/model/system/service.h"
#include "internal/nlpgo/client.h"
#include "internal/service/manager.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/analytics/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/status/manager.h"
#include "vask/errors/error.h"
#include "vask/logger/section.h"
#include "vask/meta/meta.h"

namespace sundrel::cmd {
namespace {

using nlohmann::json;

// The console's mailer template of the administrators' e-mail.
constexpr std::string_view kSupportReadyMailTemplate = "drive-app-instant-support-ready";

json Versions(orvane::application::Application& app) {
  const auto manifest = app.Manifest();
  json out{{"name", manifest.name},
           {"version", manifest.version},
           {"uiVersion", manifest.ui_version},
           {"swaiVersion", manifest.swai_version}};
  struct utsname u{};
  if (::uname(&u) == 0) {
    out["system"] = {{"sysname", u.sysname}, {"release", u.release}, {"version", u.version}, {"machine", u.machine}};
  }
  return out;
}

std::vector<sundrel::instantsupport::Source> Sources(orvane::application::Application& app,
                                                     const StorageFamily* storage,
                                                     const SystemServicesFamily* system_services) {
  std::vector<sundrel::instantsupport::Source> out;
  // The manifest and the system do not change while the program runs.
  out.push_back({"versions", [versions = Versions(app)] { return versions; }});
  out.push_back({"status", [&status = app.Status()] { return json::parse(vask::meta::Marshal(status.Status())); }});
  if (auto pools = storage ? storage->Pools() : nullptr) {
    out.push_back({"pools", [pools] {
                     json states = json::object();
                     for (const auto& [id, state] : pools->GetAllProvisionStates()) {
                       states[id] = static_cast<int>(state);
                     }
                     return json{{"provisionStates", states}};
                   }});
  }
  // Every service the table holds, and whether the registry runs it.
  if (auto services = system_services ? system_services->SharedServices() : nullptr; services && app.RawDB()) {
    out.push_back({"services", [services, db = app.RawDB()] {
                     json list = json::array();
                     for (const auto& row : sundrel::model::FindServices(*db)) {
                       json entry{{"name", row.name}, {"enable", row.enable}};
                       try {
                         entry["activated"] = services->GetService(row.name)->IsActivated();
                       } catch (const std::exception& e) {
                         entry["error"] = e.what();
                       }
                       list.push_back(std::move(entry));
                     }
                     return json{{"services", list}};
                   }});
  }
  return out;
}

// The managers' SSO ids, as the directory has them.
std::vector<std::string> AdministratorSSOIDs(vask::database::DB& db, sundrel::nlpgo::Client& directory) {
  std::map<sundrel::model::Uuid, std::string> sso;
  for (const auto& user : directory.GetUsers("")) sso[user.id] = user.sso_id;
  std::vector<std::string> out;
  for (const auto& id : sundrel::access::GetAdminIDs(db)) {
    if (auto it = sso.find(id); it != sso.end() && !it->second.empty()) out.push_back(it->second);
  }
  return out;
}

}  // namespace

std::shared_ptr<sundrel::instantsupport::Manager> WireInstantSupport(
    orvane::application::Application& app, const StorageFamily* storage, const SystemServicesFamily* system_services,
    const AlarmsFamily* alarms, std::shared_ptr<sundrel::nlpgo::Client> directory, Teardowns& teardowns) {
  auto log = app.Logger("instantSupport");
  sundrel::instantsupport::Settings settings;
  try {
    settings = sundrel::instantsupport::ReadSettings(app.Core().Config("instantSupport"));
  } catch (const std::exception& e) {
    log.Errorf("instant support not started: {}", e.what());
    return nullptr;
  }
  sundrel::instantsupport::Deps deps;
  deps.log = log;
  deps.log_folder = vask::logger::ReadSection(app.Core().Config("log")).folder;
  // The configuration is read once, at start-up.
  deps.config = [config = std::make_shared<const json>(app.Core().Config())] { return *config; };
  deps.sources = Sources(app, storage, system_services);
  deps.on_ready = [mail = alarms ? alarms->AdminMail() : nullptr, db = app.RawDB(), directory = std::move(directory),
                   log](const sundrel::instantsupport::Issue& issue) {
    if (!mail || !db || !directory) return log.Warnf("support issue {} ready, no mailer to tell", issue.key);
    const auto recipients = AdministratorSSOIDs(*db, *directory);
    if (recipients.empty()) return log.Infof("support issue {} ready, no administrator to mail", issue.key);
    mail(recipients, std::string(kSupportReadyMailTemplate));
    log.Infof("support issue {} ready, {} administrator(s) mailed", issue.key, recipients.size());
  };
  auto manager = std::make_shared<sundrel::instantsupport::Manager>(std::move(settings), std::move(deps));
  // The application keeps its hook past this owner; the manager goes with it.
  app.SetSupportDump([weak = std::weak_ptr(manager)] {
    const auto m = weak.lock();
    if (!m) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "no support service");
    return m->Collect();
  });
  // Before the framework's status and the managers the sources read go.
  teardowns.Add("stopping instant support...", [m = manager.get()] { m->Stop(); });
  return manager;
}

}  // namespace sundrel::cmd

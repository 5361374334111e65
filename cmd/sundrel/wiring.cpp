#include "cmd/sundrel/wiring.h"

#include <nlohmann/json.hpp>

#include "internal/zdc/helper/config.h"

namespace sundrel::cmd {

namespace {

nlohmann::json Section(orvane::application::Application& app, std::string_view name) {
  nlohmann::json section = app.Core().Config(name);
  return section.is_object() ? section : nlohmann::json::object();
}

std::string Text(const nlohmann::json& section, const char* key, std::string fallback = {}) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_string() || it->get<std::string>().empty()) return fallback;
  return it->get<std::string>();
}

}  // namespace

void InitApplication(orvane::application::Application& app, Sundrel& s) {
  auto log = app.Logger("app");

  // The application's scheduler comes first: its teardown must run before
  // those of the managers its jobs call. Jobs start once the console is set
  // up.
  s.cron = std::make_unique<CronJobs>(app.Logger("cron"));
  s.after_setup.Add("start cron jobs", [&s, log] {
    s.cron->Start();
    log.Infof("cron jobs started ({} jobs)", s.cron->Entries().size());
  });
  s.teardowns.Add("stopping cron jobs...", [&s] { s.cron->Stop(); });

  // The drive-config settings, then the daemon client that uses them.
  sundrel::zdc::helper::LoadConfig(Section(app, "zdc"));
  s.zdc = std::make_unique<sundrel::client::Client>(
      Text(Section(app, "zdc"), std::string(sundrel::client::kSocketKey).c_str(), "/run/zdcd/zdcd.sock"),
      app.Logger("zdc"));
  s.teardowns.Add("closing configuration daemon client...", [&s] { s.zdc->Close(); });

  // Managers join here in this order, each with its hooks, phase steps, cron
  // jobs and teardown: storage type and storage service, storage pools
  // (multi-pool set-up right after), paths, features, encryption modes, the
  // identity directory client, alarms, file activity, archives, file
  // browsing, quotas, streaming, notifications, thumbnails, uploads, shadow
  // users, identities, system logs, analytics, the event center, services,
  // the message stream, remote and cloud backup, snapshots, drive
  // encryption, shared drives, groups, Active Directory, users, storage
  // encryption, Microsoft 365 backup, file sharing, console backup, cleanup,
  // statistics, iSCSI, photo backup, data scrubbing.

  // Last: the HTTP API. Until the pool manager exists the health check reads
  // the storage as not ready.
  auto deps = std::make_shared<sundrel::api::util::Deps>();
  deps->raw_db = [&app] { return app.RawDB(); };
  deps->blacklist_path = Text(Section(app, "nameBlacklist"), "path");
  deps->log = app.Logger("api");
  s.util_api = deps;
  sundrel::api::util::Register(app.PublicRouter(), app.InternalRouter(), s.util_api);

  log.Info("application initialized");
}

}  // namespace sundrel::cmd

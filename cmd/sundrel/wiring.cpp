#include "cmd/sundrel/wiring.h"

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/zdc/helper/config.h"
#include "internal/zdgorm/zdgorm.h"
#include "vask/config/section.h"

namespace sundrel::cmd {

namespace {

vask::config::Section Section(orvane::application::Application& app, std::string_view name) {
  return vask::config::Section(std::string(name), app.Core().Config(name));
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
  const auto zdc = Section(app, "zdc");
  sundrel::zdc::helper::LoadConfig(zdc.Raw());
  s.zdc = std::make_unique<sundrel::client::Client>(zdc.Text(sundrel::client::kSocketKey, "/run/zdcd/zdcd.sock"),
                                                    app.Logger("zdc"));
  s.teardowns.Add("closing configuration daemon client...", [&s] { s.zdc->Close(); });

  // The one process-wide database handle: its statement logger and its pool
  // limits, before any manager uses it.
  sundrel::zdgorm::WireDatabaseHandle(app.RawDB(), app.Logger("database"), log);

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
  deps->blacklist_path = Section(app, "nameBlacklist").Text("path");
  deps->log = app.Logger("api");
  s.util_api = deps;
  sundrel::api::util::Register(app.PublicRouter(), app.InternalRouter(), s.util_api);

  log.Info("application initialized");
}

}  // namespace sundrel::cmd

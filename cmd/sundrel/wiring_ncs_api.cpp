// The v2 routes over the drive backups in the family cloud storage and the
// offsite notice: the handlers over the cloud storage backup service (absent
// while the cloud storage is not configured) and the main database, and the
// step after a console restoration that records whether the cloud still
// holds backup data of this console; the restore mismatch routes; and the
// v1 OAuth2 sign-in routes that link cloud drive accounts.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/remote_backup_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/ncsapi/backups.h"
#include "internal/api/ncsapi/inheritance.h"
#include "internal/api/remotebackupapi/destinations.h"
#include "internal/api/remotebackupapi/oauth2_handlers.h"
#include "internal/notification/manager.h"
#include "internal/oauth2/flows.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/oauth2_manager.h"
#include "internal/consolebackup/service.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/snapshot/manager/manager.h"
#include "orvane/internal/application/application.h"
#include "vask/retry/retry.h"

namespace sundrel::cmd {

// The handlers are made even without a family and then carry a null service. The service is read
// once, here, so one that is wired after this call does not reach them.
std::shared_ptr<const sundrel::api::ncsapi::NCSBackupAPI> NCSBackupAPIOf(orvane::application::Application& app,
                                                                         const NCSFamily* ncs) {
  return std::make_shared<const sundrel::api::ncsapi::NCSBackupAPI>(sundrel::api::ncsapi::BackupDeps{
      .log = app.Logger("api"), .svc = ncs ? ncs->SharedBackup() : nullptr, .db = app.RawDB()});
}

// Asks the service until it answers or the budget runs out. Without a service, and after giving
// up, the result is false, so the caller cannot tell these cases from a cloud that holds nothing.
bool OrphanedCloudDataAfterRestore(const std::shared_ptr<sundrel::remotebackup::ncsbackup::Service>& svc,
                                   const vask::logger::Logger& log, std::chrono::milliseconds first,
                                   std::chrono::milliseconds budget) {
  if (!svc) return false;
  // Doubling pauses; the one that would pass the budget is cut to it, so the
  // last try falls at the budget's end.
  vask::retry::Backoff waits({.initial = first,
                              .multiplier = 2,
                              .randomization = 0,
                              .max_interval = budget,
                              .max_elapsed = budget,
                              .clip_to_max_elapsed = true},
                             {}, [] { return std::chrono::steady_clock::now(); });
  for (;;) {
    try {
      return svc->HasOrphanedCloudData({});
    } catch (const std::exception& e) {
      // An empty result means the budget is spent. This is the way out of the loop when no try
      // succeeds.
      const auto wait = waits.Next();
      if (!wait) {
        log.Warnf("cloud backup data after the console restoration: giving up: {}", e.what());
        return false;
      }
      log.Warnf("cloud backup data after the console restoration: {} (trying again)", e.what());
      // Sleeps on the caller's thread, so a post-restore step that uses this can be held for the
      // whole budget plus the time the tries take.
      std::this_thread::sleep_for(*wait);
    }
  }
}

void WireNCSOffsiteNotice(orvane::application::Application& app, const SystemServicesFamily* system_services,
                          const NCSFamily* ncs) {
  // Without a console backup service there is no restoration to follow, so no step is added.
  if (!system_services || !system_services->ConsoleBackup()) return;
  auto log = app.Logger("ncsOffsiteNotice");
  // Wired last: the cloud storage backup service is there or never will be.
  const auto backup = ncs ? ncs->SharedBackup() : nullptr;
  // The step holds the service weakly and so does not keep the cloud storage family's service
  // alive.
  system_services->ConsoleBackup()->AppendPostRestore({[svc = std::weak_ptr(backup), log, db = app.RawDB()] {
    // If the service is gone by now, lock gives null and the answer is false at once. Otherwise
    // the locked pointer lasts until the call returns, which keeps the service alive through all
    // the retries.
    const bool orphaned =
        OrphanedCloudDataAfterRestore(svc.lock(), log, std::chrono::seconds(1), std::chrono::seconds(30));
    try {
      // Written for both answers, so a restoration that finds no orphaned data also stores false
      // over an earlier true.
      sundrel::api::ncsapi::SetOffsiteNotice(db, orphaned);
    } catch (const std::exception& e) {
      // A failed write is logged and goes no further, so it does not surface as an error of the
      // post-restore step.
      log.Errorf("store the offsite notice: {}", e.what());
    }
  }});
}

// Returns null when there is no snapshot manager, so the caller has to test the result. Both
// closures share ownership of the manager and ask it on each request; no list is kept here.
std::shared_ptr<const sundrel::api::ncsapi::RestoreMismatchAPI> RestoreMismatchAPIOf(
    orvane::application::Application& app, const SnapshotFamily* snapshot) {
  auto snapshots = snapshot ? snapshot->Snapshots() : nullptr;
  if (!snapshots) return nullptr;
  namespace n = sundrel::api::ncsapi;
  return std::make_shared<const n::RestoreMismatchAPI>(n::MismatchDeps{
      .log = app.Logger("api"),
      .get =
          [snapshots] {
            std::vector<n::RestoreMismatch> out;
            for (auto& e : snapshots->GetMismatches()) out.push_back({e.id, e.reason, std::move(e.details)});
            return out;
          },
      .dismiss = [snapshots] { return snapshots->DismissMismatches(); }});
}

std::shared_ptr<sundrel::api::remotebackupapi::OAuth2API> OAuth2APIOf(
    orvane::application::Application& app, const RemoteBackupFamily* remote_backup,
    const std::map<std::string, std::string>& test_endpoints, const AlarmsFamily* alarms, Teardowns& teardowns) {
  // The sign-in needs both the account manager, to store the linked account, and the OAuth2
  // configuration. If either is missing the result is null.
  if (!remote_backup || !remote_backup->SharedAccounts() || !remote_backup->OAuth2Config()) return nullptr;
  const auto& oauth2_config = remote_backup->OAuth2Config();
  namespace rba = sundrel::api::remotebackupapi;
  // The destination routes' manager check, probe and managers.
  auto destinations = RemoteBackupDestinationDeps(app, remote_backup, test_endpoints, nullptr);
  rba::OAuth2Deps d;
  d.log = app.Logger("api");
  d.check_manager = destinations.check_manager;
  d.oauth2 = destinations.oauth2;
  d.list_dir = destinations.list_dir;
  // Keyed by the remote type, so a provider is picked by the type's name. Dropbox is not in this
  // map because it signs in through a code flow of its own, set below.
  d.device_auths = {
      {std::string(sundrel::model::kRemoteTypeOneDrive), sundrel::oauth2::NewOneDriveDeviceAuth(oauth2_config)},
      {std::string(sundrel::model::kRemoteTypeGoogleDrive), sundrel::oauth2::NewGoogleDriveDeviceAuth(oauth2_config)}};
  d.dropbox = std::make_shared<sundrel::oauth2::DropboxCodeAuth>(oauth2_config);
  // The account manager is held weakly and locked per call, so these routes do not extend its
  // life. The context and the account pass through unchanged.
  d.create_account = [accounts = std::weak_ptr(remote_backup->SharedAccounts())](
                          const vask::ctx::Context& ctx, sundrel::model::RemoteBackupAccount& a) {
    Need(accounts.lock(), "remote backup accounts").CreateAccount(ctx, a);
  };
  // The provider hosts are taken once, at wiring, and kept in the closure.
  d.onedrive_drive = [hosts = oauth2_config->ProviderHosts()](const vask::ctx::Context& ctx,
                                                                const std::string& token_json) {
    return sundrel::remotebackup::GetOneDriveDriveInfo(ctx, hosts, token_json);
  };
  // A raw pointer, null without the alarms family, in which case the notice is dropped silently.
  // The notification manager has to outlive the calls made through this closure. The message is
  // addressed to the one user given.
  d.notify = [m = alarms ? alarms->Notifications().get() : nullptr](
                 const sundrel::model::Uuid& user, std::string_view event, const std::string& body) {
    if (m) m->NotifyClients({{std::string(event), false, {user.String()}, body}});
  };
  auto api = std::make_shared<rba::OAuth2API>(std::move(d));
  // The teardown step shares ownership of the API object, so Stop has a live object to run on even
  // if the routes have let go of it.
  teardowns.Add("stopping oauth2 sign-ins...", [api] { api->Stop(); });
  return api;
}

}  // namespace sundrel::cmd

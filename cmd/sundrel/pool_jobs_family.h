#pragma once

// The pool jobs family of the start-up: the usage alerts of pools and
// drives, the data-retention cleanup with its house keepers, and later, once
// the storage service is known to be there, data scrubbing. Each is built in
// that order and goes in reverse; the family's hooks in the other families'
// lists (the pools' ready hook, the system handler's time-zone hook) are
// taken back before any of them goes.
//
//   s.pool_jobs = WirePoolJobs(app, {.zdc = *s.zdc, .storage = s.storage.get(), ...});
//   WireDataScrubbing(app, {.pool_jobs = *s.pool_jobs, .storage = s.storage.get(), ...});
//   if (auto m = s.pool_jobs->DataScrubbing()) m->ReapplySchedules();

#include <functional>
#include <memory>
#include <string>

#include "cmd/sundrel/family_peers_fwd.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::storage::usage {
class UsageManager;
}  // namespace sundrel::storage::usage
namespace sundrel::streaming {
class Manager;
}  // namespace sundrel::streaming
namespace sundrel::thumbnail {
class Manager;
}  // namespace sundrel::thumbnail
namespace sundrel::archive {
class Manager;
}  // namespace sundrel::archive
namespace sundrel::fileupload {
class FileStoreManager;
}  // namespace sundrel::fileupload
namespace sundrel::cleanup {
class Manager;
}  // namespace sundrel::cleanup
namespace sundrel::api::storagev2 {
class DataScrubbing;
}  // namespace sundrel::api::storagev2
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::datascrubbing {
class Manager;
}  // namespace sundrel::datascrubbing
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class AlarmsFamily;
class CronJobs;
class EventsFamily;
class FilesFamily;
class MediaFamily;
class StorageFamily;
class SystemServicesFamily;
class UploadFamily;

class PoolJobsFamily {
 public:
  // The first step's peers. The references must outlive the family; the
  // shared ones and the storage service may be null where their family is
  // not there (no keeper, no pool usage subscription).
  struct Peers {
    sundrel::client::Daemon& zdc;
    std::shared_ptr<sundrel::storage::multipool::Manager> pools;
    sundrel::storage::Service* storage = nullptr;
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    // The keepers' caches, in the cleanup's order around the upload store.
    std::shared_ptr<sundrel::streaming::Manager> streaming;
    std::shared_ptr<sundrel::archive::Manager> archives;
    std::shared_ptr<sundrel::thumbnail::Manager> thumbnails;
    // The upload store, built after the family: looked up at each cleanup
    // run, null while there is none.
    std::function<sundrel::fileupload::FileStoreManager*()> upload_store;
    // The pools' service folders; never null, and outliving the family.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
    CronJobs& cron;
  };
  // The data scrubbing step's. The references must outlive the family.
  struct ScrubbingPeers {
    std::shared_ptr<sundrel::storage::Service> storage;
    std::string file_system_type;
    // The drive administrators hear of status changes; may be null.
    std::shared_ptr<sundrel::notification::Manager> notifications;
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    // May be null: no schedules re-applied after a console restore.
    sundrel::consolebackup::ConsoleBackup* console_backup = nullptr;
    sundrel::system::Handler& system_handler;
    // The pools' service folders, where the reports of a pool lie; never
    // null, and outliving the family.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };

  // The usage alerts with their pool subscription and cron job of section
  // "storageUsageMonitor", then the cleanup of section "dataRetention" with
  // its keepers, its cron job and its pool-ready hook.
  PoolJobsFamily(orvane::application::Application& app, const Peers& peers);
  ~PoolJobsFamily();
  PoolJobsFamily(const PoolJobsFamily&) = delete;
  PoolJobsFamily& operator=(const PoolJobsFamily&) = delete;

  // Data scrubbing of section "dataScrubbing": the manager with its own
  // scheduler, initialised at once, its schedules re-applied after a console
  // restore and moved on a time-zone change.
  void StartDataScrubbing(orvane::application::Application& app, const ScrubbingPeers& peers);

  sundrel::storage::usage::UsageManager& UsageAlerts() const { return *usage_alerts_; }
  std::weak_ptr<const sundrel::storage::usage::UsageManager> UsageAlertsLifetime() const { return usage_alerts_; }
  // Shared with the settings routes, which run it on request; the remote
  // backup adds its keeper to it.
  const std::shared_ptr<sundrel::cleanup::Manager>& SharedCleanup() const { return cleanup_; }
  // Null before its step. Shared with the v2 storage routes.
  const std::shared_ptr<sundrel::datascrubbing::Manager>& DataScrubbing() const { return data_scrubbing_; }
  // The manager as the v2 storage routes take it; null before its step.
  std::shared_ptr<sundrel::api::storagev2::DataScrubbing> ScrubbingRoutes() const;

 private:
  // Its cron job, which outlives the family, watches it.
  std::shared_ptr<sundrel::storage::usage::UsageManager> usage_alerts_;
  // The settings routes keep it; its cron job and pool-ready hook watch it.
  std::shared_ptr<sundrel::cleanup::Manager> cleanup_;
  // The v2 storage routes keep it; the console backup's step watches it.
  std::shared_ptr<sundrel::datascrubbing::Manager> data_scrubbing_;
  // The family's hooks in the pools' and the system handler's lists; last,
  // so taken back first.
  vask::observer::hooks::Handle hooks_;
};

// What the pool jobs step reads of the start-up; a family pointer may be
// null when the family is not there.
struct PoolJobsInputs {
  sundrel::client::Daemon& zdc;
  const StorageFamily* storage = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const EventsFamily* events = nullptr;
  const MediaFamily* media = nullptr;
  const FilesFamily& files;
  // Built after the family: looked up at each cleanup run.
  const std::unique_ptr<UploadFamily>& uploads;
  const sundrel::consolecontext::ConsoleContext& console;
  CronJobs& cron;
};
// Pool jobs (wiring_pool_jobs.cpp): the family of the usage alerts of pools
// and drives and the data-retention cleanup with its house keepers, run on
// their schedules and, for the cleanup, as the last pool-ready hook.
std::unique_ptr<PoolJobsFamily> WirePoolJobs(orvane::application::Application& app, const PoolJobsInputs& in);

// What the data scrubbing step reads of the start-up.
struct DataScrubbingInputs {
  PoolJobsFamily& pool_jobs;
  const StorageFamily* storage = nullptr;
  const sundrel::consolecontext::ConsoleContext& console;
  const AlarmsFamily* alarms = nullptr;
  const std::shared_ptr<sundrel::nlpgo::Client>& directory;
  const EventsFamily* events = nullptr;
  const SystemServicesFamily* system_services = nullptr;
  sundrel::system::Handler& system_handler;
};
// Data scrubbing, the pool jobs family's later step (wiring_pool_jobs.cpp;
// none without the storage service): the manager with its own scheduler,
// initialised at once, its schedules re-applied after a console restore and
// moved on a time-zone change; the v2 storage routes take it from
// s.pool_jobs.
void WireDataScrubbing(orvane::application::Application& app, const DataScrubbingInputs& in);

}  // namespace sundrel::cmd

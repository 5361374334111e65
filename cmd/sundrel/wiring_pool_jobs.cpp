// The pool jobs that watch pools over time: the usage alerts, the
// data-retention cleanup with its house keepers, and data scrubbing.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <google/protobuf/message.h>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/media_family.h"
#include "cmd/sundrel/pool_jobs_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/upload_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/storagev2/errors.h"
#include "internal/api/storagev2/scrubbing.h"
#include "internal/archive/manager.h"
#include "internal/cleanup/errors.h"
#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/cleanup/manager.h"
#include "internal/consolebackup/service.h"
#include "internal/cron/manager.h"
#include "internal/datascrubbing/errors.h"
#include "internal/datascrubbing/manager.h"
#include "internal/datascrubbing/scheduler.h"
#include "internal/eventcenter/center.h"
#include "internal/fileupload/store.h"
#include "internal/notification/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/storage/usage/manager.h"
#include "internal/streaming/manager.h"
#include "internal/system/handler.h"
#include "internal/thumbnail/manager.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"
#include "internal/nlpgo/helper/maps.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"

namespace sundrel::cmd {
namespace {

namespace hk = sundrel::cleanup::housekeeper;
namespace ds = sundrel::datascrubbing;
namespace sv2 = sundrel::api::storagev2;

// The routes compare the manager's refusals by these codes.
static_assert(ds::kErrScrubAlreadyInProgress == sv2::kErrScrubAlreadyInProgress);
// Each pair is compared while compiling, so changing a code on one side alone stops the build here
// instead of leaving a refusal that the routes no longer recognise.
static_assert(ds::kErrScrubPoolNotEligible == sv2::kErrScrubPoolNotEligible);
static_assert(ds::kErrNoActiveScrubRun == sv2::kErrNoActiveScrubRun);
static_assert(ds::kErrInvalidScrubState == sv2::kErrInvalidScrubState);

// The scrubbing notifications, pushed at once to the drive administrators.
class ScrubNotifier final : public ds::Notifier {
 public:
  // The pointer is used without a check below. StartDataScrubbing makes this notifier only when
  // there is a notification manager, and otherwise gives the scrubbing manager a null notifier.
  explicit ScrubNotifier(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  void StatusChanged(int number, const std::string& pool_id, const std::string& old_status,
                     const std::string& new_status) override {
    m_->NotifyClients(m_->NewDataScrubbingStatusChangedNotification(number, pool_id, old_status, new_status)->Events());
  }
  void ScheduleSkipped(int number, const std::string& pool_id) override {
    m_->NotifyClients(m_->NewDataScrubbingScheduleSkippedNotification(number, pool_id)->Events());
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

// Copies a run field by field into the API's own type, turning the id into its text form. A run
// without a report leaves the API's report unset, so a reader can tell "no report" from a report
// whose counts are all zero.
sv2::DataScrubbingTaskRun ToRoutesRun(const ds::TaskRun& r) {
  sv2::DataScrubbingTaskRun out;
  out.id = r.run.basic.id.String();
  out.created_at = r.run.basic.created_at;
  out.finished_at = r.run.finished_at;
  out.pool_id = r.pool_id;
  out.scrub_status = r.scrub_status;
  if (r.report) {
    // The braces fill the struct by position: inconsistency, discovered and uncorrectable bytes,
    // then the path. Keep this order in step with the fields of the API struct, or one count may
    // land in the place of another.
    out.report = sv2::DataScrubbingReport{r.report->inconsistency_bytes, r.report->discovered_mismatch_bytes,
                                          r.report->uncorrectable_mismatch_bytes, r.report->error_list_path};
  }
  return out;
}

sv2::DataScrubbingInfo ToRoutesInfo(const ds::DataScrubbingInfo& i) {
  sv2::DataScrubbingInfo out;
  out.schedule_status = i.schedule_status;
  out.schedule = i.schedule;
  out.schedule_enabled = i.schedule_enabled;
  // The last run is optional and is dereferenced only after this check; a pool with no finished
  // run keeps the API field unset.
  if (i.last_finished_run) out.last_finished_run = ToRoutesRun(*i.last_finished_run);
  out.next_run = i.next_run;
  out.progress = i.progress;
  out.estimate = i.estimate;
  return out;
}

// The manager behind the v2 scrubbing routes.
class ScrubRoutes final : public sv2::DataScrubbing {
 public:
  // Shares ownership, so whoever holds these routes also keeps the scrubbing manager alive, even
  // after the family has dropped it.
  explicit ScrubRoutes(std::shared_ptr<ds::Manager> m) : m_(std::move(m)) {}
  sv2::DataScrubbingInfo GetDataScrubbing(const vask::ctx::Context& ctx, const std::string& pool_id) override {
    // Nothing is caught in this class: a refusal thrown by the manager goes straight through to
    // the routes, which is why the error codes of both sides have to be equal.
    return ToRoutesInfo(m_->GetDataScrubbing(ctx, pool_id));
  }
  sv2::DataScrubbingInfo UpdateSchedule(const vask::ctx::Context& ctx, const std::string& pool_id,
                                        const sundrel::model::DataScrubbingSchedule& schedule) override {
    return ToRoutesInfo(m_->UpdateSchedule(ctx, pool_id, schedule));
  }
  void StartScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& trigger,
                  const std::string& user_id, const std::string& user_name) override {
    m_->StartScrub(ctx, pool_id, trigger, user_id, user_name);
  }
  void PauseScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                  const std::string& user_name) override {
    m_->PauseScrub(ctx, pool_id, user_id, user_name);
  }
  void ResumeScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                   const std::string& user_name) override {
    m_->ResumeScrub(ctx, pool_id, user_id, user_name);
  }
  void CancelScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                   const std::string& user_name) override {
    m_->CancelScrub(ctx, pool_id, user_id, user_name);
  }
  std::optional<sv2::ErrorListInfo> GetErrorListInfo(const std::string& pool_id, const std::string& run_id,
                                                     const std::string& filename) override {
    // An empty result from the manager is passed on as an empty result, not turned into an error.
    auto info = m_->GetErrorListInfo(pool_id, run_id, filename);
    if (!info) return std::nullopt;
    return sv2::ErrorListInfo{info->abs_path, info->reports_dir, ToRoutesRun(info->run)};
  }

 private:
  std::shared_ptr<ds::Manager> m_;
};

// The items of an owner's own retention list, in the keepers' shape.
template <typename Lists>
std::map<std::string, hk::ItemMap> ToItems(const Lists& lists) {
  std::map<std::string, hk::ItemMap> out;
  for (const auto& [pool, states] : lists) {
    // The lookup creates the pool's entry before any state is read, so a pool without states still
    // appears in the result. For example, {"p1": {"old": [a]}, "p2": {}} gives p1 one state with
    // one item and p2 an empty map.
    hk::ItemMap& items = out[pool];
    for (const auto& [state, list] : states) {
      auto& dst = items[state];
      // Only the name and the size cross over. The delete callbacks in the constructor rebuild the
      // owner's item from these two, so they must be enough for the owner to find it again.
      for (const auto& item : list) dst.push_back({item.name, item.size});
    }
  }
  return out;
}

// The upload store's keeper: it removes stale uploads and measures nothing.
// The store is built with the HTTP API, after this step, so each run looks
// it up; without one the keeper does nothing.
class UploadHouseKeeper final : public hk::HouseKeeper {
 public:
  // The store is borrowed, not owned, and may be null. A keeper is built around the pointer that
  // was looked up for it and does not look again.
  explicit UploadHouseKeeper(sundrel::fileupload::FileStoreManager* store) : store_(store) {}
  std::string Name() const override { return "upload"; }
  hk::PoolBytes Usage() override { return {}; }
  hk::Cleaned Clean() override {
    hk::Cleaned out;
    if (store_ == nullptr) return out;
    try {
      // Assigned only when the store's cleaning returns. If it throws, freed keeps its initial
      // value and the message goes into the error field, so the failure is returned as a result
      // rather than thrown at the caller.
      out.freed = hk::PoolBytes(store_->CleanService().Clean());
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }
  std::unique_ptr<hk::Pruner> Prune(const std::string&) override { return nullptr; }

 private:
  sundrel::fileupload::FileStoreManager* store_;
};

}  // namespace

PoolJobsFamily::PoolJobsFamily(orvane::application::Application& app, const Peers& peers) {
  // Usage alerts: pools on every usage the storage service reports, drives
  // on the monitor's schedule. The cron jobs outlive the family: each does
  // nothing once its manager is gone.
  usage_alerts_ = std::make_shared<sundrel::storage::usage::UsageManager>(
      app.Logger("storageUsageManager"), app.RawDB(), peers.zdc, *peers.service_paths, peers.event_center,
      [directory = peers.directory](const std::string& id) { return directory->GetUser(id); });
  // Without a storage service there is no usage event to follow, and the alerts run on the cron
  // schedule alone.
  if (peers.storage) {
    usage_alerts_->OnPoolUsageChanged(peers.storage->EventObservable(sundrel::storage::kEventPoolUsageChanged));
  }
  peers.cron.Add(Section(app, "storageUsageMonitor").Text("schedule"),
                 [weak = std::weak_ptr(usage_alerts_)] {
                   // The lock holds a strong reference until Run returns, so the manager cannot be
                   // destroyed in the middle of a run.
                   if (auto u = weak.lock()) u->Run();
                 },
                 "add storage usage monitor cronjob err: {}");

  // Data retention over the provisioned pools, its keepers in this order:
  // the streaming cache, the download archives, the upload store, the
  // thumbnails. (Remote backup's leftovers join when its keeper exists.)
  cleanup_ = std::make_shared<sundrel::cleanup::Manager>(
      app.Logger("cleanup"), Section(app, "dataRetention"), app.RawDB(),
      [pools = peers.pools] { return pools->GetAllStoragePools(); }, peers.zdc, *peers.service_paths);
  // An owner that is absent simply adds no keeper. One that is present is captured by shared
  // pointer in both callbacks, so it lives at least as long as the keeper service that lists and
  // deletes through it.
  if (auto streaming = peers.streaming) {
    cleanup_->Append(hk::NewGenericService(
        "streaming", [streaming](const std::vector<std::string>& ids) { return ToItems(streaming->List(ids)); },
        [streaming](const hk::Item& item) { streaming->DeleteItem({item.name, item.size}); }));
  }
  if (auto archives = peers.archives) {
    cleanup_->Append(hk::NewServiceFunc([archives](const std::vector<std::string>& ids) {
      // The archive manager is asked for a new keeper each time this function is called, with the
      // pool ids of that call. Its name, ids and two callbacks are then wrapped in the keepers'
      // own types.
      auto keeper = archives->MakeHouseKeeper(ids);
      return hk::NewHouseKeeper(
          keeper.name, keeper.pool_ids,
          [list = keeper.list](const std::vector<std::string>& pool_ids) { return ToItems(list(pool_ids)); },
          [remove = keeper.remove](const hk::Item& item) { remove({item.name, item.size}); });
    }));
  }
  cleanup_->Append(hk::NewServiceFunc(
      [store = peers.upload_store](const std::vector<std::string>&) -> std::unique_ptr<hk::HouseKeeper> {
        // The store function is called for each keeper made, not once at start-up, so a store that
        // appears later is picked up by the next keeper. A missing function counts the same as a
        // missing store.
        return std::make_unique<UploadHouseKeeper>(store ? store() : nullptr);
      }));
  if (auto thumbnails = peers.thumbnails) {
    cleanup_->Append(hk::NewGenericService(
        "thumbnail", [thumbnails](const std::vector<std::string>& ids) { return ToItems(thumbnails->List(ids)); },
        [thumbnails](const hk::Item& item) { thumbnails->DeleteItem({item.name, item.size}); }));
  }

  // An unforced run on the schedule and whenever a pool becomes ready; a run
  // too soon after the last one is a refusal, not a failure.
  auto run = [weak = std::weak_ptr(cleanup_), log = app.Logger("cleanup")] {
    // The same closure serves the cron job and the pool-ready hook. It holds the manager weakly
    // and catches standard exceptions itself, so a failed cleanup is logged and does not reach the
    // cron or the pool manager.
    auto cleanup = weak.lock();
    if (!cleanup) return;
    try {
      cleanup->Clean(false);
    } catch (const std::exception& e) {
      if (!sundrel::cleanup::IsTooSoon(e)) log.Errorf("failed to clean up: {}", e.what());
    }
  };
  peers.cron.Add(Section(app, "dataRetention").Text("schedule"), run, "add data retention cronjob err: {}");
  // The context and the pool's data are ignored: one pool becoming ready asks for a cleanup over
  // the provisioned pools, not just that one. When several become ready close together, the later
  // runs may be refused as too soon, which is not logged.
  hooks_.Adopt(peers.pools->AddOnStoragePoolReadyCallback(
      [run](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { run(); }));
}

PoolJobsFamily::~PoolJobsFamily() = default;

// The second stage of the family, run after the constructor. Until it has run, data_scrubbing_ is
// null and ScrubbingRoutes returns null. Call it once: a second call would replace the manager
// while the earlier timezone hook still pointed at the old one.
void PoolJobsFamily::StartDataScrubbing(orvane::application::Application& app, const ScrubbingPeers& peers) {
  const auto log = app.Logger("dataScrubbing");
  const auto section = Section(app, "dataScrubbing");
  // Reads the snapshot on every call instead of keeping a copy, so the scheduler sees the current
  // timezone. It holds a plain pointer into the application, which must outlive the scheduler.
  auto timezone = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().timezone; };
  // Scrubbing gets a cron of its own here, separate from the one that carries the usage and
  // retention jobs.
  auto scheduler = ds::NewScheduler({.cron = sundrel::cron::New(log), .timezone = timezone, .logger = log});
  data_scrubbing_ = std::make_shared<ds::Manager>(ds::ManagerDeps{
      .db = app.RawDB(),
      .logger = log,
      .reports_dir = section.Text("reportsDir"),
      .error_list_filename = section.Text("errorListFilename"),
      .fs_type = peers.file_system_type,
      .storage = peers.storage,
      .scheduler = scheduler,
      .notifier = peers.notifications ? std::make_shared<ScrubNotifier>(peers.notifications) : nullptr,
      .user_full_names = [directory = peers.directory] { return sundrel::nlpgo::helper::GetUserFullNameMap(*directory); },
      .report =
          [events = peers.event_center](std::unique_ptr<google::protobuf::Message> m) {
            // Without an event center the report is dropped quietly and the scrub carries on.
            if (events) events->ReportNewEventOnly(std::move(m));
          },
      .service_path =
          [paths = peers.service_paths](const std::string& pool_id) {
            return paths->GetServicePathByStoragePoolID(pool_id)->String();
          },
      .parse_error_file = ds::DrivePathErrorFiles(*peers.service_paths),
      .tools = ds::FirmwareScrubTools()});
  // A failure here is logged and start-up continues. The manager stays in place, so the restore
  // step and the timezone hook below are still registered and the routes are still offered.
  try {
    data_scrubbing_->Init();
  } catch (const std::exception& e) {
    log.Errorf("failed to initialize data scrubbing manager: {}", e.what());
  }
  // The console backup outlives the family and keeps its steps: this one
  // does nothing once the manager is gone.
  if (peers.console_backup) {
    peers.console_backup->AppendPostRestore({[weak = std::weak_ptr(data_scrubbing_)] {
      if (auto m = weak.lock()) m->ReapplySchedules();
    }});
  }
  // This callback holds a raw pointer, unlike the restore step above. It relies on the
  // registration in hooks_ being taken back before data_scrubbing_ lets the manager go.
  hooks_.Adopt(peers.system_handler.AddOnTimezoneChangedCallback(
      [m = data_scrubbing_.get()] { m->OnTimezoneChanged(); }));
}

// Translates the other families into plain peers. The storage, events and media families may be
// absent, and each then becomes a null peer that the constructor or its callbacks must allow for.
std::unique_ptr<PoolJobsFamily> WirePoolJobs(orvane::application::Application& app, const PoolJobsInputs& in) {
  return std::make_unique<PoolJobsFamily>(
      app, PoolJobsFamily::Peers{
               .zdc = in.zdc,
               .pools = in.storage ? in.storage->Pools() : nullptr,
               .storage = in.storage ? in.storage->Service().get() : nullptr,
               .directory = in.directory,
               .event_center = in.events ? in.events->SharedCenter() : nullptr,
               .streaming = in.media ? in.media->SharedStreaming() : nullptr,
               .archives = in.files.Archives(),
               .thumbnails = in.media ? in.media->SharedThumbnails() : nullptr,
               .upload_store = [uploads = &in.uploads]() -> sundrel::fileupload::FileStoreManager* {
                 // The lambda keeps the address of in.uploads and reads it at each call. It gives
                 // null while the upload family is not built and the store afterwards, so the
                 // object behind that address must stay alive as long as cleanups can run.
                 return *uploads ? &(*uploads)->Store() : nullptr;
               },
               .service_paths = &in.console.service_paths,
               .cron = in.cron});
}

void WireDataScrubbing(orvane::application::Application& app, const DataScrubbingInputs& in) {
  // Scrubbing needs the storage service. Without it nothing is started, and ScrubbingRoutes goes
  // on returning null.
  if (!in.storage || !in.storage->Service()) return;
  in.pool_jobs.StartDataScrubbing(
      app, {.storage = in.storage->Service(),
            .file_system_type = in.console.file_system_type,
            .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
            .directory = in.directory,
            .event_center = in.events ? in.events->SharedCenter() : nullptr,
            .console_backup = in.system_services ? in.system_services->ConsoleBackup().get() : nullptr,
            .system_handler = in.system_handler,
            .service_paths = &in.console.service_paths});
}

// Each call makes a new adapter, and all of them share the one manager. Callers must handle null,
// which means scrubbing was not started.
std::shared_ptr<sv2::DataScrubbing> PoolJobsFamily::ScrubbingRoutes() const {
  return data_scrubbing_ ? std::make_shared<ScrubRoutes>(data_scrubbing_) : nullptr;
}

}  // namespace sundrel::cmd

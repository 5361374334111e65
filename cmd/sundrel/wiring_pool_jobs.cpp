// The pool jobs that watch pools over time: the usage alerts and the
// data-retention cleanup with its house keepers.
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/wiring_families.h"
#include "internal/archive/manager.h"
#include "internal/cleanup/errors.h"
#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/cleanup/manager.h"
#include "internal/eventcenter/center.h"
#include "internal/fileupload/store.h"
#include "internal/storage/multipool/manager.h"
#include "internal/storage/usage/manager.h"
#include "internal/streaming/manager.h"
#include "internal/thumbnail/manager.h"
#include "pkg/nlpgo/client.h"
#include "pkg/storage/events.h"
#include "pkg/storage/service.h"

namespace sundrel::cmd {
namespace {

namespace hk = sundrel::cleanup::housekeeper;

// The items of an owner's own retention list, in the keepers' shape.
template <typename Lists>
std::map<std::string, hk::ItemMap> ToItems(const Lists& lists) {
  std::map<std::string, hk::ItemMap> out;
  for (const auto& [pool, states] : lists) {
    hk::ItemMap& items = out[pool];
    for (const auto& [state, list] : states) {
      auto& dst = items[state];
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
  explicit UploadHouseKeeper(sundrel::fileupload::FileStoreManager* store) : store_(store) {}
  std::string Name() const override { return "upload"; }
  hk::PoolBytes Usage() override { return {}; }
  hk::Cleaned Clean() override {
    hk::Cleaned out;
    if (store_ == nullptr) return out;
    try {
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

void WirePoolJobs(orvane::application::Application& app, Sundrel& s) {
  const std::shared_ptr<sundrel::client::Daemon> zdc(std::shared_ptr<void>(), s.zdc.get());
  // Usage alerts: pools on every usage the storage service reports, drives
  // on the monitor's schedule.
  s.usage_alerts = std::make_shared<sundrel::storage::usage::UsageManager>(
      app.Logger("storageUsageManager"), app.RawDB(), zdc, s.event_center,
      [directory = s.directory](const std::string& id) { return directory->GetUser(id); });
  if (s.storage) {
    s.usage_alerts->OnPoolUsageChanged(s.storage->EventObservable(sundrel::storage::kEventPoolUsageChanged));
  }
  s.cron->Add(Section(app, "storageUsageMonitor").Text("schedule"), [u = s.usage_alerts] { u->Run(); },
              "add storage usage monitor cronjob err: {}");

  // Data retention over the provisioned pools, its keepers in this order:
  // the streaming cache, the download archives, the upload store, the
  // thumbnails. (Remote backup's leftovers join when its keeper exists.)
  s.cleanup = std::make_shared<sundrel::cleanup::Manager>(
      app.Logger("cleanup"), Section(app, "dataRetention"), app.RawDB(),
      [pools = s.pools] { return pools->GetAllStoragePools(); }, zdc);
  if (s.streaming) {
    auto streaming = s.streaming;
    s.cleanup->Append(hk::NewGenericService(
        "streaming", [streaming](const std::vector<std::string>& ids) { return ToItems(streaming->List(ids)); },
        [streaming](const hk::Item& item) { streaming->DeleteItem({item.name, item.size}); }));
  }
  if (s.archives) {
    auto archives = s.archives;
    s.cleanup->Append(hk::NewServiceFunc([archives](const std::vector<std::string>& ids) {
      auto keeper = archives->MakeHouseKeeper(ids);
      return hk::NewHouseKeeper(
          keeper.name, keeper.pool_ids,
          [list = keeper.list](const std::vector<std::string>& pool_ids) { return ToItems(list(pool_ids)); },
          [remove = keeper.remove](const hk::Item& item) { remove({item.name, item.size}); });
    }));
  }
  s.cleanup->Append(hk::NewServiceFunc([&s](const std::vector<std::string>&) -> std::unique_ptr<hk::HouseKeeper> {
    return std::make_unique<UploadHouseKeeper>(s.upload_store.get());
  }));
  if (s.thumbnails) {
    auto thumbnails = s.thumbnails;
    s.cleanup->Append(hk::NewGenericService(
        "thumbnail", [thumbnails](const std::vector<std::string>& ids) { return ToItems(thumbnails->List(ids)); },
        [thumbnails](const hk::Item& item) { thumbnails->DeleteItem({item.name, item.size}); }));
  }

  // An unforced run on the schedule and whenever a pool becomes ready; a run
  // too soon after the last one is a refusal, not a failure.
  auto run = [cleanup = s.cleanup, log = app.Logger("cleanup")] {
    try {
      cleanup->Clean(false);
    } catch (const std::exception& e) {
      if (!sundrel::cleanup::IsTooSoon(e)) log.Errorf("failed to clean up: {}", e.what());
    }
  };
  s.cron->Add(Section(app, "dataRetention").Text("schedule"), run, "add data retention cronjob err: {}");
  s.pools->AddOnStoragePoolReadyCallback(
      [run](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { run(); });
}

}  // namespace sundrel::cmd

// The identity product's publisher at start-up: its console record from the
// console's facts, its announcements on the message box, and the hooks,
// subjects, cron job and set-up step that make it publish.
#include <any>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/daemon.h"
#include "cmd/sundrel/nid_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/consolestatus/handler.h"
#include "internal/network/manager.h"
#include "internal/network/ports.h"
#include "internal/nid/manager.h"
#include "internal/service/manager.h"
#include "internal/shadowuser/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/userservice/service.h"
#include "internal/zdc/quotagroup/quotagroup.h"
#include "internal/features/features.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/console_status.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {

namespace {

// The console's name and MAC address from the latest console status.
sundrel::nid::ConsoleStatus LatestConsoleStatus(orvane::ncore::CoreClient& ncore) {
  sundrel::nid::ConsoleStatus out;
  const std::any value = ncore.ConsoleStatus().Get();
  if (const auto* status = std::any_cast<orvane::ncore::ConsoleStatus>(&value)) {
    if (status->response.has_networking()) out.mac = status->response.networking().mac();
    if (status->response.has_settings()) out.name = status->response.settings().name();
  }
  return out;
}

}  // namespace

// The console core's subscriptions, taken back by the teardown or when the
// family goes, and the stop of the start routine once it has begun.
struct NIDFamily::Core {
  explicit Core(orvane::ncore::CoreClient& core) : ncore(core) {}
  ~Core() { TakeBack(); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Unregisters the subscriptions and ends the start routine. Idempotent.
  void TakeBack() {
    ncore.ConsoleStatus().Unregister(on_status);
    ncore.Network().Unregister(on_network);
    std::function<void()> stop;
    {
      std::lock_guard lock(mu);
      stop = std::move(stop_start);
    }
    if (stop) stop();
  }

  orvane::ncore::CoreClient& ncore;
  std::shared_ptr<vask::observer::subscriber::Subscriber> on_status;
  std::shared_ptr<vask::observer::subscriber::Subscriber> on_network;
  std::mutex mu;
  std::function<void()> stop_start;
};

NIDFamily::NIDFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases) {
  const auto section = Section(app, "nid");
  auto& ncore = app.NCore();
  sundrel::nid::Deps deps{
      .sources = {.usage =
                      [zdc = &peers.zdc, paths = peers.service_paths] {
                        return sundrel::zdc::quotagroup::GetMinPoolGroupUsage(*zdc, *paths);
                      },
                  .hardware = [hw = peers.hardware] { return hw ? hw->GetHardware() : std::nullopt; },
                  .interfaces =
                      [network = peers.network](int sys_id) {
                        std::vector<sundrel::nid::Interface> out;
                        for (const auto& i : sundrel::network::GetNetworkInterfaces(sys_id, network)) {
                          out.push_back({.address = i.address, .connected = i.connected});
                        }
                        return out;
                      },
                  .console_status = [&ncore] { return LatestConsoleStatus(ncore); }},
      .publish = [&ncore](const orvane::messagebox::MessageBoxEvent& e) { ncore.SendMessageBoxEvent(e); },
      .db = app.RawDB(),
      .shadow_users = peers.shadow_users ? &peers.shadow_users->Observable() : nullptr,
      .any_pool_provisioned =
          [states = PoolProvisionStates(peers.pools)] {
            const auto all = states();
            return std::find(all.begin(), all.end(), sundrel::storage::multipool::kProvisioned) != all.end();
          },
      .rename_delay = std::chrono::duration_cast<std::chrono::milliseconds>(
          section.Duration("delayUserCredentialUpdatedEventOnSharedDriveRename", std::chrono::nanoseconds(0))),
  };
  nid_ = sundrel::nid::Manager::New(app.Logger("nidEventManager"), std::move(deps));
  // The cron, the phase lists and the console core outlive the family:
  // what they keep holds the publisher weakly, so a missed teardown never
  // reaches a freed one.
  std::weak_ptr<sundrel::nid::Manager> weak = nid_;

  // The console record every "nid"."schedule" (no built-in schedule: without
  // one the job is refused and logged).
  peers.cron.Add(
      section.Text("schedule", ""),
      [weak] {
        if (auto n = weak.lock()) n->PeriodicUpdateKelvoInfo();
      },
      "add nid cronjob err: {}");

  // The console status and the network, as the console core reports their
  // changes (the network manager, subscribed first, has the new record by
  // then). The console status reaches the publisher through the console
  // status handler, whose hook follows the console core's status subject.
  console_status_ = sundrel::consolestatus::NewHandler(app.Logger("consoleStatusEventHandler"));
  hooks_.Adopt(console_status_->AddOnChangedCallback([n = nid_.get()](const sundrel::consolestatus::ConsoleStatus&) {
    n->OnConsoleStatusChangedHandler();
  }));
  core_ = std::make_shared<Core>(ncore);
  core_->on_status = vask::observer::subscriber::New(
      [handler = std::weak_ptr<sundrel::consolestatus::Handler>(console_status_)](const std::any& value) {
        const auto* status = std::any_cast<orvane::ncore::ConsoleStatus>(&value);
        auto h = handler.lock();
        if (status && h) h->GetHook().on_change(status->response);
      });
  core_->on_network = vask::observer::subscriber::New([weak](const std::any&) {
    if (auto n = weak.lock()) n->OnNetworkChangedHandler();
  });
  ncore.ConsoleStatus().Register(core_->on_status);
  ncore.Network().Register(core_->on_network);

  // The hooks are taken back before the publisher goes.
  hooks_.Adopt(peers.pools->AddOnStoragePoolReadyCallback(
      [n = nid_.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) {
        n->UpdateGlobalCredentialsOnStorageChange();
      }));
  hooks_.Adopt(peers.pools->AddOnStoragePoolNotReadyCallback(
      [n = nid_.get()](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData&) {
        n->UpdateGlobalCredentialsOnStorageChange();
      }));
  hooks_.Adopt(peers.users.AddPostUserStatusUpdateFns(nid_->PostUserStatusUpdate()));
  hooks_.Adopt(peers.users.AddPostPersonalDriveUpdateFns(nid_->PostPersonalDriveUpdate()));
  hooks_.Adopt(peers.services.AddPostUpdateFunc(nid_->PostServiceUpdate()));
  if (peers.shared_drives) {
    drive_changes_ = std::make_unique<vask::observer::subject::Registrations>(peers.shared_drives->OnChanged());
    nid_->OnSharedDriveChanged(*drive_changes_);
  }

  // Once set up: the global credential as soon as the console lists the
  // drive application. The cloud API manager is read when the step runs.
  phases.after_setup.Add("update nid global credentials on start",
                         [cloud = &peers.cloud_api, weak, core = std::weak_ptr<Core>(core_)] {
                           auto nid = weak.lock();
                           auto c = core.lock();
                           if (!nid || !c) return;
                           auto stop = nid->UpdateGlobalCredentialsOnStart([cloud](const vask::ctx::Context& ctx) {
                             std::vector<std::string> names;
                             const bool asked = cloud->Call([&](orvane::cloudapi::Manager& api) {
                               for (const auto& a : api.GetConsoleApplications(ctx)) {
                                 names.push_back(a.application.name);
                               }
                             });
                             if (!asked) throw vask::errors::Unavailable("no cloud API manager");
                             return names;
                           });
                           std::lock_guard lock(c->mu);
                           c->stop_start = std::move(stop);
                         });

  phases.teardowns.Add("stopping nid event manager...", [weak, core = std::weak_ptr<Core>(core_)] {
    if (auto c = core.lock()) c->TakeBack();
    if (auto n = weak.lock()) n->Stop();
  });
}

// The hooks and subscriptions go before the members they call; the
// publisher stops as it goes, unless a route still holds it.
NIDFamily::~NIDFamily() { TakeBack(); }

void NIDFamily::TakeBack() {
  hooks_.Reset();
  drive_changes_.reset();
  if (core_) core_->TakeBack();
}

std::unique_ptr<NIDFamily> WireNID(orvane::application::Application& app, const NIDInputs& in) {
  return std::make_unique<NIDFamily>(
      app,
      NIDFamily::Peers{.zdc = in.zdc,
                       .hardware = in.hardware,
                       .network = in.network,
                       .shadow_users = in.users.ShadowUsers().get(),
                       .pools = in.storage ? in.storage->Pools() : nullptr,
                       .users = in.users.Service(),
                       .services = in.system_services.Services(),
                       .shared_drives = in.shared_drives ? in.shared_drives->SharedManager().get() : nullptr,
                       .cloud_api = in.late_cloud_api,
                       .cron = in.cron,
                       .service_paths = &in.console.service_paths},
      in.phases);
}

}  // namespace sundrel::cmd

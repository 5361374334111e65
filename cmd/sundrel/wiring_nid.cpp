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

void WireNID(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "nid");
  auto& ncore = app.NCore();
  sundrel::nid::Deps deps{
      .sources = {.usage = [zdc = s.zdc.get()] { return sundrel::zdc::quotagroup::GetMinPoolGroupUsage(*zdc); },
                  .hardware = [hw = s.hardware] { return hw ? hw->GetHardware() : std::nullopt; },
                  .interfaces =
                      [network = s.network.get()](int sys_id) {
                        std::vector<sundrel::nid::Interface> out;
                        for (const auto& i : sundrel::network::GetNetworkInterfaces(sys_id, network)) {
                          out.push_back({.address = i.address, .connected = i.connected});
                        }
                        return out;
                      },
                  .console_status = [&ncore] { return LatestConsoleStatus(ncore); }},
      .publish = [&ncore](const orvane::messagebox::MessageBoxEvent& e) { ncore.SendMessageBoxEvent(e); },
      .db = app.RawDB(),
      .shadow_users = s.shadow_users ? &s.shadow_users->Observable() : nullptr,
      .any_pool_provisioned =
          [states = PoolProvisionStates(s.pools)] {
            const auto all = states();
            return std::find(all.begin(), all.end(), sundrel::storage::multipool::kProvisioned) != all.end();
          },
      .rename_delay = std::chrono::duration_cast<std::chrono::milliseconds>(
          section.Duration("delayUserCredentialUpdatedEventOnSharedDriveRename", std::chrono::nanoseconds(0))),
  };
  s.nid = sundrel::nid::Manager::New(app.Logger("nidEventManager"), std::move(deps));
  auto nid = s.nid;

  // The console record every "nid"."schedule" (no built-in schedule: without
  // one the job is refused and logged).
  s.cron->Add(section.Text("schedule", ""), [nid] { nid->PeriodicUpdateKelvoInfo(); }, "add nid cronjob err: {}");

  // The console status and the network, as the console core reports their
  // changes (the network manager, subscribed first, has the new record by
  // then).
  // The console core outlives the managers: its subscribers hold the
  // publisher weakly, so a missed teardown never reaches a freed manager.
  std::weak_ptr<sundrel::nid::Manager> weak = nid;
  // The console status reaches the publisher through the console status
  // handler, whose hook follows the console core's status subject.
  s.console_status = sundrel::consolestatus::NewHandler(app.Logger("consoleStatusEventHandler"));
  s.hook_registrations.Adopt(s.console_status->AddOnChangedCallback([weak](const sundrel::consolestatus::ConsoleStatus&) {
    if (auto n = weak.lock()) n->OnConsoleStatusChangedHandler();
  }));
  auto on_status = vask::observer::subscriber::New(
      [handler = std::weak_ptr<sundrel::consolestatus::Handler>(s.console_status)](const std::any& value) {
        const auto* status = std::any_cast<orvane::ncore::ConsoleStatus>(&value);
        auto h = handler.lock();
        if (status && h) h->GetHook().on_change(status->response);
      });
  auto on_network = vask::observer::subscriber::New([weak](const std::any&) {
    if (auto n = weak.lock()) n->OnNetworkChangedHandler();
  });
  ncore.ConsoleStatus().Register(on_status);
  ncore.Network().Register(on_network);

  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
      [nid](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) {
        nid->UpdateGlobalCredentialsOnStorageChange();
      }));
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolNotReadyCallback(
      [nid](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData&) {
        nid->UpdateGlobalCredentialsOnStorageChange();
      }));
  s.hook_registrations.Adopt(s.users->AddPostUserStatusUpdateFns(nid->PostUserStatusUpdate()));
  s.hook_registrations.Adopt(s.users->AddPostPersonalDriveUpdateFns(nid->PostPersonalDriveUpdate()));
  s.services->AddPostUpdateFunc(nid->PostServiceUpdate());
  if (s.shared_drives) nid->OnSharedDriveChanged(s.shared_drives->OnChanged());

  // Once set up: the global credential as soon as the console lists the
  // drive application. The cloud API manager is read when the step runs.
  struct StartStop {
    std::mutex mu;
    std::function<void()> stop;
  };
  auto start = std::make_shared<StartStop>();
  s.after_setup.Add("update nid global credentials on start", [cloud = &s.late_cloud_api, nid, start] {
    auto stop = nid->UpdateGlobalCredentialsOnStart([cloud](const vask::ctx::Context& ctx) {
      std::vector<std::string> names;
      const bool asked = cloud->Call([&](orvane::cloudapi::Manager& api) {
        for (const auto& a : api.GetConsoleApplications(ctx)) names.push_back(a.application.name);
      });
      if (!asked) throw vask::errors::Unavailable("no cloud API manager");
      return names;
    });
    std::lock_guard lock(start->mu);
    start->stop = std::move(stop);
  });

  s.teardowns.Add("stopping nid event manager...", [&ncore, nid, start, on_status, on_network] {
    ncore.ConsoleStatus().Unregister(on_status);
    ncore.Network().Unregister(on_network);
    std::function<void()> stop;
    {
      std::lock_guard lock(start->mu);
      stop = std::move(start->stop);
    }
    if (stop) stop();
    nid->Stop();
  });
}

}  // namespace sundrel::cmd

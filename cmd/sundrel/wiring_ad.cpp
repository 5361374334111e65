// Active Directory for SMB at start-up: the "ad-integration" system service,
// the manager over the directory, the configuration daemon, the event
// center, the client notifications and the identity publisher; its
// pre-setup step, its start once set up with the username-map hooks, and
// its teardown.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/daemon.h"
#include "cmd/sundrel/ad_family.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/nid_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/registry.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/eventcenter/center.h"
#include "internal/nid/manager.h"
#include "internal/notification/manager.h"
#include "internal/service/manager.h"
#include "internal/userservice/ad/manager.h"
#include "internal/userservice/ad/service.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"
#include "internal/nlpgo/helper/maps.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

namespace {

// Checks the directory at the moment of a call rather than at start-up: a console without one
// still gets its manager, and a query then throws Unavailable instead of following a null pointer.
sundrel::nlpgo::Client& Directory(sundrel::nlpgo::Client* dir) {
  if (dir == nullptr) throw vask::errors::Unavailable("identity directory not set up");
  return *dir;
}

}  // namespace

// Fills the manager's dependencies with closures, builds the manager, then registers its phase
// steps. WireAD passes peers as a temporary, so each closure copies the pointer it needs and must
// not capture peers itself. Those are mostly plain pointers and keep nothing alive: the directory,
// event center and the others must outlive the manager's calls.
ADFamily::ADFamily(orvane::application::Application& app, const Peers& peers, const Phases& phases) {
  namespace ad = sundrel::userservice::ad;
  ad::ManagerDeps d;
  auto* dir = peers.directory;
  d.get_ad_config = [dir](const vask::ctx::Context& ctx, const std::string& owner) {
    return Directory(dir).GetADConfig(ctx, owner);
  };
  d.get_last_import_record = [dir](const vask::ctx::Context& ctx, const std::string& owner) {
    return Directory(dir).GetLastADImportRecord(ctx, owner);
  };
  d.get_ad_users = [dir](const vask::ctx::Context& ctx, const std::string& owner, int page, int size) {
    return Directory(dir).GetADUsers(ctx, owner, page, size);
  };
  d.directory_users = [dir] { return sundrel::nlpgo::helper::GetUserMap(Directory(dir)); };
  // Read from a fresh snapshot on each call, so a console set up after this constructor has run is
  // noticed without building the manager again.
  d.is_setup = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().is_setup; };
  // Returns the first user for whom IsOwner holds. A null list and a list without an owner both
  // end in NotFound, while a missing directory throws Unavailable before the list is read.
  d.owner = [dir] {
    if (auto users = Directory(dir).GetAllUsersWithCache()) {
      for (const auto& user : *users) {
        if (user.IsOwner()) return user.id;
      }
    }
    throw vask::errors::NotFound("console owner not found");
  };
  d.db = app.RawDB();
  d.zdc = peers.zdc;
  // Without an event center the event is dropped silently, so reporting cannot fail the work that
  // reports. The administrators' notification below differs: it throws when its manager is
  // missing.
  d.report_event = [center = peers.event_center](sundrel::model::SysEvent e,
                                                 std::unique_ptr<google::protobuf::Message> m) {
    if (center) center->ProcessAndReportNewEvent(std::move(e), std::move(m));
  };
  d.notify_admins = [notifications = peers.notifications](const std::string& type) {
    if (!notifications) throw vask::errors::Unavailable("client notifications not set up");
    notifications->NotifyClients(notifications->NewADIntegrationNotification(type)->Events());
  };
  d.mailer = CoreMailerOf(app);
  // The administrators' set-up e-mail goes through the alarm manager.
  d.admin_mail = peers.admin_mail;
  // Asks for the setting on every call, so a flipped switch takes effect without a restart. A
  // missing service manager throws rather than returning false, which keeps "unknown" apart from
  // "switched off".
  d.service_enabled = [services = peers.services] {
    if (!services) throw vask::errors::Unavailable("service manager not set up");
    return services->GetServiceSettings(ad::kADIntegrationService).enable;
  };
  d.update_user_credentials = [nid = peers.nid](std::string_view reason, const std::vector<sundrel::model::Uuid>& ids) {
    if (nid) nid->UpdateUserCredentials(reason, ids);
  };
  // The administrator's switch the manager reads, beside SMB (which it
  // needs) among the system services.
  if (peers.services) {
    // A failed registration is logged and the start-up goes on: the manager, its steps and its
    // teardown are still set up below.
    try {
      peers.services->RegisterService(ad::NewIntegrationService(app.RawDB(), app.Logger("service")));
    } catch (const std::exception& e) {
      app.Logger("app").Errorf("register ad-integration service err: {}", e.what());
    }
  }
  // Moves d away, so every dependency has to be filled in above this line.
  integration_ = std::make_shared<ad::Manager>(app.Logger("ad"), std::move(d));
  if (peers.users) integration_->AddPostSyncADLogonNamesFns(peers.users->PostSyncADLogonNames());

  // The phase lists outlive the family: their steps do nothing once the
  // manager is gone (it stops as it goes).
  std::weak_ptr<ad::Manager> weak = integration_;
  phases.pre_setup.Add("ad integration pre setup", [weak] {
    if (auto manager = weak.lock()) manager->PreSetup();
  });
  // A once_flag can be neither copied nor moved, so the step holds it through a shared pointer. If
  // the step runs twice, the username and deletion hooks are still added once.
  auto hooks_added = std::make_shared<std::once_flag>();
  // Starts the manager before adding the user hooks; if Start throws, no hook is added and the
  // flag stays unused. The hook holder is held weakly too, so once the family is gone nothing new
  // is registered with the user service.
  phases.after_setup.Add("start ad integration", [users = peers.users, weak, hooks_added,
                                                   user_hooks = std::weak_ptr(user_hooks_)] {
    auto manager = weak.lock();
    if (!manager) return;
    manager->Start();
    auto handle = user_hooks.lock();
    if (users && handle) std::call_once(*hooks_added, [&] {
      handle->Adopt(users->AddPostUsernameChangeFns(manager->PostUsernameChange()));
      handle->Adopt(users->AddPostUserDeleteFns(manager->PostUserDelete()));
    });
  });
  phases.teardowns.Add("stopping ad integration...", [weak] {
    if (auto manager = weak.lock()) manager->Stop();
  });
}

ADFamily::~ADFamily() = default;

// Reduces the families to the plain pointers the constructor takes. An absent family becomes null,
// which the closures above handle one by one, for example by throwing for the notifications and by
// doing nothing for the event center. The identity publisher comes from a reference and is
// therefore never null here.
std::unique_ptr<ADFamily> WireAD(orvane::application::Application& app, const ADInputs& in) {
  return std::make_unique<ADFamily>(
      app,
      ADFamily::Peers{
          .directory = in.directory,
          .zdc = in.zdc,
          .event_center = in.events ? in.events->SharedCenter().get() : nullptr,
          .notifications = in.alarms ? in.alarms->Notifications() : nullptr,
          .admin_mail = in.alarms ? in.alarms->AdminMail() : nullptr,
          .services = in.system_services ? in.system_services->SharedServices().get() : nullptr,
          .nid = &in.nid.Publisher(),
          .users = in.users ? in.users->SharedService().get() : nullptr},
      in.phases);
}

}  // namespace sundrel::cmd

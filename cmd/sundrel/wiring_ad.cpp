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

sundrel::nlpgo::Client& Directory(const std::shared_ptr<sundrel::nlpgo::Client>& dir) {
  if (!dir) throw vask::errors::Unavailable("identity directory not set up");
  return *dir;
}

}  // namespace

void WireAD(orvane::application::Application& app, Sundrel& s) {
  namespace ad = sundrel::userservice::ad;
  ad::ManagerDeps d;
  auto dir = s.directory;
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
  d.is_setup = [ncore = &app.NCore()] { return ncore->SysInfoSnapshot().is_setup; };
  d.owner = [dir] {
    if (auto users = Directory(dir).GetAllUsersWithCache()) {
      for (const auto& user : *users) {
        if (user.IsOwner()) return user.id;
      }
    }
    throw vask::errors::NotFound("console owner not found");
  };
  d.db = app.RawDB();
  d.zdc = s.zdc.get();
  d.report_event = [center = s.event_center](sundrel::model::SysEvent e, std::unique_ptr<google::protobuf::Message> m) {
    if (center) center->ProcessAndReportNewEvent(std::move(e), std::move(m));
  };
  d.notify_admins = [notifications = ClientNotifications(s)](const std::string& type) {
    if (!notifications) throw vask::errors::Unavailable("client notifications not set up");
    notifications->NotifyClients(notifications->NewADIntegrationNotification(type)->Events());
  };
  d.mailer = CoreMailerOf(app);
  // The administrators' set-up e-mail goes through the alarm manager.
  d.admin_mail = AlarmAdminMailOf(s);
  d.service_enabled = [services = s.services] {
    if (!services) throw vask::errors::Unavailable("service manager not set up");
    return services->GetServiceSettings(ad::kADIntegrationService).enable;
  };
  d.update_user_credentials = [nid = s.nid](std::string_view reason, const std::vector<sundrel::model::Uuid>& ids) {
    if (nid) nid->UpdateUserCredentials(reason, ids);
  };
  // The administrator's switch the manager reads, beside SMB (which it
  // needs) among the system services.
  if (s.services) {
    try {
      s.services->RegisterService(ad::NewIntegrationService(app.RawDB(), app.Logger("service")));
    } catch (const std::exception& e) {
      app.Logger("app").Errorf("register ad-integration service err: {}", e.what());
    }
  }
  s.ad = std::make_shared<ad::Manager>(app.Logger("ad"), std::move(d));
  auto manager = s.ad;
  if (s.users) manager->AddPostSyncADLogonNamesFns(s.users->PostSyncADLogonNames());

  s.pre_setup.Add("ad integration pre setup", [manager] { manager->PreSetup(); });
  auto hooks_added = std::make_shared<std::once_flag>();
  s.after_setup.Add("start ad integration", [users = s.users.get(), manager, hooks_added] {
    manager->Start();
    if (users) std::call_once(*hooks_added, [&] {
      users->AddPostUsernameChangeFns(manager->PostUsernameChange());
      users->AddPostUserDeleteFns(manager->PostUserDelete());
    });
  });
  s.teardowns.Add("stopping ad integration...", [manager] { manager->Stop(); });
}

}  // namespace sundrel::cmd

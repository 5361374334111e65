// Groups of the start-up: the group service over the directory's groups, its
// helper for the packages that ask about groups, its scheduled sync and its
// refresh after set-up and after a restore.
#include <memory>
#include <string>

#include "cmd/sundrel/wiring_families.h"
#include "internal/group/boxlisten/listeners.h"
#include "internal/group/helper.h"
#include "internal/group/service.h"
#include "internal/shareddrive/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/event/manager.h"
#include "orvane/internal/messagebox/manager.h"
#include "internal/nlpgo/client.h"
#include "vask/database/db.h"

namespace sundrel::cmd {
namespace {

// The group cache as the user service reads group membership.
class CacheMembership final : public sundrel::userservice::GroupMembership {
 public:
  explicit CacheMembership(std::shared_ptr<sundrel::group::GroupCacheManager> cache) : cache_(std::move(cache)) {}
  std::map<std::string, std::set<std::string>> GetUserGroupMap(const std::vector<std::string>& user_ids) override {
    return cache_->GetUserGroupMap(vask::ctx::Background(), user_ids);
  }

 private:
  std::shared_ptr<sundrel::group::GroupCacheManager> cache_;
};

}  // namespace

std::shared_ptr<sundrel::userservice::GroupMembership> GroupMembershipOf(const Sundrel& s) {
  if (!s.groups) return nullptr;
  return std::make_shared<CacheMembership>(s.groups->Cache());
}

void WireGroupLookups(orvane::application::Application&, Sundrel& s) {
  s.group_lookups = std::make_shared<sundrel::group::HelperSlot>();
}

void WireGroups(orvane::application::Application& app, Sundrel& s) {
  auto log = app.Logger("groupService");
  // The assignment reports read group membership from the service's own
  // cache, which exists once the service does.
  auto membership = std::make_shared<std::shared_ptr<sundrel::userservice::GroupMembership>>();
  s.groups = sundrel::group::New(
      log,
      {.db = app.DatabaseService(),
       .nlp = s.directory,
       .subscribe_user_changed =
           [events = &app.Events()](vask::observer::subscriber::Callback callback) {
             events->Subscribe(orvane::event::kUserChanged, vask::observer::subscriber::New(std::move(callback)));
           },
       .report_assignments =
           [db = app.RawDB(), dir = s.directory, membership](const vask::ctx::Context&, const vask::logger::Logger& logger,
                                                             const std::vector<std::string>& user_ids) {
             sundrel::userservice::ReportUserAssignmentsToNLP(logger, *db, *dir, user_ids, membership->get());
           },
       .events = s.event_center,
       .update_samba_config =
           [drives = s.shared_drives](vask::database::Executor* db, const sundrel::model::SharedDrive& drive) {
             drives->UpdateSharedDriveSambaConfig(db, drive);
           }});
  *membership = GroupMembershipOf(s);
  s.late_groups.Set(s.groups.get());
  s.groups->Start();
  // The message box's group events reach the service at once. The box is
  // dialled only when its address is set ("messageBox"."subscribeURL");
  // without it the scheduled sync catches the directory's changes.
  auto box = std::make_shared<orvane::internal::messagebox::Manager>(app.Logger("messageBox"));
  auto box_listeners = std::make_shared<sundrel::group::boxlisten::Listeners>(
      log, *box,
      sundrel::group::boxlisten::Handlers{
          .added = [g = s.groups.get()](const sundrel::model::Uuid& id) { g->OnGroupAdded(id); },
          .updated = [g = s.groups.get()](const sundrel::model::Uuid& id) { g->OnGroupUpdated(id); },
          .deleted = [g = s.groups.get()](const sundrel::model::Uuid& id) { g->OnGroupDeleted(id); }});
  std::shared_ptr<std::jthread> box_reader;
  if (const std::string url = Section(app, "messageBox").Text("subscribeURL"); !url.empty()) {
    box_reader = std::make_shared<std::jthread>([box, url] { box->Connect(url); });
  }
  s.teardowns.Add("stopping group service...", [groups = &s.late_groups, lookups = s.group_lookups.get(), box,
                                                box_listeners, box_reader] {
    // A later start in this process must not read a stopped service.
    lookups->Set(nullptr);
    box->Close();
    if (box_reader && box_reader->joinable()) box_reader->join();
    box_listeners->Stop();
    groups->Call([](sundrel::group::Service& g) { g.Close(); });
    groups->Clear();
  });
  s.group_lookups->Set(sundrel::group::NewGroupHelper(log, app.DatabaseService(), s.groups));
  s.groups->OnSharedDriveChanged(s.shared_drives->OnChanged());
  s.cron->Add(
      Section(app, "userservice").Text("syncGroupsSchedule"),
      [g = s.groups.get(), log] {
        try {
          g->SyncGroups(vask::ctx::Background());
        } catch (const std::exception& e) {
          log.Errorf("failed to sync groups: {}", e.what());
        }
      },
      "add group service sync cronjob err: {}");
}

void RefreshGroupsBeforeSambaRegen(const vask::logger::Logger& log, const Late<sundrel::group::Service>& groups) {
  groups.Call([&log](sundrel::group::Service& g) {
    try {
      g.RefreshGroups(vask::ctx::Background());
    } catch (const std::exception& e) {
      log.Warnf("failed to refresh groups before samba config regen: {}", e.what());
    }
  });
}

}  // namespace sundrel::cmd

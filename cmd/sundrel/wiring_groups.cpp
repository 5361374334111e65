// Groups of the start-up: the group service over the directory's groups, its
// helper for the packages that ask about groups, its scheduled sync and its
// refresh after set-up and after a restore.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/registry.h"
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
#include "vask/observer/subject/subject.h"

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

// The message box with the listeners that hand its group events to the
// service, and the thread that reads it when its address is set. Stopped
// once, by the teardown or when the family goes.
struct GroupsFamily::MessageBox {
  explicit MessageBox(const vask::logger::Logger& box_log) : box(box_log) {}
  ~MessageBox() { Stop(); }
  MessageBox(const MessageBox&) = delete;
  MessageBox& operator=(const MessageBox&) = delete;
  void Stop() {
    std::call_once(stopped, [this] {
      box.Close();
      if (reader.joinable()) reader.join();
      if (listeners) listeners->Stop();
    });
  }

  orvane::internal::messagebox::Manager box;
  std::unique_ptr<sundrel::group::boxlisten::Listeners> listeners;
  std::jthread reader;
  std::once_flag stopped;
};

GroupsFamily::GroupsFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns)
    : late_(peers.late), lookups_(peers.lookups), events_(app.Events()) {
  // A step that throws leaves nothing of the family in its peers.
  try {
    Wire(app, peers, teardowns);
  } catch (...) {
    TakeBack();
    throw;
  }
}

void GroupsFamily::Wire(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns) {
  auto log = app.Logger("groupService");
  // The assignment reports read group membership from the service's own
  // cache, which exists once the service does.
  auto membership = std::make_shared<std::shared_ptr<sundrel::userservice::GroupMembership>>();
  auto user_changed = std::make_shared<std::shared_ptr<vask::observer::subscriber::Subscriber>>();
  service_ = sundrel::group::New(
      log,
      {.db = app.DatabaseService(),
       .nlp = peers.directory,
       .subscribe_user_changed =
           [events = &events_, user_changed](vask::observer::subscriber::Callback callback) {
             *user_changed = vask::observer::subscriber::New(std::move(callback));
             events->Subscribe(orvane::event::kUserChanged, *user_changed);
           },
       .report_assignments =
           [db = app.RawDB(), dir = peers.directory, membership](
               const vask::ctx::Context&, const vask::logger::Logger& logger, const std::vector<std::string>& user_ids) {
             sundrel::userservice::ReportUserAssignmentsToNLP(logger, *db, *dir, user_ids, membership->get());
           },
       .events = peers.event_center,
       .update_samba_config =
           [drives = &peers.shared_drives](vask::database::Executor* db, const sundrel::model::SharedDrive& drive) {
             drives->UpdateSharedDriveSambaConfig(db, drive);
           }});
  user_changed_ = std::move(*user_changed);
  *membership = Membership();
  late_.Set(service_.get());
  service_->Start();
  // The message box's group events reach the service at once. The box is
  // dialled only when its address is set ("messageBox"."subscribeURL");
  // without it the scheduled sync catches the directory's changes.
  box_ = std::make_shared<MessageBox>(app.Logger("messageBox"));
  box_->listeners = std::make_unique<sundrel::group::boxlisten::Listeners>(
      log, box_->box,
      sundrel::group::boxlisten::Handlers{
          .added = [g = service_.get()](const sundrel::model::Uuid& id) { g->OnGroupAdded(id); },
          .updated = [g = service_.get()](const sundrel::model::Uuid& id) { g->OnGroupUpdated(id); },
          .deleted = [g = service_.get()](const sundrel::model::Uuid& id) { g->OnGroupDeleted(id); }});
  if (const std::string url = Section(app, "messageBox").Text("subscribeURL"); !url.empty()) {
    box_->reader = std::jthread([box = &box_->box, url] { box->Connect(url); });
  }
  teardowns.Add("stopping group service...",
                [late = &late_, lookups = &lookups_, box = std::weak_ptr<MessageBox>(box_)] {
                  // A later start in this process must not read a stopped service.
                  lookups->Set(nullptr);
                  if (auto b = box.lock()) b->Stop();
                  late->Call([](sundrel::group::Service& g) { g.Close(); });
                  late->Clear();
                });
  lookups_.Set(sundrel::group::NewGroupHelper(log, app.DatabaseService(), service_));
  drive_changes_ = std::make_unique<vask::observer::subject::Registrations>(peers.shared_drives.OnChanged());
  service_->OnSharedDriveChanged(*drive_changes_);
  // The scheduler keeps its jobs after the family goes.
  peers.cron.Add(
      Section(app, "userservice").Text("syncGroupsSchedule"),
      [weak = std::weak_ptr<sundrel::group::Service>(service_), log] {
        auto g = weak.lock();
        if (!g) return;
        try {
          g->SyncGroups(vask::ctx::Background());
        } catch (const std::exception& e) {
          log.Errorf("failed to sync groups: {}", e.what());
        }
      },
      "add group service sync cronjob err: {}");
}

// The callers built before the family get their fallbacks, the message box
// ends, and the user changes no longer reach the service; the shared-drive
// subscription goes with its member.
GroupsFamily::~GroupsFamily() { TakeBack(); }

void GroupsFamily::TakeBack() {
  lookups_.Set(nullptr);
  if (box_) box_->Stop();
  late_.Clear();
  if (user_changed_) events_.Unsubscribe(orvane::event::kUserChanged, user_changed_);
}

std::shared_ptr<sundrel::userservice::GroupMembership> GroupsFamily::Membership() const {
  return std::make_shared<CacheMembership>(service_->Cache());
}

std::function<void()> GroupsFamily::PostRestoreStep() const {
  return [weak = std::weak_ptr<sundrel::group::Service>(service_)] {
    if (auto g = weak.lock()) g->PostRestore();
  };
}

std::shared_ptr<sundrel::group::HelperSlot> WireGroupLookups() {
  return std::make_shared<sundrel::group::HelperSlot>();
}

std::unique_ptr<GroupsFamily> WireGroups(orvane::application::Application& app,
                                         const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                                         const EventsFamily* events, const SharedDrivesFamily& shared_drives,
                                         sundrel::group::HelperSlot& group_lookups,
                                         Late<sundrel::group::Service>& late_groups, CronJobs& cron,
                                         Teardowns& teardowns) {
  return std::make_unique<GroupsFamily>(app,
                                        GroupsFamily::Peers{.directory = directory,
                                                            .event_center = events ? events->SharedCenter() : nullptr,
                                                            .shared_drives = *shared_drives.SharedManager(),
                                                            .lookups = group_lookups,
                                                            .late = late_groups,
                                                            .cron = cron},
                                        teardowns);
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

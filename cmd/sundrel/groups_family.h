#pragma once

// The groups family of the start-up: the group service over the directory's
// groups, the message box that carries the directory's group events to it,
// and its subscriptions in the shared drives' change list and the console
// core's user changes, taken back before the service goes. It sets the
// service in the late slot and its helper in the group look-ups, which the
// families built before it hold, and clears both when it goes.
//
//   s.groups = WireGroups(app, s.directory, s.events.get(), *s.shared_drives, *s.group_lookups, s.late_groups,
//                         *s.cron, s.teardowns);
//   s.groups->Service().RefreshGroups(ctx);

#include <functional>
#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"

namespace sundrel::userservice {
class GroupMembership;
}  // namespace sundrel::userservice
namespace sundrel::group {
class Service;
class HelperSlot;
}  // namespace sundrel::group

namespace sundrel::cmd {

class CronJobs;
class EventsFamily;
class SharedDrivesFamily;
class Teardowns;

class GroupsFamily {
 public:
  // The managers of the families built before this one. The references
  // must outlive the family; the service keeps its share of the others,
  // which may be null.
  struct Peers {
    std::shared_ptr<sundrel::nlpgo::Client> directory;
    std::shared_ptr<sundrel::eventcenter::EventCenter> event_center;
    sundrel::shareddrive::Manager& shared_drives;
    sundrel::group::HelperSlot& lookups;
    Late<sundrel::group::Service>& late;
    CronJobs& cron;
  };

  // Builds and starts the service, dials the message box when its address
  // is set, registers the teardown, then the helper, the shared-drive
  // subscription and the scheduled sync of section "userservice".
  GroupsFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns);
  ~GroupsFamily();
  GroupsFamily(const GroupsFamily&) = delete;
  GroupsFamily& operator=(const GroupsFamily&) = delete;

  sundrel::group::Service& Service() const { return *service_; }
  // Shared with the groups routes and the group helper.
  const std::shared_ptr<sundrel::group::Service>& SharedService() const { return service_; }
  // The group cache as the user service reads group membership.
  std::shared_ptr<sundrel::userservice::GroupMembership> Membership() const;
  // The console restore's step: the groups are read again. It does nothing
  // once the service is gone.
  std::function<void()> PostRestoreStep() const;

 private:
  struct MessageBox;

  // The steps of the start-up in order.
  void Wire(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns);
  void TakeBack();

  Late<sundrel::group::Service>& late_;
  sundrel::group::HelperSlot& lookups_;
  orvane::event::Manager& events_;
  // The routes, the alarms and the group helper keep it; its jobs hold it weakly.
  std::shared_ptr<sundrel::group::Service> service_;
  // Shared with the teardown, which stops it first.
  std::shared_ptr<MessageBox> box_;
  // The service's handler of the console core's user changes; the event
  // manager keeps it while it is subscribed.
  std::shared_ptr<vask::observer::subscriber::Subscriber> user_changed_;
  // The service's subscription in the shared drives' change list; last, so
  // taken back first.
  std::unique_ptr<vask::observer::subject::Registrations> drive_changes_;
};

// Groups (wiring_groups.cpp): the family of the group service right after
// the shared drives, whose cache the users take as their group membership
// and whose service the routes take from s.groups; the event center comes
// from `events` where that family is built.
std::unique_ptr<GroupsFamily> WireGroups(orvane::application::Application& app,
                                         const std::shared_ptr<sundrel::nlpgo::Client>& directory,
                                         const EventsFamily* events, const SharedDrivesFamily& shared_drives,
                                         sundrel::group::HelperSlot& group_lookups,
                                         Late<sundrel::group::Service>& late_groups, CronJobs& cron,
                                         Teardowns& teardowns);

}  // namespace sundrel::cmd

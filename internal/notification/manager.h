#pragma once

// The client notification manager: every part of the program tells the
// console's connected web and app clients what happened through it.
//
//   auto n = manager.NewStoragePoolStatusUpdateNotification(std::any(changed));
//   manager.NotifyClients(n->Events());   // ask once, push at once
//
// A push is fire-and-forget: nothing is queued, stored, retried or
// acknowledged, and its failures are logged, never returned. A
// notification whose recipients cannot be read reaches nobody; nothing
// falls back to every client.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/model/uuid/uuid.h"
#include "internal/notification/drive/drive.h"
#include "internal/notification/event/event.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace orvane::notification {
class Manager;
}  // namespace orvane::notification
namespace sundrel::group::grouptypes {
struct GroupRoleItem;
}  // namespace sundrel::group::grouptypes

namespace sundrel::notification {

// Yields the client events of one happening; built by a constructor of the
// manager, asked once, pushed with NotifyClients.
class Notification {
 public:
  virtual ~Notification() = default;
  // Computes the events; a second call would add them again.
  virtual event::Events Events() = 0;
};
using NotificationPtr = std::unique_ptr<Notification>;

// The shared part of every notification: the manager's logger and the
// events collected so far.
class BaseNotification : public Notification {
 public:
  explicit BaseNotification(vask::logger::Logger logger) : logger_(std::move(logger)) {}
  event::Events Events() override {
    Collect();
    return events_;
  }
  // Appends an event; repeated recipients are dropped (first kept, order
  // kept), empty ones are not.
  void AddEvent(std::string name, bool to_all, std::vector<std::string> to, std::string body);
  // The drive administrators; empty (with one error line naming `what`)
  // when they cannot be read.
  std::vector<std::string> AdminRecipients(vask::database::Executor* db, std::string_view what);
  const vask::logger::Logger& Logger() const { return logger_; }
  // An event built directly: recipients as given, no debug line.
  void Append(event::Event e) { events_.push_back(std::move(e)); }

 protected:
  virtual void Collect() {}
  vask::logger::Logger logger_;
  event::Events events_;
};

// A notification whose events one function computes when asked.
class FnNotification : public BaseNotification {
 public:
  using Fill = std::function<void(FnNotification&)>;
  FnNotification(vask::logger::Logger logger, Fill fill) : BaseNotification(std::move(logger)), fill_(std::move(fill)) {}

 protected:
  void Collect() override {
    if (fill_) fill_(*this);
  }

 private:
  Fill fill_;
};

struct ManagerDeps {
  vask::logger::Logger logger;  // topic "notificationManager"
  // The framework's client hub over the internal websocket server; null:
  // events are built and logged but reach nobody.
  orvane::notification::Manager* hub = nullptr;
  std::shared_ptr<vask::database::DB> db;
  client::Daemon* zdc = nullptr;
  zdc::drivequota::Service* quota = nullptr;
  drive::ExpandFn expand;
  std::function<std::string()> file_system_type;
  // The console owner's id; the nil id when there is none.
  std::function<model::Uuid()> console_owner;
  std::chrono::milliseconds cache_ttl{30000};
  std::chrono::milliseconds cache_query_timeout{2000};
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The push.
  void NotifyClients(const event::Events& events);
  void SendPersonalDriveUpdatedEvent(const std::string& username);
  void SendPersonalDriveDeletedEvent(const std::string& user_id, const std::string& id);

  // Services, system and uploads.
  NotificationPtr NewUploadNotification(std::string user_id, std::string upload_id, std::string task_id,
                                        std::string upload_err_code, std::string original_path,
                                        std::string actual_path);
  NotificationPtr NewSMBEnabledNotification();
  NotificationPtr NewTimeMachineEnabledNotification();
  NotificationPtr NewNFSEnabledNotification();
  NotificationPtr NewSystemPerfFileOperationStatusNotif(bool busy);
  NotificationPtr NewRemoteAccessOffNotif();

  // Storage pools, disks, caches and expansion units; the `event` is the
  // storage service's published value. Every one goes to the drive
  // administrators (the members of the built-in managers group).
  NotificationPtr NewStoragePoolNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageRaidGroupNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskHotSpareNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageExpansionNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskReplacedNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskOfflinedNotification(std::string event_type, std::any event);
  NotificationPtr NewStorageDiskOnlinedNotification(std::string event_type, std::any event);
  NotificationPtr NewStoragePoolStatusUpdateNotification(std::any event);
  NotificationPtr NewStorageDiskStateUpdateNotification(std::any event);
  NotificationPtr NewStorageCacheNotification(std::any event);
  NotificationPtr NewStorageCacheStatusUpdateNotification(std::any event);
  NotificationPtr NewStorageCacheSlotStateUpdateNotification(std::any event);
  NotificationPtr NewStorageDiskSmartTestUpdatedNotification(std::any event);
  NotificationPtr NewStoragePoolExpandedNotification(int pool_number, std::string pool_id);
  // `state`: 1 in progress, 2 successful, 3 failed, anything else unknown.
  NotificationPtr NewStoragePoolInitStatusUpdateNotification(std::string pool_id, int state);
  NotificationPtr NewStorageDiskIOStatUpdatedNotification(std::any event);

  // Sharing, groups and the directory.
  NotificationPtr NewSharedDriveNotification(const std::string& storage_pool_id, const model::Uuid& id,
                                             const model::DriveTypeColumn& drive_type, const std::string& name,
                                             std::vector<model::Member> original_members);
  NotificationPtr NewSharedDriveDeletedNotification(const model::Uuid& id, std::string name,
                                                    std::vector<model::Member> original_members);
  NotificationPtr NewDriveGroupRolesNotification(const std::string& storage_pool_id, const model::Uuid& drive_id,
                                                 const std::string& drive_name,
                                                 const model::DriveTypeColumn& drive_type,
                                                 const std::vector<group::grouptypes::GroupRoleItem>& group_roles,
                                                 const std::vector<std::string>& user_ids);
  NotificationPtr NewADIntegrationNotification(std::string event_type);

  // Recipient look-ups. Both throw: the database's error, or "get owner ID
  // err" for a console without an owner.
  std::vector<std::string> AdminUserIDs();
  std::vector<std::string> ConsoleOwnerIDList();
  // The audiences' view of the manager's members.
  const drive::Deps& DriveDeps() const { return drive_deps_; }
  const vask::logger::Logger& Logger() const { return deps_.logger; }

 private:
  // One event to the drive administrators, its body computed when asked;
  // `what` names the failed read in the log.
  NotificationPtr AdminNotification(std::string name, std::function<std::string()> body, std::string what);

  struct Caches;
  ManagerDeps deps_;
  std::unique_ptr<Caches> caches_;
  drive::Deps drive_deps_;
};

// The ncp v4 event message of one event, in binme framing.
std::string BuildMessage(const event::Event& e);

}  // namespace sundrel::notification

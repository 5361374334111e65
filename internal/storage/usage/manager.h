#pragma once

// Usage alerts: a system event when a storage pool, a personal drive or a
// shared drive comes close to (above 90 %) or reaches (above 99.9 %) its
// limit, once per crossing. The raised alerts are rows of `ongoing_alerts`
// ("<event name>:<subject id>"), so a restart does not raise them again.
//
//   auto usage = std::make_shared<UsageManager>(log, db, zdc, paths, center, get_user);
//   usage->OnPoolUsageChanged(storage->EventObservable(storage::kEventPoolUsageChanged));
//   cron.Add(schedule, [usage] { usage->Run(); }, "...");
//
// No entry point throws: every failure is logged and the check goes on with
// the next subject.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/user.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}  // namespace vask::database
namespace vask::observer::subject {
class Observable;
}  // namespace vask::observer::subject
namespace vask::observer::subscriber {
class Closable;
}  // namespace vask::observer::subscriber
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::storage::usage {

// usage × 100 ÷ (limit + 1), narrowed to single precision: the "+ 1" keeps a
// zero limit from dividing by zero.
float FillLevel(std::int64_t usage, std::int64_t limit);
// "%.3g" of the bytes in the largest unit of 1000 they reach: "1.23 GB".
std::string UsedText(std::int64_t bytes);

// Whether the pool's global quota group is filled above 99.9 %. A daemon
// error is thrown as is; no reply counts as empty.
bool IsStoragePoolFull(client::Daemon& zdc, const zdpath::ServicePaths& paths, const std::string& pool_id);

// The user of the identity directory with this id; throws when there is none.
using GetUserFn = std::function<model::NosUser(const std::string& id)>;

// The event names of one kind of subject; they also begin its alert keys.
struct AlertNames {
  std::string_view approaching;
  std::string_view reached;
};
inline constexpr AlertNames kPoolAlerts{"storagePoolUsageApproachingLimit", "storagePoolUsageLimitReached"};
inline constexpr AlertNames kPersonalDriveAlerts{"myDriveStorageUsageApproachingLimit",
                                                 "myDriveStorageUsageLimitReached"};
inline constexpr AlertNames kSharedDriveAlerts{"sharedDriveStorageUsageApproachingLimit",
                                               "sharedDriveStorageUsageLimitReached"};

// "<name>:<subject>", or the name alone for an empty subject.
std::string AlertKey(std::string_view name, std::string_view subject);

class UsageManager {
 public:
  // The daemon client and the service paths outlive the manager.
  UsageManager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db, client::Daemon& zdc,
               const zdpath::ServicePaths& paths, std::shared_ptr<eventcenter::EventCenter> events,
               GetUserFn get_user);
  ~UsageManager();  // ends the pool subscription
  UsageManager(const UsageManager&) = delete;
  UsageManager& operator=(const UsageManager&) = delete;

  // Checks every pool usage the observable reports ("pool.usage.changed"),
  // in the reporting task.
  void OnPoolUsageChanged(std::shared_ptr<vask::observer::subject::Observable> observable);
  void CheckPoolUsage(int pool_number, const std::string& pool_id, std::int64_t usage, std::int64_t limit);
  // The scheduled job: every enabled personal drive, then every shared drive.
  void Run();
  void CheckAllDrivesUsage();

 private:
  struct Decision {
    bool fire = false;
    bool approaching = false;
    std::vector<std::string> mark;  // the keys to add once reported
  };
  Decision Decide(const std::string& subject, const AlertNames& names, float level);
  // Clears both keys of a subject that has no limit.
  void Resolve(const std::vector<std::string>& keys);
  void Mark(const std::vector<std::string>& keys);
  void CheckPersonalDrives();
  void CheckSharedDrives();

  vask::logger::Logger log_;
  std::shared_ptr<vask::database::DB> db_;
  client::Daemon* zdc_;
  const zdpath::ServicePaths& paths_;
  std::shared_ptr<eventcenter::EventCenter> events_;
  GetUserFn get_user_;
  std::shared_ptr<vask::observer::subject::Observable> observable_;
  std::shared_ptr<vask::observer::subscriber::Closable> subscriber_;
};

}  // namespace sundrel::storage::usage

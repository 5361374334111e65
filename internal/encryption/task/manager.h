#pragma once

// The drive encryption task manager: one request (encrypt, or decrypt,
// these personal and shared drives of one pool with the pool's password)
// becomes one queued task per drive. A single worker runs the tasks of the
// whole console one at a time in the order they were queued; every drive
// ends with its status row written, a finished notification and its place
// in the request's one Result.
//
//   auto result = tasks->EncryptDrives(pool_id, password, {profile_id}, {}, {WithHook(hook)});
//   Result r = result.get();  // once every drive has finished or failed
//
// Passwords go to the engine only: tasks are logged by name, and neither
// progress, errors nor results carry them.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/encryption/task/errors.h"
#include "internal/model/encryption.h"
#include "internal/model/user.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
}
namespace sundrel::client {
class Daemon;
}
namespace sundrel::encryption::system {
class Encryptor;
}
namespace sundrel::encryption::drive {
class StatusStore;
}
namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::encryption::task {

using model::Uuid;

inline constexpr std::int64_t kQueueCapacity = 1000;

// Switches a drive's sharing and background work off around its task.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void PostRun(const Uuid& id, const model::drivepath::PathHelper& ph) = 0;
  virtual void PreQueue(const Uuid& id, const model::drivepath::PathHelper& ph) = 0;
  virtual void PreRun(const Uuid& id, const model::drivepath::PathHelper& ph) = 0;
};

// The client notifications of one drive's task; a shared drive's helper
// picks the shared-drive notifications, any other the personal ones.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Started(const model::drivepath::PathHelper& ph, const Uuid& id, std::string_view action,
                       std::chrono::seconds estimate) = 0;
  virtual void Progress(const model::drivepath::PathHelper& ph, const Uuid& id, std::string_view action, double progress,
                        std::chrono::seconds eta) = 0;
  // An empty code: the drive succeeded.
  virtual void Finished(const model::drivepath::PathHelper& ph, const Uuid& id, std::string_view action,
                        const std::string& code, const model::JSONMap& metadata) = 0;
};

// Run after each successful task, in registration order; a failure is
// logged and the next one still runs.
using PostTerminalSuccessFn =
    std::function<void(std::string_view action, const model::drivepath::PathHelper& ph, const Uuid& drive_id)>;

struct RequestConfig {
  std::shared_ptr<Hook> hook;
};
using Option = std::function<void(RequestConfig&)>;
Option WithHook(std::shared_ptr<Hook> hook);

struct Result {
  std::vector<model::EncryptionDrive> succeeded_drives;  // personal drives first
  std::vector<model::EncryptionDrive> failed_drives;
};

struct AffectedDrives {
  std::vector<Uuid> storage_profile_ids;
  std::vector<Uuid> shared_drive_ids;
};

struct Deps {
  std::shared_ptr<vask::database::DB> db;
  vask::logger::Logger logger;
  // The pools' service paths; required, outlive the manager.
  const zdpath::ServicePaths* service_paths = nullptr;
  std::shared_ptr<system::Encryptor> encryptor;
  std::shared_ptr<drive::StatusStore> store;
  client::Daemon* zdc = nullptr;  // outlives the manager
  std::shared_ptr<Notifier> notifier;
  // The directory's record of a user id (the display name of a personal drive).
  std::function<model::NosUser(const std::string& user_id)> directory_user;
  // The provision state of a pool (2: provisioned).
  std::function<int(const std::string& pool_id)> provision_state;
  // The engines' drive work exists on Btrfs and ZFS; elsewhere requests are refused.
  std::string file_system_type;
  std::int64_t queue_capacity = kQueueCapacity;
};

class Manager {
 public:
  // Starts the one worker.
  explicit Manager(Deps deps);
  // Lets the running task finish; waiting tasks stay unrun.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void AddPostTerminalSuccessFns(std::vector<PostTerminalSuccessFn> fns);

  // Refusals (pool not set up, storage type without the engine's work,
  // unknown drives, a removed personal drive, an encryption while a
  // decryption runs anywhere and the reverse, a drive's status transition)
  // are thrown before anything is written. Otherwise the drives read
  // "encrypting" ("decrypting") when this returns, and the future gives the
  // one Result once every drive has finished.
  std::future<Result> EncryptDrives(const std::string& pool_id, const std::string& password,
                                    const std::vector<Uuid>& storage_profile_ids,
                                    const std::vector<Uuid>& shared_drive_ids, const std::vector<Option>& opts = {});
  std::future<Result> DecryptDrives(const std::string& pool_id, const std::string& password,
                                    const std::vector<Uuid>& storage_profile_ids,
                                    const std::vector<Uuid>& shared_drive_ids, const std::vector<Option>& opts = {});
  // Every protected drive of the pool (by its row or by the engine).
  std::pair<std::future<Result>, AffectedDrives> DecryptAllDrives(const std::string& pool_id,
                                                                  const std::string& password,
                                                                  const std::vector<Option>& opts = {});

  std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const Uuid& drive_id);

  // The pool-ready function: the error list folder, then (once per pool)
  // the engine's recovery and the rows' sync.
  std::function<void(const std::string& pool_id)> OnStoragePoolReady();
  // Forgets every pool and sets up the provisioned ones again; drives with
  // a queued or running task are left to it. Throws the combined error of
  // the pools that failed.
  void Reset();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The post-restore hook: Reset, its failure logged.
std::function<void()> PostRestore(std::shared_ptr<Manager> manager, vask::logger::Logger logger);

}  // namespace sundrel::encryption::task

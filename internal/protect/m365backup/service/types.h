#pragma once

// The collaborators of the Microsoft 365 backup service that live outside
// this package, as the service sees them: the pool path resolver, the pool
// readiness check, the drive daemon's create and delete of a path, the pool
// encryption state and the event center. The start-up wiring adapts the
// program's components to these.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/protect/m365backup/service/errors.h"

namespace google::protobuf {
class Message;
}

namespace sundrel::protect::msgraph {
class Client;
}

namespace sundrel::protect::m365backup::service {

// Pool id to the pool's service folder.
using StoragePoolPathFunc = std::function<std::string(const std::string& pool_id)>;
// True while the pool is provisioned and mounted.
using StoragePoolReadyFunc = std::function<bool(const std::string& pool_id)>;
// Create or delete a path as a drive volume of the drive daemon; throw on failure.
using CreatePathFunc = std::function<void(const std::string& path)>;
using DeletePathFunc = std::function<void(const std::string& path)>;

// Encryption migration callbacks (direction "encrypt" or "decrypt").
using EncryptionMigrationCompleteCallback =
    std::function<void(const std::string& task_id, const std::string& pool_id, const std::string& direction)>;
using EncryptionMigrationProgressCallback =
    std::function<void(const std::string& task_id, const std::string& status, const std::string& direction,
                       std::int64_t seconds_left, double fraction)>;
using EncryptionMigrationFailedCallback = std::function<void(
    const std::string& task_id, const std::string& pool_id, const std::string& direction, const std::string& error)>;

// The failure reporter handed to each task runtime: task id, task name,
// user id, user display name, backup error code.
using BackupFailedCallback =
    std::function<void(const std::string& task_id, const std::string& task_name, const std::string& user_id,
                       const std::string& user_name, const std::string& code)>;

// A tenant's Graph client and the application id it authenticates as.
struct AppGraphClient {
  std::string application_id;
  std::shared_ptr<msgraph::Client> client;
};
// The Graph client of a tenant; throws when none can be made.
using GraphClientFunc = std::function<AppGraphClient(const std::string& tenant_id)>;

// Pool unlock state and master keys.
class StorageEncryptionManager {
 public:
  virtual ~StorageEncryptionManager() = default;
  // The pool's 32-byte master key; throws when it cannot be had.
  virtual std::string GetMasterKey(const std::string& pool_id) = 0;
  virtual bool IsStoragePoolUnlocked(const std::string& pool_id) = 0;
  // Encryption: the backup's decryption work for the pool has ended; the
  // manager deletes a pool password left pending once nothing of the pool
  // is encrypted. Returns at once.
  virtual void TryDeleteEncryptionKey(const std::string& pool_id) { (void)pool_id; }
};

// The legacy form of a task-level event: its name and the task it names.
struct LegacyTaskEvent {
  std::string name;
  std::string task_id;
  std::string task_name;
};

// The event center as the backup uses it.
class EventCenter {
 public:
  virtual ~EventCenter() = default;
  // The legacy event goes to the event handlers, the message is reported.
  virtual void ProcessAndReportNewEvent(const LegacyTaskEvent& event,
                                        std::unique_ptr<google::protobuf::Message> message) = 0;
  virtual void ReportNewEventOnly(std::unique_ptr<google::protobuf::Message> message) = 0;
};

}  // namespace sundrel::protect::m365backup::service

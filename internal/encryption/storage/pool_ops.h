#pragma once

// The manager's password set-up, change and removal, its authorisation
// tokens and pool keys, its client notifications and system events, and the
// automatic password removal, over the manager's state (which manager.cpp
// owns and hands over as a ManagerState).
//
//   PoolOps ops(state);
//   ops.SetupPassword(ctx, pool, password);
//   std::string token = ops.AuthByPassword(pool, password);
//   ops.VerifyAuth(pool, token);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/storage/manager.h"
#include "internal/storage/model.h"
#include "pkg/syncmap/set.h"
#include "vask/workers/task_group.h"

namespace google::protobuf {
class Message;
}

namespace sundrel::encryption::storage {

// What the operations use of the manager; every pointer outlives them.
struct ManagerState {
  std::atomic<bool>* busy = nullptr;
  syncmap::Set<std::string>* unlock_set = nullptr;
  syncmap::Set<std::string>* locking_set = nullptr;
  PasswordManager* passwords = nullptr;
  const auth::Service* auth = nullptr;
  std::chrono::nanoseconds auth_token_exp{0};
  const Deps* deps = nullptr;
  const vask::logger::Logger* logger = nullptr;
  // Set once by the start-up wiring, read afterwards.
  const std::shared_ptr<M365EncryptionHandler>* m365 = nullptr;
};

// The manager's busy guard, taken at construction ("system is busy" when it
// is held) and released by the destructor.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& busy);
  ~BusyGuard();
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  // Releases it before the destructor; a second call does nothing.
  void Release();

 private:
  std::atomic<bool>* busy_;
};

// "%.3g %s" over B, KB, ... YB in steps of 1000: 3000000000 gives "3 GB".
std::string SizeText(double bytes);

// The client notifications and system events of pool encryption. Nothing
// here throws; failures are logged.
class Reporter {
 public:
  Reporter(const Deps& deps, const vask::logger::Logger& logger) : deps_(deps), logger_(logger) {}

  void KeyUpdate(const std::string& pool_id, bool failed, const model::NosUser& user) const;
  // Nothing for the nil user.
  void AllResourcesDecryption(const std::string& pool_id, bool failed, const model::NosUser& user) const;
  void EncryptionCompleted(const std::string& pool_id, const std::string& action, int succeeded, int failed,
                           const model::NosUser& user) const;
  void UnlockProgress(const std::string& pool_id, std::int64_t total, std::int64_t unlocked) const;
  void UnlockCompleted(const std::string& pool_id, bool succeeded) const;
  void PoolLocked(const std::string& pool_id) const;

  void CompletedEvent(const std::string& action, std::vector<model::EncryptionDrive> drives,
                      const model::NosUser& user) const;
  void FailedEvents(const std::string& action, std::vector<model::EncryptionDrive> drives,
                    const model::NosUser& user) const;
  // The completion notification, then the completed and the failed events.
  void Batch(const std::string& pool_id, const std::string& action, const DriveBatchResult& result,
             const model::NosUser& user) const;
  // "encryptionKeyUpdated" with EncryptionKeyUpdatedV1, or
  // "allDrivesDecrypted" with DriveEncryptionDisabledV1.
  void KeyUpdatedEvent(const std::string& pool_id, const model::NosUser& user) const;
  void EncryptionDisabledEvent(const std::string& pool_id, const model::NosUser& user) const;
  // "allEncryptedDrivesLocked" with EncryptedDrivesLockedV1.
  void LockedEvent(const std::string& pool_id) const;
  // "allEncryptedDrivesUnlocked" with EncryptedDrivesUnlockedV1.
  void UnlockedEvent(const std::string& pool_id, const model::NosUser& user) const;
  // "<owner>'s Drive" for personal drives and system-trash locations.
  void UpdateDriveNames(std::vector<model::EncryptionDrive>& drives) const;

 private:
  // The pool record for an event; none (a warning logged) when unreadable.
  std::optional<sundrel::storage::Pool> ReadPool(const std::string& pool_id) const;
  void FailedEvent(const std::string& action, const model::EncryptionDrive& drive, const model::NosUser& user) const;
  template <class M>
  void AdminEvent(const std::string& legacy, const std::string& pool_id, const model::NosUser& user) const;

  const Deps& deps_;
  const vask::logger::Logger& logger_;
};

// The outcome of the automatic removal: whether the removal was carried out
// or tried, and its failure.
struct Removal {
  bool attempted = false;
  std::exception_ptr error;
};

class PoolOps {
 public:
  explicit PoolOps(ManagerState state);
  // Waits for the background tasks.
  ~PoolOps();
  PoolOps(const PoolOps&) = delete;
  PoolOps& operator=(const PoolOps&) = delete;

  void SetupPassword(const vask::ctx::Context& ctx, const std::string& pool_id, std::string_view password);
  std::vector<EncryptionStoragePoolPasswordInfo> GetAllPasswordInfo(const vask::ctx::Context& ctx);
  void UpdatePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                      std::string_view new_password);
  void DeletePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id);

  std::string AuthByPassword(const std::string& pool_id, std::string_view password);
  std::string AuthByEncryptionKey(const std::string& pool_id, std::string_view key);
  void VerifyAuth(const std::string& pool_id, std::string_view token);
  std::string GetEncryptionKey(const std::string& pool_id);
  WipedString GetMasterKey(const std::string& pool_id);
  bool IsStoragePoolUnlocked(const std::string& pool_id);
  void TryDeleteEncryptionKey(const std::string& pool_id);

  // Without the busy guard: the caller holds it.
  Removal CheckAndDeletePasswordIfPossible(const std::string& pool_id, std::int64_t expected_revision);
  Removal CheckAndTriggerPasswordDelete(const std::string& pool_id, std::int64_t expected_revision,
                                        const model::NosUser& user);
  // Under the busy guard; throws the removal's failure.
  bool CheckAndDeletePassword(const std::string& pool_id, std::int64_t expected_revision);

  void OnSharedDriveDeleted(vask::observer::subject::Observable& subject);
  // The reaction to one deleted shared drive; throws its failure.
  void HandleSharedDriveDeleted(const model::SharedDrive& drive);

  const Reporter& Reports() const { return reporter_; }
  // Runs `fn` in a task of its own, waited for with the others.
  void RunInBackground(std::function<void()> fn) { Background(std::move(fn)); }
  // Not from inside one of the tasks: a task cannot wait for itself.
  void WaitForBackgroundTasks();

 private:
  bool Provisioned(const std::string& pool_id) const;
  void Background(std::function<void()> fn);
  std::string CreateAuthToken(const std::string& pool_id, std::int64_t revision);
  std::string Authorise(const std::string& pool_id, const std::function<void()>& verify, std::string_view what);
  // The one result of a pool's decryption; none when it failed for a drive
  // or as a whole (both logged under `op`).
  std::optional<DriveBatchResult> AllDecrypted(PoolDecryption& dec, const std::string& pool_id, std::string_view op,
                                               DriveBatchResult* partial);
  // Queues the drives again with `password`, releases the guard, waits for
  // the batch and reports it.
  void EncryptAgain(const std::string& pool_id, const std::string& password, std::vector<model::Uuid> profiles,
                    std::vector<model::Uuid> shared, BusyGuard& guard, const model::NosUser& user,
                    std::string_view why);

  ManagerState s_;
  const vask::logger::Logger& logger_;
  Reporter reporter_;
  // Last: its tasks end before what they use goes.
  vask::workers::TaskGroup tasks_;
};

// The back-off of the pool hooks: `attempt` until it returns, at most
// `retries` times after the first.
void RunWithRetries(const RetryPolicy& policy, int retries, const std::function<void()>& attempt);

}  // namespace sundrel::encryption::storage

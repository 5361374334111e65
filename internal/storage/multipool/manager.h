#pragma once

// The multi-pool manager: the one authority on whether a storage pool can
// hold drives. It keeps a provision state per pool, provisions every pool
// that is mounted and in a usable status through the configuration daemon,
// and tells the other managers about a pool's life through hook lists.
//
//   multipool::Manager pools(logger, daemon, service_paths);
//   Handle h = pools.AddOnProvisioningCallback(ensure_personal_drives, ensure_shared_drives);
//   h.Adopt(pools.AddOnStoragePoolReadyCallback(archive_ready));
//   h.Adopt(pools.AddOnStoragePoolCreatedCallback(owner_drive_on_first_pool));
//   pools.Start(storage_service);      // returns at once
//   StoragePool p = pools.GetStoragePool(id);  // throws ErrPoolIDNotFound
//   if (p.provision_state != multipool::kProvisioned) ...  // not ready
//   pools.Stop();                      // cancels the hooks' context, waits, drops the hooks
//
// Hooks run one after another in registration order; a list may change at
// any time (a run works on a snapshot). Each registration returns a handle
// that unregisters when it goes: once it is gone the hook no longer runs.
// Provision hooks report failure by throwing; the other hooks' failures are
// their own business (an exception escaping one is logged and the list goes
// on).
//
// Errors are vask::errors::Error: ErrPoolIDNotFound (kind not found, code
// kErrPoolIDNotFound) for a pool the storage service does not list (before
// Start no pool is listed); errors of the storage service pass through
// unchanged.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/storage/multipool/errors.h"
#include "internal/zdchelper/config.h"
#include "internal/storage/model.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client

namespace sundrel::storage {
class Service;
}  // namespace sundrel::storage

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace vask::observer::subscriber {
class Subscriber;
}  // namespace vask::observer::subscriber

namespace sundrel::storage::multipool {

using Context = vask::ctx::Context;
using Handle = vask::observer::hooks::Handle;

// A pool's provision state; a pool the manager does not list reads as none.
using ProvisionState = int;
inline constexpr ProvisionState kProvisionNone = 0;          // not provisioned / taken out of service
inline constexpr ProvisionState kProvisionInProgress = 1;    // an attempt sequence runs
inline constexpr ProvisionState kProvisioned = 2;            // ready for drives
inline constexpr ProvisionState kProvisionFailed = 3;        // gave up; until it leaves a usable status

// The client form of a state: "inProgress", "successful", "failed", else "unknown".
std::string InitializingStatus(ProvisionState state);

// Whether a pool may be provisioned: mounted and in one of the usable statuses.
bool IsUsableStatus(std::string_view status);
bool IsUsablePool(const storage::Pool& pool);

// A pool of the storage service with its provision state.
struct StoragePool : storage::Pool {
  ProvisionState provision_state = kProvisionNone;
};

// Hook arguments.
struct ProvisionDetail {
  bool is_workspace_first_init = false;  // the workspace was absent when this attempt began
  std::string pool_id;
  std::string mount_point;
  std::string status;
};
struct StoragePoolReadyData {
  std::string id;
  std::string mount_point;
  std::string status;
};
struct StoragePoolNotReadyData {  // also the argument of the removed hooks
  std::string id;
};
struct StoragePoolCreatedData {
  std::string id;
  std::string status;
};
struct ProvisionStateUpdateData {
  std::string id;
  ProvisionState state = kProvisionNone;
};

// Each hook receives the manager's context first (stopped by Stop).
using ProvisionHookFn = std::function<void(const Context&, const ProvisionDetail&)>;  // throws on failure
using OnStoragePoolReadyFn = std::function<void(const Context&, const StoragePoolReadyData&)>;
using OnStoragePoolNotReadyFn = std::function<void(const Context&, const StoragePoolNotReadyData&)>;
using OnStoragePoolRemovedFn = std::function<void(const Context&, const StoragePoolNotReadyData&)>;
using OnStoragePoolCreatedFn = std::function<void(const Context&, const StoragePoolCreatedData&)>;
using OnProvisionStateUpdatedFn = std::function<void(const Context&, const ProvisionStateUpdateData&)>;

// The time source of the provisioning backoff and the post-restore passes.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // A backoff wait, which Stop cuts short; by default the whole wait.
  virtual void SleepUnlessStopped(std::chrono::nanoseconds d, const std::stop_token&) { Sleep(d); }
};
std::shared_ptr<Clock> SystemClock();

struct ManagerOptions {
  std::shared_ptr<Clock> clock;  // null: the system's
  // A factor in [0.5, 1.5] applied to each nominal backoff wait; null: random.
  std::function<double()> jitter;
  // The drive-config account that owns a provisioned pool's workspace.
  std::string drive_user = zdchelper::Config{}.drive_user;
};

class Manager {
 public:
  // The daemon client and the service paths outlive the manager.
  Manager(vask::logger::Logger logger, client::Daemon& zdc, const zdpath::ServicePaths& paths,
          ManagerOptions options = {});
  ~Manager();  // Stop
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Hook registration: appends one or more functions to the end of a list;
  // the handle takes them back (see vask/observer/hooks/hooks.h).
  template <typename... F>
  Handle AddPreProvisionCallback(F&&... fns) { return pre_provision_fns_.Add(std::forward<F>(fns)...); }
  template <typename... F>
  Handle AddOnProvisioningCallback(F&&... fns) { return on_provisioning_fns_.Add(std::forward<F>(fns)...); }
  template <typename... F>
  Handle AddPostProvisionCallback(F&&... fns) { return post_provision_fns_.Add(std::forward<F>(fns)...); }
  template <typename... F>
  Handle AddOnStoragePoolReadyCallback(F&&... fns) { return on_ready_fns_.Add(std::forward<F>(fns)...); }
  template <typename... F>
  Handle AddOnStoragePoolNotReadyCallback(F&&... fns) { return on_not_ready_fns_.Add(std::forward<F>(fns)...); }
  template <typename... F>
  Handle AddOnStoragePoolRemovedCallback(F&&... fns) { return on_pool_removed_fns_.Add(std::forward<F>(fns)...); }
  template <typename... F>
  Handle AddOnStoragePoolCreatedCallback(F&&... fns) { return on_pool_created_fns_.Add(std::forward<F>(fns)...); }
  template <typename... F>
  Handle AddOnProvisionStateUpdatedCallback(F&&... fns) {
    return on_provision_state_updated_fns_.Add(std::forward<F>(fns)...);
  }

  // Subscribes to the service's pool events and provisions the usable pools
  // in a task of its own; returns at once. Once per manager.
  void Start(std::shared_ptr<storage::Service> storage_srv);
  // Stops the hooks' context, unsubscribes and waits for every task started;
  // then drops every hook registered (later registrations are kept but
  // never run by this manager's tasks).
  void Stop();
  // After a console restore: drops the pools the service deleted, then
  // provisions every usable pool again (ready hooks in this task), waiting
  // in 2-second passes (at most 10) for pools not yet usable.
  void PostRestoreProvision();

  // Queries, safe from any task.
  ProvisionState GetProvisionState(const std::string& pool_id) const;
  std::map<std::string, ProvisionState> GetAllProvisionStates() const;
  bool IsAnyStorageReady() const;
  StoragePool GetStoragePool(const std::string& pool_id) const;
  std::vector<StoragePool> GetAllStoragePools() const;
  // The provisioned pool with the lowest number; ErrPoolIDNotFound when none.
  std::string GetMinPoolID() const;

 private:
  struct Impl;

  template <typename Data>
  using Hooks = vask::observer::hooks::List<void(const Context&, const Data&)>;

  Hooks<ProvisionDetail> pre_provision_fns_;
  Hooks<ProvisionDetail> post_provision_fns_;
  Hooks<ProvisionDetail> on_provisioning_fns_;
  Hooks<StoragePoolReadyData> on_ready_fns_;
  Hooks<StoragePoolNotReadyData> on_not_ready_fns_;
  Hooks<StoragePoolNotReadyData> on_pool_removed_fns_;
  Hooks<ProvisionStateUpdateData> on_provision_state_updated_fns_;
  Hooks<StoragePoolCreatedData> on_pool_created_fns_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sundrel::storage::multipool

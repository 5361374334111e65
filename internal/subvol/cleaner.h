#pragma once

// The subvolume deletion cleaner: it finishes deleting the snapshots that
// were moved into the `.deleted` folder of their pool's service path. It
// watches that folder on every ready pool, queues one task per entry on a
// priority queue ("p_" entries first), and has the configuration daemon
// commit each deletion. A failed entry is tried four times, then parked for
// an hour. A busy-state controller tells the drive administrators when the
// deletions slow file operations down.
//
//   auto cleaner = subvol::NewCleaner({.logger = log, .settings = subvol::ReadSettings(section),
//                                      .zdc = zdc, .provision_state = states, .notify_busy = push});
//   ready = pools.AddOnStoragePoolReadyCallback(cleaner->OnStoragePoolReady());
//   not_ready = pools.AddOnStoragePoolNotReadyCallback(cleaner->OnStoragePoolNotReady());
//   cleaner->SetOnCompleteHook(...);   // best before Start
//   cleaner->Start();
//   cron.Add(schedule, [cleaner] { cleaner->Routine(); }, ...);
//   cleaner->Stop();                   // before the daemon client closes
//
// A failed attempt that is queued again runs no completion step: the
// completion hook, the "is completed" line and the change hook without the
// entry follow a successful commit only.
//
// Entry names are only ever base names read from the folder (its listing or
// the kernel's events); the commit names the entry and the service path to
// the daemon, which resolves it inside `.deleted`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/storage/multipool/manager.h"
#include "internal/subvol/errors.h"
#include "internal/subvol/status.h"
#include "internal/subvol/task.h"
#include "vask/config/section.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::subvol {

inline constexpr int kRetryLimit = 3;
inline constexpr std::chrono::hours kDeadLetterTTL{1};
inline constexpr std::chrono::seconds kDefaultCheckInterval{10};

// Told the entry name and the pending names (sorted, each once) when the set
// of pending deletions changes.
using ChangeHook = std::function<void(const std::string& name, const std::vector<std::string>& pending)>;
// Told the entry name once its deletion was committed.
using CompleteHook = std::function<void(const std::string& name)>;

// The section "subvolCleaner".
struct Settings {
  std::int64_t queue_size = 0;          // above 0, else the queue's default
  std::int64_t worker_concurrency = 0;  // above 0, else one worker
  std::chrono::nanoseconds check_interval{0};
  std::chrono::nanoseconds window_size{0};
  double busy_threshold = 0;
  std::string schedule;
};
Settings ReadSettings(const vask::config::Section& section);

struct Deps {
  vask::logger::Logger logger;  // topic "subvolCleaner"
  Settings settings;  // ReadSettings of the section "subvolCleaner"
  client::Daemon* zdc = nullptr;  // outlives the cleaner
  // The multi-pool manager's provision state of a pool.
  std::function<storage::multipool::ProvisionState(const std::string& pool_id)> provision_state;
  // Pushes the file-operation performance status (busy or fine) to the
  // drive administrators' clients; null: busy changes are only logged.
  std::function<void(bool busy)> notify_busy;
  // The service folders of the pools; outlive the cleaner.
  const zdpath::ServicePaths* service_paths = nullptr;
  // Options. Null: the system clock, no file-system type (empty).
  NowFn now;
  std::function<std::string()> file_system_type;
  std::chrono::milliseconds zfs_settle{2000};
};

class Cleaner {
 public:
  virtual ~Cleaner() = default;

  // Starts the queue's workers; tasks queued before wait.
  virtual void Start() = 0;
  // Closes every pool's watcher, ends the workers (a running deletion
  // finishes), the waiting tasks and the busy evaluation. Queued tasks stay
  // unrun; their entries are found again at the next start. Idempotent.
  virtual void Stop() = 0;

  virtual storage::multipool::OnStoragePoolReadyFn OnStoragePoolReady() = 0;
  virtual storage::multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() = 0;
  // Queues every entry still in `.deleted` of the provisioned pools.
  virtual void Routine() = 0;

  virtual bool IsBusy() = 0;
  // The pending entry names: queued, running and parked, sorted, each once.
  virtual std::vector<std::string> Items() = 0;

  // Safe at any time; a hook set after Start misses what finished before.
  virtual void SetOnChangeHook(ChangeHook hook) = 0;
  virtual void SetOnCompleteHook(CompleteHook hook) = 0;
  virtual void SetResourceReleaseFn(ResourceReleaseFn fn) = 0;
};

// Starts the busy evaluation at once.
std::shared_ptr<Cleaner> NewCleaner(Deps deps);

}  // namespace sundrel::subvol

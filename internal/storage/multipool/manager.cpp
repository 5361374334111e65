#include "internal/storage/multipool/manager.h"

#include <algorithm>
#include <any>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include "client/daemon.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "vask/ctx/sleep.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/retry/retry.h"
#include "vask/workers/task_group.h"

namespace sundrel::storage::multipool {

namespace errors = vask::errors;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kPoolEventNames[] = {kEventPoolStatusChanged, kEventPoolRemoved,
                                                kEventPoolMountStatusChanged, kEventPoolAdded};

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr double kBackoffMultiplier = 1.5;
constexpr std::chrono::seconds kMaxBackoff{60};
constexpr std::chrono::seconds kMaxProvisionTime{30};
constexpr std::chrono::seconds kPostRestoreRetryInterval{2};
constexpr int kPostRestoreMaxRetries = 10;

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(nanoseconds d) override { std::this_thread::sleep_for(d); }
  void SleepUnlessStopped(nanoseconds d, const std::stop_token& stop) override {
    vask::ctx::SleepOrStop(stop, std::chrono::ceil<std::chrono::milliseconds>(d));
  }
};

double RandomJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.5)(rng);
}

bool WorkspaceExists(const std::string& mount_point) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(mount_point) / ".srv/.sundrel/homes", ec);
}

// The storage service's pool events arrive on the publisher's thread, which
// a publish that began before the unsubscription may still be in. Each one
// is counted while it runs; once closed (after Stop saw neither an event nor
// a task running) none is let in, so a late event never reaches a manager
// that is gone.
class EventGate {
 public:
  bool TryEnter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++count_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until no event runs, then closes when `idle` holds as well
  // (checked while new events are held off); whether it closed.
  bool CloseWhenIdle(const std::function<bool()>& idle) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
    if (!idle()) return false;
    closed_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string InitializingStatus(ProvisionState state) {
  switch (state) {
    case kProvisionInProgress: return "inProgress";
    case kProvisioned: return "successful";
    case kProvisionFailed: return "failed";
    default: return "unknown";
  }
}

errors::Error ErrPoolIDNotFound() {
  return errors::NotFound(std::string(kErrPoolIDNotFound), std::string(kErrPoolIDNotFound));
}

bool IsUsableStatus(std::string_view status) {
  static constexpr std::string_view kUsable[] = {
      kPoolStatusFullyOperational, kPoolStatusNoDataProtectionYet, kPoolStatusAtRisk,
      kPoolStatusSyncing,          kPoolStatusUpdating,            kPoolStatusExpanding,
      kPoolStatusRepairing,        kPoolStatusScrubbing,           kPoolStatusScrubbingPaused};
  return std::find(std::begin(kUsable), std::end(kUsable), status) != std::end(kUsable);
}

bool IsUsablePool(const storage::Pool& pool) {
  return pool.mount_status == kMountStatusMounted && IsUsableStatus(pool.status);
}

std::shared_ptr<Clock> SystemClock() { return std::make_shared<SteadyClock>(); }

// ---------------------------------------------------------------------------

struct Manager::Impl {
  Impl(Manager& self, vask::logger::Logger logger, client::Daemon& zdc, const zdpath::ServicePaths& paths,
       ManagerOptions options)
      : self(self), log(std::move(logger)), zdc(&zdc), paths(paths),
        clock(options.clock ? options.clock : SystemClock()), jitter(options.jitter ? options.jitter : RandomJitter),
        drive_user(std::move(options.drive_user)) {}

  Manager& self;
  vask::logger::Logger log;
  client::Daemon* zdc;
  const zdpath::ServicePaths& paths;
  std::shared_ptr<Clock> clock;
  std::function<double()> jitter;
  const std::string drive_user;

  std::string ServicePathOf(const std::string& pool_id) const {
    return paths.GetServicePathByStoragePoolID(pool_id)->String();
  }

  // The provision-state table; nothing calls out while holding its mutex.
  mutable std::mutex states_mu;
  std::map<std::string, ProvisionState> states;

  std::mutex newly_created_mu;
  std::set<std::string> newly_created;
  // Pools whose ready hooks have run since they last became ready, with the
  // status they became ready in: a "pool.added" that arrives after them
  // (its status change came first) runs the created hooks itself.
  std::map<std::string, std::string> ready_pools;

  mutable std::mutex srv_mu;
  std::shared_ptr<storage::Service> storage_srv;

  std::mutex emit_mu;
  std::deque<ProvisionStateUpdateData> emit_queue;
  bool emitting = false;

  std::shared_ptr<EventGate> events = std::make_shared<EventGate>();
  Context ctx;
  bool started = false;
  bool stopped = false;
  std::mutex lifecycle_mu;
  // Last: its tasks use everything above, so they are joined first.
  vask::workers::TaskGroup tasks;

  // --- the state table

  ProvisionState Get(const std::string& id) const {
    std::lock_guard lock(states_mu);
    auto it = states.find(id);
    return it == states.end() ? kProvisionNone : it->second;
  }
  void Set(const std::string& id, ProvisionState s) {
    std::lock_guard lock(states_mu);
    states[id] = s;
  }
  std::pair<ProvisionState, bool> UnsetReturn(const std::string& id) {
    std::lock_guard lock(states_mu);
    auto it = states.find(id);
    if (it == states.end()) return {kProvisionNone, false};
    ProvisionState old = it->second;
    states.erase(it);
    return {old, true};
  }
  bool CompareAndSwap(const std::string& id, ProvisionState expected, ProvisionState next) {
    std::lock_guard lock(states_mu);
    auto it = states.find(id);
    ProvisionState cur = it == states.end() ? kProvisionNone : it->second;
    if (cur != expected) return false;
    states[id] = next;
    return true;
  }
  ProvisionState Swap(const std::string& id, ProvisionState s) {
    std::lock_guard lock(states_mu);
    auto [it, inserted] = states.try_emplace(id, kProvisionNone);
    ProvisionState old = inserted ? kProvisionNone : it->second;
    it->second = s;
    return old;
  }
  void Replace(std::map<std::string, ProvisionState> m) {
    std::lock_guard lock(states_mu);
    states = std::move(m);
  }

  // --- tasks

  std::shared_ptr<storage::Service> Storage() const {
    std::lock_guard lock(srv_mu);
    return storage_srv;
  }

  // Starts fn as a task of the manager; after Stop nothing starts.
  void Go(std::function<void()> fn) {
    if (events->Closed()) return;
    tasks.Start([fn = std::move(fn)](std::stop_token) { fn(); });
  }

  // Runs a list of hooks that return nothing; one that throws anyway is
  // logged and the rest still run.
  template <typename List, typename Data>
  void RunHooks(const List& list, const Data& data, std::string_view what) {
    for (const auto& fn : list.Snapshot()) {
      try {
        fn(ctx, data);
      } catch (const std::exception& e) {
        log.Errorf("storage pool {} hook err: {}", what, e.what());
      }
    }
  }

  // Emissions run on a task of their own, in the order they were made, so
  // the hooks see a pool's states as the pool went through them.
  void EmitState(const std::string& id, ProvisionState state) {
    {
      std::lock_guard lock(emit_mu);
      emit_queue.push_back(ProvisionStateUpdateData{id, state});
      if (emitting) return;
      emitting = true;
    }
    Go([this] {
      for (;;) {
        ProvisionStateUpdateData data;
        {
          std::lock_guard lock(emit_mu);
          if (emit_queue.empty()) {
            emitting = false;
            return;
          }
          data = std::move(emit_queue.front());
          emit_queue.pop_front();
        }
        RunHooks(self.on_provision_state_updated_fns_, data, "provision state");
      }
    });
  }

  // --- provisioning

  template <typename List>
  void RunProvisionHooks(const List& list, const ProvisionDetail& detail, std::string_view prefix) {
    for (const auto& fn : list.Snapshot()) {
      try {
        fn(ctx, detail);
      } catch (const std::exception& e) {
        throw errors::Error(std::string(prefix), e);
      }
    }
  }

  void Attempt(const std::string& id, const std::string& mount_point, const std::string& status) {
    ProvisionDetail detail{!WorkspaceExists(mount_point), id, mount_point, status};
    RunProvisionHooks(self.pre_provision_fns_, detail, "pre provision");
    try {
      zdc->DriveWorkspaceInit(ServicePathOf(id), drive_user, drive_user);
    } catch (const std::exception& e) {
      throw errors::Error("zdc drive workspace init", e);
    }
    RunProvisionHooks(self.on_provisioning_fns_, detail, "on provisioning");
    RunProvisionHooks(self.post_provision_fns_, detail, "post provision");
  }

  // Repeats whole attempts under exponential backoff; throws the last
  // attempt's error once the next wait would pass the time limit. False
  // when Stop ended the attempts: no attempt starts after it, and its
  // request cuts a wait short.
  bool AttemptWithBackoff(const std::string& id, const std::string& mount_point, const std::string& status) {
    // The pause is the interval times the jitter (0.5 to 1.5).
    vask::retry::Backoff waits({.initial = kFirstBackoff,
                                .multiplier = kBackoffMultiplier,
                                .randomization = 0.5,
                                .max_interval = kMaxBackoff,
                                .max_elapsed = kMaxProvisionTime},
                               [this] { return jitter() - 0.5; }, [this] { return clock->Now(); });
    const std::stop_token& stop = ctx.StopToken();
    for (;;) {
      if (stop.stop_requested()) return false;
      try {
        Attempt(id, mount_point, status);
        return true;
      } catch (const std::exception&) {
        const std::optional<nanoseconds> wait = waits.NextExact();
        if (!wait) throw;
        clock->SleepUnlessStopped(*wait, stop);
      }
    }
  }

  void ProvisionPool(const std::string& id, const std::string& mount_point, const std::string& status,
                     bool ready_hooks_in_caller) {
    if (!CompareAndSwap(id, kProvisionNone, kProvisionInProgress)) return;
    EmitState(id, kProvisionInProgress);
    log.Infof("start to provision storage pool {}, mount point {}", id, mount_point);
    if (mount_point.empty()) {
      log.Errorf("failed to provision storage pool {}: mount point is empty", id);
      if (CompareAndSwap(id, kProvisionInProgress, kProvisionFailed)) EmitState(id, kProvisionFailed);
      return;
    }
    try {
      if (!AttemptWithBackoff(id, mount_point, status)) {
        log.Infof("provisioning of storage pool {} stopped", id);
        return;
      }
    } catch (const std::exception& e) {
      log.Errorf("failed to provision storage pool {}: {}", id, e.what());
      if (CompareAndSwap(id, kProvisionInProgress, kProvisionFailed)) EmitState(id, kProvisionFailed);
      return;
    }
    log.Infof("provisioned storage pool {} successfully", id);
    // A removal that overtook the attempts has run its own hooks already;
    // ready hooks now would set up a pool that is out of service.
    if (!CompareAndSwap(id, kProvisionInProgress, kProvisioned)) {
      log.Infof("storage pool {} was taken out of service while provisioning, ready hooks skipped", id);
      return;
    }
    EmitState(id, kProvisioned);
    auto ready = [this, data = StoragePoolReadyData{id, mount_point, status}] {
      RunHooks(self.on_ready_fns_, data, "ready");
      {
        std::lock_guard lock(newly_created_mu);
        ready_pools[data.id] = data.status;
      }
      CheckAndHandleNewlyCreatedPool(data.id, data.status);
    };
    if (ready_hooks_in_caller) {
      ready();
    } else {
      Go(std::move(ready));
    }
  }

  void CheckAndHandleNewlyCreatedPool(const std::string& id, const std::string& status) {
    bool was_new;
    {
      std::lock_guard lock(newly_created_mu);
      was_new = newly_created.erase(id) > 0;
    }
    if (!was_new) return;
    log.Debugf("newly created pool {} consumed", id);
    RunHooks(self.on_pool_created_fns_, StoragePoolCreatedData{id, status}, "created");
  }

  void RemovePool(const std::string& id, bool unset) {
    log.Infof("start to remove storage pool {}, unset: {}", id, unset);
    ProvisionState old = unset ? UnsetReturn(id).first : Swap(id, kProvisionNone);
    if (old == kProvisioned) {
      try {
        zdc->DriveWorkspaceClose(ServicePathOf(id));
      } catch (const std::exception& e) {
        log.Warnf("failed to close zdc workspace: {}, error suppressed", e.what());
      }
      Go([this, data = StoragePoolNotReadyData{id}] { RunHooks(self.on_not_ready_fns_, data, "not ready"); });
    }
    if (unset) {
      Go([this, data = StoragePoolNotReadyData{id}] { RunHooks(self.on_pool_removed_fns_, data, "removed"); });
    }
    if (old != kProvisionNone) EmitState(id, kProvisionNone);
    {
      std::lock_guard lock(newly_created_mu);
      newly_created.erase(id);
      ready_pools.erase(id);
    }
    log.Infof("removed storage pool {} successfully", id);
  }

  // --- events

  std::optional<storage::Pool> FindPool(const std::string& id) {
    for (auto& p : Pools()) {
      if (p.id == id) return std::move(p);
    }
    return std::nullopt;
  }

  // The service's record of the pool; nothing, once the failure is logged,
  // when the service cannot be read or does not list it.
  std::optional<storage::Pool> LookUp(const std::string& id, std::string_view on) {
    try {
      if (auto pool = FindPool(id)) return pool;
      log.Errorf("failed to get storages on {}: {}", on, ErrPoolIDNotFound().what());
    } catch (const std::exception& e) {
      log.Errorf("failed to get storages on {}: {}", on, e.what());
    }
    return std::nullopt;
  }

  std::vector<storage::Pool> Pools() const {
    auto srv = Storage();
    if (!srv) return {};
    return srv->GetStorage().pools;
  }

  void OnStatusChanged(const PoolStatusChangedEvent& ev) {
    // An empty status is one more status that cannot hold drives, never a
    // removal: only "pool.removed" deletes a pool's drives.
    if (!IsUsableStatus(ev.status)) {
      RemovePool(ev.pool_id, false);
      return;
    }
    auto pool = LookUp(ev.pool_id, "pool status change");
    if (!pool) return;
    if (pool->status != ev.status) {
      log.Errorf("pool status mismatch: storage has {}, event has {}", pool->status, ev.status);
      return;
    }
    if (IsUsablePool(*pool)) ProvisionPool(pool->id, pool->mount_point, pool->status, false);
  }

  void OnMountStatusChanged(const PoolMountStatusChangedEvent& ev) {
    auto pool = LookUp(ev.pool_id, "mount status change");
    if (!pool) return;
    if (!IsUsablePool(*pool)) return;
    if (ev.status != pool->mount_status) {
      log.Errorf("mount status mismatch: storage has {}, event has {}", pool->mount_status, ev.status);
      return;
    }
    ProvisionPool(pool->id, pool->mount_point, pool->status, false);
  }

  void OnStoragePoolEvent(const std::any& value) {
    if (const auto* added = std::any_cast<PoolAddedEvent>(&value)) {
      if (added->status == kOperationStatusSuccessful) {
        std::optional<std::string> ready_status;
        {
          std::lock_guard lock(newly_created_mu);
          newly_created.insert(added->pool_id);
          if (auto it = ready_pools.find(added->pool_id); it != ready_pools.end()) ready_status = it->second;
        }
        log.Debugf("newly created pool {} added", added->pool_id);
        // Already ready (its status change overtook this event): the ready
        // hooks have run, so the created hooks follow now.
        if (ready_status) {
          Go([this, id = added->pool_id, status = *ready_status] { CheckAndHandleNewlyCreatedPool(id, status); });
        }
      }
    } else if (const auto* status = std::any_cast<PoolStatusChangedEvent>(&value)) {
      OnStatusChanged(*status);
    } else if (const auto* mount = std::any_cast<PoolMountStatusChangedEvent>(&value)) {
      OnMountStatusChanged(*mount);
    } else if (const auto* removed = std::any_cast<PoolRemovedEvent>(&value)) {
      // A removal that failed leaves the pool and its data on the disks: it
      // only takes the pool out of service, its drive records stay.
      RemovePool(removed->pool_id, removed->status == kOperationStatusSuccessful);
    } else {
      log.Warn("unknown storage pool event");
    }
  }
};

// ---------------------------------------------------------------------------

Manager::Manager(vask::logger::Logger logger, client::Daemon& zdc, const zdpath::ServicePaths& paths,
                 ManagerOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(logger), zdc, paths, std::move(options))) {}

Manager::~Manager() { Stop(); }

void Manager::Start(std::shared_ptr<storage::Service> storage_srv) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.lifecycle_mu);
    if (m.started) throw errors::Conflict("multi-pool manager already started");
    m.started = true;
  }
  {
    std::lock_guard lock(m.srv_mu);
    m.storage_srv = storage_srv;
  }
  m.ctx = vask::ctx::Background().WithStopToken(m.tasks.Token());

  std::vector<storage::Pool> pools;
  try {
    pools = storage_srv->GetStorage().pools;
  } catch (const std::exception& e) {
    m.log.Errorf("failed to get storage pools: {}", e.what());
  }
  std::map<std::string, ProvisionState> table;
  for (const auto& p : pools) table[p.id] = kProvisionNone;
  m.Replace(std::move(table));

  // The callback may still be called by a publish that began before the
  // unsubscription; the gate turns it away once the manager stopped.
  auto sub = vask::observer::subscriber::New([impl = impl_.get(), events = m.events](const std::any& value) {
    if (!events->TryEnter()) return;
    try {
      impl->OnStoragePoolEvent(value);
    } catch (const std::exception& e) {
      impl->log.Errorf("storage pool event err: {}", e.what());
    }
    events->Leave();
  });
  std::vector<std::shared_ptr<vask::observer::subject::Observable>> observables;
  for (auto name : kPoolEventNames) {
    auto o = storage_srv->EventObservable(name);
    o->Register(sub);
    observables.push_back(std::move(o));
  }

  m.tasks.Start([sub, observables](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    for (const auto& o : observables) o->Unregister(sub);
  });
  m.Go([&m, pools = std::move(pools)] {
    for (const auto& p : pools) {
      if (IsUsablePool(p)) m.ProvisionPool(p.id, p.mount_point, p.status, false);
    }
  });
}

void Manager::Stop() {
  Impl& m = *impl_;
  bool running = false;
  {
    std::lock_guard lock(m.lifecycle_mu);
    running = m.started && !m.stopped;
    if (running) m.stopped = true;
  }
  if (running) {
    // Stops the hooks' context and the unsubscription's wait. Events and
    // tasks may start one another: the manager is quiet once neither runs.
    do {
      m.tasks.Stop();
    } while (!m.events->CloseWhenIdle([&m] { return m.tasks.Running() == 0; }));
  }
  // The hooks hold the managers that registered them, and those often hold
  // this one: once no task can run them they go, so that neither keeps the
  // other alive (their handles then take back nothing). Each list releases
  // its hooks outside its lock, since a hook's captures may release a
  // manager that registers or stops on its way out. Stop also drops the
  // hooks of a manager that never started.
  pre_provision_fns_.Clear();
  post_provision_fns_.Clear();
  on_provisioning_fns_.Clear();
  on_ready_fns_.Clear();
  on_not_ready_fns_.Clear();
  on_pool_removed_fns_.Clear();
  on_provision_state_updated_fns_.Clear();
  on_pool_created_fns_.Clear();
}

void Manager::PostRestoreProvision() {
  Impl& m = *impl_;
  auto srv = m.Storage();
  if (!srv) return;
  for (const auto& id : srv->PostRestore()) m.RemovePool(id, true);

  std::vector<StoragePool> pools;
  try {
    pools = GetAllStoragePools();
  } catch (const std::exception& e) {
    m.log.Errorf("failed to get all storage pools: {}", e.what());
    return;
  }
  std::vector<StoragePool> pending;
  for (const auto& p : pools) {
    if (IsUsablePool(p)) {
      m.Set(p.id, kProvisionNone);
      m.ProvisionPool(p.id, p.mount_point, p.status, true);
    } else {
      m.log.Infof("post restore provision: pool {} not yet provisionable (mountStatus={}, status={}), will retry",
                  p.id, p.mount_status, p.status);
      pending.push_back(p);
    }
  }
  // The passes run on the restore's thread: a stop of the manager ends them,
  // so that no pool is provisioned after the stop and the caller is not held
  // for the remaining passes.
  const std::stop_token& stop = m.ctx.StopToken();
  for (int pass = 0; pass < kPostRestoreMaxRetries && !pending.empty(); ++pass) {
    m.clock->SleepUnlessStopped(kPostRestoreRetryInterval, stop);
    if (stop.stop_requested()) {
      m.log.Infof("post restore provision stopped with {} pools not yet provisionable", pending.size());
      return;
    }
    std::vector<StoragePool> fresh;
    try {
      fresh = GetAllStoragePools();
    } catch (const std::exception& e) {
      m.log.Warnf("post restore provision: failed to refresh storage pools: {}", e.what());
      continue;
    }
    std::vector<StoragePool> still;
    for (const auto& old : pending) {
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const StoragePool& p) { return p.id == old.id; });
      if (it == fresh.end()) continue;
      if (IsUsablePool(*it)) {
        m.log.Infof("post restore provision: pool {} now provisionable (mountStatus={}, status={})", it->id,
                    it->mount_status, it->status);
        m.Set(it->id, kProvisionNone);
        m.ProvisionPool(it->id, it->mount_point, it->status, true);
      } else {
        still.push_back(*it);
      }
    }
    pending = std::move(still);
  }
  for (const auto& p : pending) {
    m.log.Warnf("post restore provision: pool {} still not provisionable after {} retries (mountStatus={}, "
                "status={}), skipping",
                p.id, kPostRestoreMaxRetries, p.mount_status, p.status);
  }
}

ProvisionState Manager::GetProvisionState(const std::string& pool_id) const { return impl_->Get(pool_id); }

std::map<std::string, ProvisionState> Manager::GetAllProvisionStates() const {
  std::lock_guard lock(impl_->states_mu);
  return impl_->states;
}

bool Manager::IsAnyStorageReady() const {
  std::lock_guard lock(impl_->states_mu);
  return std::any_of(impl_->states.begin(), impl_->states.end(),
                     [](const auto& e) { return e.second == kProvisioned; });
}

StoragePool Manager::GetStoragePool(const std::string& pool_id) const {
  for (auto& p : impl_->Pools()) {
    if (p.id != pool_id) continue;
    StoragePool out;
    static_cast<storage::Pool&>(out) = std::move(p);
    out.provision_state = impl_->Get(pool_id);
    return out;
  }
  throw ErrPoolIDNotFound();
}

std::vector<StoragePool> Manager::GetAllStoragePools() const {
  auto pools = impl_->Pools();
  auto states = GetAllProvisionStates();
  std::vector<StoragePool> out;
  out.reserve(pools.size());
  for (auto& p : pools) {
    StoragePool sp;
    static_cast<storage::Pool&>(sp) = std::move(p);
    auto it = states.find(sp.id);
    sp.provision_state = it == states.end() ? kProvisionNone : it->second;
    out.push_back(std::move(sp));
  }
  return out;
}

std::string Manager::GetMinPoolID() const {
  std::vector<StoragePool> pools;
  try {
    pools = GetAllStoragePools();
  } catch (const std::exception& e) {
    throw errors::Error("get all storage pools failed", e);
  }
  const StoragePool* min = nullptr;
  for (const auto& p : pools) {
    if (p.provision_state == kProvisioned && (min == nullptr || p.number < min->number)) min = &p;
  }
  if (min == nullptr) throw ErrPoolIDNotFound();
  return min->id;
}

}  // namespace sundrel::storage::multipool

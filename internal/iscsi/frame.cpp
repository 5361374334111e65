/*
 * Holds the life cycle of the iSCSI service and the tools its operations share. NewService picks
 * the working service or one that refuses requests, depending on feature support. Init makes the
 * service context, runs a pending migration, creates the datasets of provisioned pools and starts
 * the restore in the background; the pool-ready handler does similar work for one pool. Shutdown
 * stops the service context first and then waits for handlers and tasks. The op lock is a flag
 * with a condition variable, so that waiting for it can end with a context.
 */
#include <thread>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/features/features.h"
#include "internal/iscsi/errors.h"
#include "internal/iscsi/service_impl.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/db.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;
namespace multipool = storage::multipool;

namespace {

constexpr std::chrono::seconds kOpLockTry{2};
// Bounds only the migration step of Init; the dataset creation after it takes no context.
constexpr std::chrono::seconds kInitTimeout{10};

// Adapts the pool manager to the PoolSource interface and shares its ownership, so the manager
// lives at least as long as this object.
class ManagerPools final : public PoolSource {
 public:
  explicit ManagerPools(std::shared_ptr<const multipool::Manager> m) : m_(std::move(m)) {}
  std::map<std::string, multipool::ProvisionState> GetAllProvisionStates() const override {
    return m_->GetAllProvisionStates();
  }
  std::vector<multipool::StoragePool> GetAllStoragePools() const override { return m_->GetAllStoragePools(); }

 private:
  std::shared_ptr<const multipool::Manager> m_;
};

// Stands in where iSCSI is not supported. Requests throw, but Init, Shutdown and the pool-ready
// handler do nothing, so start-up and shutdown code can treat both services alike.
class NoOpService final : public ISCSIService {
 public:
  HostGroup CreateHostGroup(const Context&, CreateHostGroupOptions) override { throw ErrISCSINotSupported(); }
  LUN CreateLUN(const Context&, const CreateLunOptions&) override { throw ErrISCSINotSupported(); }
  void DeleteHostGroup(const Context&, const DeleteHostGroupOptions&) override { throw ErrISCSINotSupported(); }
  void DeleteLUN(const Context&, const DeleteLunOptions&) override { throw ErrISCSINotSupported(); }
  std::vector<SessionInfo> GetAllSessions(const Context&) override { throw ErrISCSINotSupported(); }
  HostGroup GetHostGroup(const Context&, const Uuid&) override { throw ErrISCSINotSupported(); }
  LUN GetLUN(const Context&, const Uuid&) override { throw ErrISCSINotSupported(); }
  void Init() override {}
  std::vector<HostGroup> ListHostGroups(const Context&) override { throw ErrISCSINotSupported(); }
  std::vector<LUN> ListLUNs(const Context&, const std::optional<ListLunsOptions>&) override {
    throw ErrISCSINotSupported();
  }
  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override {
    return [](const Context&, const multipool::StoragePoolReadyData&) {};
  }
  void Shutdown() override {}
  void UnmountLUNsByPoolID(const Context&, const std::string&) override { throw ErrISCSINotSupported(); }
  HostGroup UpdateHostGroup(const Context&, const Uuid&, UpdateHostGroupOptions) override {
    throw ErrISCSINotSupported();
  }
  LUN UpdateLUN(const Context&, const Uuid&, const UpdateLUNOptions&) override { throw ErrISCSINotSupported(); }
};

// Called from the constructor's initializer list, so a null pointer becomes an exception there
// instead of a null dereference.
const zdpath::ServicePaths& RequiredServicePaths(const ServiceDeps& d) {
  if (d.service_paths == nullptr) throw vask::errors::Invalid("iscsi service: no service paths");
  return *d.service_paths;
}

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}
void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  // Notifying under the lock means that cv_ is no longer used once a waiter has seen the count at
  // zero.
  if (--count_ <= 0) cv_.notify_all();
}
void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

std::shared_ptr<PoolSource> PoolsOf(std::shared_ptr<const multipool::Manager> manager) {
  return std::make_shared<ManagerPools>(std::move(manager));
}

std::shared_ptr<ISCSIService> NewNoOpService() { return std::make_shared<NoOpService>(); }

std::shared_ptr<ISCSIService> NewService(ServiceDeps deps) {
  if (!features::IsSupportISCSI()) return NewNoOpService();
  return std::make_shared<Service>(std::move(deps));
}

// Parts given in the deps are used as they are; the others are built here. The drive manager is
// built from paths_, so paths_ must be declared before it in the class, and zdc must be set when
// no drive manager is given. The logger is copied, not moved, because later initializers read it
// again.
Service::Service(ServiceDeps d)
    : logger_(d.logger),
      db_(std::move(d.db)),
      paths_(RequiredServicePaths(d)),
      target_cli_(d.target_cli ? d.target_cli : NewTargetCLIManager(d.logger, d.configfs_root)),
      drive_manager_(d.drives ? d.drives : NewDriveManager(d.logger, *d.zdc, paths_, d.drive_user)),
      configfs_(d.configfs ? d.configfs : NewConfigFSManager(d.logger, ConfigFSOptions{.root = d.configfs_root})),
      zdc_(d.zdc),
      network_(d.network),
      hardware_(std::move(d.hardware)),
      pools_(std::move(d.pools)),
      events_(std::move(d.events)),
      service_account_(std::move(d.service_account)) {}

// Shutdown returns early when Init never ran, so the waits are repeated here. Handlers and tasks
// use this object and must end before its members go.
Service::~Service() {
  Shutdown();
  wg_.Wait();  // event tasks may run without Init
  tasks_.Stop();
}

Context Service::ServiceContext() const {
  std::lock_guard lock(ctx_mu_);
  return ctx_;
}

// Returns an empty function when the context ends or the deadline passes first. The lock is the
// flag locked_, with lock_mu_ held only briefly, so the release may run on another thread than the
// acquire.
ReleaseFn Service::Acquire(const Context& ctx, std::optional<Context::Clock::time_point> deadline) {
  std::unique_lock lock(lock_mu_);
  auto free = [&] { return !locked_; };
  std::stop_token stop = ctx.StopToken();
  bool got;
  // Needed because the waits below return the predicate's value: with the lock free they would
  // succeed even for a stopped context.
  if (ctx.Done()) {
    got = false;  // an ended context never takes the lock
  } else if (deadline) {
    got = lock_cv_.wait_until(lock, stop, *deadline, free);
  } else {
    got = lock_cv_.wait(lock, stop, free);
  }
  if (!got) return nullptr;
  locked_ = true;
  // Copies of the release function share one flag, so only the first call frees the lock. A
  // repeated call could otherwise free it under a later holder.
  return [this, released = std::make_shared<std::once_flag>()] {
    std::call_once(*released, [this] {
      {
        std::lock_guard l(lock_mu_);
        locked_ = false;
      }
      lock_cv_.notify_all();
    });
  };
}

// Waits two seconds at most. With 500 ms left on the context, the wait ends then and the context's
// error is thrown; with 5 s left, the busy error comes after 2 s.
ReleaseFn Service::AcquireOpLockTry(const Context& ctx) {
  auto deadline = Context::Clock::now() + kOpLockTry;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (auto release = Acquire(ctx, deadline)) return release;
  if (ctx.Done()) throw ContextError(ctx);
  throw ErrISCSIBusy();
}

// Without a deadline only a stop ends the wait. An empty result therefore means the context is
// over, as ContextError requires.
ReleaseFn Service::AcquireOpLockBlocking(const Context& ctx) {
  if (auto release = Acquire(ctx, ctx.Deadline())) return release;
  throw Error("acquire iscsi op lock", ContextError(ctx));
}

// The returned context ends when either input is stopped, the earlier deadline passes or the
// cancel function is called. It has no deadline of its own: a passed one arrives as a stop, so
// ContextError calls it canceled. The watching task lives until one of these happens, so callers
// should cancel when done.
std::pair<Context, CancelFn> Service::JoinContext(const Context& a, const Context& b) {
  auto src = std::make_shared<std::stop_source>();
  Context joined = vask::ctx::Background().WithStopToken(src->get_token());
  tasks_.Start([a, b, src](std::stop_token) {
    std::mutex m;
    std::condition_variable_any cv;
    bool woken = false;
    auto wake = [&] {
      {
        std::lock_guard l(m);
        woken = true;
      }
      cv.notify_all();
    };
    {
      // A callback on a token already stopped runs at once in this thread and locks m, so m must
      // not be held yet. The lock l is declared after the callbacks so that it is released before
      // their destructors, which may wait for a wake still running.
      std::stop_callback on_a(a.StopToken(), wake);
      std::stop_callback on_b(b.StopToken(), wake);
      std::stop_callback on_joined(src->get_token(), wake);
      std::optional<Context::Clock::time_point> deadline = a.Deadline();
      if (auto d = b.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
      std::unique_lock l(m);
      if (deadline) {
        cv.wait_until(l, *deadline, [&] { return woken; });
      } else {
        cv.wait(l, [&] { return woken; });
      }
    }
    src->request_stop();
  });
  return {joined, [src] { src->request_stop(); }};
}

void Service::Init() {
  {
    std::lock_guard lock(ctx_mu_);
    // cancel_ doubles as the mark that Init has run. It is not cleared by Shutdown, so a second
    // Init does nothing, even after a shutdown.
    if (cancel_) return;
    cancel_.emplace();
    ctx_ = vask::ctx::Background().WithStopToken(cancel_->get_token());
  }
  const Context startup = ServiceContext().WithTimeout(kInitTimeout);
  MigrateHostGroupPerformanceParams(startup);
  if (!pools_) return;
  bool any = false;
  for (const auto& [pool_id, state] : pools_->GetAllProvisionStates()) {
    if (state != multipool::kProvisioned) continue;
    InitISCSIPath(pool_id);
    any = true;
  }
  if (!any) return;
  // The saved configuration and the walk run in the background: start-up
  // does not wait for them.
  tasks_.Start([this, ctx = ServiceContext()](std::stop_token) {
    // The task ignores its own stop token; Shutdown reaches it through the service context
    // captured in ctx.
    RestoreTargetCLIConfig(ctx, "");
    SyncConfigFS(ctx);
  });
}

void Service::Shutdown() {
  {
    // The mutex is released before the waits: a pool-ready handler already counted in wg_ still
    // needs it in ServiceContext, and holding it here would deadlock.
    std::lock_guard lock(ctx_mu_);
    if (!cancel_) return;
    cancel_->request_stop();
  }
  wg_.Wait();
  tasks_.Stop();
}

// The handler is counted before it reads the service context, so Shutdown waits for it. The
// datasets come first, then the recovery, the restore and the walk; cancel ends the task that
// JoinContext started.
multipool::OnStoragePoolReadyFn Service::OnStoragePoolReady() {
  return [this](const Context& ctx, const multipool::StoragePoolReadyData& data) {
    wg_.Add();
    auto [joined, cancel] = JoinContext(ServiceContext(), ctx);
    InitISCSIPath(data.id);
    RecoverOrphanLUNs(joined, data.id);
    RestoreTargetCLIConfig(joined, data.id);
    SyncConfigFS(joined);
    cancel();
    wg_.Done();
  };
}

// Logs failures instead of throwing them, so one bad pool does not keep Init from the next. Both
// paths are worked out before anything is created, and the .lun dataset is tried only after the
// .iSCSI one succeeded.
void Service::InitISCSIPath(const std::string& pool_id) {
  std::string iscsi_path;
  std::string lun_path;
  try {
    ISCSILunDrivePath path{paths_, pool_id, ""};
    iscsi_path = path.GetISCSIPath();
    lun_path = path.GetLUNPath();
  } catch (const std::exception& e) {
    logger_.Errorf("create .iSCSI dataset {}: {}", pool_id, e.what());
    return;
  }
  // A refusal because the dataset exists already counts as existing: the
  // step runs at every start and every pool-ready event.
  auto create = [&](const std::string& path) {
    try {
      zdc_->DriveCreate(path, service_account_, service_account_);
    } catch (const client::StatusError& e) {
      if (e.status() != client::Status::kConflict) throw;
      logger_.Debugf("dataset {} exists already", path);
    }
  };
  try {
    create(iscsi_path);
  } catch (const std::exception& e) {
    logger_.Errorf("create .iSCSI dataset {}: {}", iscsi_path, e.what());
    return;
  }
  // Also logged when the dataset was there before, since create returns normally on a conflict.
  logger_.Infof("create .iSCSI dataset {} successfully", iscsi_path);
  try {
    create(lun_path);
  } catch (const std::exception& e) {
    logger_.Errorf("create .iSCSI .lun dataset {}: {}", lun_path, e.what());
    return;
  }
  logger_.Infof("create .iSCSI .lun dataset {} successfully", lun_path);
  logger_.Infof("create iSCSI related datasets and directory successfully for storage pool {}", pool_id);
}

// The row in key_values marks the migration as pending, and it is deleted only after success. A
// failure leaves it for the next start. If just the delete fails, the migration runs again then,
// so it must bear being repeated.
void Service::MigrateHostGroupPerformanceParams(const Context& ctx) {
  try {
    auto row = db_->WithContext(ctx).QueryRow("SELECT key FROM key_values WHERE key = $1",
                                              {std::string(kPerformanceParamsMigrationKey)});
    if (!row) return;
  } catch (const std::exception& e) {
    logger_.Errorf("failed to check host group performance params migration: {}", e.what());
    return;
  }
  try {
    configfs_->MigrateHostGroupPerformanceParams(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to fix host group performance params: {}", e.what());
    return;
  }
  try {
    db_->WithContext(ctx).Exec("DELETE FROM key_values WHERE key = $1", {std::string(kPerformanceParamsMigrationKey)});
    logger_.Infof("host group performance params migration completed");
  } catch (const std::exception& e) {
    logger_.Errorf("failed to delete host group performance params migration record: {}", e.what());
  }
}


}  // namespace sundrel::iscsi

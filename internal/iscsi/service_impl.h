#pragma once

// The real iSCSI service, with the inner operations its own Parts and its
// tests call. Include service.h unless you need these.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/iscsi/configfs.h"
#include "internal/iscsi/drive_manager.h"
#include "internal/iscsi/service.h"
#include "internal/iscsi/targetcli.h"
#include "internal/model/system/device_info.h"
#include "vask/workers/task_group.h"

namespace vask::database {
class Executor;
}  // namespace vask::database

namespace sundrel::iscsi {

// Counts running tasks; Wait returns once none is left.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

using ReleaseFn = std::function<void()>;
using CancelFn = std::function<void()>;

// Holds the operation lock until it goes out of scope.
class LockHold {
 public:
  explicit LockHold(ReleaseFn release) : release_(std::move(release)) {}
  ~LockHold() {
    if (release_) release_();
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  ReleaseFn release_;
};

// Counts one running change in the wait group for as long as it lives.
class RunningChange {
 public:
  explicit RunningChange(WaitGroup& wg) : wg_(wg) { wg_.Add(); }
  ~RunningChange() { wg_.Done(); }
  RunningChange(const RunningChange&) = delete;
  RunningChange& operator=(const RunningChange&) = delete;

 private:
  WaitGroup& wg_;
};

// The line of one session, "Remote=<address>,Local=<address>".
SessionInfo ParseSessionLine(std::string_view line, const std::string& target_iqn, const std::string& initiator_iqn);
// Sets the file's length to size_gb × 10^9 bytes with "truncate".
void TruncateFile(const Context& ctx, const std::string& path, std::int64_t size_gb);
std::vector<model::NetworkInterface> GetNetworkInterfaces(const network::Source* network,
                                                          const features::HardwareManager* hardware);
// Connected interfaces with an address, by address and by name.
std::map<std::string, model::NetworkInterface> GetIPNetIfaceMap(const network::Source* network,
                                                                const features::HardwareManager* hardware);
std::map<std::string, model::NetworkInterface> GetNetIfaceIPMap(const network::Source* network,
                                                                const features::HardwareManager* hardware);

// The highest logical index a mapping takes; a target maps at most this
// many LUNs.
inline constexpr int kMaxLogicalIndex = 255;

// The ids in their first-seen order, each once.
std::vector<Uuid> UniqueLUNIDs(const std::vector<Uuid>& ids);

class RollbackManager;

// The prefix of the default host group's generated IQN: a naming authority
// on a reserved domain.
inline constexpr char kDefaultIQNPrefix[] = "iqn.2024-05.invalid.sundrel:";

// What the walk found of one LUN.
struct LUNSyncFlags {
  bool recreate = false;       // the backstore does not fit the row
  bool usable = false;         // file and dataset are in order
  bool save_metadata = false;  // something was repaired or created
};

// The LUN's stored settings: no usage, host groups or status.
LUN StoredLUN(const model::ISCSILun& row);

// The metadata record of a LUN row with the two emulation values.
LUNMetadata MetadataOf(const model::ISCSILun& row, std::string emulate_tpu, std::string emulate_tpws);

// Dataset properties between the row's texts and the daemon's form.
client::Prop ClientPropOf(const model::DriveProp& prop);
model::DriveProp DrivePropOf(const client::Prop& prop);

// Orphan recovery: the row a metadata record gives, and a free name.
model::ISCSILun ValidateAndBuildLUN(const LUNMetadata& meta, const std::string& dir_name, const std::string& pool_id,
                                    std::int64_t file_size);
std::string ResolveNameConflict(const std::string& name, const std::set<std::string>& in_use);

class Service final : public ISCSIService {
 public:
  explicit Service(ServiceDeps deps);
  ~Service() override;

  HostGroup CreateHostGroup(const Context& ctx, CreateHostGroupOptions opts) override;
  LUN CreateLUN(const Context& ctx, const CreateLunOptions& opts) override;
  void DeleteHostGroup(const Context& ctx, const DeleteHostGroupOptions& opts) override;
  void DeleteLUN(const Context& ctx, const DeleteLunOptions& opts) override;
  std::vector<SessionInfo> GetAllSessions(const Context& ctx) override;
  HostGroup GetHostGroup(const Context& ctx, const Uuid& id) override;
  LUN GetLUN(const Context& ctx, const Uuid& id) override;
  void Init() override;
  std::vector<HostGroup> ListHostGroups(const Context& ctx) override;
  std::vector<LUN> ListLUNs(const Context& ctx, const std::optional<ListLunsOptions>& opts) override;
  storage::multipool::OnStoragePoolReadyFn OnStoragePoolReady() override;
  void Shutdown() override;
  void UnmountLUNsByPoolID(const Context& ctx, const std::string& pool_id) override;
  HostGroup UpdateHostGroup(const Context& ctx, const Uuid& id, UpdateHostGroupOptions opts) override;
  LUN UpdateLUN(const Context& ctx, const Uuid& id, const UpdateLUNOptions& opts) override;

  // The operation lock: a try gives up after 2 s with ErrISCSIBusy (or the
  // caller's error when its context ended); a blocking wait lasts as long
  // as the context allows ("acquire iscsi op lock: ...").
  ReleaseFn AcquireOpLockTry(const Context& ctx);
  ReleaseFn AcquireOpLockBlocking(const Context& ctx);
  // A context that ends when either ends or when cancelled; its watcher
  // counts in the wait group.
  std::pair<Context, CancelFn> JoinContext(const Context& a, const Context& b);
  void InitISCSIPath(const std::string& pool_id);
  void MigrateHostGroupPerformanceParams(const Context& ctx);

  std::vector<SessionInfo> GetTargetSessions(const Context& ctx, const std::string& iqn);
  std::vector<SessionInfo> GetSessionInfo(const Context& ctx, const std::string& iqn, const std::string& initiator);
  std::vector<ActiveHostInitiator> GetActiveLUNInitiators(const Context& ctx, const Uuid& lun_id);
  void FillNetworkInterfaceInUse(const Context& ctx, const std::string& iqn, std::vector<NetworkInterface>& interfaces,
                                 const std::vector<HostInitiator>& initiators);
  void FillHostGroupIds(const Context& ctx, std::vector<LUN>& luns);
  void FillActiveHostInitiators(const Context& ctx, std::vector<LUN>& luns);
  void FillLUNStatus(const Context& ctx, std::vector<LUN>& luns);
  // The status FillLUNStatus gives the LUN of `row`.
  LUNStatus StoredLUNStatus(const Context& ctx, const model::ISCSILun& row);

  // Host groups: portal addresses of the chosen interfaces (port 0 becomes
  // 3260) and the fixed performance settings of every new target.
  void FillInterfaceIP(std::vector<NetworkInterface>& interfaces);
  void SetTargetPerformanceParameters(const Context& ctx, const std::string& iqn);

  // Mappings, inside the caller's transaction and operation lock; a null
  // undo list adds no undo steps.
  int GetNextLogicalIndex(vask::database::Executor& tx, const Uuid& target_id);
  void MapLUNsToTarget(const Context& ctx, vask::database::Executor& tx, const model::ISCSITarget& target,
                       RollbackManager* undo, const std::vector<Uuid>& lun_ids);
  void UnmapLUNsFromTarget(const Context& ctx, vask::database::Executor& tx, const model::ISCSITarget& target,
                           RollbackManager* undo, const std::vector<Uuid>& lun_ids);
  // Makes the target's mappings equal to `wanted` and reloads target.luns.
  void UpdateHostGroupLUNsOnly(const Context& ctx, vask::database::Executor& tx, model::ISCSITarget& target,
                               const std::vector<Uuid>& wanted, RollbackManager* undo);

  // Whether the kernel target has a backstore named by the LUN id.
  bool IsLunExists(const Context& ctx, const Uuid& id);
  // Deletes the LUN's backstore from the kernel target when it has one.
  void DeleteBackstoreIfAny(const Context& ctx, const model::ISCSILun& row);
  // Saves the target configuration; a failure throws.
  void SaveTargetConfig(const Context& ctx);
  // Drops one LUN's backstore and row; its dataset, file and metadata stay.
  void UnmountLUN(const Context& ctx, const model::ISCSILun& row);

  // The steps of a host-group update, inside its transaction.
  void UpdateHostGroupInterfaces(const Context& ctx, vask::database::Executor& tx, model::ISCSITarget& target,
                                 std::vector<NetworkInterface> interfaces, RollbackManager& undo);
  void UpdateHostGroupInitiators(const Context& ctx, vask::database::Executor& tx, model::ISCSITarget& target,
                                 const std::vector<HostInitiator>& initiators, RollbackManager& undo);
  // Builds the target anew under `iqn` and deletes the old one last;
  // `old_target_deleted` tells whether that last step ran.
  void UpdateHostGroupTargetIQN(const Context& ctx, vask::database::Executor& tx, model::ISCSITarget& target,
                                const std::string& iqn, const std::optional<std::vector<Uuid>>& lun_ids,
                                RollbackManager& undo, bool& old_target_deleted);
  // Gives a host group its kernel target again from its stored row.
  void RebuildTargetFromRow(const Context& ctx, const Uuid& id);

  // The walk of start-up and of the pool-ready hook, each under the lock,
  // waiting for it.
  void RestoreTargetCLIConfig(const Context& ctx, const std::string& pool_id);
  void SyncConfigFS(const Context& ctx);
  void RecoverOrphanLUNs(const Context& ctx, const std::string& pool_id);
  bool SyncLUN(const Context& ctx, ConfigfsView& view, const model::ISCSILun& row);
  void SyncBackstoreFile(const Context& ctx, const ISCSILunDrivePath& path, LUNSyncFlags& flags,
                         const model::ISCSILun& row);
  void SyncConfigfsLUN(const Context& ctx, const ISCSILunDrivePath& path, ConfigfsLUN& backstore, LUNSyncFlags& flags,
                       const model::ISCSILun& row);
  // One host group's kernel target made equal to its row (the caller holds
  // the lock); `kernel` is the walk's view, updated as it goes.
  void SyncHostGroup(const Context& ctx, std::map<std::string, ConfigfsTarget>& kernel,
                     const std::map<std::string, model::ISCSILun>& usable, model::ISCSITarget& row);
  void SetDefaultHostGroup(const Context& ctx, model::ISCSITarget& row);
  void RemoveInvalidConfigFromConfigfs(const Context& ctx, ConfigfsTarget& kernel, const model::ISCSITarget& row);
  void SetMissingConfig(const Context& ctx, ConfigfsTarget& kernel, const std::map<std::string, model::ISCSILun>& usable,
                        const model::ISCSITarget& row);

  // The service context; Background before Init.
  Context ServiceContext() const;
  WaitGroup& wait_group() { return wg_; }

 private:
  ReleaseFn Acquire(const Context& ctx, std::optional<Context::Clock::time_point> deadline);
  LUN FromRow(const Context& ctx, const model::ISCSILun& row, bool uncompressed);
  std::vector<model::ISCSITargetACL> TargetACLs(vask::database::Executor& tx, const model::ISCSITarget& target,
                                                const RollbackManager* undo);
  void LoadTargetLists(vask::database::Executor& ex, model::ISCSITarget& target);
  // Every stored target with its lists, oldest first.
  std::vector<model::ISCSITarget> StoredTargets(const Context& ctx);
  HostGroup ViewOf(const Context& ctx, const model::ISCSITarget& target,
                   const std::map<std::string, model::NetworkInterface>& by_address);
  // The emulation values stored with a backstore file ("1" for each that is
  // empty or cannot be read): emulate_tpu, emulate_tpws.
  std::pair<std::string, std::string> StoredEmulation(const Context& ctx, const std::string& file);
  // The post-rollback step of every change's undo list: save the target
  // configuration, a failure only logged.
  std::function<void(const Context&)> SaveConfigAfterUndo();
  // Runs fn in a task of its own, counted in the wait group (event reports).
  void StartTask(std::function<void()> fn);

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  const zdpath::ServicePaths& paths_;
  std::shared_ptr<TargetCLIManager> target_cli_;
  std::shared_ptr<DriveManager> drive_manager_;
  std::shared_ptr<ConfigFSManager> configfs_;
  client::Daemon* zdc_;
  const network::Source* network_;
  std::shared_ptr<const features::HardwareManager> hardware_;
  std::shared_ptr<PoolSource> pools_;
  std::shared_ptr<eventcenter::EventCenter> events_;
  std::string service_account_;
  std::string default_iqn_prefix_ = kDefaultIQNPrefix;

  // The operation lock: a semaphore of one unit.
  std::mutex lock_mu_;
  std::condition_variable_any lock_cv_;
  bool locked_ = false;

  // The changes running now; the background threads are in `tasks_`.
  WaitGroup wg_;
  mutable std::mutex ctx_mu_;
  std::optional<std::stop_source> cancel_;
  Context ctx_;
  // Last: joined before the members its threads use go.
  vask::workers::TaskGroup tasks_;
};

}  // namespace sundrel::iscsi

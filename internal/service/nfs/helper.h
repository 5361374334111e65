#pragma once

// The NFS export configuration: built from the NFS client and rule rows of
// the active shared drives and sent whole to the configuration daemon, which
// runs exportfs with it; the client host names exportfs could not resolve are
// recorded on the client rows and reported as system events.
//
//   auto exports = std::make_shared<nfs::Exports>(db, zdc, service_paths, center, logger);
//   exports->Rebuild();                                  // throws on failure
//   pool_manager.AddProvisionHook(nfs::EnsureNFSConfig(exports, logger));
//   nfs::OnSharedDriveChanged(logger, exports, drives->OnChanged());
//
// Every rebuild and every save of the NFS settings runs under the one lock
// of Exports, rows read, converted and sent in one go, so the configuration
// the daemon holds last is always built from the latest stored rows.
//
// Errors are vask::errors::Error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon.h"
#include "client/types.h"
#include "internal/eventcenter/center.h"
#include "internal/model/basic.h"
#include "internal/model/nfs.h"
#include "internal/service/nfs/errors.h"
#include "internal/zdchelper/config.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/workers/task_group.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::service::nfs {

// One rule as the conversion reads it: the rule and its drive's row.
struct RuleWithDrive {
  model::NFSSharedDriveRule rule;
  // Absent when the rule's drive row is missing.
  std::optional<model::Uuid> drive_id;
  std::string drive_name;
  std::string drive_status;
  std::string storage_pool_id;
};

// The anonymous ids of squashed clients.
struct SquashIDs {
  std::uint32_t anon_uid = zdchelper::Config{}.nfs_user_id;     // the NFS user ("zdc"."nfsUserId")
  std::uint32_t anon_gid = zdchelper::Config{}.drive_user_id;   // the drive user ("zdc"."driveUserId")
};
// The ids of the drive-config settings.
SquashIDs SquashIDsOf(const zdchelper::Config& zdc);

// True for a name that may stand in an exports line: an IP address or a
// valid host name. "*", networks and option texts are refused.
bool IsExportableClient(std::string_view name);

// The client entry of one rule. Throws kind invalid when the options are not
// the rule options' JSON.
client::NFSExportClient ConvertToNFSExportClient(const model::NFSSharedDriveRule& rule, const SquashIDs& ids);

// One configuration per run of consecutive rules of one drive (the rules
// come ordered by drive); rules without a drive row are skipped, and so are
// rules whose client is not IsExportableClient (logged). The root path is
// the service path of the drive's pool in `paths`. Throws on options that do
// not decode and on a pool id that names no service path.
std::vector<client::NFSExportConfig> ConvertToNFSExportConfigs(const std::vector<RuleWithDrive>& rules,
                                                               const SquashIDs& ids,
                                                               const zdpath::ServicePaths& paths,
                                                               const vask::logger::Logger& logger);

// The host names exportfs reported as unresolvable ("failed to resolve
// NAME", in any letter case), from a reply that carries an exit code.
std::set<std::string> ParseExportfsResult(const client::NFSExportfsResult& result);

// Reports the unresolvable names (sorted) as one legacy event and one system
// event message, on a task of `tasks`. No names: nothing.
void SendSysEvent(const std::set<std::string>& hostnames, std::shared_ptr<eventcenter::EventCenter> center,
                  vask::workers::TaskGroup& tasks);

// The rules of the active drives that have a drive and a client row,
// ordered by drive id (then client).
std::vector<RuleWithDrive> ReadActiveRules(vask::database::Executor& ex);

// Distinct names of the drives with at least one NFS rule that are not
// NFS-isolated, whatever their status.
std::vector<std::string> NonIsolatedNFSDriveNames(vask::database::Executor& ex);

class Exports {
 public:
  // `ids`: the anonymous ids of every squashed client it sends. The daemon
  // client and the service paths outlive the exports.
  Exports(std::shared_ptr<vask::database::DB> db, client::Daemon& zdc, const zdpath::ServicePaths& paths,
          std::shared_ptr<eventcenter::EventCenter> center, vask::logger::Logger logger, SquashIDs ids = {});

  // ensureNFSConfig: reads the active rules, converts them and sends them
  // (HandleConfigReplaceAll), under the lock. No rules send an empty list.
  void Rebuild();

  // Runs fn under the lock that rebuilds take (the settings save).
  void Locked(const std::function<void()>& fn);

  // Sends the configurations in one replace-all request; when the reply
  // carries an exit code and names unresolvable hosts, rewrites the error
  // codes of every client row over `ex` (the caller's transaction or the
  // handle) and reports the names. Throws the send's failure ("failed to
  // replace all NFS configs: ..."), the save's, or both joined. Sets `sent`
  // once the daemon has accepted the configurations.
  void HandleConfigReplaceAll(vask::database::Executor& ex, const std::vector<client::NFSExportConfig>& configs,
                              bool* sent = nullptr);

  // Rebuild for a caller that holds the lock (inside Locked).
  void RebuildLocked();

  std::shared_ptr<vask::database::DB> db() const { return db_; }
  const vask::logger::Logger& logger() const { return logger_; }
  const SquashIDs& squash_ids() const { return ids_; }
  const zdpath::ServicePaths& service_paths() const { return paths_; }

 private:

  std::shared_ptr<vask::database::DB> db_;
  client::Daemon& zdc_;
  const zdpath::ServicePaths& paths_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::logger::Logger logger_;
  const SquashIDs ids_;
  std::mutex mu_;
  // Last: the reports of unresolvable names end before the rest goes.
  vask::workers::TaskGroup reports_;
};

// The pool provisioning hook: rebuilds and never fails (a failure is logged
// as "failed to ensure NFS config: ...").
std::function<void()> EnsureNFSConfig(std::shared_ptr<Exports> exports, vask::logger::Logger logger);

// Registers a subscriber on the shared-drive change subject that rebuilds on
// a deletion, a rename, a status change or a member change (not on a quota
// change alone). The subscriber is returned; it stays registered as long as
// the subject holds it.
std::shared_ptr<vask::observer::subscriber::Subscriber> OnSharedDriveChanged(
    vask::logger::Logger logger, std::shared_ptr<Exports> exports, vask::observer::subject::Observable& subject);

// The scheduled permission repair of the NFS-shared drives that are not
// isolated: the data root of each (on the pools of `paths`) walked within
// `time_limit`, widening the entries of the NFS user of id `nfs_uid`. At most
// one runs at a time; a second call meanwhile logs the skip and returns.
void EnsurePermissions(const vask::logger::Logger& logger, vask::database::Executor& ex,
                       const zdpath::ServicePaths& paths, std::chrono::nanoseconds time_limit, std::uint32_t nfs_uid);

}  // namespace sundrel::service::nfs

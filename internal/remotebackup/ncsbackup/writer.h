#pragma once

// The cloud backup writer: one cycle of a task writes a new version of its
// source drives into the family cloud storage (layout.h), commits it by
// rewriting its record last, then drops the versions beyond the account's
// retention and deletes the blobs no committed version names. It also answers whether a task can be backed up at all, and
// reads versions and manifests back for browsing, restores and archives.
//
//   Writer w(deps);
//   w.CheckHealth(ctx, task.basic.id);                  // throws "ncs: ..." errors
//   CycleResult r = w.RunCycle(ctx, task, drives, on_progress);

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/layout.h"
#include "internal/ncs/api_client.h"
#include "internal/ncs/storage.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup::ncsbackup {

using Ctx = vask::ctx::Context;

// The account API as the writer asks it; the start-up binds it to the
// CloudAPIClient (AccountAPIOf).
struct AccountAPI {
  std::function<ncs::CredentialsResponse(const Ctx&)> credentials;
  std::function<ncs::SubscriptionInfo(const Ctx&)> subscription;
  std::function<ncs::SettingsResponse(const Ctx&)> settings;
  std::function<ncs::UsageResponse(const Ctx&)> usage;
};
AccountAPI AccountAPIOf(std::shared_ptr<ncs::CloudAPIClient> client);

// One source folder of a task: the drive it lies in, the drive's data root
// on disk and the folder below that root ("" for the whole drive).
struct SourceDrive {
  model::Uuid id;
  std::string name;
  std::string type;
  std::string root;
  std::string sub;
  bool locked = false;
  bool nfs_isolated = false;
};

struct FailedItem {
  std::string path;
  std::string error;
};

// What became of one source folder.
struct FolderOutcome {
  // The folder as a whole could not be backed up.
  std::optional<vask::errors::Error> err;
  bool walked = false;
  std::vector<FailedItem> failed;
  std::int64_t items = 0;
  std::int64_t bytes = 0;
};

struct CycleResult {
  VersionRecord version;
  std::vector<FolderOutcome> folders;
  std::int64_t uploaded_blobs = 0;
};

struct CycleProgress {
  std::int64_t bytes = 0;        // read so far in this cycle
  std::int64_t items = 0;
  std::size_t folder = 0;        // index of the folder being walked
  std::size_t folders = 0;
};
using ProgressFn = std::function<void(const CycleProgress&)>;

// Blob transfers a cycle or a restoration keeps in flight by default.
inline constexpr std::size_t kDefaultBlobTransfers = 16;

struct WriterDeps {
  vask::logger::Logger log;  // topic "ncsBackupWriter"
  std::shared_ptr<ncs::CloudStorage> storage;
  AccountAPI api;
  // ncs.cacheDir: manifests read back are kept here; empty: no cache.
  std::string cache_dir;
  // ncs.cacheMaxBytes: the cache is trimmed (oldest first) past this.
  std::int64_t cache_max_bytes = std::int64_t{512} << 20;
  // Blob uploads of a cycle, and downloads of a restoration, kept in
  // flight at once (below 1: one).
  std::size_t blob_transfers = kDefaultBlobTransfers;
  // Whether a restoration or an archive of the task runs; retention waits.
  std::function<bool(const model::Uuid& task_id)> task_busy;
  // Called with a file's item path once it is hashed, before it is checked
  // for changes (tests change files there).
  std::function<void(const std::string& path)> on_hashed;
};

class Writer {
 public:
  explicit Writer(WriterDeps deps);

  // The credentials obtainable, the subscription active (none "ncs: no
  // subscription", expired "ncs: subscription expired", suspended "ncs:
  // device suspended"), the usage below the quota ("ncs: quota exceeded").
  void CheckHealth(const Ctx& ctx, const model::Uuid& task_id);

  // One cycle over the task's source folders (none: the folder could not be
  // resolved). Throws for a failure of the cycle as a whole: "ncs backend:
  // allocate version id: ...", "...: no source drive exists", cloud errors,
  // the context's end; a version not committed is then left "inProgress"
  // and removed by the next cycle.
  CycleResult RunCycle(const Ctx& ctx, const model::RemoteBackupTask& task,
                       const std::vector<std::optional<SourceDrive>>& sources, const ProgressFn& progress = {});

  // The task's version records, oldest first; committed only by default.
  std::vector<VersionRecord> ListVersions(const Ctx& ctx, const model::Uuid& task_id, bool committed_only = true);
  // A committed version; "ncsbackup: snapshot not found" otherwise.
  VersionRecord GetVersion(const Ctx& ctx, const model::Uuid& task_id, std::uint64_t version);
  // A drive's manifest of a committed version, from the cache when there.
  // Entries a restore or archive cannot take (unsafe paths) are left out
  // and named in `refused` when given, else the read fails.
  std::vector<ManifestEntry> ReadManifest(const Ctx& ctx, const VersionRecord& version, const model::Uuid& drive_id,
                                          std::vector<std::string>* refused = nullptr);
  // Whether a cycle of the task is writing a version right now.
  bool IsWriting(const model::Uuid& task_id) const;
  // Keeps the newest `keep` committed versions (less than 1: all) and
  // deletes the rest: records, then manifests, then the blobs no kept
  // manifest names (as a cycle collects them, see Collect; while a cycle of
  // the task runs, that cycle does it once committed). Nothing while the
  // task is busy.
  void ApplyRetention(const Ctx& ctx, const model::Uuid& task_id, std::int64_t keep);

  const std::shared_ptr<ncs::CloudStorage>& Storage() const { return d_.storage; }
  std::size_t BlobTransferLimit() const { return d_.blob_transfers; }
  const vask::logger::Logger& Log() const { return d_.log; }

 private:
  // The version numbers of the record keys present, ascending, whether or
  // not their records can be read.
  std::vector<std::uint64_t> VersionNumbers(const Ctx& ctx, const model::Uuid& task_id);
  std::vector<VersionRecord> ReadVersions(const Ctx& ctx, const model::Uuid& task_id,
                                          const std::vector<std::uint64_t>& numbers, bool committed_only);
  void RemoveUncommitted(const Ctx& ctx, const model::Uuid& task_id);
  std::set<std::string> BlobsOf(const Ctx& ctx, const VersionRecord& v);
  // The records and manifests beyond the newest `keep` committed versions;
  // false, doing nothing, while the task is busy.
  bool DropOldVersions(const Ctx& ctx, const model::Uuid& task_id, std::int64_t keep);
  // Deletes the blobs of the task that no manifest of a committed version
  // names: those of interrupted cycles and of dropped versions. A cycle
  // runs it after each commit and at the start of the task's first cycle in
  // the process, whatever the retention. Nothing is deleted while a cycle
  // of the task writes (here, or elsewhere by an "inProgress" record) nor
  // when a manifest cannot be read whole; throws cloud errors.
  // `own_cycle`: called by the task's running cycle, whose claim it is.
  void Collect(const Ctx& ctx, const model::Uuid& task_id, bool own_cycle);
  void PutVersion(const Ctx& ctx, const VersionRecord& v);
  std::string CachePath(const VersionRecord& v, const model::Uuid& drive_id) const;
  void TrimCache();

  WriterDeps d_;
  mutable std::mutex mu_;
  std::condition_variable collected_;
  std::set<model::Uuid> writing_;
  // Tasks whose blobs a call from outside a cycle is collecting; a cycle
  // waits for it to end before it looks blobs up.
  std::set<model::Uuid> collecting_;
  // Tasks whose first cycle in this process has collected at its start.
  std::set<model::Uuid> collected_at_start_;
};

// Writes the blob of a file entry to `fd` (from its current offset),
// hashing it on the way; "ncsbackup: content does not match its hash" when
// it is not the content the entry names.
void DownloadVerified(const Ctx& ctx, Writer& writer, const model::Uuid& task_id, const ManifestEntry& e, int fd);

}  // namespace sundrel::remotebackup::ncsbackup

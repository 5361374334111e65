/*
 * Two long-running loops drain database queues: one hands claimed units to parallel copy tasks,
 * the other syncs task metadata one task at a time. A trigger stores its row first and then wakes
 * the matching loop; a timer tick polls as well. A unit copy first uploads its metadata, finishes
 * a cloud version left in progress, copies newer local data as one further version, then folds old
 * versions together. The JSON version objects in storage are the only record of how far the cloud
 * copy got, so the order of their writes relative to the data matters. Start comes before the
 * triggers take effect, and Stop leaves interrupted rows as they are.
 */
#include "internal/protect/m365backup/cloud/cloud_backup.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/cloud/objects.h"
#include "internal/protect/m365backup/onedrive/cloud_sync.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::cloud {

namespace errs = vask::errors;
using model::CloudBackupState;
using model::CloudSnapshotMeta;
using model::Status;

namespace {

// These texts are stored inside the version objects and compared on later runs, so a changed
// spelling would no longer match objects already in the cloud.
constexpr std::string_view kStatusInProgress = "in_progress";
constexpr std::string_view kStatusCompleted = "completed";
// Marks a version that retention is folding into another or deleting. It no longer reads as
// completed, yet the next retention run still picks it up.
constexpr std::string_view kStatusRetaining = "retaining";
constexpr std::string_view kTypeFull = "full";
constexpr std::string_view kTypeIncremental = "incremental";

std::string NowText() { return vask::timeutil::FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace

// The flag is set under the lock, so a wake-up sent while nobody waits is kept for the next Wait.
// Three calls before that Wait still give one wake-up, which is enough because the loops drain
// their queue after each.
void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Signal::Wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate's value is the result: a timeout with no pending wake-up gives false. Callers
  // test the stop token themselves, since a wake-up pending at the stop still gives true.
  const bool woken = cv_.wait_for(lock, stop, timeout, [&] { return pending_; });
  if (woken) pending_ = false;
  return woken;
}

// Progress.

CloudBackupContext::CloudBackupContext(CloudBackupState state, store::TaskStore& store,
                                       std::chrono::milliseconds interval)
    : store_(store), state_(std::move(state)) {
  // Started in the constructor body, when the members it uses exist. The local mutex and condition
  // variable guard nothing; they only make a sleep that a stop request can cut short.
  flusher_ = std::jthread([this, interval](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, interval, [] { return false; });
      }
      // Flushing comes before the stop check, so counts added during the last sleep are saved
      // before the thread ends.
      Flush();
      if (stop.stop_requested()) return;
    }
  });
}

CloudBackupContext::~CloudBackupContext() { Close(); }

void CloudBackupContext::IncreaseTotal(std::int64_t n) {
  std::lock_guard lock(mu_);
  state_.total_item_count += n;
  dirty_ = true;
}

void CloudBackupContext::IncrementItems(std::int64_t n) {
  std::lock_guard lock(mu_);
  state_.item_count += n;
  dirty_ = true;
}

// Copies the row under the lock and saves it outside, so a slow database write does not hold up
// the copy's counting. Clearing the flag together with the copy means an increment arriving during
// the save sets it again and goes out with the next flush.
void CloudBackupContext::Flush() {
  CloudBackupState copy;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
    copy = state_;
    dirty_ = false;
  }
  try {
    // Status, last error, the counts and updated-at: a trigger that came
    // during the copy keeps its priority.
    store_.UpdateCloudBackupState(copy);
  } catch (const std::exception&) {
  }
}

// After the first call the thread is no longer joinable, so the later calls from Finish, the
// destructor or Sync's recorder do nothing.
void CloudBackupContext::Close() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
}

CloudBackupState CloudBackupContext::Finish(Status status, bool clear_error) {
  // Must precede the lock: the flusher's last Flush takes the same mutex, and joining while
  // holding it would deadlock. With the thread gone, no late progress save can overwrite the final
  // status the caller stores next.
  Close();
  std::lock_guard lock(mu_);
  state_.status = status;
  if (clear_error) state_.last_error.clear();
  return state_;
}

CloudBackupState CloudBackupContext::State() {
  std::lock_guard lock(mu_);
  return state_;
}

// Version objects.

std::string EncodeSnapshotMeta(const CloudSnapshotMeta& m) {
  // ordered_json keeps the insertion order; the plain json type would sort the keys by name.
  nlohmann::ordered_json j;
  j["schema_version"] = m.schema_version;
  j["version_id"] = m.version_id;
  j["merged_version_id"] = m.merged_version_id;
  j["created_at"] = m.created_at;
  j["status"] = m.status;
  j["type"] = m.type;
  return j.dump();
}

// A missing key takes its default, so "{}" decodes to version 0 with an empty status. A key of the
// wrong type throws, and that is turned into the same invalid-input error as unparsable text.
CloudSnapshotMeta DecodeSnapshotMeta(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const std::exception& e) {
    throw errs::Invalid(fmt::format("decode version object: {}", e.what()));
  }
  if (!j.is_object()) throw errs::Invalid("decode version object: not an object");
  CloudSnapshotMeta m;
  try {
    m.schema_version = j.value("schema_version", 0);
    m.version_id = j.value("version_id", std::uint64_t{0});
    m.merged_version_id = j.value("merged_version_id", std::uint64_t{0});
    m.created_at = j.value("created_at", std::string());
    m.status = j.value("status", std::string());
    m.type = j.value("type", std::string());
  } catch (const std::exception& e) {
    throw errs::Invalid(fmt::format("decode version object: {}", e.what()));
  }
  return m;
}

std::vector<CloudSnapshotMeta> ListSortedCloudSnapshots(const vask::ctx::Context& ctx, ObjectStorage& storage,
                                                        const std::string& prefix) {
  std::vector<CloudSnapshotMeta> out;
  try {
    storage.ListPrefix(ctx, prefix, [&](const ObjectInfo& o) {
      // Names without the suffix are skipped; one unreadable version object, however, fails the
      // whole listing, so a copy never goes on from a chain with a gap in it.
      if (!std::string_view(o.Key).ends_with(".json")) return;
      try {
        out.push_back(DecodeSnapshotMeta(DownloadLimited(ctx, storage, o.Key, kMaxMetaObjectBytes)));
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("download {}", o.Key), e);
      }
    });
  } catch (const std::exception& e) {
    throw errs::Error("list snapshot versions", e);
  }
  // Sorted by number, since callers take the last element as the newest version and the one before
  // it as its predecessor, and storage may list keys in another order ("10.json" before "9.json").
  std::stable_sort(out.begin(), out.end(),
                   [](const CloudSnapshotMeta& a, const CloudSnapshotMeta& b) { return a.version_id < b.version_id; });
  return out;
}

// The service.

CloudBackupService::CloudBackupService(std::shared_ptr<ObjectStorage> storage, store::TaskStore& store,
                                       TaskOpener open_task, vask::logger::Logger logger, Options options)
    : storage_(std::move(storage)),
      store_(store),
      open_task_(std::move(open_task)),
      logger_(logger.WithField("component", "cloud_backup_service")),
      options_(options),
      ctx_(vask::ctx::Background().WithStopToken(stop_.get_token())) {}

CloudBackupService::~CloudBackupService() { Stop(); }

void CloudBackupService::SetTaskRestoreConcurrency(int n) {
  if (n > 0) task_restore_concurrency_ = n;
}

void CloudBackupService::Start() {
  if (started_) return;
  started_ = true;
  // Re-queuing happens before the loops start, so they cannot claim a row that is still being
  // reset. A failure here is only logged, and new triggers are still served.
  try {
    store_.ResumeCloudBackups();
  } catch (const std::exception& e) {
    logger_.Errorf("cloud backup: resume failed: {}", e.what());
  }
  try {
    store_.ResumeTaskCloudBackups();
  } catch (const std::exception& e) {
    logger_.Errorf("cloud backup: resume task-level failed: {}", e.what());
  }
  // The loops ignore the group's own token and watch stop_, the source that ctx_ is tied to as
  // well, so one request ends both the waits and the storage calls that honour the context.
  tasks_.Start([this](std::stop_token) { Run(stop_.get_token()); });
  tasks_.Start([this](std::stop_token) { RunTaskMetadataWorker(stop_.get_token()); });
  logger_.Infof("cloud backup service started");
}

void CloudBackupService::Stop() {
  if (!started_) return;
  started_ = false;
  stop_.request_stop();
  slots_cv_.notify_all();
  tasks_.Stop();
  logger_.Infof("cloud backup service stopped");
}

void CloudBackupService::TriggerBackup(const std::string& task_id, model::EntityType type,
                                       const std::string& entity_id, model::M365Service service) {
  try {
    store_.TriggerCloudBackup(task_id, type, entity_id, service);
  } catch (const std::exception& e) {
    logger_.Errorf("cloud backup: trigger failed for entity={} service={}: {}", entity_id, model::String(service),
                   e.what());
    return;
  }
  // Sent only after the row is stored. The other way round, the loop could wake, find the queue
  // empty and sleep for a full tick.
  backup_trigger_.Notify();
}

void CloudBackupService::TriggerTaskLevelBackup(const std::string& task_id, int priority) {
  try {
    store_.TriggerTaskCloudBackup(task_id, priority);
  } catch (const std::exception& e) {
    throw errs::Error("trigger task cloud backup", e);
  }
  task_metadata_trigger_.Notify();
}

void CloudBackupService::Run(std::stop_token stop) {
  // Makes the first pass immediate, so rows re-queued by Start do not wait for the first tick.
  backup_trigger_.Notify();
  for (;;) {
    // The result is ignored on purpose: a timeout also leads to a pass over the queue, which finds
    // rows that no wake-up announced.
    backup_trigger_.Wait(stop, options_.tick);
    if (stop.stop_requested()) return;
    for (;;) {
      {
        std::unique_lock lock(slots_mu_);
        // A slot is taken before a row is claimed, so a claimed row can start at once instead of
        // sitting in progress behind the running copies.
        if (!slots_cv_.wait(lock, stop, [&] { return busy_ < concurrency_; })) return;
        ++busy_;
      }
      auto release = [this] {
        {
          std::lock_guard lock(slots_mu_);
          --busy_;
        }
        slots_cv_.notify_all();
      };
      CloudBackupState row;
      try {
        row = store_.FetchAndClaimCloudBackup();
      } catch (const std::exception& e) {
        // No copy was started, so the slot goes back here. Record-not-found is the normal sign of
        // an empty queue and is not logged.
        release();
        if (!errs::HasCode(e, vask::database::kErrRecordNotFound)) {
          logger_.Errorf("cloud backup: fetch and claim failed: {}", e.what());
        }
        break;
      }
      tasks_.Start([this, row = std::move(row), release](std::stop_token) {
        ProcessSync(row);
        // The finished unit may have been triggered again while it ran, so the queue is looked at
        // once more.
        backup_trigger_.Notify();
        release();
      });
    }
  }
}

void CloudBackupService::ProcessSync(const CloudBackupState& claimed) {
  CloudBackupState row = claimed;
  const std::string service = model::String(row.service);
  model::M365BackupTask task;
  try {
    task = store_.GetTask(row.task_id);
  } catch (const std::exception& e) {
    FailSync(row, model::codes::kInternal, e);
    return;
  }
  // The switch is read at copy time, so a row queued before the task's cloud backup was turned off
  // is removed here instead of being copied.
  if (!task.cloud_backup_enabled) {
    logger_.Infof("cloud backup: task {} has cloud backup disabled, removing state", task.id);
    try {
      store_.DeleteCloudBackupState(row.task_id, row.entity_type, row.entity_id, row.service);
    } catch (const std::exception& e) {
      logger_.Errorf("cloud backup: failed to delete state: {}", e.what());
    }
    return;
  }
  try {
    Sync(task, row);
  } catch (const std::exception& e) {
    // An error after a stop request counts as an interruption. The row is left in progress, which
    // is what lets the next Start re-queue it; FailSync would turn it into a failure.
    if (Stopping()) {
      logger_.Infof("cloud backup: sync interrupted by shutdown for entity={} service={}", row.entity_id, service);
      return;
    }
    FailSync(row, model::codes::kInternal, e);
    return;
  }
  const KeyBuilder keys(row.task_id, row.entity_type, row.entity_id, row.service);
  try {
    // Reached only after a successful copy, whose result is already saved, so trouble with this
    // cleanup is a warning and does not change the row.
    const std::int64_t n = storage_->RemoveIncompleteUploads(ctx_, keys.EntityServicePrefix());
    if (n > 0) {
      logger_.Infof("cloud backup: reclaimed {} incomplete upload(s) entity={} service={}", n, row.entity_id, service);
    }
  } catch (const std::exception& e) {
    logger_.Warnf("cloud backup: remove incomplete uploads entity={} service={}: {}", row.entity_id, service,
                  e.what());
  }
}

void CloudBackupService::FailSync(CloudBackupState row, std::string_view code, const std::exception& e) {
  logger_.Errorf("cloud backup: sync failed for entity={} service={}: {}: {}", row.entity_id,
                 model::String(row.service), code, e.what());
  row.status = Status::kFailed;
  // The row keeps just the short code; the full error text goes to the log.
  row.last_error = std::string(code);
  try {
    store_.UpdateCloudBackupState(row);
  } catch (const std::exception& se) {
    logger_.Errorf("cloud backup: failed to update state after failure: {}", se.what());
  }
}

void CloudBackupService::WriteSnapshotMeta(const KeyBuilder& keys, CloudSnapshotMeta& meta) {
  // Stamped on each write, so created_at tells when the object was last written, including
  // rewrites by the resume and by retention.
  meta.created_at = NowText();
  const std::string key = keys.SnapshotVersionMetaKey(meta.version_id);
  try {
    UploadBytes(ctx_, *storage_, key, EncodeSnapshotMeta(meta), std::nullopt);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("upload {}", key), e);
  }
}

// Brings one unit's cloud chain up to the newest local version. Errors are wrapped with the step
// they came from and left to ProcessSync, which decides between failure and interruption; on
// success the row is saved here.
void CloudBackupService::Sync(const model::M365BackupTask& task, CloudBackupState& row) {
  const model::BackupID id = row.GetBackupID();
  const KeyBuilder keys(row.task_id, row.entity_type, row.entity_id, row.service);
  const std::string service = model::String(row.service);
  logger_.Infof("cloud backup: processing entity={} service={}", row.entity_id, service);

  model::BackupState local;
  try {
    local = store_.GetBackupState(ctx_, row.task_id, row.entity_type, row.entity_id, row.service);
  } catch (const std::exception& e) {
    throw errs::Error("fetch backup state for metadata sync", e);
  }
  try {
    SyncBackupState(ctx_, task, local);
  } catch (const std::exception& e) {
    throw errs::Error("sync backup state metadata", e);
  }

  // Declared ahead of the bucket, adapter and manager, so it is destroyed after them and the task
  // runtime stays open for as long as they use it.
  std::shared_ptr<TaskAccess> runtime;
  try {
    runtime = open_task_(row.task_id);
    if (!runtime) throw errs::Unavailable("task not available");
  } catch (const std::exception& e) {
    throw errs::Error("open task", e);
  }
  if (row.entity_type != model::EntityType::kUser) {
    throw errs::Invalid(fmt::format("unsupported entity type: {}", model::String(row.entity_type)));
  }
  const std::string db_path = runtime->GetBackupDatabasePath(id);
  std::optional<repository::v2::Bucket> bucket;
  try {
    bucket.emplace(runtime->Bucket(ctx_, fmt::format("/users/{}/{}", row.entity_id, service)));
  } catch (const std::exception& e) {
    throw errs::Error("open bucket", e);
  }
  ObjectStoreAdapter objects(*storage_);
  std::unique_ptr<onedrive::CloudSyncManager> manager;
  try {
    if (row.service != model::M365Service::kDrive) throw errs::Invalid(fmt::format("unsupported service: {}", service));
    if (!options_.formats.deleted_item_metadata) throw errs::Unavailable("no deletion record format");
    manager = onedrive::OpenCloudSyncManager(db_path, *bucket, objects, options_.formats.deleted_item_metadata, logger_);
  } catch (const std::exception& e) {
    throw errs::Error("open sync manager", e);
  }
  // Closes the manager on each way out, before the pointer that owns it is destroyed. Errors are
  // swallowed because an exception leaving a destructor would end the process.
  struct ManagerCloser {
    onedrive::CloudSyncManager& m;
    ~ManagerCloser() {
      try {
        m.Close();
      } catch (...) {
      }
    }
  } manager_closer{*manager};

  CloudBackupContext progress(row, store_, options_.progress_interval);
  // The row the caller records a failure on carries the counts so far.
  struct Recorder {
    CloudBackupContext& p;
    CloudBackupState& row;
    // When an exception leaves Sync, this runs during unwinding, before the handler in
    // ProcessSync, so FailSync already sees the updated counts. Closing first keeps a late flush
    // from landing on top of the failure.
    ~Recorder() {
      p.Close();
      row = p.State();
    }
  } recorder{progress, row};
  const onedrive::OnProgress on_item = [&progress](std::int64_t n) { progress.IncrementItems(n); };

  std::vector<CloudSnapshotMeta> versions;
  try {
    versions = ListSortedCloudSnapshots(ctx_, *storage_, keys.SnapshotVersionsPrefix());
  } catch (const std::exception& e) {
    throw errs::Error("fetch cloud state", e);
  }
  // With merged versions the folded number counts: a last object with version_id 1 and
  // merged_version_id 4 means the cloud holds data up to 4, and the next copy starts from there.
  const std::uint64_t cloud_latest = versions.empty() ? 0 : EffectiveVersion(versions.back());
  std::uint64_t local_latest = 0;
  try {
    local_latest = runtime->GetLatestSnapshotVersion(id);
  } catch (const std::exception& e) {
    throw errs::Error("get latest local version", e);
  }
  try {
    // Covers only what lies beyond the newest cloud version. If that one is unfinished, its own
    // items are added below: with versions 3 and 5 (in progress) and local 8, this counts 3 to 5
    // separately from 5 to 8.
    progress.IncreaseTotal(manager->SyncItemCount(ctx_, cloud_latest, local_latest));
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("count items for version ({},{})", cloud_latest, local_latest), e);
  }

  // Checking the last version is enough, since a new one is begun only after this block has
  // completed the previous one.
  if (!versions.empty() && versions.back().status == kStatusInProgress) {
    CloudSnapshotMeta last = versions.back();
    // The resumed range must start where the interrupted one did, at the effective number of the
    // version before it, or at 0 when it is the first.
    const std::uint64_t from = versions.size() > 1 ? EffectiveVersion(versions[versions.size() - 2]) : 0;
    logger_.Infof("cloud backup: found in_progress version {}, resuming", last.version_id);
    try {
      progress.IncreaseTotal(manager->SyncItemCount(ctx_, from, last.version_id));
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("count items for resumed version ({},{})", from, last.version_id), e);
    }
    try {
      manager->Sync(ctx_, from, last.version_id, keys.DataVersionPrefix(last.version_id), on_item);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("resume version {}", last.version_id), e);
    }
    last.status = std::string(kStatusCompleted);
    try {
      WriteSnapshotMeta(keys, last);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("write completed meta for version {}", last.version_id), e);
    }
  }

  // All local versions since the last copy become one cloud version: cloud 5 and local 8 give a
  // single version 8, with no objects for 6 and 7.
  if (cloud_latest < local_latest) {
    CloudSnapshotMeta meta;
    meta.schema_version = 1;
    meta.version_id = local_latest;
    meta.merged_version_id = 0;
    meta.status = std::string(kStatusInProgress);
    meta.type = std::string(cloud_latest == 0 ? kTypeFull : kTypeIncremental);
    logger_.Infof("cloud backup: syncing version {} (type={}) for entity={} service={}", local_latest, meta.type,
                  row.entity_id, service);
    try {
      // Written before any data, so a copy cut short leaves a marker that the next run finds and
      // resumes. The status turns to completed only after the data is up.
      WriteSnapshotMeta(keys, meta);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("write in_progress meta for version {}", local_latest), e);
    }
    try {
      manager->Sync(ctx_, cloud_latest, local_latest, keys.DataVersionPrefix(local_latest), on_item);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("sync version {}", local_latest), e);
    }
    meta.status = std::string(kStatusCompleted);
    try {
      WriteSnapshotMeta(keys, meta);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("write completed meta for version {}", local_latest), e);
    }
    logger_.Infof("cloud backup: sync completed for entity={} service={} version={}", row.entity_id, service,
                  local_latest);
    // Retention runs while the row still reads in progress: a success saved
    // first would let the unit be claimed again and copied while its old
    // versions are being merged away. A retention error fails the copy.
    try {
      RunRetention(keys, *manager, kRetainCount);
    } catch (const std::exception& e) {
      throw errs::Error("retention", e);
    }
    // Ends the flusher before the final save, so an older in-progress copy of the row cannot
    // follow it.
    row = progress.Finish(Status::kSucceeded, true);
    try {
      store_.UpdateCloudBackupState(row);
    } catch (const std::exception& e) {
      throw errs::Error("update cloud backup state", e);
    }
    return;
  }

  logger_.Infof("cloud backup: no local versions to sync after cloud version {}", cloud_latest);
  row = progress.Finish(Status::kSucceeded, false);
  store_.UpdateCloudBackupState(row);
}

// Data goes first and the version object last: if the deletion stops halfway, the object still
// lists the version and a later retention run can try again.
void CloudBackupService::DeleteVersionData(const KeyBuilder& keys, std::uint64_t version) {
  try {
    storage_->DeletePrefix(ctx_, keys.DataVersionPrefix(version));
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("delete version {} data", version), e);
  }
  try {
    storage_->DeleteObject(ctx_, keys.SnapshotVersionMetaKey(version));
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("delete meta for version {}", version), e);
  }
}

// Folds the oldest versions into one base until retain_count remain. With 10 versions and a limit
// of 7, keep is 6 and group is 4, so the second to fourth are folded into the first, leaving the
// base plus 6.
void CloudBackupService::RunRetention(const KeyBuilder& keys, onedrive::CloudSyncManager& manager, int retain_count) {
  std::vector<CloudSnapshotMeta> all;
  try {
    all = ListSortedCloudSnapshots(ctx_, *storage_, keys.SnapshotVersionsPrefix());
  } catch (const std::exception& e) {
    throw errs::Error("collect versions", e);
  }
  std::vector<CloudSnapshotMeta> c;
  for (auto& m : all) {
    // Versions in the retaining state are included so that a fold or deletion that was interrupted
    // is taken up again; those in progress hold incomplete data and stay out.
    if (m.status == kStatusCompleted || m.status == kStatusRetaining) c.push_back(std::move(m));
  }
  if (static_cast<int>(c.size()) <= retain_count) return;
  const int keep = std::max(retain_count - 1, 0);
  const std::size_t group = c.size() - static_cast<std::size_t>(keep);
  CloudSnapshotMeta base = c[0];
  logger_.Infof("cloud retention: {} versions, retainCount={}, merging {} into base version {}", c.size(),
                retain_count, group - 1, base.version_id);
  for (std::size_t i = 1; i < group; ++i) {
    CloudSnapshotMeta v = c[i];
    // A full version does not build on earlier ones, so the base before it is deleted rather than
    // merged, and the full one becomes the base for the rest of the group.
    if (v.IsFull()) {
      logger_.Infof("cloud retention: version {} is full, deleting old base {}", v.version_id, base.version_id);
      // Set before the deletion starts, so a half-deleted base no longer reads as completed.
      base.status = std::string(kStatusRetaining);
      try {
        WriteSnapshotMeta(keys, base);
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("mark base {} as retaining", base.version_id), e);
      }
      try {
        DeleteVersionData(keys, base.version_id);
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("delete base version {}", base.version_id), e);
      }
      base = v;
      continue;
    }
    logger_.Infof("cloud retention: merging version {} into base {}", v.version_id, base.version_id);
    // Stored before any data is merged, so the version stops reading as completed while its data
    // is being folded away.
    v.status = std::string(kStatusRetaining);
    try {
      WriteSnapshotMeta(keys, v);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("mark version {} as retaining", v.version_id), e);
    }
    try {
      manager.MergeVersions(ctx_, keys.DataVersionPrefix(base.version_id), keys.DataVersionPrefix(v.version_id));
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("merge version {} into {}", v.version_id, base.version_id), e);
    }
    // The base now stands for the newest version folded into it: merging 2 and then 3 into base 1
    // sets this to 2, then 3. A version that had itself absorbed others passes on its effective
    // number.
    base.merged_version_id = EffectiveVersion(v);
    try {
      WriteSnapshotMeta(keys, base);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("update base {} merged_version_id", base.version_id), e);
    }
    try {
      // Last step of the fold. Until this object is gone, the version still counts towards the
      // limit, so an interrupted run comes back to it.
      storage_->DeleteObject(ctx_, keys.SnapshotVersionMetaKey(v.version_id));
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("delete meta for version {}", v.version_id), e);
    }
  }
  logger_.Infof("cloud retention: done, {} versions remain", retain_count);
}

// Task level.

void CloudBackupService::RunTaskMetadataWorker(std::stop_token stop) {
  logger_.Infof("task metadata worker started");
  task_metadata_trigger_.Notify();
  for (;;) {
    task_metadata_trigger_.Wait(stop, options_.tick);
    if (stop.stop_requested()) break;
    for (;;) {
      model::M365BackupTask task;
      try {
        task = store_.FetchAndClaimTaskCloudBackup(ctx_);
      } catch (const std::exception& e) {
        // Errors during a stop are expected and stay out of the log, as does an empty queue.
        if (!errs::HasCode(e, vask::database::kErrRecordNotFound) && !Stopping()) {
          logger_.Errorf("fetch task cloud backup failed: {}", e.what());
        }
        break;
      }
      ProcessTaskMetadataSync(task);
      // Leaves only the inner loop; the wait above then returns without sleeping because of the
      // stop request, and the outer check ends the worker.
      if (stop.stop_requested()) break;
    }
  }
  logger_.Infof("task metadata worker stopped");
}

void CloudBackupService::ProcessTaskMetadataSync(const model::M365BackupTask& task) {
  if (!task.cloud_backup_enabled) {
    try {
      // Nothing is uploaded for a disabled task, but the claim is still completed as a success so
      // that it does not stay in progress.
      store_.CompleteTaskCloudBackup(ctx_, task.id, true);
    } catch (const std::exception& e) {
      logger_.Errorf("task cloud backup: complete (disabled) failed: taskID={}: {}", task.id, e.what());
    }
    return;
  }
  bool ok = true;
  try {
    SyncTaskMetadata(ctx_, task.id);
  } catch (const std::exception& e) {
    if (Stopping()) {
      logger_.Infof("task cloud backup interrupted by shutdown: taskID={}", task.id);
      // Returning without completing keeps the claim in progress, for the next Start to re-queue.
      return;
    }
    logger_.Errorf("task cloud backup sync failed: taskID={}: {}", task.id, e.what());
    ok = false;
  }
  try {
    store_.CompleteTaskCloudBackup(ctx_, task.id, ok);
  } catch (const std::exception& e) {
    logger_.Errorf("task cloud backup: complete failed: taskID={} success={}: {}", task.id, ok, e.what());
  }
}

}  // namespace sundrel::protect::m365backup::cloud

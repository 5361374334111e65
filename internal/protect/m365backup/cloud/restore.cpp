// Restore of one user's OneDrive backup from the cloud copy: the chain of
// cloud versions from the newest full one up to the target is folded into
// the final state of every item (from the object listings alone: version,
// deletion and type travel as object metadata), and what the repository and
// the per-user database do not hold yet is brought back, 4 items at once.
// The run counts as successful only when the local browse can show the
// version: its objects, item-version rows and snapshot row are all written.

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "internal/protect/m365backup/cloud/objects.h"
#include "internal/protect/m365backup/onedrive/cloud_restore_db.h"
#include "internal/protect/m365backup/onedrive/database.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::cloud {

namespace errs = vask::errors;
using model::CloudSnapshotMeta;

namespace {

// Figures of one run, changed by the workers and read for the status callback. Each method takes
// the lock itself, and Copy returns a copy, so the callback runs without holding the mutex.
class Result {
 public:
  CloudRestoreResult Copy() {
    std::lock_guard lock(mu_);
    return r_;
  }
  void SetTotal(std::int64_t n) {
    std::lock_guard lock(mu_);
    r_.total_items = n;
  }
  void IncProcessed() {
    std::lock_guard lock(mu_);
    ++r_.processed_items;
  }
  void SetError(const std::string& e) {
    std::lock_guard lock(mu_);
    // The first error stays, as later ones may only be the effect of the workers being stopped.
    if (r_.error.empty()) r_.error = e;
  }
  std::string Error() {
    std::lock_guard lock(mu_);
    return r_.error;
  }
  void AddVersion(std::uint64_t v) {
    std::lock_guard lock(mu_);
    r_.versions.push_back(v);
  }

 private:
  std::mutex mu_;
  CloudRestoreResult r_;
};

// The newest known state of an item. The key is that of its record in the cloud version that last
// listed it, and ContentKey derives the place of the content from it. The version is the item's
// own, taken from the object metadata.
struct FinalEntry {
  std::string key;
  std::uint64_t version = 0;
  bool deleted = false;
  std::string type;
};

struct ToProcess {
  std::string key;
  std::string item_id;
  FinalEntry entry;
};

// The repository reads the object from the download as it arrives.
class StreamSource : public repository::v2::Source {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  std::size_t Read(std::uint8_t* buf, std::size_t n) override {
    in_.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
    // Reaching the end sets eof and fail but not bad, so a short last block is returned as it is
    // and the next call gives 0. Only a broken stream is an error.
    if (in_.bad()) throw errs::Internal("read cloud content");
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

bool IsUUID(const std::string& s) {
  static const std::regex kUUID("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(s, kUUID);
}

std::vector<CloudSnapshotMeta> Completed(const vask::ctx::Context& ctx, ObjectStorage& storage,
                                         const KeyBuilder& keys) {
  std::vector<CloudSnapshotMeta> out;
  for (auto& m : ListSortedCloudSnapshots(ctx, storage, keys.SnapshotVersionsPrefix())) {
    // Any other status is left out here, for the offered versions and the restore chain alike.
    if (m.status == "completed") out.push_back(std::move(m));
  }
  // By the number each version is offered under.
  std::stable_sort(out.begin(), out.end(), [](const CloudSnapshotMeta& a, const CloudSnapshotMeta& b) {
    return EffectiveVersion(a) < EffectiveVersion(b);
  });
  return out;
}

// Needs the versions in ascending order, as Completed gives them. It walks back to the newest full
// version not above the target, then forward up to the target. With versions 1 to 5, of which 1
// and 3 are full, and target 4, the base is 3 and the chain is 3, 4.
std::vector<CloudSnapshotMeta> FindRestoreChain(const std::vector<CloudSnapshotMeta>& versions, std::uint64_t target) {
  std::size_t base = versions.size();
  // The index is tested before it is lowered, so the unsigned counter ends at 0 without wrapping.
  // An empty list skips the loop and leads to the NotFound error.
  for (std::size_t i = versions.size(); i-- > 0;) {
    if (EffectiveVersion(versions[i]) <= target && versions[i].type == "full") {
      base = i;
      break;
    }
  }
  if (base == versions.size()) throw errs::NotFound(fmt::format("no full snapshot found for version {}", target));
  std::vector<CloudSnapshotMeta> chain;
  for (std::size_t i = base; i < versions.size() && EffectiveVersion(versions[i]) <= target; ++i) {
    chain.push_back(versions[i]);
  }
  return chain;
}

// The item record beside an item's content: {"version", "item_type",
// "deleted", "deleted_at", "drive_item"}.
struct ItemRecord {
  std::uint64_t version = 0;
  std::string item_type;
  bool deleted = false;
  std::string drive_item;  // JSON text, "" when absent
};
// With exceptions switched off, parse gives a discarded value for malformed text; that is no
// object either, so both cases end in the same error. value() fills in a default for a missing key
// only, and a wrong type throws, unlike the lenient reading of the task metadata.
ItemRecord DecodeItemRecord(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) throw errs::Invalid("cloud item record: not a JSON object");
  ItemRecord r;
  try {
    r.version = j.value("version", std::uint64_t{0});
    r.item_type = j.value("item_type", std::string());
    r.deleted = j.value("deleted", false);
  } catch (const nlohmann::json::exception& e) {
    throw errs::Invalid(std::string("cloud item record: ") + e.what());
  }
  // Written out again from the parsed form, so key order and spacing may differ from the stored
  // record. This text is what goes into the repository.
  if (j.contains("drive_item") && !j["drive_item"].is_null()) r.drive_item = j["drive_item"].dump();
  return r;
}

// Fields of a drive item; unreadable ones are empty.
struct DriveItemFields {
  std::string id;
  std::string parent_id;
  std::int64_t size = 0;
  bool folder = false;
};
// Text that is no JSON object throws, while a missing or mistyped field inside keeps its default.
// The presence of a "folder" key alone makes the item a folder, whatever its value.
DriveItemFields ReadDriveItem(const std::string& json) {
  DriveItemFields f;
  const nlohmann::json j = nlohmann::json::parse(json);
  if (!j.is_object()) throw errs::Invalid("drive item is not an object");
  if (j.contains("id") && j["id"].is_string()) f.id = j["id"].get<std::string>();
  if (j.contains("size") && j["size"].is_number_integer()) f.size = j["size"].get<std::int64_t>();
  if (j.contains("parentReference") && j["parentReference"].is_object() && j["parentReference"].contains("id") &&
      j["parentReference"]["id"].is_string()) {
    f.parent_id = j["parentReference"]["id"].get<std::string>();
  }
  f.folder = j.contains("folder");
  return f;
}

}  // namespace

// An empty result means the key names no item, and the listing passes over it.
// "data/versions/3/items/A1.json" gives "A1", while "A1.txt", ".json" and "a..b.json" give
// nothing.
std::string ExtractItemID(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (name.size() <= 4 || !name.ends_with(".json")) return "";
  const std::string_view id = name.substr(0, name.size() - 5);
  if (id.empty() || id.find("..") != std::string_view::npos || id.find('/') != std::string_view::npos) return "";
  return std::string(id);
}

// "data/versions/3/items/A1.json" becomes "data/versions/3/contents/A1". The 7 is the length of
// "/items/"; only its first occurrence is replaced.
std::string ContentKey(std::string_view key) {
  std::string out(key);
  if (const std::size_t at = out.find("/items/"); at != std::string::npos) out.replace(at, 7, "/contents/");
  if (out.ends_with(".json")) out.resize(out.size() - 5);
  return out;
}

// The storage's HTTP status is asked first, when such a function was handed in, then the backup
// error code. The empty string means no particular reason, and the status callback receives it as
// it is.
std::string ClassifyRestoreError(const std::exception& e, const CloudFormats& formats) {
  if (formats.storage_status) {
    if (auto status = formats.storage_status(e); status && (*status == 401 || *status == 403)) {
      return "CloudAuthFailed";
    }
  }
  const model::BackupErrorCode code = model::GetBackupErrorCode(e);
  if (code == model::codes::kForbidden || code == model::codes::kUnauthorized) return "CloudAuthFailed";
  if (code == model::codes::kStorageFull) return "NasStorageFull";
  return "";
}

std::vector<CloudSnapshotMeta> CloudBackupService::ListUserCloudSnapshots(const vask::ctx::Context& ctx,
                                                                          const std::string& task_id,
                                                                          const std::string& user_id) {
  return Completed(ctx, *storage_, KeyBuilder(task_id, model::EntityType::kUser, user_id, model::M365Service::kDrive));
}

// Merges the versions of all users by number. With user A holding 1 and 3 and user B holding 1 and
// 2, the result is 1, 3, 2: the entry for 1 is A's, and the list is not sorted across users.
// Trouble with one user is logged and that user skipped; only a failed listing of the users
// throws.
std::vector<CloudSnapshotMeta> CloudBackupService::ListCloudVersions(const vask::ctx::Context& ctx,
                                                                     const std::string& task_id) {
  std::vector<std::string> users;
  try {
    users = storage_->ListCommonPrefixes(ctx, TaskEntitiesPrefix(task_id, model::EntityType::kUser), "/");
  } catch (const std::exception& e) {
    throw errs::Error("list cloud users", e);
  }
  std::vector<CloudSnapshotMeta> out;
  std::set<std::uint64_t> seen;
  for (const std::string& user : users) {
    try {
      // The names come from the storage listing, so each is checked before a key is built from it.
      if (options_.check_user_id) options_.check_user_id(user);
    } catch (const std::exception& e) {
      logger_.Warnf("list cloud versions: skipping user {}: {}", user, e.what());
      continue;
    }
    std::vector<CloudSnapshotMeta> versions;
    try {
      versions = ListUserCloudSnapshots(ctx, task_id, user);
    } catch (const std::exception& e) {
      logger_.Warnf("list cloud versions for user {}: {}", user, e.what());
      continue;
    }
    for (auto& m : versions) {
      if (seen.insert(EffectiveVersion(m)).second) out.push_back(std::move(m));
    }
  }
  return out;
}

// Runs to the end on the caller's thread, with workers only for the items. The order is task and
// bucket, pending record, database, chain, final state, resume filter, items and last the snapshot
// row. The error paths report a status through the callback and then throw, so a caller sees both.
CloudRestoreResult CloudBackupService::ExecuteCloudRestore(const vask::ctx::Context& ctx, const std::string& task_id,
                                                           const std::string& user_id, std::uint64_t target,
                                                           const CloudRestoreStatusCallback& callback) {
  Result result;
  auto report = [&](const std::string& status, std::vector<std::string> reasons) {
    if (callback) callback(task_id, user_id, status, result.Copy(), reasons);
  };
  // For failures before the run has begun: the callback gets a result with default values.
  auto fail_fresh = [&](const std::exception& e) {
    if (callback) callback(task_id, user_id, "failed", CloudRestoreResult{}, {ClassifyRestoreError(e, options_.formats)});
  };
  const model::BackupID id{model::EntityType::kUser, user_id, model::M365Service::kDrive};

  std::shared_ptr<TaskAccess> runtime;
  try {
    runtime = open_task_(task_id);
    // A null task is turned into an exception, so both ways of not getting one are reported alike.
    if (!runtime) throw errs::Unavailable("task not available");
  } catch (const std::exception& e) {
    fail_fresh(e);
    throw errs::Error("open task", e);
  }
  std::string db_path;
  std::optional<repository::v2::Bucket> bucket;
  try {
    // The id names the bucket and the database: it is checked first.
    if (options_.check_user_id) options_.check_user_id(user_id);
    db_path = runtime->GetBackupDatabasePath(id);
    bucket.emplace(runtime->GetOrCreateBucket(fmt::format("/users/{}/drive", user_id)));
  } catch (const std::exception& e) {
    fail_fresh(e);
    throw errs::Error("get bucket", e);
  }

  // The pending record is not needed by the run itself: an id of another form, or a failed save,
  // is logged and the restore goes on.
  if (IsUUID(task_id)) {
    try {
      model::CloudPendingRestore pending{task_id, user_id, target, std::chrono::system_clock::now()};
      store_.SaveCloudPendingRestore(pending);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to persist cloud restore state: {}", e.what());
    }
  } else {
    logger_.Warnf("failed to parse taskID for pending restore: {}", task_id);
  }
  // From here on each way out deletes the pending record, by return or by exception. The
  // references are to members and parameters that outlive this object. The catch matters because
  // an exception leaving a destructor would end the process.
  struct PendingCleanup {
    CloudBackupService& s;
    const std::string& task_id;
    const std::string& user_id;
    ~PendingCleanup() {
      try {
        s.store_.DeleteCloudPendingRestore(task_id, user_id);
      } catch (const std::exception& e) {
        s.logger_.Warnf("failed to delete cloud restore state: {}", e.what());
      }
    }
  } cleanup{*this, task_id, user_id};

  const vask::logger::Logger log = logger_.WithField("component", "cloud_restore")
                                       .WithField("taskId", task_id)
                                       .WithField("userId", user_id)
                                       .WithField("version", static_cast<std::int64_t>(target));
  const KeyBuilder keys(task_id, model::EntityType::kUser, user_id, model::M365Service::kDrive);

  // The version is browsable only with its item-version rows: a database
  // that cannot be opened fails the run.
  std::unique_ptr<onedrive::CloudRestoreDB> restore_db;
  std::unique_ptr<onedrive::Database> read_db;
  try {
    // Two handles on the same database: the first writes the restored rows, the second reads
    // existing ones for the resume filter.
    restore_db = onedrive::OpenCloudRestoreDB(db_path, log);
    read_db = onedrive::Database::Open(db_path);
  } catch (const std::exception& e) {
    log.Errorf("cloud restore: open per-user db {}: {}", db_path, e.what());
    report("failed", {ClassifyRestoreError(e, options_.formats)});
    throw errs::Error("open per-user db", e);
  }
  // Declared after both handles, so it closes them before they are destroyed. Each Close has its
  // own try, so a failure of the first does not skip the second.
  struct DBCloser {
    onedrive::CloudRestoreDB& w;
    onedrive::Database& r;
    ~DBCloser() {
      try {
        w.Close();
      } catch (...) {
      }
      try {
        r.Close();
      } catch (...) {
      }
    }
  } db_closer{*restore_db, *read_db};

  auto cancelled = [&] { return ctx.Done() || Stopping(); };
  // An interrupted call may surface as an ordinary error, so the stop state is looked at before
  // the error is classified. A cancelled run is reported without a reason.
  auto fail = [&](const std::exception& e) {
    if (cancelled()) {
      report("cancelled", {});
    } else {
      report("failed", {ClassifyRestoreError(e, options_.formats)});
    }
  };

  // restoreVersion.
  report("idle", {});
  log.Infof("restoring version {}: computing final file state...", target);
  report("in_progress", {});
  std::vector<CloudSnapshotMeta> chain;
  try {
    chain = FindRestoreChain(Completed(ctx, *storage_, keys), target);
  } catch (const std::exception& e) {
    fail(e);
    throw errs::Error("find restore chain", e);
  }
  // FindRestoreChain returns at least the base or throws, so front() here and back() further down
  // have an element.
  log.Infof("restore chain: {} versions (base=v{}, target=v{})", chain.size(), chain.front().version_id, target);

  std::map<std::string, FinalEntry> final_state;
  // Goes from the oldest version to the newest, so a later entry replaces the earlier one. An item
  // live in version 3 and deleted in 4 ends as a tombstone, and one listed only in 3 keeps its key
  // there. Deletions stay in the map, as they have to hide the older state and be written to the
  // database.
  for (const CloudSnapshotMeta& m : chain) {
    if (cancelled()) {
      report("cancelled", {});
      throw errs::Error(errs::Kind::kUnavailable, "context canceled");
    }
    std::size_t listed = 0;
    try {
      // Objects lie under version_id, while the chain was chosen by EffectiveVersion; the two are
      // not interchangeable here.
      storage_->ListPrefixWithMetadata(ctx, keys.DataVersionPrefix(m.version_id) + "items/",
                                       [&](const ObjectInfo& o) {
                                         const std::string item = ExtractItemID(o.Key);
                                         if (item.empty()) return;
                                         std::uint64_t v = 0;
                                         auto it = o.FileInfo.find("item-version");
                                         if (it != o.FileInfo.end()) {
                                           try {
                                             v = std::stoull(it->second);
                                           } catch (const std::exception&) {
                                             v = 0;
                                           }
                                         }
                                         // Zero stands for a missing, unreadable or zero version.
                                         // It ends the whole run, because the number becomes part
                                         // of the object id and of the database row, and leaving
                                         // the item out would restore an incomplete version.
                                         if (v == 0) {
                                           throw errs::Invalid(fmt::format("item {} missing version header", item));
                                         }
                                         FinalEntry entry{o.Key, v, false, ""};
                                         auto del = o.FileInfo.find("item-deleted");
                                         entry.deleted = del != o.FileInfo.end() && del->second == "true";
                                         auto type = o.FileInfo.find("item-type");
                                         if (type != o.FileInfo.end()) entry.type = type->second;
                                         final_state[item] = std::move(entry);
                                         ++listed;
                                       });
    } catch (const std::exception& e) {
      fail(e);
      throw errs::Error(fmt::format("list v{} items", m.version_id), e);
    }
    log.Infof("v{} ({}): {} items listed", m.version_id, m.type, listed);
  }

  std::vector<ToProcess> items;
  std::size_t tombstones = 0;
  for (auto& [item, entry] : final_state) {
    if (entry.deleted) ++tombstones;
    items.push_back({entry.key, item, entry});
  }
  log.Infof("final state: {} items to process ({} non-deleted, {} tombstones)", items.size(),
            items.size() - tombstones, tombstones);

  // Resume filter: a live item is done when both its object and its
  // item-version row are there.
  std::set<std::string> objects;
  // A failed listing is no error: an id missing from the set only means that its item is fetched
  // again.
  try {
    for (auto& o : bucket->ListObjectIDs(ctx)) objects.insert(std::move(o));
  } catch (const std::exception&) {
  }
  std::vector<ToProcess> kept;
  for (auto& p : items) {
    // The version has to match in both places: "/items/A1:3" in the bucket does not count when the
    // final state wants version 4. Tombstones are not looked up and are written again on each run.
    if (!p.entry.deleted && objects.count(fmt::format("/items/{}:{}", p.item_id, p.entry.version))) {
      bool row = false;
      try {
        // Rows that cannot be read count as missing, so the item is processed again.
        for (const auto& v : read_db->ListVersions(p.item_id)) row = row || v.version == p.entry.version;
      } catch (const std::exception&) {
      }
      if (row) continue;
    }
    kept.push_back(std::move(p));
  }
  if (kept.size() < items.size()) {
    log.Infof("resume: {} already in repo, {} to process", items.size() - kept.size(), kept.size());
  }
  // The total covers what is left after the resume filter, so progress starts at 0 for the
  // remaining work.
  result.SetTotal(static_cast<std::int64_t>(kept.size()));

  // Four at once; the first failure stops the others.
  std::stop_source group;
  // The group gathers three reasons to stop: the caller's context, the service's own stop and the
  // first failing worker. A callback registered after its stop was requested runs at once, so an
  // early stop is not missed. The calls made with gctx see the same token.
  std::stop_callback on_parent(ctx.StopToken(), [&] { group.request_stop(); });
  std::stop_callback on_service(stop_.get_token(), [&] { group.request_stop(); });
  const vask::ctx::Context gctx = ctx.WithStopToken(group.get_token());
  std::atomic<std::size_t> next{0};
  std::mutex first_mu;
  std::exception_ptr first;
  // Handles one item on a worker thread. It throws with the key or item id added to the message,
  // and the worker loop turns that into a stop of the group. Shared state is touched only through
  // result, the bucket, the storage and the database handle.
  auto process = [&](const ToProcess& p) {
    std::string record;
    try {
      record = DownloadLimited(gctx, *storage_, p.key, kMaxItemRecordBytes);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("download metadata for {}", p.key), e);
    }
    ItemRecord meta;
    try {
      meta = DecodeItemRecord(record);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("parse metadata for {}", p.key), e);
    }
    DriveItemFields fields;
    try {
      if (!meta.drive_item.empty()) fields = ReadDriveItem(meta.drive_item);
    } catch (const std::exception& e) {
      // A tombstone takes its id and version from the listing, so with an unreadable drive item it
      // is still written, with an empty parent. A live item needs the drive item for its row.
      if (!p.entry.deleted) throw errs::Error(fmt::format("parse DriveItem for {}", p.item_id), e);
    }
    if (p.entry.deleted) {
      try {
        restore_db->AddDeletedTombstone(p.item_id, p.entry.version, fields.parent_id);
      } catch (const std::exception& e) {
        throw errs::Error(fmt::format("add tombstone {} v{}", p.item_id, p.entry.version), e);
      }
      result.IncProcessed();
      return;
    }
    // Has to match the id the resume filter looks up, or finished items would be fetched again.
    const std::string object_id = fmt::format("/items/{}:{}", p.item_id, p.entry.version);
    try {
      // The type comes from the listing's object metadata, not from the record. Only "file" has
      // content to fetch; any other type is stored with its drive item alone.
      if (p.entry.type == "file") {
        try {
          storage_->DownloadTo(gctx, ContentKey(p.key), [&](std::istream& in) {
            // Stored from inside the consumer, because the stream belongs to the running download.
            StreamSource source(in);
            bucket->Store(gctx, object_id, meta.drive_item, &source, {.size_hint = fields.size});
          });
        } catch (const std::exception& e) {
          throw errs::Error(fmt::format("download content {}", p.item_id), e);
        }
      } else {
        bucket->Store(gctx, object_id, meta.drive_item, nullptr);
      }
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("restore {}", p.item_id), e);
    }
    // The row follows the object. A run that breaks off between the two leaves an object without
    // its row, which the resume filter does not take for finished.
    try {
      restore_db->AddRestoredVersion(fields.id.empty() ? p.item_id : fields.id, p.entry.version, fields.parent_id,
                                     fields.size, fields.folder ? 2 : 1);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("add item_version {} v{}", p.item_id, p.entry.version), e);
    }
    result.IncProcessed();
  };
  {
    // The jthreads join when this block ends, so the first error can be read afterwards without
    // its lock.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kRestoreItemWorkers; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          if (group.stop_requested()) return;
          // The atomic counter gives each index to one worker. It may run past the end by one for
          // each worker, which the next test catches.
          const std::size_t i = next++;
          if (i >= kept.size()) return;
          try {
            process(kept[i]);
          } catch (const std::exception& e) {
            // The text goes into the result for the callback, while the exception itself is kept
            // so that ClassifyRestoreError can still examine it. Only the first is kept; the stop
            // request makes the other workers leave before they take another item.
            result.SetError(e.what());
            std::lock_guard lock(first_mu);
            if (!first) first = std::current_exception();
            group.request_stop();
            return;
          }
        }
      });
    }
  }
  // The group's own stop does not count as cancelled, so an item's failure is reported as failed
  // unless the caller or the service had also asked to stop.
  if (first) {
    try {
      std::rethrow_exception(first);
    } catch (const std::exception& e) {
      fail(e);
      throw;
    }
  }
  // Workers leave without an error when a stop arrives between two items, so the lack of an
  // exception does not prove that all items were done.
  if (cancelled()) {
    report("cancelled", {});
    throw errs::Error(errs::Kind::kUnavailable, "context canceled");
  }
  result.AddVersion(target);

  // The snapshot row makes the version appear in the local browse.
  model::TimePoint created{};
  const std::string meta_key = keys.SnapshotVersionMetaKey(chain.back().version_id);
  // The creation time is read from the version object of the chain's last member. A failed
  // download or an unreadable time is only logged, and the row is then written with the default
  // time.
  try {
    const std::string text = DecodeSnapshotMeta(DownloadLimited(ctx, *storage_, meta_key, kMaxMetaObjectBytes)).created_at;
    if (!text.empty()) {
      try {
        created = vask::timeutil::ParseRFC3339(text);
      } catch (const std::exception& e) {
        log.Warnf("cloud restore: parse CreatedAt \"{}\" from {}: {}", text, meta_key, e.what());
      }
    }
  } catch (const std::exception& e) {
    log.Warnf("cloud restore: stat {} for CreatedAt: {}", meta_key, e.what());
  }
  // Comes after all items, so the row does not announce a version whose items are still missing. A
  // failure here fails the run, though the objects and rows already written stay for a later one
  // to find.
  try {
    store_.InsertCloudRestoreSnapshot(task_id, model::EntityType::kUser, user_id, model::M365Service::kDrive, target,
                                      created);
  } catch (const std::exception& e) {
    log.Errorf("failed to insert cloud restore snapshot: {}", e.what());
    report("failed", {ClassifyRestoreError(e, options_.formats)});
    throw errs::Error("insert cloud restore snapshot", e);
  }
  report("successful", {});
  return result.Copy();
}

}  // namespace sundrel::protect::m365backup::cloud

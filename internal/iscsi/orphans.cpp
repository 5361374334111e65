// Orphan LUN recovery: a pool that comes back may hold LUN datasets whose
// rows are gone (a pool unmounted with its LUNs, a database restored from an
// older backup). Their rows are rebuilt from the metadata each backstore
// file carries; the walk that follows gives them backstores again. They come
// back without host-group mappings, which the metadata does not hold.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "internal/iscsi/service_impl.h"
#include "vask/database/db.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// What the disk says about one dataset. The size is that of the backstore file in bytes, and later
// limits the quota.
struct OrphanEntry {
  std::string drive_name;
  std::string backstore_path;
  std::int64_t size = 0;
  LUNMetadata metadata;
};

}  // namespace

// Builds a row from metadata that may be incomplete or stale. A missing quota or an unknown
// provision type is an error, while other bad values get a replacement. Drive name and pool come
// from where the dataset was found, not from the metadata.
model::ISCSILun ValidateAndBuildLUN(const LUNMetadata& meta, const std::string& dir_name, const std::string& pool_id,
                                    std::int64_t file_size) {
  if (meta.quota_gb == 0) throw Error(Kind::kInvalid, "QuotaGB is empty");
  // The quota never exceeds what the file can hold: with 10 in the metadata and a file of
  // 5,500,000,000 bytes the result is 5. A file below 1 GB gives 0, which the next line raises to
  // 1.
  std::int64_t quota = std::min<std::int64_t>(meta.quota_gb, file_size / kBytesPerGB);
  if (quota <= 0) quota = 1;
  if (meta.provision_type != model::kProvisionThin && meta.provision_type != model::kProvisionThick) {
    throw Error(Kind::kInvalid, fmt::format("invalid ProvisionType: \"{}\"", meta.provision_type));
  }
  model::ISCSILun row;
  auto id = Uuid::Parse(meta.id);
  // An ID that does not parse or is all zero is replaced by a random one, so the LUN is still
  // recovered.
  row.id = (id && *id != Uuid{}) ? *id : Uuid::NewRandom();
  if (dir_name.empty()) throw Error(Kind::kInvalid, "directory name is empty");
  row.name = meta.name;
  row.drive_name = dir_name;
  row.storage_pool_id = pool_id;
  row.quota_gb = static_cast<int>(quota);
  row.provision_type = meta.provision_type;
  // Values outside the known ones fall back to a default here and in the next two fields, instead
  // of losing the LUN.
  row.data_sync = (meta.data_sync == "standard" || meta.data_sync == "disabled") ? meta.data_sync : "disabled";
  row.record_size = (meta.record_size == "16K" || meta.record_size == "64K") ? meta.record_size : "64K";
  row.compression_level =
      (meta.compression_level == "default" || meta.compression_level == "disabled") ? meta.compression_level : "default";
  return row;
}

// A free name is kept. If "lun1" is taken the result is "lun1-recovered-1", then "-2" and so on;
// after 1024 tries a random suffix ends the search.
std::string ResolveNameConflict(const std::string& name, const std::set<std::string>& in_use) {
  if (name.empty()) return "restore-" + Uuid::NewRandom().String().substr(0, 8);
  if (!in_use.count(name)) return name;
  for (int i = 1; i <= 1024; ++i) {
    std::string candidate = fmt::format("{}-recovered-{}", name, i);
    if (!in_use.count(candidate)) return candidate;
  }
  return fmt::format("{}-recovered-{}", name, Uuid::NewRandom().String().substr(0, 8));
}

// Works in passes: list the directories, load the known rows, read the metadata, then write the
// rows. Failures are logged and not thrown; one bad dataset is skipped without stopping the rest.
void Service::RecoverOrphanLUNs(const Context& ctx, const std::string& pool_id) {
  ReleaseFn release;
  try {
    release = AcquireOpLockBlocking(ctx);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to acquire iscsi op lock for orphan recovery: {}", e.what());
    return;
  }
  // Held across the directory scan and the query, so an operation under the same lock cannot add a
  // LUN between the two and have it taken for an orphan.
  LockHold lock(std::move(release));

  std::string dir;
  std::vector<std::string> names;
  try {
    // GetLUNPath does not use the drive name, so it can stay empty here.
    dir = ISCSILunDrivePath{paths_, pool_id, ""}.GetLUNPath();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw Error(Kind::kNotFound, std::strerror(errno));
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // With AT_SYMLINK_NOFOLLOW a link to a directory is not counted as a dataset.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) names.push_back(n);
    }
    ::closedir(d);
  } catch (const std::exception& e) {
    // Only a debug message, since a pool without a LUN directory simply has nothing to recover.
    logger_.Debugf("recover orphan LUNs: read dir {}: {}", dir, e.what());
    return;
  }
  // readdir gives no fixed order. Sorting settles which of two datasets with the same ID wins and
  // which one gets a "-recovered-" name.
  std::sort(names.begin(), names.end());

  std::set<std::string> known_ids, known_drives, in_use;
  try {
    for (const auto& r : db_->WithContext(ctx).Query(
             "SELECT id::text, drive_name, name FROM iscsi_luns WHERE storage_pool_id = $1", {pool_id})) {
      known_ids.insert(r.Get<std::string>(0));
      known_drives.insert(r.Get<std::string>(1));
      in_use.insert(r.Get<std::string>(2));
    }
  } catch (const std::exception& e) {
    logger_.Errorf("recover orphan LUNs: failed to query existing LUNs: {}", e.what());
    return;
  }

  std::vector<OrphanEntry> entries;
  for (const auto& n : names) {
    // Takes only directories named by a UUID that no row of this pool refers to.
    if (n[0] == '.' || !Uuid::Parse(n) || known_drives.count(n)) continue;
    OrphanEntry entry;
    entry.drive_name = n;
    try {
      entry.backstore_path = ISCSILunDrivePath{paths_, pool_id, n}.GetBackstoreFilePath();
      struct stat st {};
      if (::stat(entry.backstore_path.c_str(), &st) != 0) throw Error(Kind::kNotFound, std::strerror(errno));
      entry.size = st.st_size;
    } catch (const std::exception& e) {
      logger_.Warnf("recover orphan LUNs: stat backstore {}: {}", entry.backstore_path, e.what());
      continue;
    }
    try {
      entry.metadata = configfs_->GetLUNMetadata(ctx, entry.backstore_path);
    } catch (const std::exception& e) {
      logger_.Warnf("recover orphan LUNs: failed to read metadata {}, skipping: {}", entry.backstore_path, e.what());
      continue;
    }
    entries.push_back(std::move(entry));
  }

  std::set<std::string> recovered_ids, recovered_drives;
  for (const auto& entry : entries) {
    model::ISCSILun row;
    try {
      row = ValidateAndBuildLUN(entry.metadata, entry.drive_name, pool_id, entry.size);
    } catch (const std::exception& e) {
      logger_.Warnf("recover orphan LUNs: skipped {}: {}", entry.drive_name, e.what());
      continue;
    }
    const std::string id = row.id.String();
    // The LUN already has a row, so this directory is passed over without a message.
    if (known_ids.count(id)) continue;
    if (recovered_ids.count(id)) {
      logger_.Warnf("recover orphan LUNs: duplicate ID {} from {}, skipping", id, entry.drive_name);
      continue;
    }
    if (recovered_drives.count(row.drive_name)) {
      logger_.Warnf("recover orphan LUNs: duplicate drive name {}, skipping", row.drive_name);
      continue;
    }
    // in_use also holds the names given in this run, so two orphans both called "lun1" become
    // "lun1" and "lun1-recovered-1".
    row.name = ResolveNameConflict(row.name, in_use);
    try {
      db_->WithContext(ctx).Create(model::ISCSILunsTable(), row);
    } catch (const std::exception& e) {
      logger_.Errorf("recover orphan LUNs: failed to create LUN {}: {}", row.drive_name, e.what());
      continue;
    }
    // Recorded only after the row was written, so a failed insert neither reserves the name nor
    // blocks a later dataset with the same ID.
    recovered_ids.insert(id);
    recovered_drives.insert(row.drive_name);
    in_use.insert(row.name);
    logger_.Infof("recover orphan LUNs: recovered LUN {} (name: {}) successfully", row.drive_name, row.name);
  }
}

}  // namespace sundrel::iscsi

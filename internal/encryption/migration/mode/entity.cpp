#include <fmt/format.h>

#include "internal/encryption/migration/mode/mode.h"
#include "internal/snapshot/path/path.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "vask/database/db.h"

namespace sundrel::encryption::migration::mode {

namespace errs = vask::errors;

namespace {

class DBLookups final : public Lookups {
 public:
  explicit DBLookups(std::shared_ptr<vask::database::DB> db) : db_(std::move(db)) {}
  Uuid StorageProfileIDOfUser(const std::string& username) override {
    return One("SELECT applied_policy_id::text FROM users WHERE username = $1 AND applied_policy_id IS NOT NULL", username);
  }
  Uuid StorageProfileIDByName(const std::string& name) override {
    return One("SELECT id::text FROM policies WHERE name = $1 ORDER BY id LIMIT 1", name);
  }
  Uuid SharedDriveIDByName(const std::string& name) override {
    return One("SELECT id::text FROM shared_drives WHERE name = $1 ORDER BY id LIMIT 1", name);
  }
  std::string PoolOfStorageProfile(const Uuid& id) override {
    return Text("SELECT coalesce(storage_pool_id, '') FROM policies WHERE id = $1", id.String());
  }
  std::string PoolOfSharedDrive(const Uuid& id) override {
    return Text("SELECT coalesce(storage_pool_id, '') FROM shared_drives WHERE id = $1", id.String());
  }

 private:
  std::string Text(std::string_view sql, const std::string& arg) {
    auto row = db_->QueryRow(sql, {arg});
    if (!row) throw errs::NotFound("record not found", "record not found");
    return row->Get<std::string>(0);
  }
  Uuid One(std::string_view sql, const std::string& arg) { return Uuid::MustParse(Text(sql, arg)); }

  std::shared_ptr<vask::database::DB> db_;
};

}  // namespace

std::shared_ptr<Lookups> NewDBLookups(std::shared_ptr<vask::database::DB> db) {
  return std::make_shared<DBLookups>(std::move(db));
}

Entity GetEntityByPath(const zdpath::ServicePaths& paths, Lookups& lookups, const std::string& full_path) {
  std::string drive_path = full_path;
  Uuid snapshot_id;
  zdpath::SplitServicePath split;
  try {
    split = paths.ParseServicePath(full_path);
  } catch (const std::exception& e) {
    throw errs::Error("parse service path", e);
  }
  if (zdpath::CutFirstSegment(split.rest).first == zdpath::kSnapshotDir) {
    try {
      auto [drive, id] = snapshot::path::SnapshotDrivePathToDrivePathAndID(paths, full_path);
      drive_path = drive;
      snapshot_id = id;
    } catch (const std::exception& e) {
      throw errs::Error("to drive path and snp id", e);
    }
    split = paths.ParseServicePath(drive_path);
  }
  Entity out;
  out.storage_pool_id = split.service_path->StoragePoolID();
  out.snapshot_id = snapshot_id;
  std::vector<std::string> parts = zdpath::Elements(split.rest);
  bool snapshot = !snapshot_id.IsNil();
  if (parts.size() == 2 && parts[0] == zdpath::kHomesDir) {
    try {
      out.drive_id = lookups.StorageProfileIDOfUser(parts[1]);
    } catch (const std::exception& e) {
      throw errs::Error("get storage profile id", e);
    }
    out.type = snapshot ? EntityType::kPersonalDriveSnapshot : EntityType::kPersonalDrive;
    return out;
  }
  if (!snapshot && parts.size() == 3 && parts[0] == zdpath::kTrashcanDir && parts[1] == zdpath::kHomesDir) {
    out.drive_id = lookups.StorageProfileIDByName(parts[2]);
    out.type = EntityType::kPersonalDrive;
    return out;
  }
  if (parts.size() == 1 && !parts[0].starts_with('.')) {
    out.drive_id = lookups.SharedDriveIDByName(parts[0]);
    out.type = snapshot ? EntityType::kSharedDriveSnapshot : EntityType::kSharedDrive;
    return out;
  }
  throw errs::Invalid(std::string(kErrInvalidDrive), std::string(kErrInvalidDrive));
}

}  // namespace sundrel::encryption::migration::mode

#pragma once

// The encryption mode list: per storage pool, the encrypted drives and
// snapshots still mounted in "hybrid" mode (everything else is
// "passphrase"), kept in a file inside the pool and in memory; and the
// operation center through which every job that changes a drive as a whole
// claims the drive first. One manager per process.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/encryption/migration/mode/errors.h"
#include "internal/model/uuid/uuid.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}
namespace vask::database {
class DB;
}

namespace sundrel::encryption::migration::mode {

using model::Uuid;

enum class Mode { kHybrid, kPassphrase };
std::string_view ModeText(Mode m);  // "hybrid", "passphrase"


// Operations that claim a drive.
inline constexpr std::string_view kOpEncryption = "encryption";
inline constexpr std::string_view kOpDecryption = "decryption";
inline constexpr std::string_view kOpUnlock = "unlock";
inline constexpr std::string_view kOpEncryptionMigration = "encryptionMigration";
inline constexpr std::string_view kOpSnapshotTaking = "snapshotTaking";
inline constexpr std::string_view kOpSnapshotRestoring = "snapshotRestoring";

enum class EntityType { kPersonalDrive = 0, kSharedDrive = 1, kPersonalDriveSnapshot = 2, kSharedDriveSnapshot = 3 };

struct Entity {
  EntityType type = EntityType::kPersonalDrive;
  std::string storage_pool_id;
  Uuid drive_id;     // storage profile id of a personal drive, shared drive id
  Uuid snapshot_id;  // nil for a drive
  bool IsPersonalDrive() const { return type == EntityType::kPersonalDrive || type == EntityType::kPersonalDriveSnapshot; }
  bool IsSnapshot() const { return type == EntityType::kPersonalDriveSnapshot || type == EntityType::kSharedDriveSnapshot; }
};

struct DriveIDMap {
  std::set<Uuid> personal;
  std::set<Uuid> shared;
  bool operator==(const DriveIDMap&) const = default;
};
struct DriveIDSnapshotIDMap {
  std::map<Uuid, std::set<Uuid>> personal;
  std::map<Uuid, std::set<Uuid>> shared;
  bool operator==(const DriveIDSnapshotIDMap&) const = default;
};
struct ModeList {
  DriveIDMap drives;
  DriveIDSnapshotIDMap snapshots;
};

// The database lookups entities and mode queries need; each throws when the
// row is missing.
class Lookups {
 public:
  virtual ~Lookups() = default;
  virtual Uuid StorageProfileIDOfUser(const std::string& username) = 0;
  virtual Uuid StorageProfileIDByName(const std::string& name) = 0;
  virtual Uuid SharedDriveIDByName(const std::string& name) = 0;
  virtual std::string PoolOfStorageProfile(const Uuid& id) = 0;
  virtual std::string PoolOfSharedDrive(const Uuid& id) = 0;
};
std::shared_ptr<Lookups> NewDBLookups(std::shared_ptr<vask::database::DB> db);

// What a drive or snapshot folder stands for.
Entity GetEntityByPath(const zdpath::ServicePaths& paths, Lookups& lookups, const std::string& full_path);

// A mode with the error it came with ("hybrid" with "migration list not set
// yet" for a pool whose list could not be created).
struct ModeAnswer {
  Mode mode = Mode::kPassphrase;
  std::optional<vask::errors::Error> error;
};

struct PersonalSnapshot {
  Uuid user_id;
  Uuid snapshot_id;
};
struct SharedSnapshot {
  Uuid shared_drive_id;
  Uuid snapshot_id;
};

struct OpDrive {
  std::string name;
  std::string storage_pool_id;
  std::string op;
  std::chrono::system_clock::time_point created_at;
};

struct StartConfig {
  std::set<std::string> prohibited;
};
using StartOption = std::function<void(StartConfig&)>;
StartOption ProhibitedOperationOption(std::vector<std::string> ops);

// Unregisters the drive; safe to call after the manager is gone.
using Release = std::function<void()>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // list_path: the list file below each pool's service folder; it must be
  // relative and must not climb out ("..": kind invalid). `paths` (outlive
  // the manager) give each pool's service folder.
  static std::shared_ptr<Manager> New(const zdpath::ServicePaths& paths, std::string list_path,
                                      std::shared_ptr<Lookups> lookups, vask::logger::Logger logger);

  // The mode list.
  void Init(const std::string& pool_id, const std::vector<Uuid>& personal_ids, const std::vector<Uuid>& shared_ids,
            const std::vector<PersonalSnapshot>& personal_snapshots, const std::map<Uuid, Uuid>& user_to_profile,
            const std::vector<SharedSnapshot>& shared_snapshots);
  ModeAnswer GetDriveEncryptionMode(const std::string& full_path);
  ModeAnswer GetPersonalDriveSnapshotEncryptionMode(const Uuid& profile_id, const Uuid& snapshot_id);
  ModeAnswer GetSharedDriveSnapshotEncryptionMode(const Uuid& drive_id, const Uuid& snapshot_id);
  DriveIDMap GetHybridModeDrives();
  DriveIDSnapshotIDMap GetHybridModeSnapshots();
  DriveIDMap GetStoragePoolHybridModeDrives(const std::string& pool_id);
  bool IsMigrationCompleted(const std::string& pool_id);
  void OnStoragePoolRemoved(const std::string& pool_id);
  void UnsetHybridMode(const std::string& full_path);
  void UnsetHybridModeForDelPersonalDrive(const Uuid& profile_id);
  void UnsetHybridModeForPersonalDrive(const std::string& pool_id, const Uuid& profile_id);
  void UnsetHybridModeForSharedDrive(const std::string& pool_id, const Uuid& drive_id);
  void UnsetHybridModeForPersonalDriveSnapshot(const std::string& pool_id, const Uuid& profile_id, const Uuid& snapshot_id);
  void UnsetHybridModeForSharedDriveSnapshot(const std::string& pool_id, const Uuid& drive_id, const Uuid& snapshot_id);

  // The operation center.
  OpDrive GetOp(const std::string& drive_path);
  void RegisterOp(const std::string& drive_path, std::string_view op);
  void UnregisterOp(const std::string& drive_path);
  void Start(const std::string& pool_id, const std::vector<StartOption>& opts = {});
  void Stop(const std::string& pool_id);
  Release RegisterTakeDriveSnapshot(const std::string& drive_path, const Uuid& snapshot_id);
  Release RegisterRestoreFromSnapshot(const std::string& drive_path, const Uuid& snapshot_id);

  // The list file of a pool.
  std::string ListFile(const std::string& pool_id) const;

 private:
  Manager(const zdpath::ServicePaths& paths, std::string list_path, std::shared_ptr<Lookups> lookups,
          vask::logger::Logger logger);
  enum class ListState { kSet, kUnset };
  ModeList ReadList(const std::string& pool_id) const;
  void WriteLocked(const std::string& pool_id);
  ModeAnswer NotInMemoryLocked(const std::string& pool_id) const;
  ModeAnswer SnapshotMode(bool personal, const Uuid& drive_id, const Uuid& snapshot_id);
  void UnsetDriveLocked(bool personal, const std::string& pool_id, const Uuid& id);
  void UnsetSnapshotLocked(bool personal, const std::string& pool_id, const Uuid& id, const Uuid& snapshot_id);
  void AddSnapshotToHybridMode(const std::string& drive_path, const Uuid& snapshot_id);
  Release Releaser(const std::string& drive_path);

  const zdpath::ServicePaths& paths_;
  std::string list_path_;
  std::shared_ptr<Lookups> lookups_;
  vask::logger::Logger logger_;

  std::mutex mu_;  // the list maps and every list write
  std::map<std::string, ListState> state_;
  std::map<std::string, DriveIDMap> drives_;
  std::map<std::string, DriveIDSnapshotIDMap> snapshots_;

  // One lock covers the started check, the prohibited check and the claim,
  // so a start or stop cannot fall between them.
  std::mutex op_mu_;
  std::set<std::string> started_;
  std::map<std::string, StartConfig> start_cfg_;
  std::map<std::string, OpDrive> ops_;
};

}  // namespace sundrel::encryption::migration::mode

#pragma once

// The drive encryption status rows (tables personal_drive_encryptions and
// shared_drive_encryptions): one row per drive, the rules by which a drive's
// status may change, and how the rows follow what the engine finds on disk.
// The drive encryption task manager embeds this store.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/encryption/drive/errors.h"
#include "internal/model/encryption.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
class Executor;
}  // namespace vask::database

namespace sundrel::encryption::system {
class Encryptor;
}
namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::encryption::drive {

inline constexpr std::string_view kUpdateOpClearErr = "clearErr";

// Throws (kind conflict, with one of the codes above) when a drive may not
// move from `from` to `to`.
void CheckStatusTransition(model::EncryptionStatus from, model::EncryptionStatus to);

struct QueryConfig {
  bool with_protected = false;    // status other than unencrypted
  bool with_unencrypted = false;  // status unencrypted
  std::optional<std::string> storage_pool_id;
};
using QueryOption = std::function<void(QueryConfig&)>;
QueryOption WithProtected();
QueryOption WithUnencrypted();
QueryOption WithStoragePoolID(std::string pool_id);

struct DriveEncryptions {
  std::vector<model::PersonalDriveEncryption> personal;
  std::vector<model::SharedDriveEncryption> shared;
};

// Removes a personal drive's row through the caller's handle (its
// transaction); no row is no error.
void DeletePersonalDriveEncryption(vask::database::Executor& tx, const model::Uuid& storage_profile_id);

class StatusStore {
 public:
  // `paths` (the pools' service folders, where the drives' folders are)
  // outlive the store.
  StatusStore(std::shared_ptr<vask::database::DB> db, std::shared_ptr<system::Encryptor> engine,
              const zdpath::ServicePaths& paths, vask::logger::Logger logger);

  bool HasDriveEncryptionInProgress();
  DriveEncryptions GetDriveEncryptions(const std::vector<QueryOption>& opts = {});
  std::vector<model::PersonalDriveEncryption> GetPersonalDriveEncryptions();
  std::vector<model::SharedDriveEncryption> GetSharedDriveEncryptions();
  // Throws the database's record-not-found error when the drive has no row.
  model::SharedDriveEncryption GetSharedDriveEncryption(const model::Uuid& shared_drive_id);
  bool HasProtectedDrives(const std::string& pool_id);
  bool HasUnencryptedWithErrDrives(const std::string& pool_id);
  // Only "clearErr": empties the error of the named (of every) drive.
  void UpdateDrives(const std::vector<model::Uuid>& storage_profile_ids, const std::vector<model::Uuid>& shared_drive_ids,
                    std::string_view op);
  void UpdateAllDrives(std::string_view op);

  // A request: each named drive's row is read with a row lock, its
  // transition checked (a drive named twice is checked against its first
  // copy), and only the named rows are written, all in one transaction. A
  // refusal writes nothing.
  void AcceptRequest(const std::vector<model::PersonalDriveEncryption>& personal,
                     const std::vector<model::SharedDriveEncryption>& shared);
  // The final write of a task; a failure is only logged.
  void UpdatePersonalDriveEncryption(model::EncryptionStatus status, const std::string& code,
                                     const model::JSONMap& metadata, const model::Uuid& storage_profile_id);
  void UpdateSharedDriveEncryption(model::EncryptionStatus status, const std::string& code,
                                   const model::JSONMap& metadata, const model::Uuid& shared_drive_id);

  // The rows as the engine sees the drives (no id, times or error).
  DriveEncryptions GetDriveEncryptionsFromEncryptor(const std::vector<QueryOption>& opts = {});
  // Every drive of the pool that the engine knows gets the engine's status;
  // stored errors stay.
  void Sync(const std::string& pool_id);

 private:
  std::pair<std::vector<model::Uuid>, std::vector<model::Uuid>> ProtectedIDs(const std::string& pool_id);

  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<system::Encryptor> engine_;
  const zdpath::ServicePaths& paths_;
  vask::logger::Logger logger_;
};

}  // namespace sundrel::encryption::drive

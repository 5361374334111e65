#pragma once

// The default shared drive and the hooks that keep shared drives in step
// with their storage pools: while a pool is provisioned its drives' folders,
// quotas and shares are made again, the default drive is bound to it and
// folders without a row become drives; when it is ready the drives' recycle
// bins are brought to the current layout; when it is removed its drives and
// their share links go.
//
//   shareddrive::CreateDefaultSharedDrive(log, [&] { return console.IsSetup(); }, *drives);  // pre-setup
//   pools->AddOnProvision([&](const std::string& id) { shareddrive::EnsureSharedDrives(*drives, id); });

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vask/logger/logger.h"

namespace sundrel::shareddrive {

class Manager;

inline constexpr std::string_view kDefaultSharedDriveName = "Shared_Drive";
// The default drive's name in older installations.
inline constexpr std::string_view kLegacyDefaultSharedDriveName = "Shared_Drive_Example";
// The pool id older versions stored for the default drive: like an empty
// one, it means the drive is not bound to a pool yet.
inline constexpr std::string_view kLegacyStoragePoolID = "1a826fa2-9102-40f2-8525-e077fcb147c0";

// Migrates a drive's recycle bin to the current layout; throws on failure.
class RecycleBinMigrator {
 public:
  virtual ~RecycleBinMigrator() = default;
  virtual void MigrateRecycleBin(const std::string& drive_id, std::string_view drive_type, std::string_view trigger) = 0;
};

// Deletes the share links of the drives (ids as text); throws on failure.
using DeleteLinksFn = std::function<void(const std::vector<std::string>& drive_ids)>;

// The pre-setup step: the default drive's row, unless the console is set
// up already. Failures are logged.
void CreateDefaultSharedDrive(const vask::logger::Logger& log, const std::function<bool()>& is_setup,
                              Manager& manager);

// Provisioning hooks, in this order. Only EnsureSharedDrives throws: when the
// daemon refuses a folder for another reason than that it exists.
// `program_folders` are the folders the program keeps beside the drives, as
// ProgramFolderNames takes them; they are never taken for drives.
void EnsureSharedDrives(Manager& manager, const std::string& pool_id);
void EnsureSharedDriveConsistency(Manager& manager, const std::string& pool_id,
                                  const std::vector<std::string>& program_folders);
void EnsureSharedDriveSambaConfig(Manager& manager, const std::string& pool_id);

// The pool-ready hook; without a migrator the step is logged and skipped.
void OnStoragePoolReady(Manager& manager, const std::string& pool_id, RecycleBinMigrator* recycle);

// The pool-removed hook: every drive of the pool goes, active ones too, and
// then the links of every drive listed, also of those whose deletion failed.
void DeleteSharedDrivesOnStoragePoolRemoved(Manager& manager, const std::string& pool_id,
                                            const DeleteLinksFn& delete_links);

// The names of the folders of `service_path` (a pool's service folder) that
// `folders` name: a relative path names the folder of its first element in
// every pool's service folder, an absolute one the folder it lies in when it
// lies beneath `service_path`. Paths that leave the folder name nothing.
std::set<std::string> ProgramFolderNames(const std::string& service_path, const std::vector<std::string>& folders);

// The folder names of a pool's service folder to take for drives: all but
// those beginning with ".", "homes" and the program's own folders, less the
// names the database knows.
std::set<std::string> GetRecoveryMap(const std::vector<std::string>& db_names, const std::vector<std::string>& entries,
                                     const std::set<std::string>& program_folders);

}  // namespace sundrel::shareddrive

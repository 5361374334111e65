#pragma once

// Data services: one per kind of record that the console backup carries.
// Each exports its records as JSON and reads such an export back inside
// the restore's transaction.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/pkg/backup/backup.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::consolebackup {

using orvane::backup::BackupOption;

struct BackupData {
  std::string json;
  // Run once the caller is done with the data; may be empty.
  std::function<void()> cancel;
};

class Service {
 public:
  virtual ~Service() = default;
  // Throws the read error.
  virtual BackupData Backup(const BackupOption& option, vask::database::Executor& db) = 0;
  // Replaces the service's records by those of an export made by Backup.
  // Throws on malformed data or a database error (the caller rolls back).
  virtual void Restore(std::string_view json, vask::database::Executor& tx) = 0;
};

// Name of the console's own record in an export folder ("console.json").
inline constexpr std::string_view kConsoleRecordName = "console";

// Data services by name, in registration order (the order of restore).
class Registry {
 public:
  // Throws vask::errors::Error: kind conflict for a name taken already or
  // the reserved "console", kind invalid for a name that is not lower-case
  // letters, digits and "_" (it becomes a file name).
  void Register(std::string name, std::shared_ptr<Service> service);
  const std::vector<std::pair<std::string, std::shared_ptr<Service>>>& Services() const { return services_; }
  std::shared_ptr<Service> Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Service>>> services_;
};

// Writes a file of a data service; write failures are the caller's to log.
class FileOperator {
 public:
  virtual ~FileOperator() = default;
  // Creates missing folders; replaces the file atomically.
  virtual void WriteFile(const std::string& path, std::string_view data) = 0;
};
std::shared_ptr<FileOperator> NewLocalFileOperator();

// The service path of every pool, at the time of the call.
using ServicePathsFn = std::function<std::vector<std::string>()>;
// The list of `paths` at each call; `paths` outlives the function.
ServicePathsFn ServicePathsOf(const zdpath::ServicePaths& paths);

inline constexpr std::string_view kPersonalDriveSnapshots = "personal_drive_snapshots";
inline constexpr std::string_view kSharedDriveSnapshots = "shared_drive_snapshots";

// The snapshot records of personal or shared drives. Backup reads every row
// of the table and answers {"Snapshots": [rows by column name], "Timestamp":
// RFC 3339}; with a file operator it also writes that JSON as
// "personal_drive_snapshot.json" (shared: "shared_drive_snapshot.json") in
// the folder `dir` under each pool's service path, logging write failures.
// `dir` is the folder's name (section "backup" key "dir"); a name that is
// empty, "." or "..", or that holds "/", is refused (kind invalid).
std::shared_ptr<Service> NewPersonalDriveSnapshotService(vask::logger::Logger logger, std::string dir,
                                                         ServicePathsFn service_paths,
                                                         std::shared_ptr<FileOperator> files);
std::shared_ptr<Service> NewSharedDriveSnapshotService(vask::logger::Logger logger, std::string dir,
                                                       ServicePathsFn service_paths,
                                                       std::shared_ptr<FileOperator> files);

}  // namespace sundrel::consolebackup

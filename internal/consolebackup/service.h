#pragma once

// The console backup: the program's part of the console's own backup. It
// exports every registered data service into the folder the console core
// names and reads such a folder back.
//
// Export format: one file "<data service>.json" per data service, written
// as the service's Backup answers it, and "console.json"
// {"ConsoleID": ..., "Timestamp": ...} naming the console that made it.
// Restore reads the files in registration order and applies them in one
// transaction, then records the outcome as a system_restore_results row.
//
//   auto backup = std::make_shared<consolebackup::ConsoleBackup>(logger, db, registry, console_id, migrate);
//   backup->AppendPostRestore({[&] { groups.PostRestore(); }});
//   framework_backup.SetBackupService(backup);

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/consolebackup/data_service.h"
#include "orvane/pkg/backup/backup.h"
#include "vask/database/database.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::consolebackup {

using orvane::backup::RestoreOption;

// Key-value entry naming the console whose backup was restored last.
inline constexpr std::string_view kLastRestoreSourceConsoleID = "last_restore_source_console_id";
inline constexpr std::string_view kConsoleRecordFile = "console.json";
// Largest export file read back.
inline constexpr std::size_t kMaxExportFileBytes = std::size_t{256} << 20;

using ConsoleIDFn = std::function<std::string()>;
// Brings the database schema to the program's version; throws on failure.
using MigrateFn = std::function<void()>;
using PostRestoreFn = std::function<void()>;

// The migrator over the database settings, to the version given.
MigrateFn NewMigrateFn(vask::logger::Logger logger, vask::database::ConnectionSettings settings,
                       std::string migrations_path, std::int64_t version);

class ConsoleBackup : public orvane::backup::Service {
 public:
  ConsoleBackup(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                std::shared_ptr<const Registry> registry, ConsoleIDFn console_id, MigrateFn migrate);

  // Appended functions run after every restore, in the order appended.
  void AppendPostRestore(std::vector<PostRestoreFn> functions);

  // Throws when the folder cannot be written or a data service fails; the
  // files written so far stay (the console core discards a failed backup).
  void Backup(const orvane::backup::BackupOption& option) override;
  // Reports growing progress. A data service whose file is missing is left
  // as it is and the restore ends with orvane::backup::ErrPartialRestore
  // after the rest is committed; any other failure rolls everything back.
  // Either way the outcome is recorded.
  void Restore(const RestoreOption& option) override;
  // Throws (kind invalid) when `dir` is not a folder reached without a link.
  void CheckRestoreDir(const std::string& dir) override;
  // Migrates, then runs the post-restore functions one after another and
  // logs "all post restore functions are finished". A failing migration is
  // logged and the functions still run; a function's failure is its own
  // (logged, the next one runs).
  void PostRestore(const RestoreOption& option) override;

 private:
  void Record(bool success, const std::string& message);

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<const Registry> registry_;
  ConsoleIDFn console_id_;
  MigrateFn migrate_;
  std::mutex mu_;
  std::vector<PostRestoreFn> post_restore_;
};

}  // namespace sundrel::consolebackup

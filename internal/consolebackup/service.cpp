/*
 * Exports each registered service's JSON into one folder and later feeds such files back through
 * one database transaction. The registry's service names form the file names, so a renamed service
 * no longer finds its file in an older export. Restore settles the data and its result row;
 * PostRestore is a separate call meant to follow it, bringing the schema up to date before the
 * appended functions run. The list of those functions is the state guarded by mu_.
 */
#include "internal/consolebackup/service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/consolebackup/export_folder.h"
#include "internal/model/pooljob/pool_job.h"
#include "pkg/osext/osext.h"
#include "vask/database/migrator/migrator.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::consolebackup {

using vask::errors::Error;
using vask::errors::Kind;

MigrateFn NewMigrateFn(vask::logger::Logger logger, vask::database::ConnectionSettings settings,
                       std::string migrations_path, std::int64_t version) {
  // Everything is captured by value, so the function can outlive its maker's arguments; each call
  // builds a new migrator.
  return [logger = std::move(logger), settings = std::move(settings), path = std::move(migrations_path), version] {
    auto migrator = vask::database::migrator::Migrator::New(logger, settings, path, version);
    migrator->EnsureMigrations();
    migrator->Close();
  };
}

// console_id and migrate may be empty functions: both are tested before they are called.
ConsoleBackup::ConsoleBackup(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                             std::shared_ptr<const Registry> registry, ConsoleIDFn console_id, MigrateFn migrate)
    : logger_(std::move(logger)),
      db_(std::move(db)),
      registry_(std::move(registry)),
      console_id_(std::move(console_id)),
      migrate_(std::move(migrate)) {}

void ConsoleBackup::AppendPostRestore(std::vector<PostRestoreFn> functions) {
  std::lock_guard lock(mu_);
  for (auto& f : functions) post_restore_.push_back(std::move(f));
}

void ConsoleBackup::Backup(const orvane::backup::BackupOption& option) {
  if (option.dir.empty()) throw Error(Kind::kInvalid, "backup dir is empty");
  const auto folder = OpenExportFolder(option.dir, true);
  for (const auto& [name, service] : registry_->Services()) {
    BackupData data;
    try {
      data = service->Backup(option, *db_);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "backup {} err", name);
    }
    try {
      WriteExportFile(folder.Get(), name + ".json", data.json);
    } catch (const std::exception& e) {
      // cancel runs once whether the write succeeds or fails, but not when the service itself
      // threw, as data was then never assigned.
      if (data.cancel) data.cancel();
      throw vask::errors::Wrapf(e, "write {} err", name);
    }
    if (data.cancel) data.cancel();
  }
  // Written last: an export that failed on a service has not touched this file.
  nlohmann::ordered_json console;
  console["ConsoleID"] = console_id_ ? console_id_() : std::string();
  console["Timestamp"] = vask::timeutil::FormatRFC3339Nano(option.timestamp);
  WriteExportFile(folder.Get(), std::string(kConsoleRecordFile), console.dump());
}

void ConsoleBackup::CheckRestoreDir(const std::string& dir) { OpenExportFolder(dir, false); }

// Writes through db_ and not through the restore's transaction, so a failure row outlasts the
// rollback. Its own failure is only logged, leaving the caller's outcome as it was.
void ConsoleBackup::Record(bool success, const std::string& message) {
  try {
    model::SystemRestoreResult row;
    row.is_success = success;
    row.error_message = message;
    model::CreateSystemRestoreResult(*db_, row);
  } catch (const std::exception& e) {
    logger_.Errorf("record restore result err: {}", e.what());
  }
}

void ConsoleBackup::Restore(const RestoreOption& option) {
  auto progress = [&](int p) {
    if (option.progress) option.progress->Update(p);
  };
  const auto& services = registry_->Services();
  // All files are read before the transaction starts, so an unreadable one fails the restore with
  // no record touched. The index leads back to the service and its name.
  std::vector<std::pair<std::size_t, std::string>> present;  // index, content
  std::vector<std::string> missing;
  std::optional<std::string> console_id;
  try {
    const auto folder = OpenExportFolder(option.dir, false);
    for (std::size_t i = 0; i < services.size(); ++i) {
      auto content = ReadExportFile(folder.Get(), services[i].first + ".json", kMaxExportFileBytes);
      if (!content) {
        missing.push_back(services[i].first);
        continue;
      }
      present.emplace_back(i, std::move(*content));
    }
    if (auto content = ReadExportFile(folder.Get(), std::string(kConsoleRecordFile), kMaxExportFileBytes)) {
      // Parsed without exceptions: the library's parse error can quote the text it stopped at.
      auto record = nlohmann::json::parse(*content, nullptr, false);
      if (record.is_discarded()) {
        throw Error(Kind::kInvalid, fmt::format("decode {} err: not valid JSON", kConsoleRecordFile));
      }
      // Valid JSON without a text ConsoleID is accepted, and the stored key then keeps its former
      // value. An empty ConsoleID still counts and overwrites it.
      if (record.is_object() && record.contains("ConsoleID") && record["ConsoleID"].is_string()) {
        console_id = record["ConsoleID"].get<std::string>();
      }
    } else {
      missing.emplace_back(kConsoleRecordName);
    }
    progress(10);
    db_->Transaction([&](vask::database::Executor& tx) {
      for (std::size_t k = 0; k < present.size(); ++k) {
        const auto& [i, content] = present[k];
        try {
          services[i].second->Restore(content, tx);
        } catch (const std::exception& e) {
          // A service's own refusals say what is wrong with its file; the
          // database's errors may quote the file's values, so they are
          // logged and the answer only names the file.
          if (vask::errors::KindOf(e) == Kind::kInvalid) throw vask::errors::Wrapf(e, "restore {} err", services[i].first);
          logger_.Errorf("restore {} err: {}", services[i].first, e.what());
          throw Error(Kind::kInternal, fmt::format("restore {} err: the records of {}.json could not be written",
                                                   services[i].first, services[i].first));
        }
        // With two files this gives 50 and 90, with three 36, 63 and 90. With no file the loop
        // body never runs, so there is no division by zero.
        progress(10 + static_cast<int>(80 * (k + 1) / present.size()));
      }
      if (console_id) {
        tx.Exec(
            "INSERT INTO key_values (key, value, created_at, updated_at) VALUES ($1, to_jsonb($2::text), now(), now()) "
            "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
            {std::string(kLastRestoreSourceConsoleID), *console_id});
      }
    });
    progress(95);
  } catch (const std::exception& e) {
    Record(false, e.what());
    throw;
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    // The transaction is already committed here: what was present stays restored although the
    // result is recorded as a failure.
    Error partial(fmt::format("missing {}", names), orvane::backup::ErrPartialRestore());
    Record(false, partial.what());
    throw partial;
  }
  Record(true, "");
}

void ConsoleBackup::PostRestore(const RestoreOption&) {
  if (migrate_) {
    try {
      migrate_();
    } catch (const std::exception& e) {
      logger_.Errorf("migrate restored database err: {}", e.what());
    }
  }
  std::vector<PostRestoreFn> functions;
  {
    std::lock_guard lock(mu_);
    // Copied so that no function runs under the lock: one that calls AppendPostRestore does not
    // deadlock, and its additions first run at the next restore.
    functions = post_restore_;
  }
  for (auto& f : functions) {
    try {
      f();
    } catch (const std::exception& e) {
      logger_.Errorf("post restore function err: {}", e.what());
    }
  }
  logger_.Info("all post restore functions are finished");
}

}  // namespace sundrel::consolebackup

#include "internal/protect/m365backup/onedrive/cloud_restore_db.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "internal/protect/m365backup/onedrive/database.h"
#include "pkg/safesqlite/safesqlite.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::Kind;

std::unique_ptr<CloudRestoreDB> OpenCloudRestoreDB(const std::string& db_path, vask::logger::Logger log) {
  try {
    // The schema is the backup's: opening it once migrates the file.
    Database::Open(db_path)->Close();
    auto db = safesqlite::Open(db_path, {safesqlite::WithWAL(), safesqlite::WithBusyTimeout(60000)}).Initialize();
    return std::make_unique<CloudRestoreDB>(std::move(db), std::move(log));
  } catch (const std::exception& e) {
    throw Error("open database", e);
  }
}

CloudRestoreDB::CloudRestoreDB(std::unique_ptr<SQLite::Database> db, vask::logger::Logger log)
    : db_(std::move(db)), log_(std::move(log)) {}

CloudRestoreDB::~CloudRestoreDB() = default;

void CloudRestoreDB::Close() { db_.reset(); }

void CloudRestoreDB::Insert(const std::string& item_id, std::uint64_t version, std::int64_t change_type,
                            const std::string& parent_id, std::int64_t size, std::int64_t item_type) {
  if (!db_) throw Error(Kind::kInternal, "cloud restore database is closed");
  SQLite::Statement q(*db_,
                      "INSERT INTO item_versions (item_id, version, change_type, parent_id, size, item_type) "
                      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (item_id, version) DO NOTHING");
  q.bind(1, item_id);
  q.bind(2, static_cast<std::int64_t>(version));
  q.bind(3, change_type);
  q.bind(4, parent_id);
  q.bind(5, size);
  q.bind(6, item_type);
  q.exec();
}

void CloudRestoreDB::AddRestoredVersion(const std::string& item_id, std::uint64_t version,
                                        const std::string& parent_id, std::int64_t size, std::int64_t item_type) {
  if (item_id.empty() || version == 0) {
    throw Error(Kind::kInvalid, "AddRestoredVersion: itemID and version must be non-zero");
  }
  Insert(item_id, version, static_cast<std::int64_t>(ChangeType::kUnchanged), parent_id, size, item_type);
}

void CloudRestoreDB::AddDeletedTombstone(const std::string& item_id, std::uint64_t version,
                                         const std::string& parent_id) {
  if (item_id.empty() || version == 0) {
    throw Error(Kind::kInvalid, "AddDeletedTombstone: itemID and version must be non-zero");
  }
  Insert(item_id, version, static_cast<std::int64_t>(ChangeType::kDeleted), parent_id, 0, 0);
}

}  // namespace sundrel::protect::m365backup::onedrive

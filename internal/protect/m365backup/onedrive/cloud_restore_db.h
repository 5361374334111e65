#pragma once

// Records, in a user's OneDrive database, the item versions brought back
// from the cloud copy: restored versions and deletion tombstones. A row
// already there for the same item and version is left as it is.

#include <cstdint>
#include <memory>
#include <string>

#include "vask/logger/logger.h"

namespace SQLite {
class Database;
}

namespace sundrel::protect::m365backup::onedrive {

class CloudRestoreDB;

// Opens (creating and migrating) the database: "open database: ...".
std::unique_ptr<CloudRestoreDB> OpenCloudRestoreDB(const std::string& db_path, vask::logger::Logger log);

class CloudRestoreDB {
 public:
  CloudRestoreDB(std::unique_ptr<SQLite::Database> db, vask::logger::Logger log);
  ~CloudRestoreDB();

  // A row (id, version, "Unchanged", parent, size, type).
  void AddRestoredVersion(const std::string& item_id, std::uint64_t version, const std::string& parent_id,
                          std::int64_t size, std::int64_t item_type);
  // A row (id, version, "Deleted", parent, 0, 0).
  void AddDeletedTombstone(const std::string& item_id, std::uint64_t version, const std::string& parent_id);
  void Close();

 private:
  void Insert(const std::string& item_id, std::uint64_t version, std::int64_t change_type,
              const std::string& parent_id, std::int64_t size, std::int64_t item_type);
  std::unique_ptr<SQLite::Database> db_;
  vask::logger::Logger log_;
};

}  // namespace sundrel::protect::m365backup::onedrive

/*
 * Clears a version range in rounds: the database names a batch, each row's object is deleted from
 * the bucket, then the rows go. There is no cursor; removing the rows is what moves the query on,
 * so a round that fails leaves its rows to be found again.
 */
#include "internal/protect/m365backup/onedrive/retention_manager.h"

#include <fmt/format.h>

#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

std::unique_ptr<RetentionManager> RetentionManager::Open(const std::string& db_path, repository::v2::Bucket bucket,
                                                         vask::logger::Logger log) {
  std::unique_ptr<Database> db;
  try {
    db = Database::Open(db_path);
  } catch (const std::exception& e) {
    throw Wrapf(e, "open database");
  }
  return std::unique_ptr<RetentionManager>(new RetentionManager(std::move(db), std::move(bucket), std::move(log)));
}

// An exception must not leave a destructor, so a failing close is dropped here; call Close
// directly to see it.
RetentionManager::~RetentionManager() {
  try {
    Close();
  } catch (...) {
  }
}

void RetentionManager::DeleteDataInVersionRange(const vask::ctx::Context& ctx, std::uint64_t low, std::uint64_t high) {
  std::size_t total = 0;
  while (true) {
    // Checked once per round; rounds already finished stay deleted.
    if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
    std::vector<ItemVersionKey> batch;
    try {
      batch = db_->GetDeletableItemsInVersionRange(low, high, kBatch);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get items to delete in range ({}, {})", low, high);
    }
    // 500 rows take rounds of 200, 200 and 100, and a fourth, empty one ends the loop.
    if (batch.empty()) {
      if (total > 0) log_.Infof("completed deletion for range ({}, {}), total objects: {}", low, high, total);
      return;
    }
    for (const auto& row : batch) {
      std::string name = ObjectName(row.item_id, row.version);
      try {
        bucket_.Delete(ctx, name);
      } catch (const std::exception& e) {
        // Rows that record a deletion have no object; failing on them would stop every run at the
        // same row.
        if (!repository::v2::Is(e, repository::v2::kErrObjectNotFound)) throw Wrapf(e, "delete object {}", name);
      }
    }
    try {
      db_->DeleteItems(batch);
    } catch (const std::exception& e) {
      throw Wrapf(e, "delete item versions");
    }
    total += batch.size();
    log_.Infof("deleted {} objects so far in range ({}, {}) (batch: {})", total, low, high, batch.size());
  }
}

// Version 0 stands for all versions together.
std::int64_t RetentionManager::GetTotalSize(const vask::ctx::Context&) { return db_->GetVersionSize(0); }

void RetentionManager::Close() {
  if (db_) db_->Close();
}

}  // namespace sundrel::protect::m365backup::onedrive

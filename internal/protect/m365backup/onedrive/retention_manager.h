#pragma once

// Deletes what dropped backup versions of one user's OneDrive alone needed.
// For a gap between two kept versions, every item version inside the gap
// that a later version of the same item (at or before the upper kept
// version) has replaced goes: its repository object first, then its row.
// An item version that is still its item's state at the upper version stays.
//
//   auto rm = RetentionManager::Open(db_path, repo->GetOrCreateBucket(name), log);
//   rm->DeleteDataInVersionRange(ctx, 2, 8);   // versions 3..7 are dropped
//   rm->Close();

#include <cstdint>
#include <memory>
#include <string>

#include "internal/protect/m365backup/jobs/service.h"
#include "internal/protect/m365backup/onedrive/database.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::onedrive {

class RetentionManager : public jobs::DataDeletion {
 public:
  // Item versions fetched and removed per round.
  static constexpr int kBatch = 200;

  // Opens the user's database ("open database: ...").
  static std::unique_ptr<RetentionManager> Open(const std::string& db_path, repository::v2::Bucket bucket,
                                                vask::logger::Logger log);
  ~RetentionManager() override;

  // Removes the superseded item versions strictly between `low` and `high`,
  // in rounds of kBatch. Objects go before their rows, and an object already
  // gone is no error, so an interrupted deletion can simply run again.
  void DeleteDataInVersionRange(const vask::ctx::Context& ctx, std::uint64_t low, std::uint64_t high) override;
  // Bytes of every recorded file version of the user.
  std::int64_t GetTotalSize(const vask::ctx::Context& ctx) override;
  void Close() override;

 private:
  RetentionManager(std::unique_ptr<Database> db, repository::v2::Bucket bucket, vask::logger::Logger log)
      : db_(std::move(db)), bucket_(std::move(bucket)), log_(std::move(log)) {}

  std::unique_ptr<Database> db_;
  repository::v2::Bucket bucket_;
  vask::logger::Logger log_;
};

}  // namespace sundrel::protect::m365backup::onedrive

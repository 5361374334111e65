#pragma once

// The drives whose last recycle-bin migration failed (table
// samba_recycle_migration_failures), one row per drive: its first failure of
// the current run of failures and its latest.
//
//   Failures f(db);
//   f.Record(id, "shared", now);        // created_at stays, updated_at moves
//   if (f.Clear(id, "shared")) ...      // true when a row went

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/uuid/uuid.h"
#include "vask/database/db.h"

namespace sundrel::recycle {

using TimePoint = std::chrono::system_clock::time_point;

struct Failure {
  model::Uuid drive_id;
  std::string drive_type;  // "shared" or "personal"
  TimePoint created_at{};
  TimePoint updated_at{};
};

// Every operation throws the database's errors.
class Failures {
 public:
  explicit Failures(std::shared_ptr<vask::database::DB> db) : db_(std::move(db)) {}

  // Inserts the row with both times `now`, or moves only updated_at of the
  // existing one.
  void Record(const model::Uuid& drive_id, std::string_view drive_type, TimePoint now);
  // Deletes the drive's row; whether there was one.
  bool Clear(const model::Uuid& drive_id, std::string_view drive_type);
  // Every row, oldest first failure first (then by drive).
  std::vector<Failure> List();
  std::vector<Failure> ListOfType(std::string_view drive_type);
  std::optional<Failure> Get(const model::Uuid& drive_id, std::string_view drive_type);
  // Deletes the rows of shared drives that no longer exist and of personal
  // drives whose profile no user applies any more; throws the first error,
  // labelled by the kind of drive.
  void CleanupOrphans();

 private:
  std::shared_ptr<vask::database::DB> db_;
};

}  // namespace sundrel::recycle

#pragma once

// The run history of snapshot takes: every attempt to take a snapshot of a
// drive leaves one row in personal_drive_snapshot_runs or
// shared_drive_snapshot_runs. A RunWriter is made per attempt and is the
// only writer of its row:
//
//   RunWriter w(RunType::kUser, logger, db, user_id);
//   w.Create("manual");                   // "pending"; throws, and the take stops
//   w.FixInvalidRunStatus(); w.SetInProgress();   // when the task begins
//   w.SetSucceeded(snapshot_id);          // or SetFailed(err)
//
// Every method logs its failure at error level before it throws; only a
// failing Create stops a take, the callers log-and-go-on for the rest.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "internal/model/uuid/uuid.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::snapshot::runs {

// "user" for a personal drive, "shared drive" for a shared drive; also the
// drive kind in the log lines.
inline constexpr std::string_view kRunTypeUser = "user";
inline constexpr std::string_view kRunTypeSharedDrive = "shared drive";

class RunWriter {
 public:
  // `run_type` is one of the two above; `target` is the drive's key.
  RunWriter(std::string run_type, vask::logger::Logger logger, std::shared_ptr<vask::database::Executor> db,
            model::Uuid target);

  // Inserts the row in "pending" with a new id. Any other run type:
  // "invalid run type".
  void Create(std::string_view trigger);
  void SetInProgress();
  // The snapshot id is stored unless nil.
  void SetSucceeded(const model::Uuid& snapshot_id);
  // Stores the error's code (E_...).
  void SetFailed(const std::exception_ptr& err);
  // Every other open row of the drive becomes "failed" with the unknown
  // code: the runs a stop of the program left open.
  void FixInvalidRunStatus();

  const model::Uuid& RunID() const { return run_id_; }

 private:
  bool Personal() const { return run_type_ == kRunTypeUser; }
  bool Known() const { return run_type_ == kRunTypeUser || run_type_ == kRunTypeSharedDrive; }
  std::string_view Table() const;
  std::string_view KeyColumn() const;
  // Runs the update by id; logs "failed to set ... to <what>: ..." and rethrows.
  void Update(std::string_view what, std::string_view assignments, std::vector<vask::database::Value> args);

  std::string run_type_;
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::Executor> db_;
  model::Uuid run_id_;
  model::Uuid target_;
};

}  // namespace sundrel::snapshot::runs

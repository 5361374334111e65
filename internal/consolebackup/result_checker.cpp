/*
 * Turns the newest restore row into a flag plus an optional error; callers must look at the error
 * too, since a missing row also answers true.
 */
#include "internal/consolebackup/result_checker.h"

#include "internal/model/pooljob/pool_job.h"

namespace sundrel::consolebackup {

RestoreCheck ResultChecker::IsLastRestoreSuccess() const {
  try {
    auto last = model::LastSystemRestoreResult(*db_);
    if (!last) {
      return {true, vask::errors::NotFound(std::string(kErrNoRestoreRecord), std::string(kErrNoRestoreRecord))};
    }
    return {last->is_success, std::nullopt};
  } catch (...) {
    // A failed read is answered, not thrown.
    return {false, vask::errors::FromCurrent()};
  }
}

}  // namespace sundrel::consolebackup

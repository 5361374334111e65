#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/consolebackup/errors.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::consolebackup {

struct RestoreCheck {
  bool success = false;
  std::optional<vask::errors::Error> error;
};

// Tells whether the newest recorded console restore succeeded.
class ResultChecker {
 public:
  explicit ResultChecker(std::shared_ptr<vask::database::Executor> db) : db_(std::move(db)) {}
  // No row: true with kErrNoRestoreRecord; a read error: false with it;
  // otherwise the newest row's flag, without error.
  RestoreCheck IsLastRestoreSuccess() const;

 private:
  std::shared_ptr<vask::database::Executor> db_;
};

}  // namespace sundrel::consolebackup

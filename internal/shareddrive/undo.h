#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/rollback/rollback.h"
#include "vask/logger/logger.h"

namespace sundrel::shareddrive {

// Appends an undo step whose failure is logged as "rolled back <label> err:
// ..." when the list runs; the failure never replaces the operation's error.
inline void AppendUndo(rollback::Collection& undo, const vask::logger::Logger& logger, std::string_view label,
                       rollback::Fn step) {
  if (!step) return;
  undo.Append([logger, label = std::string(label), step = std::move(step)] {
    try {
      step();
    } catch (const std::exception& e) {
      logger.Warnf("rolled back {} err: {}", label, e.what());
      throw;
    }
  });
}

}  // namespace sundrel::shareddrive

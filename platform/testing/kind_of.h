#pragma once

#include <functional>

#include "vask/errors/error.h"

namespace sundrel::platform::testing {

// The kind of the vask::errors::Error that `fn` throws; kUnknown when it
// throws none.
inline vask::errors::Kind KindOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vask::errors::Error& e) {
    return e.kind();
  }
  return vask::errors::Kind::kUnknown;
}

}  // namespace sundrel::platform::testing

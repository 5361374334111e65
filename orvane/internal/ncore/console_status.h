#pragma once

// The value the console status subject publishes. It carries the console
// core's own message, so only its readers include this header.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/console/v1/api.pb.h"
#pragma GCC diagnostic pop

namespace orvane::ncore {

// One reply of the console status stream, compared by content.
struct ConsoleStatus {
  norvi::core::console::v1::ConsoleStatusResponse response;
  bool operator==(const ConsoleStatus& other) const;
};

}  // namespace orvane::ncore

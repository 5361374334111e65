#pragma once

// The topic loggers belong to the framework core; this name stays for the
// application's code.
#include "orvane/internal/core/topic_loggers.h"

namespace orvane::app {

using TopicLoggers = orvane::core::TopicLoggers;

}  // namespace orvane::app

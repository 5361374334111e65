#pragma once

// What the notification families share: one event built the way
// every notification adds its events, and recipient reads that log their
// failure once and then name nobody.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/notification/event/event.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::notification {

// One event through the shared add-event rules (repeated ids dropped).
event::Events OneEvent(const vask::logger::Logger& logger, std::string name, std::vector<std::string> to,
                       std::string body);

// The ids `read` gives; none, with "<what>: <error>" at error level, when it
// throws.
std::optional<std::vector<std::string>> ReadRecipients(const vask::logger::Logger& logger, std::string_view what,
                                                       const std::function<std::vector<std::string>()>& read);

// The drive administrators; throws the database's error, or when there is
// no database.
std::vector<std::string> Admins(vask::database::Executor* db);

// `a` followed by `b`.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

}  // namespace sundrel::notification

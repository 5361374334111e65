/*
 * Builds single events through a BaseNotification and reads recipient lists. Admins throws when it
 * cannot answer; run inside ReadRecipients, that failure becomes a log line and nullopt.
 */
#include "internal/notification/recipients.h"

#include "internal/notification/manager.h"
#include "vask/errors/error.h"

namespace sundrel::notification {

event::Events OneEvent(const vask::logger::Logger& logger, std::string name, std::vector<std::string> to,
                       std::string body) {
  BaseNotification n(logger);
  n.AddEvent(std::move(name), false, std::move(to), std::move(body));
  return n.Events();
}

// nullopt means the read failed, while an empty vector means it worked and found nobody, so
// callers must test the optional and not the size.
std::optional<std::vector<std::string>> ReadRecipients(const vask::logger::Logger& logger, std::string_view what,
                                                       const std::function<std::vector<std::string>()>& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    logger.Errorf("{}: {}", what, e.what());
    return std::nullopt;
  }
}

std::vector<std::string> Admins(vask::database::Executor* db) {
  if (!db) throw vask::errors::Unavailable("no database");
  return drive::AdminUserIDs(*db);
}

// Keeps order and duplicates; OneEvent drops repeated ids later.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace sundrel::notification

#pragma once

// Turns successful SMB connects to a share into a user-access system event
// and an analytics trace, at most one per user and address every 3 s.
//
//   fileservice::EventHandler handler({logger, db, get_user, center, send_trace});
//   files.SubscribeSambaEvent([&](const model::SambaEvent& e) { handler.SambaEventHandler(e); });

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/eventcenter/center.h"
#include "internal/model/smb_session.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::fileservice {

// One token every 3 s, at most one held, full at first.
inline constexpr std::chrono::seconds kAccessInterval{3};
inline constexpr std::string_view kIPCShare = "IPC$";

struct EventHandlerDeps {
  vask::logger::Logger logger;
  std::shared_ptr<vask::database::Executor> db;
  // The identity directory's user by id text; throws on failure.
  std::function<model::NosUser(const std::string& id)> get_user;
  std::shared_ptr<eventcenter::EventCenter> center;
  // The analytics trace of a namespace; may be empty.
  std::function<void(std::string_view namespace_, const nlohmann::json& value)> send_trace;
  // The clock of the limiter (tests).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class EventHandler {
 public:
  explicit EventHandler(EventHandlerDeps deps);

  // The subscriber of the watcher's SMB events.
  void SambaEventHandler(const model::SambaEvent& event);
  static bool IsSambaAccessEvent(const model::SambaEvent& event);

 private:
  void HandleSambaAccessEvent(const model::SambaEvent& event);
  // Takes the key's token when it has one.
  bool Allow(const std::string& key);

  EventHandlerDeps deps_;
  std::mutex mu_;
  // Key -> time the bucket was last full or used. A bucket idle for the
  // whole interval is full again and is dropped: a new one starts full too.
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace sundrel::fileservice

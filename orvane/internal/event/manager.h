#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vask/meta/meta.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace orvane::event {

// Name of the console core's user change event.
inline constexpr std::string_view kUserChanged = "userChanged";

// The starting value of the "userChanged" subject. Subscribers are handed
// the event bodies as the console core sent them (nlohmann::json) and decode
// them themselves.
struct UserChangedEventBody {
  std::string action;
  vask::meta::Any user;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("UserChangedEventBody", F("Action", "action", &UserChangedEventBody::action),
                              F("User", "user", &UserChangedEventBody::user));
  }
};

// For each known event name, a maker of its subject with the starting value.
using EventTypes =
    std::map<std::string, std::function<std::shared_ptr<vask::observer::subject::Subject>()>, std::less<>>;
// "userChanged" → an empty UserChangedEventBody.
const EventTypes& DefaultEventTypes();

// The registry of named event subjects. A subject is made by the first
// Subscribe of its name and kept for the life of the manager.
class Manager {
 public:
  explicit Manager(const EventTypes& types = DefaultEventTypes()) : types_(types) {}

  void Subscribe(std::string_view name, std::shared_ptr<vask::observer::subscriber::Subscriber> subscriber);
  // An unknown name is ignored; the subject stays when its last subscriber leaves.
  void Unsubscribe(std::string_view name, const std::shared_ptr<vask::observer::subscriber::Subscriber>& subscriber);
  // The subject of the name, or null when nobody subscribed to it.
  std::shared_ptr<vask::observer::subject::Subject> Subject(std::string_view name) const;

 private:
  const EventTypes types_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<vask::observer::subject::Subject>, std::less<>> subject_map_;
};

}  // namespace orvane::event

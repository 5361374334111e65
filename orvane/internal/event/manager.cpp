/*
 * Keeps one subject per event name in a map guarded by a shared mutex. Subscribe creates a missing
 * subject, while Unsubscribe and Subject work with those already there.
 */
#include "orvane/internal/event/manager.h"

#include <mutex>

namespace orvane::event {

const EventTypes& DefaultEventTypes() {
  static const EventTypes types = {
      {std::string(kUserChanged), [] { return vask::observer::subject::New(UserChangedEventBody{}); }},
  };
  return types;
}

void Manager::Subscribe(std::string_view name, std::shared_ptr<vask::observer::subscriber::Subscriber> subscriber) {
  // Exclusive from lookup to insertion, so two first subscribers to a name end up on one subject.
  std::unique_lock lock(mu_);
  auto it = subject_map_.find(name);
  if (it == subject_map_.end()) {
    std::shared_ptr<vask::observer::subject::Subject> subject;
    if (auto type = types_.find(name); type != types_.end()) {
      // The maker builds a new subject on each call, so managers sharing the same types do not
      // share subjects.
      subject = type->second();
    } else {
      subject = vask::observer::subject::New();
    }
    it = subject_map_.emplace(std::string(name), std::move(subject)).first;
  }
  it->second->Register(std::move(subscriber));
}

void Manager::Unsubscribe(std::string_view name,
                          const std::shared_ptr<vask::observer::subscriber::Subscriber>& subscriber) {
  // A shared lock is enough, since the map itself does not change.
  std::shared_lock lock(mu_);
  auto it = subject_map_.find(name);
  if (it != subject_map_.end()) it->second->Unregister(subscriber);
}

std::shared_ptr<vask::observer::subject::Subject> Manager::Subject(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = subject_map_.find(name);
  return it == subject_map_.end() ? nullptr : it->second;
}

}  // namespace orvane::event

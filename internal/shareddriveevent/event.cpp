/*
 * Delivers shared drive change events to registered subscribers and remembers the latest one. A
 * publication equal to the one just before it is dropped; otherwise it is stored and passed to
 * each open subscriber in registration order. One mutex guards the subscriber list and the stored
 * event, and is released before subscribers run.
 */
#include "internal/shareddriveevent/event.h"

#include <utility>
#include <vector>

namespace sundrel::shareddriveevent {

std::string_view ToString(Action action) {
  switch (action) {
    case Action::kCreate: return "create";
    case Action::kUpdate: return "update";
    case Action::kDelete: return "delete";
  }
  return "";
}

// These accept null, so the result of Event::Extras() can be passed in directly.
bool HasUpdateName(const UpdateExtras* extras) { return extras != nullptr && extras->HasUpdateName(); }
bool HasUpdateQuota(const UpdateExtras* extras) { return extras != nullptr && extras->HasUpdateQuota(); }
bool HasUpdateMembers(const UpdateExtras* extras) { return extras != nullptr && extras->HasUpdateMembers(); }
bool HasUpdateStatus(const UpdateExtras* extras) { return extras != nullptr && extras->HasUpdateStatus(); }

// The pointer refers into the event, so it is valid only while that event lives and its extras are
// not replaced.
const UpdateExtras* Event::Extras() const {
  if (action != Action::kUpdate || !extras) return nullptr;
  return &*extras;
}

Event NewUpdateEvent(model::SharedDrive drive, UpdateExtras extras) {
  return Event{.action = Action::kUpdate, .shared_drive = std::move(drive), .extras = std::move(extras)};
}

void ChangeSubject::Register(std::shared_ptr<vask::observer::subscriber::Subscriber> s) {
  if (!s) return;
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(s));
}

void ChangeSubject::Unregister(const std::shared_ptr<vask::observer::subscriber::Subscriber>& s) {
  if (!s) return;
  const auto id = s->ID();
  std::lock_guard lock(mu_);
  // Matching is by ID and stops at the first hit, so a subscriber registered twice must be
  // unregistered twice.
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    if ((*it)->ID() == id) {
      subscribers_.erase(it);
      return;
    }
  }
}

void ChangeSubject::Publish(Event e) {
  std::shared_ptr<const std::any> mine;
  std::vector<std::shared_ptr<vask::observer::subscriber::Subscriber>> subscribers;
  {
    std::lock_guard lock(mu_);
    if (last_) {
      // Only the immediately preceding event is compared: A, A, B, A is delivered as A, B, A.
      if (const auto* prev = std::any_cast<Event>(last_.get()); prev != nullptr && *prev == e) return;
    }
    mine = std::make_shared<const std::any>(std::move(e));
    // Stored before delivery, so an event whose subscriber throws is not retried by publishing the
    // same event again.
    last_ = mine;
    std::erase_if(subscribers_, [](const auto& s) { return s->Closed(); });
    // Working from a copy lets subscribers register, unregister or publish from inside Invoke
    // without meeting this lock. One that is unregistered during delivery may still receive this
    // event.
    subscribers = subscribers_;
  }
  // This publication's own event, whatever later publications store meanwhile.
  const auto& published = std::any_cast<const Event&>(*mine);
  for (const auto& s : subscribers) {
    // A throwing subscriber is logged and the remaining ones still get the event.
    try {
      s->Invoke(*mine);
    } catch (const std::exception& ex) {
      logger_.Errorf("shared drive change subscriber err ({} of drive {}): {}", ToString(published.action),
                     published.shared_drive.name, ex.what());
    } catch (...) {
      logger_.Errorf("shared drive change subscriber err ({} of drive {}): unknown exception",
                     ToString(published.action), published.shared_drive.name);
    }
  }
}

std::optional<Event> ChangeSubject::Last() const {
  std::lock_guard lock(mu_);
  if (!last_) return std::nullopt;
  return std::any_cast<Event>(*last_);
}

}  // namespace sundrel::shareddriveevent

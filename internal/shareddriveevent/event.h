#pragma once

// Change events of shared drives and the subject they are published on.
//
//   shareddriveevent::ChangeSubject changes;                       // owned by the manager
//   changes.Register(vask::observer::subscriber::New([](const std::any& v) {
//     const auto& e = std::any_cast<const event::Event&>(v);
//     if (e.action == event::Action::kDelete) ForgetDrive(e.shared_drive.basic.id);
//     if (event::HasUpdateQuota(e.Extras())) ResizeLimits(e.shared_drive);
//   }));
//   changes.Publish(event::Event{.action = event::Action::kCreate, .shared_drive = drive});
//
// Subscribers receive a std::any holding an Event.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/shared_drive.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::shareddriveevent {

enum class Action { kCreate, kUpdate, kDelete };

// "create", "update" or "delete".
std::string_view ToString(Action action);

struct UpdateName {
  std::string original_name;  // the name before the rename
};

struct UpdateQuota {
  std::int64_t original_quota = 0;  // gigabytes, before the change
};

struct UpdateMembers {
  std::vector<model::Member> original_members;  // before the change
};

// Marks a change of the drive's status or of its NFS isolation; subscribers
// read the new state from the event's record.
struct UpdateStatus {
  std::string original_status;
};

// What an "update" changed; each part is present only when it changed.
struct UpdateExtras {
  std::optional<UpdateName> update_name;
  std::optional<UpdateQuota> update_quota;
  std::optional<UpdateMembers> update_members;
  std::optional<UpdateStatus> update_status;

  bool HasUpdateName() const { return update_name.has_value(); }
  bool HasUpdateQuota() const { return update_quota.has_value(); }
  bool HasUpdateMembers() const { return update_members.has_value(); }
  bool HasUpdateStatus() const { return update_status.has_value(); }
};

// The same tests on possibly absent extras (null gives false).
bool HasUpdateName(const UpdateExtras* extras);
bool HasUpdateQuota(const UpdateExtras* extras);
bool HasUpdateMembers(const UpdateExtras* extras);
bool HasUpdateStatus(const UpdateExtras* extras);

struct Event {
  Action action = Action::kCreate;
  // The record after the change; for "delete", as read before the deletion.
  model::SharedDrive shared_drive;
  // Set on "update" events only.
  std::optional<UpdateExtras> extras;

  // The extras of an "update" event, else null. Points into this event.
  const UpdateExtras* Extras() const;
};

// Deep equality: two events are equal when every field of the action, the
// record (members, groups and rendered parts included) and the extras is.
// Parts that cannot be compared by content (attached policies) count as equal
// only when they are the same object, so a doubt never hides a change.
bool operator==(const Event& a, const Event& b);

// An "update" event of the drive as it is now with the parts that changed,
// for TriggerUpdateEvent.
Event NewUpdateEvent(model::SharedDrive drive, UpdateExtras extras);

using Observable = vask::observer::subject::Observable;

// The shared-drive change subject. Unlike the foundation's Subject, which
// hands each subscriber whatever value it holds at the moment of the call,
// every publication here is delivered with its own event, so concurrent
// publications never make a subscriber see one event twice and another
// never. A publication deeply equal to the event published just before is
// dropped. Subscribers run in the publishing thread, one after the other in
// registration order, with no lock held; publications from different
// threads may reach a subscriber at the same time. A subscriber that throws
// is logged; the subscribers after it still receive the event, and the
// publisher never sees the exception. A closed subscriber (a Subscription
// whose owner went) is skipped and dropped, so an owner that goes before the
// subject is never called again, also by publications already under way.
class ChangeSubject final : public Observable {
 public:
  explicit ChangeSubject(vask::logger::Logger logger = {}) : logger_(std::move(logger)) {}
  ChangeSubject(const ChangeSubject&) = delete;
  ChangeSubject& operator=(const ChangeSubject&) = delete;

  void Register(std::shared_ptr<vask::observer::subscriber::Subscriber> s) override;
  void Unregister(const std::shared_ptr<vask::observer::subscriber::Subscriber>& s) override;

  void Publish(Event e);

  // The event published last, if any.
  std::optional<Event> Last() const;

 private:
  vask::logger::Logger logger_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::any> last_;
  std::vector<std::shared_ptr<vask::observer::subscriber::Subscriber>> subscribers_;
};

}  // namespace sundrel::shareddriveevent

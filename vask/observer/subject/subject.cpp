/*
 * Keeps a shared immutable value with a list of subscribers, and calls them when the value
 * changes. One shared mutex guards both, but only while they are copied or replaced. Registrations
 * forwards to a subject and remembers what it forwarded, so that it can undo it later.
 */
#include "vask/observer/subject/subject.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vask::observer::subject {

// Starts with an empty any, so item_ is never null and can be dereferenced unchecked.
Subject::Subject() : item_(std::make_shared<const std::any>()) {}

std::shared_ptr<const std::any> Subject::Current() const {
  std::shared_lock lock(mu_);
  return item_;
}

std::any Subject::Get() const { return *Current(); }

void Subject::Register(std::shared_ptr<Subscriber> s) {
  if (!s) return;
  std::unique_lock lock(mu_);
  subscribers_.push_back(std::move(s));
}

void Subject::Unregister(const std::shared_ptr<Subscriber>& s) {
  if (!s) return;
  const auto id = s->ID();
  std::unique_lock lock(mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    if ((*it)->ID() == id) {
      subscribers_.erase(it);
      return;
    }
  }
}

void Subject::NotifyAll() {
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    std::shared_lock lock(mu_);
    subscribers = subscribers_;
  }
  // The list is fixed at the start but the value is read anew for each subscriber, so after a
  // nested update from 2 to 3 the remaining ones receive 3.
  for (const auto& s : subscribers) {
    // Holding the value keeps it alive even if an Update replaces it meanwhile.
    auto item = Current();
    s->Invoke(*item);
  }
}

void Subject::UpdateErased(std::any value, Equal equal) {
  {
    std::unique_lock lock(mu_);
    // Comparing and replacing under one exclusive lock keeps another update from slipping in
    // between.
    if (equal(*item_, value)) return;
    item_ = std::make_shared<const std::any>(std::move(value));
  }
  // Runs after the lock is released, because NotifyAll locks the same non-recursive mutex.
  NotifyAll();
}

}  // namespace vask::observer::subject

namespace vask::observer::subject {

namespace {

Observable& NonNull(const std::shared_ptr<Observable>& subject) {
  if (!subject) throw vask::errors::Error(vask::errors::Kind::kInvalid, "registrations over no subject");
  return *subject;
}

}  // namespace

// NonNull must check held_, since the parameter has already been moved from.
Registrations::Registrations(std::shared_ptr<Observable> subject)
    : held_(std::move(subject)), subject_(NonNull(held_)) {}

void Registrations::Register(std::shared_ptr<Subscriber> s) {
  if (!s) return;
  subject_.Register(s);
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(s));
}

void Registrations::Unregister(const std::shared_ptr<Subscriber>& s) {
  if (!s) return;
  subject_.Unregister(s);
  std::lock_guard lock(mu_);
  const auto id = s->ID();
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k->ID() == id; });
  if (it != kept_.end()) kept_.erase(it);
}

void Registrations::Reset() {
  std::vector<std::shared_ptr<Subscriber>> kept;
  {
    std::lock_guard lock(mu_);
    // Emptying the list under the lock makes a second Reset find nothing to take back.
    kept.swap(kept_);
  }
  for (const auto& s : kept) subject_.Unregister(s);
}

}  // namespace vask::observer::subject

#pragma once

#include <any>
#include <concepts>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"

namespace vask::observer::subject {

using subscriber::Subscriber;

class Observable {
 public:
  virtual ~Observable() = default;
  // Appends the subscriber; one registered twice is called twice.
  virtual void Register(std::shared_ptr<Subscriber> s) = 0;
  // Removes the first entry with the subscriber's id; an unknown one changes nothing.
  virtual void Unregister(const std::shared_ptr<Subscriber>& s) = 0;
};

// A subject as handed to code that registers with it: it passes every
// registration on and keeps it, and takes back, when it goes or at Reset,
// those not taken back already. The subject must outlive it, unless it is
// handed over shared: it is then kept until the registrations are taken back.
//
//   struct Family {
//     std::shared_ptr<Cache> cache;
//     std::unique_ptr<Registrations> drive_changes;  // after the cache: goes first
//   };
//   f.drive_changes = std::make_unique<Registrations>(drives.OnChanged());
//   cache::FollowDrives(f.cache, *f.drive_changes);
class Registrations final : public Observable {
 public:
  explicit Registrations(Observable& subject) : subject_(subject) {}
  // Throws an Error of kind kInvalid for a null subject.
  explicit Registrations(std::shared_ptr<Observable> subject);
  ~Registrations() override { Reset(); }
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;

  void Register(std::shared_ptr<Subscriber> s) override;
  void Unregister(const std::shared_ptr<Subscriber>& s) override;
  // Takes back every registration made through this one.
  void Reset();

 private:
  // Null unless handed over shared; before subject_, which may refer to it.
  std::shared_ptr<Observable> held_;
  Observable& subject_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> kept_;
};

// Holds the latest value of something and tells every subscriber about it.
// Subscribers are called one after another in the notifying thread with no
// lock held, so they may use the subject themselves. An exception thrown by
// a subscriber ends the notification and reaches the caller.
class Subject final : public Observable {
 public:
  // A subject without a value: subscribers are handed an empty std::any.
  Subject();
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Subject> && !std::is_same_v<std::decay_t<T>, std::any>)
  explicit Subject(T&& initial) : item_(std::make_shared<const std::any>(std::forward<T>(initial))) {}

  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  // A copy of the current value.
  std::any Get() const;
  // The current value as a T; throws an Error of kind kInvalid when the
  // subject holds something else.
  template <typename T>
  T GetAs() const {
    auto item = Current();
    if (const T* v = std::any_cast<T>(item.get())) return *v;
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "subject holds a value of another type");
  }

  // Calls every subscriber, in registration order, with the current value.
  void NotifyAll();
  void Register(std::shared_ptr<Subscriber> s) override;
  void Unregister(const std::shared_ptr<Subscriber>& s) override;

  // Stores a copy of the value and notifies, unless the subject already
  // holds an equal value of the same type.
  template <typename T>
    requires std::equality_comparable<std::decay_t<T>> && (!std::is_same_v<std::decay_t<T>, std::any>)
  void Update(T&& value) {
    using V = std::decay_t<T>;
    UpdateErased(std::any(std::in_place_type<V>, std::forward<T>(value)), &EqualAs<V>);
  }

 private:
  using Equal = bool (*)(const std::any& current, const std::any& incoming);

  template <typename V>
  static bool EqualAs(const std::any& current, const std::any& incoming) {
    const V* a = std::any_cast<V>(&current);
    return a != nullptr && *a == *std::any_cast<V>(&incoming);
  }

  std::shared_ptr<const std::any> Current() const;
  void UpdateErased(std::any value, Equal equal);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::any> item_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

inline std::shared_ptr<Subject> New() { return std::make_shared<Subject>(); }

template <typename T>
std::shared_ptr<Subject> New(T&& initial) {
  return std::make_shared<Subject>(std::forward<T>(initial));
}

}  // namespace vask::observer::subject

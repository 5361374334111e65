#pragma once

// The storage service's event bus: one observer subject per event name.
//
//   auto bus = sundrel::storage::NewEventBus();
//   bus->AddSubject(kEventPoolAdded, PoolAddedEvent{});       // before anything publishes
//   bus->Observable(kEventPoolAdded)->Register(subscriber);
//   bus->Publish(kEventPoolAdded, event);                     // subscribers run here
//
// Publishing a record equal to the one the name holds delivers nothing;
// publishing under a name without subject does nothing. Subscribers run on
// the publishing thread in registration order; no lock of the bus is held
// while they run, so they may publish (nested) or add subjects themselves.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "internal/storage/events.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::storage {

using vask::observer::subject::Observable;
using vask::observer::subject::Subject;

class EventBus {
 public:
  virtual ~EventBus() = default;

  // Creates the subject of `name` holding `initial`; an existing subject of
  // the name keeps its value.
  template <typename T>
  void AddSubject(std::string_view name, T initial) {
    AddSubjectWith(name, [&] { return vask::observer::subject::New(std::move(initial)); });
  }

  // The registration side of the name's subject. For a name without subject
  // a detached subject that never delivers anything, also not after a later
  // AddSubject of the name.
  virtual std::shared_ptr<vask::observer::subject::Observable> Observable(std::string_view name) const = 0;

  // Hands the value to the name's subject; nothing when there is none.
  template <typename T>
  void Publish(std::string_view name, T&& value) {
    PublishWith(name, [&](Subject& s) { s.Update(std::forward<T>(value)); });
  }

 protected:
  virtual void AddSubjectWith(std::string_view name, const std::function<std::shared_ptr<Subject>()>& make) = 0;
  virtual void PublishWith(std::string_view name, const std::function<void(Subject&)>& update) = 0;
};

std::shared_ptr<EventBus> NewEventBus();

// A finished task's event, ready to publish: its name, its record and a text
// for logs. Built by the backends' task-to-event mappings.
class Event {
 public:
  template <typename T>
  static Event Of(std::string_view name, T record) {
    Event e;
    e.name_ = std::string(name);
    e.text_ = Describe(record);
    auto held = std::make_shared<const T>(std::move(record));
    e.record_ = held;
    e.type_ = &typeid(T);
    e.publish_ = [held](EventBus& bus, std::string_view n) { bus.Publish(n, T(*held)); };
    return e;
  }

  const std::string& Name() const { return name_; }
  // The record as a T, or null when it is another type.
  template <typename T>
  const T* RecordAs() const {
    return *type_ == typeid(T) ? static_cast<const T*>(record_.get()) : nullptr;
  }
  // The record with its field names, for logs.
  const std::string& Text() const { return text_; }
  void PublishOn(EventBus& bus) const { publish_(bus, name_); }

 private:
  template <typename T>
  static std::string Describe(const T& record) {
    if constexpr (vask::meta::IsRecord<T>) {
      return vask::meta::Marshal(record);
    } else {
      return {};
    }
  }

  std::string name_;
  std::string text_;
  std::shared_ptr<const void> record_;
  const std::type_info* type_ = &typeid(void);
  std::function<void(EventBus&, std::string_view)> publish_;
};

}  // namespace sundrel::storage

#pragma once

#include <any>
#include <functional>
#include <memory>
#include <utility>

#include <boost/uuid/uuid.hpp>

namespace vask::observer::subscriber {

using Callback = std::function<void(const std::any& value)>;

// A party told about changes of a subject. Subscribers are told apart by
// their id, so unregistering needs the id, not the same object.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual boost::uuids::uuid ID() const = 0;
  virtual void Invoke(const std::any& value) = 0;
  // True once the subscriber takes no more calls: a subject may drop it.
  virtual bool Closed() const { return false; }
};

// A subscriber calling `callback`, with a fresh random (version 4) id.
std::shared_ptr<Subscriber> New(Callback callback);

// A subscriber its owner ends before going. A subject may keep calling the
// subscribers it holds (from its own thread, with a list copied before an
// Unregister), so a callback that uses its owner must not outlive it: after
// Close returns no call is under way (one made by the closing thread itself
// excepted) and every later call is skipped.
class Closable final : public Subscriber {
 public:
  explicit Closable(Callback callback);
  ~Closable() override;
  Closable(const Closable&) = delete;
  Closable& operator=(const Closable&) = delete;

  boost::uuids::uuid ID() const override { return id_; }
  void Invoke(const std::any& value) override;
  bool Closed() const override;
  // Idempotent; waits for calls under way on other threads.
  void Close();

 private:
  struct State;
  const boost::uuids::uuid id_;
  const Callback callback_;
  std::unique_ptr<State> state_;
};

std::shared_ptr<Closable> NewClosable(Callback callback);

// Holds one subscription for an owner: registers a closable subscriber on
// the subject and closes it when it goes. Declared as the owner's last
// member, it goes first, so no call reaches the other members once they are
// being destroyed. It leaves the closed entry in the subject (which may be
// gone already) unless the subject drops closed subscribers itself;
// Unregister removes it while the subject is known to live.
//
//   class Cache {
//     ...
//     vask::observer::subscriber::Subscription on_change_;  // last member
//   };
//   Cache::Cache(Observable& changes)
//       : on_change_(changes, [this](const std::any& v) { Forget(v); }) {}
class Subscription {
 public:
  template <typename Observable>
  Subscription(Observable& subject, Callback callback) : subscriber_(NewClosable(std::move(callback))) {
    subject.Register(subscriber_);
  }
  ~Subscription() { subscriber_->Close(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  template <typename Observable>
  void Unregister(Observable& subject) {
    subscriber_->Close();
    subject.Unregister(subscriber_);
  }

 private:
  std::shared_ptr<Closable> subscriber_;
};

}  // namespace vask::observer::subscriber

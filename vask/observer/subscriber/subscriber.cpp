/*
 * Wraps callbacks as subscribers with random ids: a plain one that forwards values, and a closable
 * one that can be shut down while other threads are calling it. The closable one records the
 * calling thread under its mutex, runs the callback outside the mutex, then removes the record.
 * Close sets a flag under that mutex and waits until the records left belong to its own thread.
 */
#include "vask/observer/subscriber/subscriber.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/uuid/random_generator.hpp>

namespace vask::observer::subscriber {
namespace {

boost::uuids::uuid RandomID() {
  // The generator is shared by all threads and is not thread-safe by itself, so it is used under a
  // lock.
  static std::mutex mu;
  static boost::uuids::random_generator generator;
  std::lock_guard lock(mu);
  return generator();
}

class CallbackSubscriber final : public Subscriber {
 public:
  explicit CallbackSubscriber(Callback callback) : id_(RandomID()), callback_(std::move(callback)) {}
  boost::uuids::uuid ID() const override { return id_; }
  void Invoke(const std::any& value) override {
    if (callback_) callback_(value);
  }

 private:
  const boost::uuids::uuid id_;
  const Callback callback_;
};

}  // namespace

std::shared_ptr<Subscriber> New(Callback callback) { return std::make_shared<CallbackSubscriber>(std::move(callback)); }

struct Closable::State {
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  // Threads inside the callback, one entry per call under way.
  std::multiset<std::thread::id> calling;
};

Closable::Closable(Callback callback)
    : id_(RandomID()), callback_(std::move(callback)), state_(std::make_unique<State>()) {}

Closable::~Closable() = default;

void Closable::Invoke(const std::any& value) {
  const auto self = std::this_thread::get_id();
  {
    // The closed check and the insert share one critical section. Split, they would let Close find
    // no calls and return just before this one starts.
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->calling.insert(self);
  }
  // A destructor does the removal, so a callback that throws does not leave Close waiting forever.
  struct Leave {
    State& s;
    std::thread::id self;
    ~Leave() {
      std::lock_guard lock(s.mu);
      // Erasing by iterator removes one entry. Erasing by key would also drop the outer calls of a
      // thread that invokes recursively.
      s.calling.erase(s.calling.find(self));
      // Notified under the lock, so a thread in Close cannot return, and let the state be freed,
      // before the notification is done.
      s.idle.notify_all();
    }
  } leave{*state_, self};
  if (callback_) callback_(value);
}

bool Closable::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void Closable::Close() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  // A callback that closes its own subscription waits for nobody but others.
  state_->idle.wait(lock, [&] { return state_->calling.size() == state_->calling.count(self); });
}

std::shared_ptr<Closable> NewClosable(Callback callback) { return std::make_shared<Closable>(std::move(callback)); }

}  // namespace vask::observer::subscriber

#include "vask/observer/subscriber/subscriber.h"

#include <mutex>

#include <boost/uuid/random_generator.hpp>

namespace vask::observer::subscriber {
namespace {

boost::uuids::uuid RandomID() {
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

}  // namespace vask::observer::subscriber

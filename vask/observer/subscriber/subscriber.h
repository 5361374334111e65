#pragma once

#include <any>
#include <functional>
#include <memory>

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
};

// A subscriber calling `callback`, with a fresh random (version 4) id.
std::shared_ptr<Subscriber> New(Callback callback);

}  // namespace vask::observer::subscriber

#include "internal/storage/event_bus.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace sundrel::storage {
namespace {

class MapEventBus final : public EventBus {
 public:
  std::shared_ptr<vask::observer::subject::Observable> Observable(std::string_view name) const override {
    if (auto s = Find(name)) return s;
    return vask::observer::subject::New();
  }

 protected:
  void AddSubjectWith(std::string_view name, const std::function<std::shared_ptr<Subject>()>& make) override {
    std::unique_lock lock(mu_);
    if (subjects_.find(name) != subjects_.end()) return;
    subjects_.emplace(std::string(name), make());
  }

  void PublishWith(std::string_view name, const std::function<void(Subject&)>& update) override {
    // Subjects are never removed, so the subject may be used after the
    // lock is released; subscribers then run without any lock of the bus.
    if (auto s = Find(name)) update(*s);
  }

 private:
  std::shared_ptr<Subject> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = subjects_.find(name);
    return it == subjects_.end() ? nullptr : it->second;
  }

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Subject>, std::less<>> subjects_;
};

}  // namespace

std::shared_ptr<EventBus> NewEventBus() { return std::make_shared<MapEventBus>(); }

}  // namespace sundrel::storage

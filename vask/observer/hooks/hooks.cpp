#include "vask/observer/hooks/hooks.h"

#include <algorithm>

namespace vask::observer::hooks {
namespace detail {

void Registry::Append(std::vector<Entry> entries) {
  std::lock_guard lock(mu_);
  for (auto& e : entries) entries_.push_back(std::move(e));
}

void Registry::Remove(const Entry& entry) {
  Entry removed;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e->ID() == entry->ID(); });
  if (it == entries_.end()) return;
  removed = std::move(*it);
  entries_.erase(it);
}

std::vector<Entry> Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<Entry> Registry::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(entries_, {});
}

std::size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace detail

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Reset();
    registrations_ = std::exchange(other.registrations_, {});
  }
  return *this;
}

void Handle::Reset() {
  auto registrations = std::exchange(registrations_, {});
  for (auto it = registrations.rbegin(); it != registrations.rend(); ++it) {
    // Out of the list first, so no later snapshot holds it; then wait for
    // the calls of earlier snapshots (a call on this thread excepted).
    // A hook no list or call holds any more cannot run.
    auto entry = it->entry.lock();
    if (!entry) continue;
    if (auto list = it->list.lock()) list->Remove(entry);
    entry->Close();
  }
}

void Handle::Adopt(Handle&& other) {
  if (this == &other) return;
  auto taken = std::exchange(other.registrations_, {});
  for (auto& r : taken) registrations_.push_back(std::move(r));
}

}  // namespace vask::observer::hooks

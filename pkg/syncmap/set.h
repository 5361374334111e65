#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace sundrel::syncmap {

// A set shared between tasks. Membership tests run side by side; changes
// take the lock alone.
template <typename T, typename Hash = std::hash<T>>
class Set {
 public:
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  void Add(const T& item) {
    std::unique_lock lock(mu_);
    data_.insert(item);
  }
  void Remove(const T& item) {
    std::unique_lock lock(mu_);
    data_.erase(item);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    data_ = {};
  }
  bool Contains(const T& item) const {
    std::shared_lock lock(mu_);
    return data_.contains(item);
  }
  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return data_.size();
  }
  // Every element, in no particular order.
  std::vector<T> Items() const {
    std::shared_lock lock(mu_);
    return std::vector<T>(data_.begin(), data_.end());
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<T, Hash> data_;
};

template <typename T, typename Hash = std::hash<T>>
Set<T, Hash> NewSet() {
  return {};
}

}  // namespace sundrel::syncmap

#pragma once

// A small least-recently-used cache whose entries expire a fixed time after
// they were added, safe for use from several threads. Values leave the cache
// by expiry, eviction, Remove or Clear; a value that is a shared owner keeps
// its object alive for whoever still holds a copy.
//
//   ExpiringLRU<std::string, std::string> names(32, std::chrono::seconds(10), [] { return clock.Now(); });
//   names.Add(id, "Ada Lovelace");
//   if (auto name = names.Get(id)) use(*name);

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace sundrel::expiringlru {

template <typename K, typename V>
class ExpiringLRU {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  ExpiringLRU(std::size_t capacity, std::chrono::steady_clock::duration ttl, Now now)
      : capacity_(capacity), ttl_(ttl), now_(std::move(now)) {}

  // The value while it is fresh; an expired entry is dropped.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (now_() >= it->second->expires) {
      entries_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->value;
  }

  // Adds or replaces; the expiry counts from now. The least recently used
  // entry goes when the cache is full: true when one had to go.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    const TimePoint expires = now_() + ttl_;
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expires = expires;
      entries_.splice(entries_.begin(), entries_, it->second);
      return false;
    }
    entries_.push_front(Entry{key, std::move(value), expires});
    index_[key] = entries_.begin();
    bool dropped = false;
    while (entries_.size() > capacity_) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
      dropped = true;
    }
    return dropped;
  }

  // Takes the entry out; its value, fresh or not, when it was there.
  std::optional<V> Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second->value));
    entries_.erase(it->second);
    index_.erase(it);
    return out;
  }

  // Takes the entry out; its value only when it was still fresh (a value
  // taken once is never handed out again).
  std::optional<V> Take(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const bool fresh = now_() < it->second->expires;
    std::optional<V> out(std::move(it->second->value));
    entries_.erase(it->second);
    index_.erase(it);
    if (!fresh) return std::nullopt;
    return out;
  }

  // Drops the entries whose time has passed; how many went.
  std::size_t RemoveExpired() {
    std::lock_guard lock(mu_);
    const TimePoint now = now_();
    return EraseWhere([now](const Entry& e) { return now >= e.expires; });
  }

  // Drops the entries, fresh or not, for which pred(key, value) holds; how
  // many went.
  template <typename Pred>
  std::size_t RemoveIf(const Pred& pred) {
    std::lock_guard lock(mu_);
    return EraseWhere([&pred](const Entry& e) { return pred(e.key, e.value); });
  }

  // Drops every entry.
  void Clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    entries_.clear();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    TimePoint expires;
  };

  // With the lock held.
  template <typename Match>
  std::size_t EraseWhere(const Match& match) {
    std::size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (match(*it)) {
        index_.erase(it->key);
        it = entries_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration ttl_;
  Now now_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace sundrel::expiringlru

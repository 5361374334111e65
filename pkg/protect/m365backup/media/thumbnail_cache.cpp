#include "pkg/protect/m365backup/media/thumbnail_cache.h"

#include <algorithm>

#include <fmt/format.h>

namespace sundrel::protect::m365backup::media {
namespace {

std::string KeyOf(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                  std::uint64_t version) {
  return fmt::format("{}:{}:{}:{}", task_id, user_id, item_id, version);
}

}  // namespace

ThumbnailCache::ThumbnailCache(std::size_t capacity, std::chrono::steady_clock::duration ttl, Clock now)
    : capacity_(capacity), ttl_(ttl), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::string> ThumbnailCache::Get(const std::string& task_id, const std::string& user_id,
                                               const std::string& item_id, std::uint64_t version) {
  std::lock_guard lock(mu_);
  auto it = index_.find(KeyOf(task_id, user_id, item_id, version));
  if (it == index_.end()) return std::nullopt;
  if (now_() >= it->second->expires) {
    entries_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->bytes;
}

bool ThumbnailCache::Add(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                         std::uint64_t version, std::string bytes) {
  std::string key = KeyOf(task_id, user_id, item_id, version);
  std::lock_guard lock(mu_);
  const auto expires = now_() + ttl_;
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->bytes = std::move(bytes);
    it->second->expires = expires;
    entries_.splice(entries_.begin(), entries_, it->second);
    return false;
  }
  entries_.push_front(Entry{key, task_id, std::move(bytes), expires});
  index_[std::move(key)] = entries_.begin();
  bool dropped = false;
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().key);
    entries_.pop_back();
    dropped = true;
  }
  return dropped;
}

std::size_t ThumbnailCache::RemoveTasks(const std::vector<std::string>& task_ids) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (std::find(task_ids.begin(), task_ids.end(), it->task_id) == task_ids.end()) {
      ++it;
      continue;
    }
    index_.erase(it->key);
    it = entries_.erase(it);
    ++n;
  }
  return n;
}

std::size_t ThumbnailCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace sundrel::protect::m365backup::media

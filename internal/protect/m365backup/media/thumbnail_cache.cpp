/*
 * Keeps thumbnail bytes in an expiring LRU cache that does the storing, ageing and evicting
 * itself. Lookups and stores go through one text key built from all four identifiers. The task id
 * is also kept beside the bytes, so dropping whole tasks compares that field instead of taking
 * keys apart.
 */
#include "internal/protect/m365backup/media/thumbnail_cache.h"

#include <algorithm>

#include <fmt/format.h>

namespace sundrel::protect::m365backup::media {
namespace {

std::string KeyOf(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                  std::uint64_t version) {
  return fmt::format("{}:{}:{}:{}", task_id, user_id, item_id, version);
}

}  // namespace

// An empty clock falls back to steady_clock; tests pass their own to control time.
ThumbnailCache::ThumbnailCache(std::size_t capacity, std::chrono::steady_clock::duration ttl, Clock now)
    : cache_(capacity, ttl, now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::string> ThumbnailCache::Get(const std::string& task_id, const std::string& user_id,
                                               const std::string& item_id, std::uint64_t version) {
  auto stored = cache_.Get(KeyOf(task_id, user_id, item_id, version));
  if (!stored) return std::nullopt;
  return std::move(stored->bytes);
}

bool ThumbnailCache::Add(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                         std::uint64_t version, std::string bytes) {
  return cache_.Add(KeyOf(task_id, user_id, item_id, version), Stored{task_id, std::move(bytes)});
}

// Runs one predicate over the entries; an empty list matches none and returns 0.
std::size_t ThumbnailCache::RemoveTasks(const std::vector<std::string>& task_ids) {
  return cache_.RemoveIf([&task_ids](const std::string&, const Stored& s) {
    return std::find(task_ids.begin(), task_ids.end(), s.task_id) != task_ids.end();
  });
}

std::size_t ThumbnailCache::Size() { return cache_.Size(); }

}  // namespace sundrel::protect::m365backup::media

#pragma once

// Generated thumbnails kept in memory: at most 1024, each for an hour
// after it was stored (reading does not extend it), the least recently
// used dropped first when full. Keyed by task, user, item and browse
// version, so the thumbnails of one task can be dropped together. Safe for
// concurrent use.
//
//   ThumbnailCache cache;
//   cache.Add(task_id, user_id, item_id, 3, jpeg);
//   if (auto bytes = cache.Get(task_id, user_id, item_id, 3)) serve(*bytes);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/expiringlru/expiring_lru.h"

namespace sundrel::protect::m365backup::media {

inline constexpr std::size_t kThumbnailCacheSize = 1024;
inline constexpr std::chrono::hours kThumbnailCacheTTL{1};

class ThumbnailCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ThumbnailCache(std::size_t capacity = kThumbnailCacheSize,
                          std::chrono::steady_clock::duration ttl = kThumbnailCacheTTL, Clock now = {});

  std::optional<std::string> Get(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                                 std::uint64_t version);
  // Stores (or restores, restarting the hour); true when an older entry
  // had to be dropped for room.
  bool Add(const std::string& task_id, const std::string& user_id, const std::string& item_id, std::uint64_t version,
           std::string bytes);
  // Drops every thumbnail of the tasks; how many went.
  std::size_t RemoveTasks(const std::vector<std::string>& task_ids);
  std::size_t Size();

 private:
  struct Stored {
    std::string task_id;
    std::string bytes;
  };
  expiringlru::ExpiringLRU<std::string, Stored> cache_;
};

}  // namespace sundrel::protect::m365backup::media

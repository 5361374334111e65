#pragma once

// The names of large folders whose entries have not changed for a while,
// kept between listing requests in byte order: a page in name order then
// costs the status of its own entries, not a read of the whole folder.
// A folder's entries are the same as when they were kept while its inode,
// modification time and change time are: adding, removing or renaming an
// entry moves both times. A time moves only in steps of the clock's tick,
// so a folder is kept only when both times lie `settle` or more before the
// read began; a change after the read then always gives other times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/model/basic.h"

namespace sundrel::filebrowser {

struct FolderStamp {
  std::uint64_t inode = 0;
  model::Time m_time{};
  model::Time c_time{};
  bool operator==(const FolderStamp&) const = default;
};

class FolderNames {
 public:
  using Names = std::vector<std::string>;
  // Folders of fewer entries are read each time: reading them costs little.
  static constexpr std::size_t kMinEntries = 1'000;

  // At most `max_entries` names over all kept folders; the folder used
  // longest ago goes first.
  FolderNames(std::size_t max_entries, std::chrono::nanoseconds settle);

  // The names kept for `key` while its folder still has `stamp`.
  std::shared_ptr<const Names> Find(const std::string& key, const FolderStamp& stamp);
  // Whether a read that began at `read_start` of a folder with `stamp` may
  // be kept.
  bool Settled(const FolderStamp& stamp, model::Time read_start) const;
  // Keeps `names` (in byte order) for `key`, replacing what was kept; a
  // folder too small or too large is not kept.
  void Keep(const std::string& key, const FolderStamp& stamp, std::shared_ptr<const Names> names);
  void Drop(const std::string& key);
  std::size_t KeptEntries() const;

 private:
  struct Kept {
    FolderStamp stamp;
    std::shared_ptr<const Names> names;
    std::uint64_t used = 0;
  };
  void DropLocked(std::map<std::string, Kept>::iterator it);

  const std::size_t max_entries_;
  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;
  std::map<std::string, Kept> kept_;
  std::size_t entries_ = 0;
  std::uint64_t uses_ = 0;
};

}  // namespace sundrel::filebrowser

/*
 * Caches the name lists of large folders, each under a key with the stamp it was read at. Find
 * compares stamps and forgets a list whose folder has changed. Keep does not ask Settled itself,
 * so callers must do so first. A running total of names bounds the cache, and a use counter picks
 * what goes.
 */
#include "internal/filebrowser/folder_names.h"

#include <utility>

namespace sundrel::filebrowser {

FolderNames::FolderNames(std::size_t max_entries, std::chrono::nanoseconds settle)
    : max_entries_(max_entries), settle_(settle) {}

std::shared_ptr<const FolderNames::Names> FolderNames::Find(const std::string& key, const FolderStamp& stamp) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  if (!(it->second.stamp == stamp)) {
    DropLocked(it);
    return nullptr;
  }
  it->second.used = ++uses_;
  return it->second.names;
}

bool FolderNames::Settled(const FolderStamp& stamp, model::Time read_start) const {
  // Both comparisons are strict: with a settle time of 2 s and a read begun at 100 s, a change at
  // 98 s is still too recent.
  const auto settled_before = read_start - std::chrono::duration_cast<model::Time::duration>(settle_);
  return stamp.c_time < settled_before && stamp.m_time < settled_before;
}

void FolderNames::Keep(const std::string& key, const FolderStamp& stamp, std::shared_ptr<const Names> names) {
  std::lock_guard lock(mu_);
  if (auto it = kept_.find(key); it != kept_.end()) DropLocked(it);
  // Checked before making room, so a list that cannot be kept pushes no other folder out.
  if (!names || names->size() < kMinEntries || names->size() > max_entries_) return;
  while (entries_ + names->size() > max_entries_ && !kept_.empty()) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    DropLocked(oldest);
  }
  entries_ += names->size();
  kept_.emplace(key, Kept{stamp, std::move(names), ++uses_});
}

void FolderNames::Drop(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = kept_.find(key); it != kept_.end()) DropLocked(it);
}

std::size_t FolderNames::KeptEntries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

void FolderNames::DropLocked(std::map<std::string, Kept>::iterator it) {
  entries_ -= it->second.names->size();
  kept_.erase(it);
}

}  // namespace sundrel::filebrowser

#include "internal/filebrowser/folder_keys.h"

#include <utility>

namespace sundrel::filebrowser {

std::shared_ptr<const FolderKeys::Index> FolderKeys::FindIndex(const std::string& order,
                                                               const std::vector<std::uint32_t>& owner_ranks) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(order);
  if (it == indices_.end() || it->second.index->owner_ranks != owner_ranks) return nullptr;
  it->second.used = ++uses_;
  return it->second.index;
}

std::shared_ptr<const FolderKeys::Index> FolderKeys::KeepIndex(const std::string& order,
                                                               std::shared_ptr<const Index> index) const {
  std::lock_guard lock(mu_);
  if (auto it = indices_.find(order); it != indices_.end()) {
    if (it->second.index->owner_ranks == index->owner_ranks) {
      it->second.used = ++uses_;
      return it->second.index;
    }
    indices_.erase(it);
  }
  while (indices_.size() >= kMaxIndices) {
    auto oldest = indices_.begin();
    for (auto it = indices_.begin(); it != indices_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    indices_.erase(oldest);
  }
  indices_.emplace(order, Kept{index, ++uses_});
  return index;
}

std::shared_ptr<const FolderKeys::Deleters> FolderKeys::FindDeleters() const {
  std::lock_guard lock(mu_);
  return deleters_;
}

std::shared_ptr<const FolderKeys::Deleters> FolderKeys::KeepDeleters(std::shared_ptr<const Deleters> deleters) const {
  std::lock_guard lock(mu_);
  if (!deleters_) deleters_ = std::move(deleters);
  return deleters_;
}

KeptFolderKeys::KeptFolderKeys(std::size_t max_entries, fswatcher::FolderChanges& changes)
    : max_entries_(max_entries), changes_(changes) {}

KeptFolderKeys::~KeptFolderKeys() {
  std::lock_guard lock(mu_);
  while (!kept_.empty()) DropLocked(kept_.begin());
}

std::shared_ptr<const FolderKeys> KeptFolderKeys::Find(const std::string& key, const FolderStamp& stamp) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  if (!(it->second.stamp == stamp) || !changes_.Unchanged(it->second.mark)) {
    DropLocked(it);
    return nullptr;
  }
  it->second.used = ++uses_;
  return it->second.keys;
}

bool KeptFolderKeys::Keep(const std::string& key, const FolderStamp& stamp, fswatcher::FolderChanges::Mark mark,
                          std::shared_ptr<const FolderKeys> keys) {
  std::lock_guard lock(mu_);
  if (auto it = kept_.find(key); it != kept_.end()) DropLocked(it);
  const std::size_t n = keys ? keys->names.size() : 0;
  if (n < FolderNames::kMinEntries || n > max_entries_ || !changes_.Unchanged(mark)) {
    changes_.Unwatch(mark);
    return false;
  }
  while (entries_ + n > max_entries_ && !kept_.empty()) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    DropLocked(oldest);
  }
  entries_ += n;
  kept_.emplace(key, Kept{stamp, mark, std::move(keys), ++uses_});
  return true;
}

void KeptFolderKeys::Drop(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = kept_.find(key); it != kept_.end()) DropLocked(it);
}

std::size_t KeptFolderKeys::KeptEntries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool KeptFolderKeys::BeginFill(const std::string& key) {
  std::lock_guard lock(mu_);
  return filling_.insert(key).second;
}

void KeptFolderKeys::EndFill(const std::string& key) {
  std::lock_guard lock(mu_);
  filling_.erase(key);
}

void KeptFolderKeys::DropLocked(std::map<std::string, Kept>::iterator it) {
  entries_ -= it->second.keys->names.size();
  changes_.Unwatch(it->second.mark);
  kept_.erase(it);
}

}  // namespace sundrel::filebrowser

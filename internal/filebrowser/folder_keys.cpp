/*
 * Keeps the sort keys of large folders, with their per-order indices, between requests. FolderKeys
 * caches indices and deleters inside otherwise constant keys, under its own mutex. KeptFolderKeys
 * maps a folder to its keys and a change log mark: Find tells whether they are current,
 * ChangesSince hands out the events since the mark, and Replace puts in the updated keys. Shared
 * pointers let a request go on using keys or an index that has been dropped meanwhile.
 */
#include "internal/filebrowser/folder_keys.h"

#include <utility>

namespace sundrel::filebrowser {

std::shared_ptr<const FolderKeys::Index> FolderKeys::FindIndex(const std::string& order,
                                                               const std::vector<std::uint32_t>& owner_ranks) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(order);
  // An index built with other owner ranks is passed over but left in place; KeepIndex replaces it
  // when the new one arrives.
  if (it == indices_.end() || it->second.index->owner_ranks != owner_ranks) return nullptr;
  it->second.used = ++uses_;
  return it->second.index;
}

std::shared_ptr<const FolderKeys::Index> FolderKeys::KeepIndex(const std::string& order,
                                                               std::shared_ptr<const Index> index) const {
  std::lock_guard lock(mu_);
  if (auto it = indices_.find(order); it != indices_.end()) {
    // Two requests may build the same index at once; the later one gets the first one's copy and
    // its own is let go.
    if (it->second.index->owner_ranks == index->owner_ranks) {
      it->second.used = ++uses_;
      return it->second.index;
    }
    indices_.erase(it);
  }
  // Makes room before adding: with 8 kept, the one with the lowest use number goes, leaving 7 and
  // the new one.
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

std::vector<std::pair<std::string, std::shared_ptr<const FolderKeys::Index>>> FolderKeys::Indices() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<const Index>>> out;
  out.reserve(indices_.size());
  for (const auto& [order, kept] : indices_) out.emplace_back(order, kept.index);
  return out;
}

std::shared_ptr<const FolderKeys::Deleters> FolderKeys::FindDeleters() const {
  std::lock_guard lock(mu_);
  return deleters_;
}

std::shared_ptr<const FolderKeys::Deleters> FolderKeys::KeepDeleters(std::shared_ptr<const Deleters> deleters) const {
  std::lock_guard lock(mu_);
  // The first set kept stays for the life of these keys; later callers get that one back.
  if (!deleters_) deleters_ = std::move(deleters);
  return deleters_;
}

KeptFolderKeys::KeptFolderKeys(std::size_t max_entries, fswatcher::FolderChanges& changes)
    : max_entries_(max_entries), changes_(changes) {}

// Dropping each folder releases its mark, so the change log must outlive this object.
KeptFolderKeys::~KeptFolderKeys() {
  std::lock_guard lock(mu_);
  while (!kept_.empty()) DropLocked(kept_.begin());
}

std::optional<KeptFolderKeys::Found> KeptFolderKeys::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  it->second.used = ++uses_;
  // While a request brings the keys up to date, the mark may have moved past
  // changes the keys do not show yet.
  const bool unchanged = filling_.count(key) == 0 && changes_.Unchanged(it->second.mark);
  return Found{it->second.keys, it->second.stamp, it->second.mark, unchanged};
}

std::optional<fswatcher::FolderChanges::Changes> KeptFolderKeys::ChangesSince(const std::string& key,
                                                                             const FolderKeys* keys) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  // Keys are told apart by address: if another request has put in newer ones, the caller gets
  // nothing and those stay.
  if (it == kept_.end() || it->second.keys.get() != keys) return std::nullopt;
  std::optional<fswatcher::FolderChanges::Changes> changes = changes_.ChangesSince(it->second.mark);
  if (!changes) {
    DropLocked(it);
    return std::nullopt;
  }
  // From here the log no longer counts these events as new, so the caller must bring them into the
  // keys with Replace, or Drop the keys. A fill open meanwhile makes Find report the keys as
  // changed.
  it->second.mark = changes->mark;
  return changes;
}

bool KeptFolderKeys::Replace(const std::string& key, const FolderKeys* old, std::shared_ptr<const FolderKeys> keys,
                             const FolderStamp& stamp) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end() || it->second.keys.get() != old) return false;
  const std::size_t n = keys->names.size();
  if (n < FolderNames::kMinEntries || n > max_entries_) {
    DropLocked(it);
    return false;
  }
  // The old keys' entries are given back before room is made. With a limit of 3,000 and folders of
  // 1,200 and 1,500, growing the first to 1,600 makes 3,100, so the other folder goes. Passing the
  // key spares this folder, which keeps `it` valid.
  entries_ -= it->second.keys->names.size();
  MakeRoomLocked(n, &key);
  entries_ += n;
  it->second.keys = std::move(keys);
  it->second.stamp = stamp;
  it->second.used = ++uses_;
  return true;
}

bool KeptFolderKeys::Keep(const std::string& key, const FolderStamp& stamp, fswatcher::FolderChanges::Mark mark,
                          std::shared_ptr<const FolderKeys> keys) {
  std::lock_guard lock(mu_);
  // What was kept goes even when the new keys are then refused. Null keys count as 0 entries and
  // are refused too.
  if (auto it = kept_.find(key); it != kept_.end()) DropLocked(it);
  const std::size_t n = keys ? keys->names.size() : 0;
  // An event since the mark may have come after its entry was read, so the keys could miss it.
  if (n < FolderNames::kMinEntries || n > max_entries_ || !changes_.Unchanged(mark)) {
    changes_.Unwatch(mark);
    return false;
  }
  MakeRoomLocked(n, nullptr);
  entries_ += n;
  kept_.emplace(key, Kept{stamp, mark, std::move(keys), ++uses_});
  return true;
}

void KeptFolderKeys::MakeRoomLocked(std::size_t more, const std::string* keep) {
  while (entries_ + more > max_entries_) {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (keep && it->first == *keep) continue;
      if (oldest == kept_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == kept_.end()) return;
    DropLocked(oldest);
  }
}

void KeptFolderKeys::Drop(const std::string& key, const FolderKeys* only) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it != kept_.end() && (!only || it->second.keys.get() == only)) DropLocked(it);
}

std::size_t KeptFolderKeys::KeptEntries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool KeptFolderKeys::BeginFill(const std::string& key) {
  std::lock_guard lock(mu_);
  return filling_.insert(key).second;
}

// Only the request that got true from BeginFill may call this, and on every way out: a key left
// here makes Find report its folder as changed from then on.
void KeptFolderKeys::EndFill(const std::string& key) {
  std::lock_guard lock(mu_);
  filling_.erase(key);
}

// The caller holds mu_, and `it` is invalid afterwards. The count and the mark are read from the
// entry, so erasing it comes last.
void KeptFolderKeys::DropLocked(std::map<std::string, Kept>::iterator it) {
  entries_ -= it->second.keys->names.size();
  changes_.Unwatch(it->second.mark);
  kept_.erase(it);
}

}  // namespace sundrel::filebrowser

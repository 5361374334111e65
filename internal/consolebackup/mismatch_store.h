#pragma once

// Per storage pool, the mismatches found after a console restore (for
// example snapshots beyond the retention limit), until a user dismisses them.

#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "internal/consolebackup/mismatch_entry.h"

namespace sundrel::consolebackup {

template <class Details>
class MismatchStore {
 public:
  // Replaces the pool's entries: one per detail, each with a fresh random
  // id. An empty list removes the pool's entries.
  void Set(const std::string& pool_id, const std::string& reason, std::vector<Details> details) {
    std::vector<MismatchEntry<Details>> entries;
    for (auto& d : details) entries.push_back({NewID(), pool_id, reason, std::move(d)});
    std::unique_lock lock(mu_);
    if (entries.empty()) {
      by_pool_.erase(pool_id);
    } else {
      by_pool_[pool_id] = std::move(entries);
    }
  }
  // Every entry of every pool, pools in id order.
  std::vector<MismatchEntry<Details>> GetAll() const {
    std::shared_lock lock(mu_);
    std::vector<MismatchEntry<Details>> out;
    for (const auto& [pool, entries] : by_pool_) out.insert(out.end(), entries.begin(), entries.end());
    return out;
  }
  // Removes every entry; answers how many there were.
  std::size_t Dismiss() {
    std::unique_lock lock(mu_);
    std::size_t n = 0;
    for (const auto& [pool, entries] : by_pool_) n += entries.size();
    by_pool_.clear();
    return n;
  }

 private:
  static std::string NewID() {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  }
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<MismatchEntry<Details>>> by_pool_;
};

}  // namespace sundrel::consolebackup

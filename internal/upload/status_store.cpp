/*
 * Keeps upload states in a map and sweeps out ended ones as part of ordinary calls.
 * earliest_finish_ tells whether a sweep is due: until then CleanupLocked returns at once and Get
 * answers under the shared lock. CleanupLocked needs mu_ held exclusively, as it erases entries.
 */
#include "internal/upload/status_store.h"

#include <mutex>

namespace sundrel::upload {

std::string_view StatusText(UploadStatus s) {
  switch (s) {
    case UploadStatus::kProcessing: return "processing";
    case UploadStatus::kCompleted: return "completed";
    case UploadStatus::kFailed: return "failed";
  }
  return "processing";
}

StatusStore::StatusStore(Clock now) : now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

void StatusStore::Set(const std::string& upload_id, UploadStatus status, const std::string& owner_id) {
  const auto now = now_();
  std::unique_lock lock(mu_);
  CleanupLocked(now);
  auto [it, fresh] = entries_.try_emplace(upload_id);
  if (fresh) it->second.created_at = now;
  it->second.value.status = status;
  if (!owner_id.empty()) it->second.value.owner_id = owner_id;
  if (status != UploadStatus::kProcessing) {
    it->second.finished_at = now;
    if (!earliest_finish_ || now < *earliest_finish_) earliest_finish_ = now;
  }
}

std::optional<StatusEntry> StatusStore::Get(const std::string& upload_id) {
  const auto now = now_();
  {
    std::shared_lock lock(mu_);
    if (!earliest_finish_ || now - *earliest_finish_ < kStatusRetention) {
      auto it = entries_.find(upload_id);
      if (it == entries_.end()) return std::nullopt;
      return it->second.value;
    }
  }
  // A shared lock cannot be upgraded, so it was released first; the map may have changed in
  // between, hence the second lookup.
  std::unique_lock lock(mu_);
  CleanupLocked(now);
  auto it = entries_.find(upload_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.value;
}

void StatusStore::Cleanup() {
  const auto now = now_();
  std::unique_lock lock(mu_);
  // An age of exactly kStatusRetention passes the check in CleanupLocked, which then works out the
  // true value again.
  earliest_finish_ = now - kStatusRetention;  // forces the sweep
  CleanupLocked(now);
}

void StatusStore::CleanupLocked(std::chrono::system_clock::time_point now) {
  if (!earliest_finish_ || now - *earliest_finish_ < kStatusRetention) return;
  // Rebuilt from the survivors: with ends at 0:00 and 5:00, a sweep at 10:00 leaves 5:00.
  earliest_finish_.reset();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& finished = it->second.finished_at;
    if (finished && now - *finished >= kStatusRetention) {
      it = entries_.erase(it);
      continue;
    }
    if (finished && (!earliest_finish_ || *finished < *earliest_finish_)) earliest_finish_ = *finished;
    ++it;
  }
}

}  // namespace sundrel::upload

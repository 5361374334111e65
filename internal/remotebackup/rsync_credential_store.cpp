/*
 * Holds entries in a map guarded by mu_: Put stamps each with an expiry taken from clock_, and Get
 * compares it with the same clock. Expired entries leave through PurgeExpiredLocked, run by the
 * background thread's periodic Sweep or by a Put that finds the map full. stop_mu_ guards only the
 * stop flag and is not held together with mu_.
 */
#include "internal/remotebackup/rsync_credential_store.h"

#include <fmt/format.h>

#include "internal/model/uuid/uuid.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup {

RsyncCredentialStore::RsyncCredentialStore(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  sweeper_ = std::thread([this] {
    std::unique_lock lk(stop_mu_);
    while (!stop_cv_.wait_for(lk, kRsyncCredentialSweep, [this] { return stopped_; })) {
      // Released during the sweep so Stop can set the flag meanwhile; the predicate sees it before
      // the next wait.
      lk.unlock();
      Sweep();
      lk.lock();
    }
  });
}

RsyncCredentialStore::~RsyncCredentialStore() { Stop(); }

void RsyncCredentialStore::Stop() {
  {
    std::lock_guard lk(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable() && sweeper_.get_id() != std::this_thread::get_id()) sweeper_.join();
}

// The caller must hold mu_ exclusively. An entry expiring exactly now stays, matching Get.
void RsyncCredentialStore::PurgeExpiredLocked() {
  const auto now = clock_();
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at < now; });
}

void RsyncCredentialStore::Sweep() {
  std::unique_lock lk(mu_);
  PurgeExpiredLocked();
}

std::string RsyncCredentialStore::Put(const rsyncclient::RemoteConfig& cfg) {
  std::unique_lock lk(mu_);
  if (entries_.size() >= kRsyncCredentialMaxEntries) PurgeExpiredLocked();
  if (entries_.size() >= kRsyncCredentialMaxEntries) {
    throw vask::errors::Error(vask::errors::Kind::kUnavailable,
                              fmt::format("credential store is full (max {} entries)", kRsyncCredentialMaxEntries));
  }
  std::string id = std::string(kRsyncTempPrefix) + model::Uuid::NewRandom().String();
  entries_[id] = Entry{cfg, clock_() + kRsyncCredentialLifetime};
  return id;
}

std::optional<rsyncclient::RemoteConfig> RsyncCredentialStore::Get(const std::string& id) const {
  std::shared_lock lk(mu_);
  const auto it = entries_.find(id);
  // A shared lock forbids erasing here, so an expired entry is only reported as absent.
  if (it == entries_.end() || clock_() > it->second.expires_at) return std::nullopt;
  return it->second.cfg;
}

void RsyncCredentialStore::Delete(const std::string& id) {
  std::unique_lock lk(mu_);
  entries_.erase(id);
}

std::size_t RsyncCredentialStore::Size() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

}  // namespace sundrel::remotebackup

#pragma once

// The rsync credentials a user has just proved, kept in memory between
// connecting to a server and creating the backup task from it. Each lives 30
// minutes under an id "rsync-tmp-<uuid>", which is also the name of the
// temporary remote the task is created from; at most 128 are kept.
//
//   auto store = std::make_shared<RsyncCredentialStore>();
//   std::string id = store->Put(cfg);      // after a successful connection test
//   if (auto cfg = store->Get(id)) ...     // copies; none once expired
//   store->Stop();                         // at shutdown

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/rsyncclient/client.h"

namespace sundrel::remotebackup {

inline constexpr std::string_view kRsyncTempPrefix = "rsync-tmp-";
inline constexpr std::size_t kRsyncCredentialMaxEntries = 128;
inline constexpr std::chrono::seconds kRsyncCredentialLifetime{1800};
inline constexpr std::chrono::seconds kRsyncCredentialSweep{300};

class RsyncCredentialStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Starts the sweep; `clock` defaults to the system clock.
  explicit RsyncCredentialStore(Clock clock = nullptr);
  ~RsyncCredentialStore();
  RsyncCredentialStore(const RsyncCredentialStore&) = delete;
  RsyncCredentialStore& operator=(const RsyncCredentialStore&) = delete;

  // "credential store is full (max 128 entries)" when 128 live entries are
  // held.
  std::string Put(const rsyncclient::RemoteConfig& cfg);
  std::optional<rsyncclient::RemoteConfig> Get(const std::string& id) const;
  void Delete(const std::string& id);
  // Ends the sweep; later calls do nothing.
  void Stop();
  // Entries held, expired ones included until they are swept.
  std::size_t Size() const;
  // One sweep now.
  void Sweep();

 private:
  struct Entry {
    rsyncclient::RemoteConfig cfg;
    std::chrono::system_clock::time_point expires_at;
  };
  void PurgeExpiredLocked();

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread sweeper_;
};

}  // namespace sundrel::remotebackup

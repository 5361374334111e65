#pragma once

// The background jobs of the restore manager: each holds a stop source and
// its thread.

#include <memory>
#include <mutex>
#include <vector>

namespace sundrel::remotebackup::ncsbackup {

// Asks every job of the map to stop, then joins their threads (outside the
// lock, so the jobs can take it on their way out).
template <typename JobMap>
void StopAndJoin(std::mutex& mu, JobMap& jobs) {
  std::vector<typename JobMap::mapped_type> held;
  {
    std::lock_guard lk(mu);
    for (auto& [id, j] : jobs) {
      j->stop.request_stop();
      held.push_back(j);
    }
  }
  for (auto& j : held) {
    if (j->thread.joinable()) j->thread.join();
  }
}

}  // namespace sundrel::remotebackup::ncsbackup

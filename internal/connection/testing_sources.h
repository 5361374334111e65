/*
 * Gives tests settable sources for the connection counter: Set replaces the data and the interface
 * methods return copies of it. A mutex guards the lists, and call counters let a test tell a
 * cached answer from a fresh read.
 */
#pragma once

// Test sources of the hub keys, SMB sessions and NFS connections.

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "internal/connection/sources.h"

namespace sundrel::connection::testing {

// Keys "<user>_<forwarded for>_<platform>_<time>"; fewer than four parts
// do not parse.
class FakeWebClients final : public WebClients {
 public:
  void Set(std::vector<std::string> keys) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
  }
  std::vector<std::string> Clients() const override {
    ++calls;
    std::lock_guard lock(mu_);
    return keys_;
  }
  ClientInfo GetClientInfoFromKey(std::string_view key) const override {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t end = key.find('_', start);
      parts.emplace_back(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (parts.size() < 4) throw std::invalid_argument("bad key");
    return {parts[0], parts[1], parts[2]};
  }
  std::string GetUserIDFromKey(std::string_view key) const override { return GetClientInfoFromKey(key).user_id; }

  // Mutable because the const Clients() increments it, and atomic because that happens outside the
  // lock.
  mutable std::atomic<int> calls{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> keys_;
};

class FakeSessions final : public SambaSessionService, public NFSConnectionService {
 public:
  // Replaces both lists, so leaving out `nfs` clears the connections.
  void Set(std::vector<model::SambaSession> sessions, std::vector<std::string> nfs = {}) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
    nfs_ = std::move(nfs);
  }
  model::SambaSessionList SambaSessionList() override {
    ++calls;
    std::lock_guard lock(mu_);
    return {sessions_};
  }
  std::vector<std::string> NFSConnections() override {
    std::lock_guard lock(mu_);
    return nfs_;
  }
  // Counts SambaSessionList calls only, not NFSConnections.
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::vector<model::SambaSession> sessions_;
  std::vector<std::string> nfs_;
};

}  // namespace sundrel::connection::testing

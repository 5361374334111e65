#pragma once

// Task remotes for tests, kept in memory in place of the rclone daemon's
// stored configurations: every stored one is of kind "local"; other names
// get their kind from `kinds`. `on_type`, when set, runs at the start of
// every kind lookup (a test holds a caller there).

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/remotebackup/remote_config.h"
#include "pkg/rclone/client.h"

namespace sundrel::remotebackup::testing {

class MemoryRemotes final : public LocalServerConfigs, public RemoteTypeDetector {
 public:
  std::map<std::string, std::string> kinds;
  std::function<void()> on_type;

  model::LocalServerConfig GetConfig(const Ctx&, const std::string& name) override {
    std::lock_guard lk(mu_);
    const auto it = stored_.find(name);
    if (it == stored_.end()) throw rclone::ErrConfigNotFound();
    return it->second;
  }
  void CreateConfig(const Ctx&, const model::LocalServerConfig& cfg) override {
    std::lock_guard lk(mu_);
    stored_[cfg.name] = cfg;
  }
  void DeleteConfig(const Ctx&, const std::string& name) override {
    std::lock_guard lk(mu_);
    stored_.erase(name);
  }
  std::string GetRemoteType(const Ctx&, const std::string& name) override {
    if (on_type) on_type();
    std::lock_guard lk(mu_);
    if (stored_.contains(name)) return "local";
    const auto it = kinds.find(name);
    if (it == kinds.end()) throw rclone::ErrConfigNotFound();
    return it->second;
  }
  bool Has(const std::string& name) {
    std::lock_guard lk(mu_);
    return stored_.contains(name);
  }

 private:
  std::mutex mu_;
  std::map<std::string, model::LocalServerConfig> stored_;
};

}  // namespace sundrel::remotebackup::testing

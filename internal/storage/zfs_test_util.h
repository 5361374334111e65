#pragma once

// A bus for the ZFS cache tests that records every event of the names it
// was given, in publication order across names.

#include <stdlib.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/zfs_disk_cache.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage::testing {

class EventLog {
 public:
  EventLog() : bus_(NewEventBus()) {}

  template <typename T>
  void Record(std::string_view name) {
    bus_->AddSubject(name, T{});
    bus_->Observable(name)->Register(vask::observer::subscriber::New([this, n = std::string(name)](const std::any& v) {
      std::lock_guard lock(mu_);
      events_.emplace_back(n, v);
    }));
  }

  EventBus& Bus() { return *bus_; }

  // The names in order.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, v] : events_) out.push_back(n);
    return out;
  }
  // Every record published under `name`.
  template <typename T>
  std::vector<T> Of(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& [n, v] : events_) {
      if (n == name) out.push_back(std::any_cast<const T&>(v));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::shared_ptr<EventBus> bus_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::any>> events_;
};

// A hard disk in main bay `slot` with the by-id key "ata-D<slot>", as the
// stand-in's status documents name it.
inline std::shared_ptr<ZfsDisk> MainBayDisk(const std::string& slot, const std::string& smart = "optimal",
                                            const std::string& raid_group = "") {
  ZfsDiskFields f;
  f.slot_id = slot;
  f.slot_index = static_cast<std::uint32_t>(std::stoul(slot));
  f.enclosure_type = std::string(kEnclosureTypeMain);
  f.type = std::string(kDiskTypeHDD);
  f.dev_id.Store("ata-D" + slot);
  f.state_from_smart = smart;
  f.raid_group_id = raid_group;
  return NewZfsDisk(std::move(f));
}

// A pool tool on PATH that prints the status document of a file, in a
// temporary folder that goes with it; PATH is restored at the end.
class PoolToolOnPath {
 public:
  PoolToolOnPath() {
    char tmpl[] = "/tmp/zfs-pool-tool-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "bin");
    WriteStatus("{}");
    const auto tool = dir_ / "bin" / "zstgcore";
    std::ofstream(tool) << "#!/bin/sh\nexec cat " << (dir_ / "status.json").string() << "\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~PoolToolOnPath() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PoolToolOnPath(const PoolToolOnPath&) = delete;
  PoolToolOnPath& operator=(const PoolToolOnPath&) = delete;

  // What "zstgcore pool status" prints from now on.
  void WriteStatus(const std::string& text) const { std::ofstream(dir_ / "status.json") << text; }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace sundrel::storage::testing

/*
 * Prints a pool's stored read and write rates once per minute of the daemon's clock, or of the
 * system clock when there is no daemon client. The pool's entry is looked up before the header and
 * again for each report, so changed rates show up and a pool removed meanwhile ends the run with
 * status 1. The lock on the pool model is held only during a look-up, not while waiting.
 */
#include "platform/tool/zfs_iostat.h"

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/control/client.h"
#include "platform/control/zfs_pools.h"

namespace sundrel::platform::tool {

namespace {

// The pool's model entry, or null when it has none.
std::optional<nlohmann::json> PoolEntry(const control::Store& store, const std::string& pool) {
  control::ZfsPoolsLock lock(store.dir());
  const nlohmann::json doc = control::LoadZfsPools(store.dir());
  // The const operator[] needs an existing key, so each level is checked before it is read.
  if (!doc.contains("pools") || !doc["pools"].is_object() || !doc["pools"].contains(pool)) return std::nullopt;
  return doc["pools"][pool];
}

}  // namespace

int ZfsPoolIOStat(control::Store& store, const std::vector<std::string>& argv) {
  if (argv.size() < 3 || argv[0] != "zstgcore" || argv[1] != "pool" || argv[2] != "iostat") return -1;
  if (argv.size() != 6 || argv[3] != "-p" || argv[5] != "60") {
    std::cerr << "usage: zstgcore pool iostat -p POOL 60\n";
    return 2;
  }
  const std::string& pool = argv[4];
  if (!PoolEntry(store, pool)) {
    std::cerr << "cannot open '" << pool << "': no such pool\n";
    return 1;
  }
  auto client = control::Client::FromEnvironment();
  auto now = [&] { return client ? client->Clock().now : std::chrono::system_clock::now(); };
  std::cout << "pool alloc free read-ops write-ops read write" << std::endl;
  auto next = now() + std::chrono::seconds(60);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::chrono::system_clock::time_point at;
    try {
      at = now();
    } catch (const std::exception&) {
      continue;  // the daemon is busy or restarting: ask again
    }
    if (at < next) continue;
    // Counting on from the due time keeps the beat: when the clock jumps 180 s ahead, three lines
    // follow on successive polls.
    next += std::chrono::seconds(60);
    auto entry = PoolEntry(store, pool);
    if (!entry) {
      std::cerr << "cannot open '" << pool << "': no such pool\n";
      return 1;
    }
    const auto rates = entry->value("iostat", nlohmann::json::object());
    std::cout << pool << " 0 0 0 0 " << rates.value("read", std::uint64_t{0}) << " "
              << rates.value("write", std::uint64_t{0}) << std::endl;
  }
}

}  // namespace sundrel::platform::tool

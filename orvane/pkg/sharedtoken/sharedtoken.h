#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vask/meta/meta.h"

namespace orvane::sharedtoken {

// Settings of a shared token the console core makes.
struct Config {
  std::optional<std::int64_t> ttl;
  std::optional<int> max_connections;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Config", F("TTL", "ttl", &Config::ttl),
                              F("MaxConnections", "maxConnections", &Config::max_connections));
  }
  bool operator==(const Config&) const = default;

  // {"ttl": number or null, "maxConnections": number or null}.
  std::string String() const { return vask::meta::Marshal(*this); }
};

}  // namespace orvane::sharedtoken

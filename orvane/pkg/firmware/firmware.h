/*
 * Pairs a token with a release channel and maps both to their JSON keys, so that the record can be
 * encoded, decoded and compared.
 */
#pragma once

#include <string>

#include "vask/meta/meta.h"

namespace orvane::firmware {

struct Firmware {
  std::string token;
  std::string release_channel;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Firmware", F("Token", "token", &Firmware::token),
                              F("ReleaseChannel", "releaseChannel", &Firmware::release_channel));
  }
  bool operator==(const Firmware&) const = default;
};

}  // namespace orvane::firmware

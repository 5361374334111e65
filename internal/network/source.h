#pragma once

#include <optional>
#include <vector>

#include "orvane/pkg/network/network.h"

namespace sundrel::network {

// What the product reads of the framework's network manager (Manager in
// manager.h); tests hand in their own records.
class Source {
 public:
  virtual ~Source() = default;
  // The last reported description, or none before the console core has
  // reported one.
  virtual std::optional<orvane::network::Network> Network() const = 0;
  // Empty before the console core has reported them.
  virtual std::vector<orvane::network::ClientNetwork> ClientNetworks() const = 0;
};

}  // namespace sundrel::network

#pragma once

// A network source whose records the test sets.

#include <optional>
#include <vector>

#include "internal/network/source.h"

namespace sundrel::network {

class FakeSource : public Source {
 public:
  std::optional<orvane::network::Network> Network() const override { return network; }
  std::vector<orvane::network::ClientNetwork> ClientNetworks() const override { return clients; }
  std::optional<orvane::network::Network> network;
  std::vector<orvane::network::ClientNetwork> clients;
};

}  // namespace sundrel::network

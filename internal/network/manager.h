#pragma once

// The console's network picture as the console core reports it (its
// interfaces and client networks), one change hook, and the program's own
// IPv4 host networks for devices that must reach the console.
//
//   network::Manager m(core.Logger("NetworkManager"), ncore.Network(), ncore.ClientNetwork(),
//                      [&ncore] { return ncore.SysInfoSnapshot().sfp_aggregation; });
//   m.SetHook({.on_changed = [](const orvane::network::Network& n) { ... }});
//   m.Subscribe();
//   ...
//   m.Unsubscribe();
//
//   auto hosts = network::GetHosts();
//   auto offered = network::GetHostIPs(std::min<std::size_t>(4, hosts.size()), hosts, device_ip);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/network/source.h"
#include "orvane/pkg/network/network.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::network {

using orvane::network::ClientNetwork;
using orvane::network::Hook;
using orvane::network::Network;

// One IPv4 network of this host: the address as the system gives it (4
// bytes, or 16 in the IPv4-mapped form) and its mask (4 or 16 bytes).
struct HostNetwork {
  std::vector<std::uint8_t> ip;
  std::vector<std::uint8_t> mask;

  // The address in dotted form ("10.0.0.5").
  std::string IP() const;
  // Whether `address` (IPv4 text, or IPv4-mapped IPv6 text) lies in this
  // network; text that is not an address lies in none.
  bool Contains(const std::string& address) const;
};

// Every non-loopback IPv4 address of every interface, up or down, in the
// system's order; an interface whose addresses cannot be read is left out.
// Throws vask::errors::Error when the interfaces cannot be listed.
std::vector<HostNetwork> GetHosts();

// The addresses of the networks holding `device_ip` first, then the others,
// each group in the given order; the first n of them (all of them when n is
// larger than the list).
std::vector<std::string> GetHostIPs(std::size_t n, const std::vector<HostNetwork>& hosts, const std::string& device_ip);

class Manager : public Source {
 public:
  // Follows the console core client's network and client-network subjects,
  // which must outlive the manager; `sfp_aggregation` reads the client's
  // last system information.
  Manager(vask::logger::Logger logger, vask::observer::subject::Subject& network,
          vask::observer::subject::Subject& client_network, std::function<bool()> sfp_aggregation);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Follows the client's network and client-network subjects.
  void Subscribe();
  // Stops following them and forgets the hook and the network record (the
  // client networks keep their last value).
  void Unsubscribe();
  void SetHook(Hook hook);

  // The last record, or nothing before the first update and after
  // Unsubscribe.
  std::optional<orvane::network::Network> Network() const override;
  // Empty before the first update.
  std::vector<ClientNetwork> ClientNetworks() const override;
  // Whether the console aggregates its SFP ports; false before the first
  // system information.
  bool SFPAggregation() const;

 private:
  void OnNetworkChanged(const std::any& value);
  void OnClientNetworkChanged(const std::any& value);

  vask::logger::Logger logger_;
  vask::observer::subject::Subject& network_subject_;
  vask::observer::subject::Subject& client_network_subject_;
  std::function<bool()> sfp_aggregation_;
  mutable std::mutex mu_;
  std::shared_ptr<const Hook> hook_;
  std::vector<std::pair<std::shared_ptr<vask::observer::subject::Subscriber>, vask::observer::subject::Subject*>> subs_;
  std::shared_ptr<const orvane::network::Network> network_;
  std::shared_ptr<const std::vector<ClientNetwork>> client_networks_;
};

}  // namespace sundrel::network

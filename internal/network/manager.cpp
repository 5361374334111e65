/*
 * Lists the host's IPv4 networks, ranks its addresses by closeness to a device, and keeps the
 * latest values published by two subjects. GetHosts and GetHostIPs are free functions without
 * shared state. In Manager, Subscribe connects the handlers, which replace whole snapshots under
 * mu_, and the getters copy from those snapshots; Unsubscribe disconnects them again.
 */
#include "internal/network/manager.h"

#include "internal/network/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::network {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Copies the address in network byte order. Any family but AF_INET is read as IPv6, so the caller
// must rule out null pointers and other families first, as GetHosts does.
std::vector<std::uint8_t> Bytes(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {b, b + 4};
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return {b, b + 16};
}

// The IPv4 form of the address, or none for another family.
std::optional<Address> To4(const std::vector<std::uint8_t>& ip) {
  auto a = AddressFromBytes(ip);
  if (!a || a->len != 4) return std::nullopt;
  return a;
}

}  // namespace

std::string HostNetwork::IP() const {
  auto v4 = To4(ip);
  if (!v4) return {};
  return fmt::format("{}.{}.{}.{}", v4->bytes[0], v4->bytes[1], v4->bytes[2], v4->bytes[3]);
}

// False also when the text is no address or this network is not IPv4. The mask goes to InNetwork
// as stored, in either 4 or 16 bytes.
bool HostNetwork::Contains(const std::string& address) const {
  auto net = To4(ip);
  auto other = ParseAddress(address);
  return net && other && InNetwork(*net, mask, *other);
}

std::vector<HostNetwork> GetHosts() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) throw Error(Kind::kUnavailable, fmt::format("list network interfaces: {}", std::strerror(errno)));
  // The names are copied so that the system's list can be freed before any later return. They also
  // fix the result's order: the address list is scanned once per name, which keeps an interface's
  // addresses together.
  std::vector<std::string> order;
  for (auto* n = names; n->if_index != 0 || n->if_name != nullptr; ++n) order.emplace_back(n->if_name);
  ::if_freenameindex(names);

  ifaddrs* addrs = nullptr;
  // Without the address list no interface's addresses can be read: each is
  // left out, as one whose addresses fail.
  if (::getifaddrs(&addrs) != 0) return {};
  std::vector<HostNetwork> out;
  for (const auto& name : order) {
    for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || name != a->ifa_name) continue;
      // getifaddrs may give an entry without an address or mask, and Bytes would dereference the
      // null pointer.
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
      const int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      HostNetwork h{Bytes(a->ifa_addr), Bytes(a->ifa_netmask)};
      // Only IPv4 networks count, loopback ones not.
      auto v4 = To4(h.ip);
      if (!v4 || v4->bytes[0] == 127) continue;
      out.push_back(std::move(h));
    }
  }
  ::freeifaddrs(addrs);
  return out;
}

// Hosts whose network contains the device come first, each group in its given order. With fewer
// than n hosts all are returned; an unreadable device address puts every host in the second group.
std::vector<std::string> GetHostIPs(std::size_t n, const std::vector<HostNetwork>& hosts, const std::string& device_ip) {
  std::vector<std::string> near;
  std::vector<std::string> far;
  for (const auto& h : hosts) (h.Contains(device_ip) ? near : far).push_back(h.IP());
  near.insert(near.end(), far.begin(), far.end());
  if (near.size() > n) near.resize(n);
  return near;
}

Manager::Manager(vask::logger::Logger logger, vask::observer::subject::Subject& network,
                 vask::observer::subject::Subject& client_network, std::function<bool()> sfp_aggregation)
    : logger_(std::move(logger)),
      network_subject_(network),
      client_network_subject_(client_network),
      sfp_aggregation_(std::move(sfp_aggregation)) {}

// The subscribers' callbacks capture `this`, so they are unregistered before the members go away.
Manager::~Manager() { Unsubscribe(); }

void Manager::Subscribe() {
  auto on_network = vask::observer::subscriber::New([this](const std::any& v) { OnNetworkChanged(v); });
  auto on_client = vask::observer::subscriber::New([this](const std::any& v) { OnClientNetworkChanged(v); });
  {
    std::lock_guard lock(mu_);
    subs_.emplace_back(on_network, &network_subject_);
    subs_.emplace_back(on_client, &client_network_subject_);
  }
  // Registered after mu_ is released, so a notification arriving during registration can take the
  // lock in its handler.
  network_subject_.Register(on_network);
  client_network_subject_.Register(on_client);
}

void Manager::Unsubscribe() {
  decltype(subs_) subs;
  {
    std::lock_guard lock(mu_);
    // Taking the list out under the lock makes a repeated call, such as the destructor's after an
    // explicit one, find nothing to unregister. The subjects are then called without the lock.
    subs.swap(subs_);
    hook_.reset();
    network_.reset();
  }
  for (auto& [subscriber, subject] : subs) subject->Unregister(subscriber);
}

void Manager::SetHook(Hook hook) {
  // Held by shared pointer so that a notification already under way can finish with the old hook
  // while a new one is put in place.
  auto h = std::make_shared<const Hook>(std::move(hook));
  std::lock_guard lock(mu_);
  hook_ = std::move(h);
}

std::optional<orvane::network::Network> Manager::Network() const {
  std::lock_guard lock(mu_);
  if (!network_) return std::nullopt;
  return *network_;
}

std::vector<ClientNetwork> Manager::ClientNetworks() const {
  std::lock_guard lock(mu_);
  // Empty until the first client notification has arrived.
  return client_networks_ ? *client_networks_ : std::vector<ClientNetwork>{};
}

bool Manager::SFPAggregation() const { return sfp_aggregation_(); }

void Manager::OnNetworkChanged(const std::any& value) {
  logger_.Debug("Network on changed.");
  auto record = std::make_shared<orvane::network::Network>();
  // The pointer form of any_cast gives null for another type instead of throwing. The record then
  // stays empty but still replaces the previous one and reaches the hook.
  if (const auto* n = std::any_cast<orvane::network::Network>(&value)) record->interfaces = n->interfaces;
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(mu_);
    network_ = record;
    hook = hook_;
  }
  // Runs outside the lock, so the hook may itself call Network() or SetHook().
  if (hook && hook->on_changed) hook->on_changed(*record);
}

void Manager::OnClientNetworkChanged(const std::any& value) {
  logger_.Debug("ClientNetwork on changed.");
  auto list = std::make_shared<std::vector<ClientNetwork>>();
  // The list is filled before locking, so mu_ is held only for the pointer swap; a value of
  // another type leaves an empty list.
  if (const auto* l = std::any_cast<std::vector<ClientNetwork>>(&value)) *list = *l;
  std::lock_guard lock(mu_);
  client_networks_ = std::move(list);
}

}  // namespace sundrel::network

#include "orvane/internal/network/manager.h"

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

namespace orvane::internal::network {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The IPv4 form of a 4-byte address or of a 16-byte IPv4-mapped one.
std::optional<std::array<std::uint8_t, 4>> To4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.begin())) {
    return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> Parse4(const std::string& text) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  std::vector<std::uint8_t> v6(16);
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return To4(v6);
  return std::nullopt;
}

std::vector<std::uint8_t> Bytes(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {b, b + 4};
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return {b, b + 16};
}

bool IsLoopback(const std::vector<std::uint8_t>& ip) {
  if (auto v4 = To4(ip)) return (*v4)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::equal(kLoopback6.begin(), kLoopback6.end(), ip.begin());
}

}  // namespace

std::string HostNetwork::IP() const {
  auto v4 = To4(ip);
  if (!v4) return {};
  return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
}

bool HostNetwork::Contains(const std::string& address) const {
  auto net = To4(ip);
  auto other = Parse4(address);
  if (!net || !other) return false;
  // A 16-byte mask of an IPv4 network keeps its IPv4 part in the last four.
  std::vector<std::uint8_t> m = mask;
  if (m.size() == 16) m.erase(m.begin(), m.begin() + 12);
  if (m.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (((*net)[i] & m[i]) != ((*other)[i] & m[i])) return false;
  }
  return true;
}

std::vector<HostNetwork> GetHosts() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) throw Error(Kind::kUnavailable, fmt::format("list network interfaces: {}", std::strerror(errno)));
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
      if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
      const int family = a->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      HostNetwork h{Bytes(a->ifa_addr), Bytes(a->ifa_netmask)};
      if (IsLoopback(h.ip) || !To4(h.ip)) continue;
      out.push_back(std::move(h));
    }
  }
  ::freeifaddrs(addrs);
  return out;
}

std::vector<std::string> GetHostIPs(std::size_t n, const std::vector<HostNetwork>& hosts, const std::string& device_ip) {
  std::vector<std::string> near;
  std::vector<std::string> far;
  for (const auto& h : hosts) (h.Contains(device_ip) ? near : far).push_back(h.IP());
  near.insert(near.end(), far.begin(), far.end());
  if (near.size() > n) near.resize(n);
  return near;
}

Manager::Manager(vask::logger::Logger logger, orvane::ncore::CoreClient& ncore)
    : logger_(std::move(logger)), ncore_(ncore) {}

Manager::~Manager() { Unsubscribe(); }

void Manager::Subscribe() {
  auto on_network = vask::observer::subscriber::New([this](const std::any& v) { OnNetworkChanged(v); });
  auto on_client = vask::observer::subscriber::New([this](const std::any& v) { OnClientNetworkChanged(v); });
  {
    std::lock_guard lock(mu_);
    subs_.emplace_back(on_network, &ncore_.Network());
    subs_.emplace_back(on_client, &ncore_.ClientNetwork());
  }
  ncore_.Network().Register(on_network);
  ncore_.ClientNetwork().Register(on_client);
}

void Manager::Unsubscribe() {
  decltype(subs_) subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(subs_);
    hook_.reset();
    network_.reset();
  }
  for (auto& [subscriber, subject] : subs) subject->Unregister(subscriber);
}

void Manager::SetHook(Hook hook) {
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
  return client_networks_ ? *client_networks_ : std::vector<ClientNetwork>{};
}

bool Manager::SFPAggregation() const { return ncore_.SysInfoSnapshot().sfp_aggregation; }

void Manager::OnNetworkChanged(const std::any& value) {
  logger_.Debug("Network on changed.");
  auto record = std::make_shared<orvane::network::Network>();
  if (const auto* n = std::any_cast<orvane::network::Network>(&value)) record->interfaces = n->interfaces;
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(mu_);
    network_ = record;
    hook = hook_;
  }
  if (hook && hook->on_changed) hook->on_changed(*record);
}

void Manager::OnClientNetworkChanged(const std::any& value) {
  logger_.Debug("ClientNetwork on changed.");
  auto list = std::make_shared<std::vector<ClientNetwork>>();
  if (const auto* l = std::any_cast<std::vector<ClientNetwork>>(&value)) *list = *l;
  std::lock_guard lock(mu_);
  client_networks_ = std::move(list);
}

}  // namespace orvane::internal::network

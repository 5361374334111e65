/*
 * Describes the console's hardware and current figures for clients. DeviceInfo gathers the ports,
 * identity strings, memory, CPU and one storage I/O sample, and its ToBrief turns them into a View
 * with camelCase keys. NetworkInterface and USBPort go into that View whole, and their Fields()
 * tables give the keys. A new member therefore needs a change in one of two places: a Fields()
 * entry for a port type, or a line in ToBrief for DeviceInfo.
 */
#pragma once

// Device information: network ports, USB ports and the console's figures.

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/system/storage_info.h"
#include "orvane/pkg/system/system.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

using NetworkInterfaceType = std::string;
// The alias is a plain std::string, so the compiler accepts any other text too. Returning one of
// these views as a NetworkInterfaceType needs an explicit std::string(...).
inline constexpr std::string_view kNetworkInterfaceEthernet = "ethernet";
inline constexpr std::string_view kNetworkInterfaceSFPPlus = "sfp+";
inline constexpr std::string_view kNetworkInterfaceSFP28 = "sfp28";
inline constexpr std::string_view kNetworkInterfaceAggregateSFPPlus = "aggregate-sfp+";
inline constexpr std::string_view kNetworkInterfaceAggregateSFP28 = "aggregate-sfp28";

using Speed = std::string;
// Speeds are labels, not numbers. Compared as text, "10 GbE" sorts before "2.5 GbE", so ordering
// them needs a separate ranking.
inline constexpr std::string_view kSpeedMbE = "MbE";
inline constexpr std::string_view kSpeedFE = "FE";
inline constexpr std::string_view kSpeedGbE = "GbE";
inline constexpr std::string_view kSpeed2_5GbE = "2.5 GbE";
inline constexpr std::string_view kSpeed5GbE = "5 GbE";
inline constexpr std::string_view kSpeed10GbE = "10 GbE";
inline constexpr std::string_view kSpeed25GbE = "25 GbE";
inline constexpr std::string_view kSpeed100GbE = "100 GbE";

struct NetworkInterface {
  NetworkInterfaceType interface;
  std::string interface_name;
  bool connected = false;
  Speed max_speed;
  Speed link_speed;
  std::string address;
  std::string mac;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NetworkInterface;
    return vask::meta::Record("NetworkInterface", F("Interface", "interface", &R::interface),
                              F("InterfaceName", "interfaceName", &R::interface_name),
                              F("Connected", "connected", &R::connected), F("MaxSpeed", "maxSpeed", &R::max_speed),
                              F("LinkSpeed", "linkSpeed", &R::link_speed),
                              F("Address", "address,omitempty", &R::address), F("MAC", "mac,omitempty", &R::mac));
  }
  // Compares all seven members, so a change of link speed or address alone makes two values
  // unequal.
  bool operator==(const NetworkInterface&) const = default;
};

struct USBPort {
  std::string port_id;
  bool connected = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("USBPort", F("PortID", "portId", &USBPort::port_id),
                              F("Connected", "connected", &USBPort::connected));
  }
};

struct DeviceInfo {
  std::vector<NetworkInterface> network_interfaces;
  std::vector<USBPort> usbs;
  std::string version;
  std::string name;
  std::string model;
  // A zero time stands for unknown and goes out as null.
  Time startup_time{};
  IOStat realtime_storage_io_stat;
  orvane::system::Memory memory;
  orvane::system::CPU cpu;
  std::string firmware_version;
  std::string status;  // name of the console core state, "STATE_UNSPECIFIED"...

  // Defined in system_info.cpp, next to SystemInfo's.
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

}  // namespace sundrel::model

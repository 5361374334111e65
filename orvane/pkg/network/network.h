/*
 * Plain records of network state, each with a Fields table that ties its members to names for
 * vask::meta and a comparison over all members, plus a hook that carries the callback for changes.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vask/meta/meta.h"

namespace orvane::network {

struct Interface {
  std::string address;
  std::string netmask;
  std::string family;
  std::string mac;
  bool internal = false;
  std::string cidr;
  int scope_id = 0;

  // A new member needs its own entry here; the defaulted comparison takes it in by itself, but
  // this table does not.
  static constexpr auto Fields() {
    using vask::meta::F;
    using I = Interface;
    // The second name is spelled out per field because it follows no single rule: "scopeid" is all
    // lower case, unlike "autoNego" and "linkSpeed".
    return vask::meta::Record("Interface", F("Address", "address", &I::address), F("Netmask", "netmask", &I::netmask),
                              F("Family", "family", &I::family), F("Mac", "mac", &I::mac),
                              F("Internal", "internal", &I::internal), F("Cidr", "cidr", &I::cidr),
                              F("ScopeID", "scopeid", &I::scope_id));
  }
  bool operator==(const Interface&) const = default;
};

// The console's interfaces by name.
struct Network {
  // One name can hold several entries, each with its own address and family.
  std::map<std::string, std::vector<Interface>> interfaces;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Network", F("Interfaces", "interfaces", &Network::interfaces));
  }
  bool operator==(const Network&) const = default;
};

struct ClientNetwork {
  std::string name;
  std::string type;
  bool auto_nego = false;
  int link_speed = 0;

  static constexpr auto Fields() {
    using vask::meta::F;
    using C = ClientNetwork;
    return vask::meta::Record("ClientNetwork", F("Name", "name", &C::name), F("Type", "type", &C::type),
                              F("AutoNego", "autoNego", &C::auto_nego), F("LinkSpeed", "linkSpeed", &C::link_speed));
  }
  bool operator==(const ClientNetwork&) const = default;
};

// Told when the console's network picture changes, with the new record.
using Callback = std::function<void(const Network&)>;
struct Hook {
  // Empty by default, and calling an empty std::function throws std::bad_function_call, so test it
  // first.
  Callback on_changed;
};

}  // namespace orvane::network

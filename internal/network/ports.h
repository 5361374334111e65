#pragma once

// The console's physical network ports with their link state, syntax tests
// for addresses and host names, and queries of installed kernel modules and
// Debian packages.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/system/device_info.h"
#include "internal/network/source.h"

namespace sundrel::network {

// One port of a hardware layout.
struct PortSpec {
  std::string name;
  model::NetworkInterfaceType kind;
  model::Speed max_speed;
};

// The six port layouts (1 to 6), in result order.
const std::map<int, std::vector<PortSpec>>& PortLayouts();
// Hardware system id to layout number (a setting; these are the defaults).
const std::map<int, int>& DefaultPortLayoutBySysID();

// The speed name of a link speed in Mb/s; empty for an unlisted value.
std::string LinkSpeedName(int mbps);

// One entry per port of the model's layout; empty without a manager or for a
// system id that selects no layout.
std::vector<model::NetworkInterface> GetNetworkInterfaces(int sys_id, const Source* manager,
                                                          const std::map<int, int>& layout_by_sys_id = DefaultPortLayoutBySysID());

// IPv4 in dotted-decimal form, or IPv6 in any textual form (no zone, no
// prefix length, no brackets).
bool IsValidIP(std::string_view text);
// A syntactically valid DNS host name (after conversion to ASCII) whose first
// label is not all digits.
bool IsValidHostname(std::string_view text);
// IDNA ToASCII with plain Punycode: labels with non-ASCII characters become
// "xn--" + Punycode. None for invalid UTF-8 or a label that cannot be encoded.
std::optional<std::string> ToASCII(std::string_view text);

// "modinfo NAME" exits with status 0.
bool CheckKernelModule(const std::string& name);
// dpkg reports the package as "install ok installed".
bool CheckDebianPackageInstalled(const std::string& package);
// Fully installed at an upstream version not below the minimum.
bool CheckDebianPackageVersion(const std::string& package, const std::string& minimum_version);

// The upstream part of a Debian version: without epoch and revision.
std::string UpstreamVersion(std::string_view debian_version);
// -1, 0 or 1, comparing dot-separated parts numerically where both are
// numbers and textually where one is not.
int CompareVersions(std::string_view left, std::string_view right);

}  // namespace sundrel::network

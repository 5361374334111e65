/*
 * Checks and normalises the option records of LUNs and host groups, turns LUN metadata into JSON
 * and back, and builds the paths of a LUN dataset. The Validate methods are const, combine the
 * small checks of the anonymous namespace and stop at the first problem, so the order of their
 * checks decides which message a caller sees. Normalize is a separate step that lower-cases IQNs
 * and checks nothing. IQN checks ignore case, so a record gets the same verdict before and after
 * Normalize. The path methods build on one another, starting from the service path of the pool.
 */
#include "internal/iscsi/model.h"

#include <array>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/iscsi/errors.h"
#include "internal/zdpath/service_path.h"
#include "vask/strings/strings.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// A new type also needs a larger array size and a new entry in the message of ValidateInitiators,
// which spells the list out by hand.
constexpr std::array<std::string_view, 7> kOSTypes = {
    model::kOSTypeVMwareESXi, model::kOSTypeWindows, model::kOSTypeWindowsFailoverCluster, model::kOSTypeLinux,
    model::kOSTypeMacOS,      model::kOSTypeCitrixHypervisor, model::kOSTypeOthers};

Error Invalid(std::string text) { return Error(Kind::kInvalid, std::move(text)); }

// Empty text passes, so a caller that needs at least one character has to check the length itself.
bool MatchesCharset(std::string_view text, bool (*ok)(char)) {
  for (char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}
// The ranges are spelled out so that the result does not depend on the locale; bytes of non-ASCII
// letters are refused.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}
// The tool that changes the kernel target joins its arguments with blanks
// and splits them again, so an IQN may hold nothing that could change that
// split: only ASCII letters, digits, "." "-" and ":".
bool IQNChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
}

// The pattern needs one more dot between the date and a colon: "iqn.2024-01.a.b:x" matches, while
// "iqn.2024-01.example:t" does not.
bool IQNFormat(std::string_view iqn) {
  // Static, so the pattern is compiled once, on the first call; icase lets "IQN." through before
  // Normalize has run.
  static const std::regex re(R"(^iqn\.[0-9]{4}-[0-9]{2}\..*\..*:.*$)", std::regex::icase);
  return MatchesCharset(iqn, IQNChar) && std::regex_match(iqn.begin(), iqn.end(), re);
}

void ValidateInterfaces(const std::vector<NetworkInterface>& interfaces) {
  if (interfaces.empty()) throw Invalid("at least 1 interface is required");
  std::set<std::string> seen;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto& nic = interfaces[i];
    // Trim serves only the emptiness test. Names are compared as given below, so "eth0" and "eth0
    // " count as two interfaces.
    if (vask::strings::Trim(nic.interface_name).empty()) {
      throw Invalid(fmt::format("interfaces[{}].interfaceName cannot be empty", i));
    }
    if (!seen.insert(nic.interface_name).second) throw Invalid(fmt::format("interfaces[{}].interfaceName duplicated", i));
    // Port 0 is the default of the field and passes as not set; otherwise only kPortalPort is
    // accepted.
    if (nic.port != 0 && nic.port != kPortalPort) {
      const Error inner = ErrInvalidPortNumber();
      throw Around(Kind::kInvalid, kErrInvalidPortNumber, fmt::format("interfaces[{}].port: {}", i, inner.what()), inner);
    }
  }
}

// An empty list passes, unlike the list of interfaces.
void ValidateInitiators(const std::vector<HostInitiator>& initiators) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < initiators.size(); ++i) {
    const auto& ini = initiators[i];
    try {
      ValidateHostInitiatorIQN(ini.iqn);
    } catch (const Error& e) {
      // Rethrown with the index in front, so that the caller can tell which entry of the list
      // failed.
      throw Around(Kind::kInvalid, "", fmt::format("hostInitiators[{}].iqn: {}", i, e.what()), e);
    }
    if (!IsValidOSType(ini.os_type)) {
      throw Invalid(fmt::format(
          "hostInitiators[{}].osType: osType must be one of: vmware_esxi, windows, windows_failover_cluster, linux, "
          "macos, citrix_hypervisor, others",
          i));
    }
    // Compared lower-cased: Normalize lower-cases them, and two that differ
    // only in case would become one ACL.
    if (!seen.insert(vask::strings::ToLowerAscii(ini.iqn)).second) {
      throw Invalid(fmt::format("hostInitiators[{}].iqn duplicated", i));
    }
  }
}

// helpers-check: allow folds the initiators' IQNs with vask::strings::ToLowerAscii
void LowerInitiators(std::vector<HostInitiator>& initiators) {
  for (auto& ini : initiators) ini.iqn = vask::strings::ToLowerAscii(ini.iqn);
}

// Turns an unknown pool into a not-found error, so no path is ever built on a missing service
// path.
std::string ServicePathOf(const zdpath::ServicePaths& paths, const std::string& pool_id) {
  auto sp = paths.GetServicePathByStoragePoolID(pool_id);
  if (!sp) throw Error(Kind::kNotFound, "service path of storage pool " + pool_id + " not found");
  return sp->String();
}

}  // namespace

bool IsValidOSType(std::string_view os) {
  for (auto v : kOSTypes) {
    if (v == os) return true;
  }
  return false;
}

void ValidateLUNName(std::string_view name) {
  // size() counts bytes, which equals characters for each name that passes, because the character
  // set is pure ASCII.
  if (name.size() < 3 || name.size() > 63 || !MatchesCharset(name, NameChar)) {
    throw Invalid("LUN name must be 3-63 characters, alphanumeric + hyphens + underscores + dots only");
  }
}

void ValidateHostGroupName(std::string_view name) {
  if (name.empty() || name.size() > 128 || !MatchesCharset(name, NameChar)) {
    throw Invalid("host group name must be 1-128 characters, alphanumeric + hyphens + underscores + dots only");
  }
}

void ValidateIQN(std::string_view iqn) {
  // Checked before the format, so an empty or overlong IQN gets the length message; 223 characters
  // pass and 224 do not.
  if (iqn.empty() || iqn.size() >= 224) throw Invalid("target IQN length must be 1-223 characters");
  if (!IQNFormat(iqn)) {
    throw Invalid("targetIqn must be in format 'iqn.yyyy-mm.naming-authority:unique-name' and max 255 chars");
  }
}

void ValidateHostInitiatorIQN(std::string_view iqn) {
  if (!IQNFormat(iqn)) throw Invalid("hostInitiator IQN must be in format 'iqn.yyyy-mm.naming-authority:unique-name'");
}

void CreateLunOptions::Validate() const {
  ValidateLUNName(name);
  if (storage_pool_id.empty()) throw Invalid("empty storagePoolID");
  // Also catches a quota that was never set, since the field starts at 0.
  if (quota_gb <= 0) throw Invalid("quota must be >= 1 GB");
  if (provision_type != model::kProvisionThin && provision_type != model::kProvisionThick) {
    throw Invalid("provisionType must be 'thin' or 'thick'");
  }
  model::Validate(&drive_prop);
}

void UpdateLUNOptions::Validate() const {
  if (name) ValidateLUNName(*name);
  if (quota_gb && *quota_gb <= 0) throw Invalid("quota must be >= 1 GB");
  // A temporary record carries the two changed properties, so an update goes through the same
  // property check as a create.
  model::DriveProp prop;
  prop.data_sync = data_sync;
  prop.compression_level = compression_level;
  model::Validate(&prop);
  // An empty host_group_ids list counts as a change once it is set. The user in performed_by_user
  // does not count.
  if (!name && !quota_gb && !host_group_ids && data_sync.empty() && compression_level.empty()) {
    throw Invalid("no changes to update");
  }
}

void CreateHostGroupOptions::Validate() const {
  ValidateHostGroupName(name);
  ValidateIQN(target_iqn);
  ValidateInterfaces(interfaces);
  ValidateInitiators(initiators);
}

void CreateHostGroupOptions::Normalize() {
  target_iqn = vask::strings::ToLowerAscii(target_iqn);
  LowerInitiators(initiators);
}

void UpdateHostGroupOptions::Validate() const {
  if (name) ValidateHostGroupName(*name);
  if (target_iqn) ValidateIQN(*target_iqn);
  if (interfaces) ValidateInterfaces(*interfaces);
  if (initiators) ValidateInitiators(*initiators);
  std::vector<std::string> groups;
  // Fields in one group may change together, but one call may touch only one group. Setting name
  // and enabled gives "can not change name/targetIqn/lunIds, enabled together". The values were
  // checked above, so a bad value is reported before a bad combination.
  if (name || target_iqn || lun_ids) groups.emplace_back("name/targetIqn/lunIds");
  if (interfaces) groups.emplace_back("interfaces");
  if (initiators) groups.emplace_back("hostInitiators");
  if (enabled) groups.emplace_back("enabled");
  if (groups.empty()) throw Invalid("no changes to update");
  if (groups.size() > 1) throw Invalid(fmt::format("can not change {} together", fmt::join(groups, ", ")));
}

void UpdateHostGroupOptions::Normalize() {
  if (target_iqn) *target_iqn = vask::strings::ToLowerAscii(*target_iqn);
  if (initiators) LowerInitiators(*initiators);
}

std::string LUNMetadata::ToJSON() const {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["drive_name"] = drive_name;
  j["storage_pool_id"] = storage_pool_id;
  j["quota_gb"] = quota_gb;
  j["provision_type"] = provision_type;
  j["data_sync"] = data_sync;
  j["record_size"] = record_size;
  j["compression_level"] = compression_level;
  j["emulate_tpu"] = emulate_tpu;
  j["emulate_tpws"] = emulate_tpws;
  return j.dump();
}

LUNMetadata LUNMetadata::FromJSON(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    LUNMetadata m;
    // value() returns the fallback when the key is missing and throws when the value has the wrong
    // type or the text is no object. Unknown keys are ignored.
    m.id = j.value("id", "");
    m.name = j.value("name", "");
    m.drive_name = j.value("drive_name", "");
    m.storage_pool_id = j.value("storage_pool_id", "");
    m.quota_gb = j.value("quota_gb", std::int64_t{0});
    m.provision_type = j.value("provision_type", "");
    m.data_sync = j.value("data_sync", "");
    m.record_size = j.value("record_size", "");
    m.compression_level = j.value("compression_level", "");
    m.emulate_tpu = j.value("emulate_tpu", "");
    m.emulate_tpws = j.value("emulate_tpws", "");
    return m;
  } catch (const nlohmann::json::exception& e) {
    // Covers malformed text and wrong types alike, so callers need to handle only the one error
    // type.
    throw Error(Kind::kInvalid, e.what());
  }
}

// With service path "/s" and drive name "d" the four methods give "/s/.iSCSI", "/s/.iSCSI/.lun",
// "/s/.iSCSI/.lun/d" and "/s/.iSCSI/.lun/d/lun". Each call looks the service path up again and can
// therefore throw.
std::string ISCSILunDrivePath::GetISCSIPath() const { return ServicePathOf(paths, storage_pool_id) + "/.iSCSI"; }
std::string ISCSILunDrivePath::GetLUNPath() const { return GetISCSIPath() + "/.lun"; }
std::string ISCSILunDrivePath::String() const { return GetLUNPath() + "/" + drive_name; }
std::string ISCSILunDrivePath::GetBackstoreFilePath() const { return String() + "/lun"; }

}  // namespace sundrel::iscsi

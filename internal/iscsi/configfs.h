#pragma once

// The kernel target as it really is: targets, portals, ACLs, LUN mappings
// and file backstores read from the configuration file system; a
// backstore's size and provisioning type changed through the program's
// root script; session lists; and the copy of each LUN's record kept in an
// extended attribute of its backstore file.
//
// Operations throw vask::errors::Error. Reads of damaged parts of the tree
// log them and leave them out; file, attribute and session reads are
// bounded at 64 KiB.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/iscsi/exec_helper.h"
#include "internal/iscsi/model.h"

namespace sundrel::iscsi {

inline constexpr char kConfigFSScript[] = "/usr/share/sundrel/assets/configfs.sh";
inline constexpr char kLUNMetadataAttribute[] = "user.sundrel.iscsi.metadata";

struct ConfigfsLUN {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::string backstore_file_path;
  ProvisionType provision_type;  // empty for a value other than "1" or "2"
};

struct ConfigfsACLLUNMapping {
  int acl_mapped_lun = 0;
  int target_lun = 0;
  bool operator==(const ConfigfsACLLUNMapping&) const = default;
};

struct ConfigfsACL {
  std::string iqn;
  std::vector<ConfigfsACLLUNMapping> lun_mappings;
};

struct ConfigfsPortal {
  std::string ip;
  int port = 0;
};

struct ConfigfsTarget {
  std::string iqn;
  bool enable = false;
  std::map<std::string, ConfigfsACL> acls;
  std::map<std::string, ConfigfsPortal> portals;  // by directory name, IP:PORT
  std::map<int, std::string> luns;                // target LUN number to backstore name
};

struct ConfigfsView {
  std::map<std::string, ConfigfsLUN> luns;
  std::map<std::string, ConfigfsTarget> targets;
};

class ConfigFSManager {
 public:
  virtual ~ConfigFSManager() = default;
  virtual std::vector<std::string> GetAllLUNNames(const Context& ctx) = 0;
  virtual ConfigfsView GetAllTargets(const Context& ctx) = 0;
  virtual LUNMetadata GetLUNMetadata(const Context& ctx, const std::string& file) = 0;
  // The script's output, trimmed.
  virtual std::string GetSessionInfo(const Context& ctx, const std::string& iqn, const std::string& initiator) = 0;
  virtual std::vector<std::string> GetStaticSessions(const Context& ctx, const std::string& iqn) = 0;
  virtual void MigrateHostGroupPerformanceParams(const Context& ctx) = 0;
  // Written before it returns, within 10 s under the caller's context.
  virtual void SetLUNMetadata(const Context& ctx, const std::string& file, const LUNMetadata& metadata) = 0;
  virtual void SetProvisioningType(const Context& ctx, const std::string& name, const ProvisionType& type) = 0;
  virtual void UpdateLUNSize(const Context& ctx, const std::string& name, std::int64_t size_gb) = 0;
};

struct ConfigFSOptions {
  std::string root = "/config";
  std::string script = kConfigFSScript;
  std::chrono::milliseconds timeout = kCommandTimeout;
};

std::shared_ptr<ConfigFSManager> NewConfigFSManager(vask::logger::Logger logger, ConfigFSOptions options = {});

// "1" for thick, "2" for thin; empty for anything else. And back.
std::string ProvisioningDigit(std::string_view type);
ProvisionType ProvisionTypeOfDigit(std::string_view digit);

}  // namespace sundrel::iscsi

#pragma once

// The changes of the kernel target, one operation per change, each run as
// root through sudo with the target tools and checked against the
// configuration file system when it times out. The layer keeps no state and
// takes no lock: the service runs every change under its operation lock.
//
// Every operation throws vask::errors::Error on failure. Before running
// anything, an IQN, initiator, backstore name or file path that holds a
// blank, "=" or a control character is refused (kind invalid): the tool
// joins its arguments with blanks and splits them again, so such a value
// would change the command.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "internal/iscsi/exec_helper.h"

namespace sundrel::iscsi {

using AttributeMap = std::map<std::string, std::string>;

class TargetCLIManager {
 public:
  virtual ~TargetCLIManager() = default;
  virtual void CreateACL(const Context& ctx, const std::string& iqn, const std::string& initiator) = 0;
  virtual void CreateLUN(const Context& ctx, const std::string& name, const std::string& file,
                         const std::string& wwn) = 0;
  virtual void CreatePortal(const Context& ctx, const std::string& iqn, const std::string& ip, int port) = 0;
  virtual void CreateTarget(const Context& ctx, const std::string& iqn) = 0;
  virtual void DeleteACL(const Context& ctx, const std::string& iqn, const std::string& initiator) = 0;
  virtual void DeleteLUN(const Context& ctx, const std::string& name) = 0;
  virtual void DeletePortal(const Context& ctx, const std::string& iqn, const std::string& ip, int port) = 0;
  virtual void DeleteTarget(const Context& ctx, const std::string& iqn) = 0;
  virtual void DisableTarget(const Context& ctx, const std::string& iqn) = 0;
  virtual void EnableTarget(const Context& ctx, const std::string& iqn) = 0;
  virtual void MapLUN(const Context& ctx, const std::string& iqn, int lun, const std::string& name) = 0;
  virtual void MapLUNToACL(const Context& ctx, const std::string& iqn, const std::string& initiator, int lun,
                           const std::string& name) = 0;
  virtual void Restore(const Context& ctx) = 0;
  virtual void SaveConfig(const Context& ctx) = 0;
  virtual void SetLUNAttributes(const Context& ctx, const std::string& name, const AttributeMap& attrs) = 0;
  virtual void SetTargetAttributes(const Context& ctx, const std::string& iqn, const AttributeMap& attrs) = 0;
  virtual void SetTargetParameters(const Context& ctx, const std::string& iqn, const AttributeMap& params) = 0;
  virtual void UnmapLUN(const Context& ctx, const std::string& iqn, int lun) = 0;
  virtual void UnmapLUNFromACL(const Context& ctx, const std::string& iqn, const std::string& initiator, int lun) = 0;
};

// `root` is the configuration file system's mount point ("/config").
std::shared_ptr<TargetCLIManager> NewTargetCLIManager(vask::logger::Logger logger, std::string root,
                                                      std::chrono::milliseconds timeout = kCommandTimeout);

// Throws (kind invalid) when `value` is empty or holds a blank, "=" or a
// control character; `what` names it in the message.
void CheckCommandArgument(std::string_view what, std::string_view value);

}  // namespace sundrel::iscsi

/*
 * Builds one targetcli or targetctl command line per change of the kernel's iSCSI target, runs it
 * through sudo and throws when it fails. An operation pairs its command with a check on the
 * configuration tree and hands both to Run; Must adds the throw where no failure is acceptable.
 * The mapping and unmapping operations call Run themselves, because they read the tool's output
 * and accept an answer saying that the wanted state already holds. The path helpers keep two
 * spellings in step: the tool's own path and the directory under root_ that the check reads.
 */
#include "internal/iscsi/targetcli.h"

#include <regex>
#include <vector>

#include <fmt/format.h>

#include "internal/iscsi/checks.h"
#include "vask/strings/strings.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

// An empty value is refused too: it would vanish once the tool joins its words with blanks, and
// the next word would take its place.
void CheckCommandArgument(std::string_view what, std::string_view value) {
  bool bad = value.empty();
  // The loop reads bytes as unsigned char. With a signed char, the bytes of a UTF-8 name from 0x80
  // up would be negative, compare below 0x20 and be refused.
  for (unsigned char c : value) {
    if (c == ' ' || c == '=' || c < 0x20 || c == 0x7f) bad = true;
  }
  if (!bad) return;
  std::string shown;
  // Control characters are written as hex escapes so that the message stays on one line: a, tab, b
  // is shown as a\x09b. Blanks and "=" are printed as they are.
  for (unsigned char c : value) shown += (c < 0x20 || c == 0x7f) ? fmt::format("\\x{:02x}", c) : std::string(1, char(c));
  throw Error(Kind::kInvalid, fmt::format("invalid {} for a target command: \"{}\"", what, shown));
}

namespace {


// Text for the log lines alone. The map is ordered by key, so equal maps give equal text: b=2 and
// a=1 become map[a:1 b:2].
std::string MapText(const AttributeMap& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) parts.push_back(k + ":" + v);
  return "map[" + vask::strings::Join(parts, " ") + "]";
}

class Manager final : public TargetCLIManager {
 public:
  Manager(vask::logger::Logger logger, std::string root, std::chrono::milliseconds timeout)
      : logger_(std::move(logger)), root_(std::move(root)), timeout_(timeout) {}

  // The arguments are checked before the first log line, so a refused value is neither logged nor
  // run. The other operations keep this order.
  void CreateACL(const Context& ctx, const std::string& iqn, const std::string& initiator) override {
    CheckIQN(iqn);
    CheckCommandArgument("initiator", initiator);
    logger_.Infof("creating ACL for target {}, initiator {}", iqn, initiator);
    Must(ctx, VerifyPathExists(ACLDir(iqn, initiator)), {"targetcli", TPG(iqn) + "/acls", "create", initiator});
    logger_.Infof("ACL created successfully for initiator {} on target {}", initiator, iqn);
  }

  void CreateLUN(const Context& ctx, const std::string& name, const std::string& file, const std::string& wwn) override {
    CheckCommandArgument("backstore name", name);
    CheckCommandArgument("file path", file);
    // The WWN is optional. An empty one must skip the check, which refuses empty values, and also
    // adds no "wwn=" word below.
    if (!wwn.empty()) CheckCommandArgument("wwn", wwn);
    logger_.Infof("creating LUN name: {}, wwn: {}, backstore file path: {}", name, wwn, file);
    std::vector<std::string> args = {"targetcli", "/backstores/fileio", "create", name, file};
    if (!wwn.empty()) args.push_back("wwn=" + wwn);
    Must(ctx, VerifyLUNPresent(root_, name), args);
    logger_.Infof("LUN name: {} created successfully", name);
  }

  void CreatePortal(const Context& ctx, const std::string& iqn, const std::string& ip, int port) override {
    CheckIQN(iqn);
    logger_.Infof("creating portal for target {}: {}:{}", iqn, ip, port);
    std::vector<std::string> args = {"targetcli", TPG(iqn) + "/portals", "create", ip};
    if (port != 3260) args.push_back(std::to_string(port));
    Must(ctx, VerifyPathExists(PortalDir(iqn, ip, port)), args);
    logger_.Infof("portal {}:{} created successfully for target {}", ip, port, iqn);
  }

  void CreateTarget(const Context& ctx, const std::string& iqn) override {
    CheckIQN(iqn);
    logger_.Infof("creating iSCSI target: {}", iqn);
    Must(ctx, VerifyPathExists(TargetDir(iqn)), {"targetcli", "/iscsi", "create", iqn});
    logger_.Infof("iSCSI target {} created successfully", iqn);
  }

  void DeleteACL(const Context& ctx, const std::string& iqn, const std::string& initiator) override {
    CheckIQN(iqn);
    CheckCommandArgument("initiator", initiator);
    logger_.Infof("deleting ACL for target {}, initiator {}", iqn, initiator);
    Must(ctx, VerifyPathAbsent(ACLDir(iqn, initiator)), {"targetcli", TPG(iqn) + "/acls", "delete", initiator});
    logger_.Infof("ACL deleted successfully for initiator {} on target {}", initiator, iqn);
  }

  void DeleteLUN(const Context& ctx, const std::string& name) override {
    CheckCommandArgument("backstore name", name);
    logger_.Infof("deleting configFSLunName: {}", name);
    Must(ctx, VerifyLUNAbsent(root_, name), {"targetcli", "/backstores/fileio", "delete", name});
    logger_.Infof("configFSLunName: {} deleted successfully", name);
  }

  void DeletePortal(const Context& ctx, const std::string& iqn, const std::string& ip, int port) override {
    CheckIQN(iqn);
    logger_.Infof("deleting portal for target {}: {}:{}", iqn, ip, port);
    // Unlike creation, deletion passes the port even when it is 3260.
    Must(ctx, VerifyPathAbsent(PortalDir(iqn, ip, port)),
         {"targetcli", TPG(iqn) + "/portals", "delete", ip, std::to_string(port)});
    logger_.Infof("portal {}:{} deleted successfully for target {}", ip, port, iqn);
  }

  void DeleteTarget(const Context& ctx, const std::string& iqn) override {
    CheckIQN(iqn);
    logger_.Infof("deleting iSCSI target: {}", iqn);
    Must(ctx, VerifyPathAbsent(TargetDir(iqn)), {"targetcli", "/iscsi", "delete", iqn});
    logger_.Infof("iSCSI target {} deleted successfully", iqn);
  }

  void DisableTarget(const Context& ctx, const std::string& iqn) override {
    CheckIQN(iqn);
    logger_.Infof("disabling iSCSI target: {}", iqn);
    // The state is judged by the group's "enable" file, which holds 0 here and 1 after
    // EnableTarget; the directory exists in both states and would prove nothing.
    Must(ctx, VerifyFileContent(TPGDir(iqn) + "/enable", "0"), {"targetcli", TPG(iqn), "disable"});
    logger_.Infof("iSCSI target {} disabled successfully", iqn);
  }

  void EnableTarget(const Context& ctx, const std::string& iqn) override {
    CheckIQN(iqn);
    logger_.Infof("enabling iSCSI target: {}", iqn);
    Must(ctx, VerifyFileContent(TPGDir(iqn) + "/enable", "1"), {"targetcli", TPG(iqn), "enable"});
    logger_.Infof("iSCSI target {} enabled successfully", iqn);
  }

  void MapLUN(const Context& ctx, const std::string& iqn, int lun, const std::string& name) override {
    CheckIQN(iqn);
    CheckCommandArgument("backstore name", name);
    logger_.Infof("mapping LUN {} to backstore {} on target {}", lun, name, iqn);
    // Run is used in place of Must because a failure still has to be sorted by its output. The
    // check expects the link lun_N in the target's group to lead to the backstore's name.
    auto out = Run(ctx, VerifySymlinkTo(TPGDir(iqn) + "/lun/lun_" + std::to_string(lun), name),
                   {"targetcli", TPG(iqn) + "/luns", "create", "/backstores/fileio/" + name, std::to_string(lun)});
    if (!out.ok()) {
      // Compiled once, at the first failed mapping, and shared by later calls. The wildcard stands
      // for the storage object's name, which the tool puts in the middle of its message.
      static const std::regex already("lun for storage object .* already exists", std::regex::icase);
      // The match looks at the wording and not at the number: a backstore already mapped as LUN 1
      // counts as mapped when LUN 2 is asked for. Other output rethrows the command's own error.
      if (!std::regex_search(out.output, already)) throw *out.error;
      logger_.Infof("LUN {} already mapped to backstore {} on target {}", lun, name, iqn);
      return;
    }
    logger_.Infof("LUN {} mapped successfully to backstore {} on target {}", lun, name, iqn);
  }

  void MapLUNToACL(const Context& ctx, const std::string& iqn, const std::string& initiator, int lun,
                   const std::string& name) override {
    CheckIQN(iqn);
    CheckCommandArgument("initiator", initiator);
    CheckCommandArgument("backstore name", name);
    logger_.Infof("mapping LUN to ACL: target={}, initiator={}, logical_index={}, backstore={}", iqn, initiator, lun,
                  name);
    const std::string n = std::to_string(lun);
    // The same number is used on both sides: for lun 0, the link acls/<initiator>/lun_0 must lead
    // to the target's lun_0. MapLUN therefore has to have mapped the backstore under that number
    // first.
    auto out = Run(ctx, VerifySymlinkTo(ACLDir(iqn, initiator) + "/lun_" + n, "lun_" + n),
                   {"targetcli", TPG(iqn) + "/acls/" + initiator, "create", n, "/backstores/fileio/" + name});
    if (!out.ok()) {
      // The output is lowered before the search, so the text searched for must stay in lower case
      // or it could never match.
      if (vask::strings::ToLowerAscii(out.output).find("this mappedlun already exists in configfs") == std::string::npos) throw *out.error;
      logger_.Infof("LUN already mapped to ACL: target={}, initiator={}, logical_index={}, backstore={}", iqn,
                    initiator, lun, name);
      return;
    }
    logger_.Infof("LUN mapped successfully to ACL: target={}, initiator={}, logical_index={}, backstore={}", iqn,
                  initiator, lun, name);
  }

  void Restore(const Context& ctx) override {
    logger_.Infof("restoring TargetCLI configuration");
    // No single path proves that a whole restore took place, so there is no check, and a time-out
    // counts as a failure. SaveConfig does the same.
    Must(ctx, nullptr, {"targetctl", "restore"});
    logger_.Infof("TargetCLI configuration restored successfully");
  }

  void SaveConfig(const Context& ctx) override {
    logger_.Infof("saving TargetCLI configuration");
    Must(ctx, nullptr, {"targetcli", "saveconfig"});
    logger_.Infof("TargetCLI configuration saved successfully");
  }

  void SetLUNAttributes(const Context& ctx, const std::string& name, const AttributeMap& attrs) override {
    // With nothing to set, the call returns before the name is checked and runs no command. Target
    // attributes and parameters behave alike.
    if (attrs.empty()) return;
    CheckCommandArgument("backstore name", name);
    logger_.Infof("setting attributes for LUN {}: {}", name, MapText(attrs));
    Must(ctx, VerifyLUNAttribsMatch(root_, name, attrs), SetArgs("/backstores/fileio/" + name, "attribute", attrs));
    logger_.Infof("attributes set successfully for LUN {}", name);
  }

  void SetTargetAttributes(const Context& ctx, const std::string& iqn, const AttributeMap& attrs) override {
    if (attrs.empty()) return;
    CheckIQN(iqn);
    logger_.Infof("setting attributes for target {}: {}", iqn, MapText(attrs));
    Must(ctx, VerifyAttribsMatch(TPGDir(iqn) + "/attrib", attrs), SetArgs(TPG(iqn), "attribute", attrs));
    logger_.Infof("attributes set successfully for target {}", iqn);
  }

  void SetTargetParameters(const Context& ctx, const std::string& iqn, const AttributeMap& params) override {
    if (params.empty()) return;
    CheckIQN(iqn);
    logger_.Infof("setting parameters for target {}: {}", iqn, MapText(params));
    Must(ctx, VerifyAttribsMatch(TPGDir(iqn) + "/param", params), SetArgs(TPG(iqn), "parameter", params));
    logger_.Infof("parameters set successfully for target {}", iqn);
  }

  void UnmapLUN(const Context& ctx, const std::string& iqn, int lun) override {
    CheckIQN(iqn);
    logger_.Infof("unmapping LUN {} from target {}", lun, iqn);
    const std::string n = std::to_string(lun);
    auto out = Run(ctx, VerifyPathAbsent(TPGDir(iqn) + "/lun/lun_" + n), {"targetcli", TPG(iqn) + "/luns", "delete", n});
    if (!out.ok()) {
      // Removing a LUN that is not there is success, so a caller can repeat an unmapping that was
      // cut short.
      if (vask::strings::ToLowerAscii(out.output).find("invalid lun") == std::string::npos) throw *out.error;
      logger_.Infof("LUN {} already unmapped from target {}", lun, iqn);
      return;
    }
    logger_.Infof("LUN {} unmapped successfully from target {}", lun, iqn);
  }

  void UnmapLUNFromACL(const Context& ctx, const std::string& iqn, const std::string& initiator, int lun) override {
    CheckIQN(iqn);
    CheckCommandArgument("initiator", initiator);
    logger_.Infof("unmapping LUN from ACL: target={}, initiator={}, logical_index={}", iqn, initiator, lun);
    const std::string n = std::to_string(lun);
    auto out = Run(ctx, VerifyPathAbsent(ACLDir(iqn, initiator) + "/lun_" + n),
                   {"targetcli", TPG(iqn) + "/acls/" + initiator, "delete", n});
    if (!out.ok()) {
      if (vask::strings::ToLowerAscii(out.output).find("no such mappedlun in configfs") == std::string::npos) throw *out.error;
      logger_.Infof("LUN does not map to ACL: target={}, initiator={}, logical_index={}", iqn, initiator, lun);
      return;
    }
    logger_.Infof("LUN unmapped successfully from ACL: target={}, initiator={}, logical_index={}", iqn, initiator, lun);
  }

 private:
  static void CheckIQN(const std::string& iqn) { CheckCommandArgument("IQN", iqn); }
  // The tool calls the portal group tpg1 while the configuration file system calls it tpgt_1; TPG
  // and TPGDir must go on naming the same group. The number is fixed, so a target is handled
  // through one group.
  static std::string TPG(const std::string& iqn) { return "/iscsi/" + iqn + "/tpg1"; }
  std::string TargetDir(const std::string& iqn) const { return root_ + "/target/iscsi/" + iqn; }
  std::string TPGDir(const std::string& iqn) const { return TargetDir(iqn) + "/tpgt_1"; }
  std::string ACLDir(const std::string& iqn, const std::string& initiator) const {
    return TPGDir(iqn) + "/acls/" + initiator;
  }
  std::string PortalDir(const std::string& iqn, const std::string& ip, int port) const {
    return TPGDir(iqn) + "/np/" + ip + ":" + std::to_string(port);
  }
  // All pairs go into one command, in key order: emulate_tpu and emulate_tpws, both 1, end it as
  // "set attribute emulate_tpu=1 emulate_tpws=1".
  static std::vector<std::string> SetArgs(const std::string& path, const char* group, const AttributeMap& m) {
    std::vector<std::string> args = {"targetcli", path, "set", group};
    for (const auto& [k, v] : m) args.push_back(k + "=" + v);
    return args;
  }

  // The list is taken by value because "sudo" is put in front of it here; callers name just the
  // tool. A failure comes back in the outcome and is not thrown.
  ExecOutcome Run(const Context& ctx, const Check& check, std::vector<std::string> args) {
    args.insert(args.begin(), "sudo");
    return ExecShellCommandWithVerify(ctx, logger_, check, args, timeout_);
  }
  // Relies on a failed outcome carrying its error, which is dereferenced without a further test.
  void Must(const Context& ctx, const Check& check, std::vector<std::string> args) {
    auto out = Run(ctx, check, std::move(args));
    if (!out.ok()) throw *out.error;
  }

  vask::logger::Logger logger_;
  std::string root_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<TargetCLIManager> NewTargetCLIManager(vask::logger::Logger logger, std::string root,
                                                      std::chrono::milliseconds timeout) {
  return std::make_shared<Manager>(std::move(logger), std::move(root), timeout);
}

}  // namespace sundrel::iscsi

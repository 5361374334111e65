/*
 * Reads LUNs, targets, portals and ACLs out of the target's configuration file system, and changes
 * settings there through a helper script run with sudo. Reading goes through plain files or a
 * single find call whose output is assembled into a view; an unreadable detail is mostly logged
 * and left out, so one bad entry doesn't hide the others. The LUN attribute changes hand the
 * command runner a check from checks.h that looks for the new value in the tree. LUN metadata
 * takes another way: it is kept as an extended attribute of a file and handled with getfattr and
 * setfattr.
 */
#include "internal/iscsi/configfs.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "internal/iscsi/checks.h"
#include "internal/iscsi/targetcli.h"
#include "internal/model/uuid/uuid.h"
#include "pkg/osext/run.h"
#include "vask/strings/strings.h"

namespace sundrel::iscsi {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::Kind;

// The inverse of ProvisioningDigit is ProvisionTypeOfDigit, and the two must be changed together.
// An unknown type gives an empty string, which SetProvisioningType turns into an error.
std::string ProvisioningDigit(std::string_view type) {
  if (type == model::kProvisionThick) return "1";
  if (type == model::kProvisionThin) return "2";
  return "";
}

// An unknown digit gives an empty type instead of an error, so a backstore with an unexpected
// value is still listed.
ProvisionType ProvisionTypeOfDigit(std::string_view digit) {
  if (digit == "1") return std::string(model::kProvisionThick);
  if (digit == "2") return std::string(model::kProvisionThin);
  return "";
}

namespace {

// Limits the metadata write alone; the other commands use the time-out from the options.
constexpr std::chrono::seconds kMetadataWriteTimeout{10};

std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12" gives 12, while "12x", an empty text and a value too
  // large for int give none.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  // Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes. As an
  // example, "{}" becomes "0x7b7d".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Turns a missing file into a kNotFound error, for callers to whom absence is a failure and not an
// answer.
std::string ReadRequired(const std::string& path) {
  auto content = ReadConfigFile(path);
  if (!content) throw Error(Kind::kNotFound, fmt::format("open {}: no such file or directory", path));
  return *content;
}

// Takes off a single newline and nothing else, so a path that ends in spaces keeps them, which a
// full trim would not allow.
std::string DropOneNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Holds no state between calls beyond the logger and the options, so each method reads the tree
// anew.
class Manager final : public ConfigFSManager {
 public:
  Manager(vask::logger::Logger logger, ConfigFSOptions o) : logger_(std::move(logger)), o_(std::move(o)) {}

  std::vector<std::string> GetAllLUNNames(const Context&) override {
    logger_.Debugf("getting all LUN names via ConfigFS");
    std::vector<std::string> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(o_.root + "/target/core", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("fileio_")) dirs.push_back(it->path().string());
    }
    std::sort(dirs.begin(), dirs.end());
    std::vector<std::string> names;
    for (const auto& d : dirs) {
      std::vector<std::string> entries;
      std::error_code lec;
      fs::directory_iterator it(d, lec);
      if (lec) {
        logger_.Warnf("failed to read directory {}: {}", d, lec.message());
        // One unreadable backstore directory costs its own names only; the rest are still
        // returned.
        continue;
      }
      for (fs::directory_iterator end; it != end; it.increment(lec)) {
        if (lec) break;
        std::error_code sec;
        // LUN directories are recognised by a name that parses as a UUID, so plain files and
        // directories named otherwise are skipped.
        if (it->is_directory(sec) && model::Uuid::Parse(it->path().filename().string())) {
          entries.push_back(it->path().filename().string());
        }
      }
      std::sort(entries.begin(), entries.end());
      // Names are sorted within each fileio directory and the directories follow one another in
      // text order, so the list as a whole is not sorted. A name present in two directories
      // appears twice.
      names.insert(names.end(), entries.begin(), entries.end());
    }
    logger_.Debugf("retrieved {} LUN names via ConfigFS", names.size());
    return names;
  }

  ConfigfsView GetAllTargets(const Context& ctx) override {
    const std::string base = o_.root + "/target";
    // One find run collects everything except file contents. The two -lname groups pick up the
    // links from ACLs to target LUNs and from target LUNs to backstores; the other patterns pick
    // up portals, ACLs, targets and backstore directories. The outer parentheses make -printf
    // apply to all the alternatives and not just to the last.
    std::vector<std::string> argv = {"find",
                                     base,
                                     "(",
                                     "(",
                                     "-path",
                                     "*/tpgt_1/acls/*/lun_*",
                                     "-lname",
                                     "*/iscsi/*/tpgt_1/lun/lun_*",
                                     ")",
                                     "-o",
                                     "(",
                                     "-path",
                                     "*/tpgt_1/lun/lun_*",
                                     "-lname",
                                     "*/core/fileio_*",
                                     ")",
                                     "-o",
                                     "-regex",
                                     ".*/iscsi/.*/np/[^/]+$",
                                     "-o",
                                     "-regex",
                                     ".*/iscsi/.*/acls/[^/]+$",
                                     "-o",
                                     "-regex",
                                     R"(.*/iscsi/iqn\.[^/]+$)",
                                     "-o",
                                     "(",
                                     "-regex",
                                     ".*/core/fileio_[0-9]+/[^/]+$",
                                     "-type",
                                     "d",
                                     ")",
                                     ")",
                                     "-printf",
                                     "%p\t%l\n"};
    auto out = ExecShellCommandWithVerify(ctx, logger_, nullptr, argv, o_.timeout);
    if (!out.ok()) throw *out.error;

    ConfigfsView view;
    std::vector<std::string> plain;
    std::vector<std::pair<std::string, std::string>> links;
    const std::string prefix = base + "/";
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
      // For anything but a link, %l is empty and the line ends in the tab, which Trim removes. A
      // tab that is still there therefore marks a link, and the test below relies on that.
      std::string t(vask::strings::Trim(line));
      if (t.empty()) continue;
      auto tab = t.find('\t');
      std::string path = t.substr(0, tab);
      if (path.starts_with(prefix)) path = path.substr(prefix.size());
      if (tab == std::string::npos) {
        plain.push_back(path);
      } else {
        // Only the last element of the link's target is kept: the backstore name for a target LUN,
        // or "lun_3" for an ACL link that ends in "lun/lun_3".
        links.emplace_back(path, fs::path(t.substr(tab + 1)).filename().string());
      }
    }

    // Creates the target the first time its IQN is seen, because find promises no order and a
    // portal or ACL may be listed before the target's own directory.
    auto target_of = [&](const std::string& iqn) -> ConfigfsTarget& {
      auto [it, fresh] = view.targets.try_emplace(iqn);
      if (fresh) it->second.iqn = iqn;
      return it->second;
    };

    // Plain entries go before links, because an ACL mapping is attached only to an ACL that is
    // already in the view.
    for (const auto& entry : plain) {
      // For "iscsi/<iqn>/tpgt_1/np/<portal>" the parts are c[1] the IQN, c[3] the kind and c[4]
      // the portal. For "core/fileio_0/<name>" the name is c[2].
      auto c = vask::strings::SplitToStrings(entry, '/');
      if (c[0] == "core" && c.size() >= 3) {
        // Each backstore costs several file reads, so cancellation is looked for before each one.
        if (ctx.Done()) throw ContextError(ctx);
        ReadBackstore(view, c[2], base + "/" + entry);
      } else if (c[0] == "iscsi" && c.size() >= 2) {
        auto& target = target_of(c[1]);
        if (c.size() >= 5 && c[3] == "np") {
          // The map key is the directory name as found; a portal that can't be parsed is logged
          // and left out.
          if (auto portal = ParsePortal(c[4])) target.portals[c[4]] = *portal;
        } else if (c.size() >= 5 && c[3] == "acls") {
          target.acls[c[4]] = ConfigfsACL{c[4], {}};
        }
      }
    }

    for (const auto& [entry, link_last] : links) {
      auto c = vask::strings::SplitToStrings(entry, '/');
      // A LUN link has six parts, as in "iscsi/<iqn>/tpgt_1/lun/lun_0/<link>". The length test
      // also covers the c[3] to c[5] accesses below.
      if (c.size() < 6 || c[0] != "iscsi") continue;
      auto& target = target_of(c[1]);
      if (c[3] == "lun") {
        std::string_view idx = c[4];
        if (idx.starts_with("lun_")) idx.remove_prefix(4);
        auto n = ParseInt(idx);
        if (!n) {
          logger_.Errorf("failed to parse target-LUN index {}: invalid syntax", c[4]);
          continue;
        }
        target.luns[*n] = link_last;
      } else if (c[3] == "acls") {
        auto acl = target.acls.find(c[4]);
        // Without its ACL a mapping has nowhere to go, so it is dropped.
        if (acl == target.acls.end()) continue;
        std::string_view mapped = c[5];
        if (mapped.starts_with("lun_")) mapped.remove_prefix(4);
        auto m = ParseInt(mapped);
        if (!m) {
          logger_.Errorf("failed to parse ACL-LUN mapped LUN index, acl {}, index {}: invalid syntax", c[4], c[5]);
          continue;
        }
        std::string_view tl = link_last;
        if (tl.starts_with("lun_")) tl.remove_prefix(4);
        auto t = ParseInt(tl);
        if (!t) {
          logger_.Errorf("failed to parse ACL-LUN target LUN index, acl {}, index {}: invalid syntax", c[4], link_last);
          continue;
        }
        // The initiator's number comes first and the target's second: a link under
        // "acls/<acl>/lun_0" that points to "lun/lun_3" is stored as {0, 3}.
        acl->second.lun_mappings.push_back({*m, *t});
      }
    }

    for (auto& [iqn, target] : view.targets) {
      if (ctx.Done()) throw ContextError(ctx);
      const std::string path = base + "/iscsi/" + iqn + "/tpgt_1/enable";
      // The tree may change after find has run, so a target whose file can't be read is logged and
      // stays in the view with `enable` untouched.
      try {
        target.enable = DropOneNewline(ReadRequired(path)) == "1";
      } catch (const std::exception& e) {
        logger_.Errorf("failed to get target enable state from {}: {}", path, e.what());
      }
    }
    return view;
  }

  LUNMetadata GetLUNMetadata(const Context& ctx, const std::string& file) override {
    logger_.Debugf("getting LUN metadata via file attributes: {}", file);
    std::vector<std::string> argv = {"getfattr", "-n", kLUNMetadataAttribute, "--only-values", file};
    // The error stream is kept apart so that a warning from getfattr can't end up inside the JSON
    // parsed below.
    auto r = RunDirect(ctx, argv, o_.timeout, osext::StderrMode::kSeparate);
    if (!r.Succeeded()) {
      throw Error(Kind::kInternal, fmt::format("failed to get file attribute: {}, stderr: {}", r.Failure(argv),
                                               vask::strings::Trim(r.err)));
    }
    LUNMetadata md;
    try {
      md = LUNMetadata::FromJSON(r.out);
    } catch (const Error& e) {
      // Text that can't be parsed is reported as kInvalid with its cause attached, which sets it
      // apart from a failed command, reported as kInternal.
      throw Error(Kind::kInvalid, "failed to unmarshal LUN metadata", e);
    }
    logger_.Debugf("LUN metadata retrieved successfully via file attributes: {}", file);
    return md;
  }

  void SetLUNMetadata(const Context& ctx, const std::string& file, const LUNMetadata& metadata) override {
    logger_.Infof("setting LUN metadata via file attributes: {}", file);
    // The value is passed in its hexadecimal form, so the stored bytes are
    // exactly the JSON text whatever it holds.
    std::vector<std::string> argv = {"setfattr", "-n", kLUNMetadataAttribute, "-v", Hex(metadata.ToJSON()), file};
    // Both streams are merged because the output serves only for the error message.
    auto r = RunDirect(ctx, argv, kMetadataWriteTimeout, osext::StderrMode::kMerge);
    if (!r.Succeeded()) {
      logger_.Errorf("failed to set file attribute: {}, output: {}", r.Failure(argv), vask::strings::Trim(r.out));
      throw Error(Kind::kInternal,
                  fmt::format("failed to set file attribute: {}, output: {}", r.Failure(argv), vask::strings::Trim(r.out)));
    }
    logger_.Infof("LUN metadata set successfully via file attributes: {}", file);
  }

  std::string GetSessionInfo(const Context& ctx, const std::string& iqn, const std::string& initiator) override {
    logger_.Debugf("getting session info for target: {}, initiator: {}", iqn, initiator);
    // Both values come from the caller and become arguments of a command run with sudo, so they
    // are checked before it is started.
    CheckCommandArgument("IQN", iqn);
    CheckCommandArgument("initiator", initiator);
    auto out = ExecShellCommandWithVerify(ctx, logger_, nullptr,
                                          {"sudo", o_.script, "get-session-info", iqn, initiator}, o_.timeout);
    if (!out.ok()) throw *out.error;
    if (out.output.size() > kMaxConfigFileBytes) {
      throw Error(Kind::kInternal, fmt::format("session info for target: {}, initiator: {} longer than {} bytes", iqn,
                                               initiator, kMaxConfigFileBytes));
    }
    std::string text(vask::strings::Trim(out.output));
    // The script can succeed and print only white space; callers get kNotFound then, never an
    // empty text.
    if (text.empty()) {
      throw Error(Kind::kNotFound, fmt::format("empty session info for target: {}, initiator: {}", iqn, initiator));
    }
    logger_.Debugf("retrieved session info for target: {}, initiator: {}", iqn, initiator);
    return text;
  }

  std::vector<std::string> GetStaticSessions(const Context&, const std::string& iqn) override {
    logger_.Debugf("getting static sessions for target: {}", iqn);
    // The IQN has to be a single path element. An empty one, a dot name or one with a slash would
    // lead to another directory, so it is answered with no sessions.
    if (iqn.empty() || iqn.find('/') != std::string::npos || iqn == "." || iqn == "..") return {};
    const std::string path = o_.root + "/target/iscsi/" + iqn + "/tpgt_1/static_sessions";
    std::optional<std::string> content;
    try {
      content = ReadConfigFile(path);
    } catch (const Error& e) {
      throw Error(Kind::kInternal, "failed to open static_sessions file", e);
    }
    std::vector<std::string> out;
    // A missing file means no static sessions and is not an error; other read failures have been
    // rethrown above.
    if (!content) return out;
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
      // NUL bytes are removed before trimming, so a line made up of nothing else counts as empty
      // and is skipped.
      line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
      std::string t(vask::strings::Trim(line));
      if (!t.empty()) out.push_back(std::move(t));
    }
    logger_.Debugf("retrieved {} static sessions for target: {}", out.size(), iqn);
    return out;
  }

  void MigrateHostGroupPerformanceParams(const Context& ctx) override {
    logger_.Infof("migrating host group performance parameters in saveconfig.json");
    // No check is passed here, so success rests on the command's own result.
    auto out = ExecShellCommandWithVerify(ctx, logger_, nullptr,
                                          {"sudo", o_.script, "migrate-host-group-performance-params"}, o_.timeout);
    if (!out.ok()) throw *out.error;
    logger_.Infof("host group performance parameters migrated: {}", vask::strings::Trim(out.output));
  }

  void SetProvisioningType(const Context& ctx, const std::string& name, const ProvisionType& type) override {
    logger_.Infof("setting provisioning type via ConfigFS: {}, type: {}", name, type);
    std::string digit = ProvisioningDigit(type);
    // An unknown type is refused before anything runs, since the check below would have no digit
    // to compare with.
    if (digit.empty()) throw Error(Kind::kInvalid, fmt::format("unknown provisioning type: {}", type));
    CheckCommandArgument("backstore name", name);
    // The script is given the type's name, while the check looks for its digit: for the thick
    // type, provisioning_type must read "1".
    auto out = ExecShellCommandWithVerify(ctx, logger_, VerifyLUNAttribsMatch(o_.root, name, {{"provisioning_type", digit}}),
                                          {"sudo", o_.script, "set-provisioning-type", name, type}, o_.timeout);
    if (!out.ok()) throw *out.error;
    logger_.Infof("provisioning type set successfully via ConfigFS: {}", name);
  }

  void UpdateLUNSize(const Context& ctx, const std::string& name, std::int64_t size_gb) override {
    logger_.Infof("updating LUN size via ConfigFS: {}, size: {} GB", name, size_gb);
    if (size_gb <= 0) throw Error(Kind::kInvalid, "size should be greater than 0");
    CheckCommandArgument("backstore name", name);
    const std::int64_t bytes = size_gb * kBytesPerGB;
    // The check and the script get the same byte count, so the size read back from the "info" file
    // must match what was asked for exactly.
    auto out = ExecShellCommandWithVerify(ctx, logger_, VerifyLUNSize(o_.root, name, bytes),
                                          {"sudo", o_.script, "update-lun-size", name, std::to_string(bytes)},
                                          o_.timeout);
    if (!out.ok()) throw *out.error;
    logger_.Infof("LUN size updated successfully via ConfigFS: {}", name);
  }

 private:
  // Runs a command without any check of the tree, and limits its output to the size allowed for
  // configuration files.
  osext::RunResult RunDirect(const Context& ctx, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             osext::StderrMode mode) {
    osext::RunOptions o = RunOptionsFor(ctx, limit, mode);
    o.max_output = kMaxConfigFileBytes;
    return osext::Run(argv, o);
  }

  std::optional<ConfigfsPortal> ParsePortal(const std::string& name) {
    // The last colon separates the port, since an IPv6 host contains colons of its own.
    auto colon = name.rfind(':');
    if (colon == std::string::npos) {
      logger_.Errorf("failed to parse IP:port {}: missing port in address", name);
      return std::nullopt;
    }
    std::string host = name.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      // Brackets are taken off, so "[::1]:3260" gives host "::1" and port 3260. Without them
      // "::1:3260" is refused, as the end of the host would be ambiguous.
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      logger_.Errorf("failed to parse IP:port {}: too many colons in address", name);
      return std::nullopt;
    }
    auto port = ParseInt(std::string_view(name).substr(colon + 1));
    if (!port) {
      logger_.Errorf("failed to parse port {}: invalid syntax", name.substr(colon + 1));
      return std::nullopt;
    }
    return ConfigfsPortal{host, *port};
  }

  // Adds one backstore to the view. If the path, the provisioning type or the info file can't be
  // read, the LUN is logged and left out altogether; if only the size can't be parsed, it is added
  // with the size at its default.
  void ReadBackstore(ConfigfsView& view, const std::string& name, const std::string& dir) {
    ConfigfsLUN lun;
    lun.name = name;
    lun.path = dir;
    std::string info;
    std::string provisioning;
    try {
      lun.backstore_file_path = DropOneNewline(ReadRequired(dir + "/udev_path"));
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get backstore file path from {}: {}", dir, e.what());
      return;
    }
    try {
      provisioning = vask::strings::Trim(ReadRequired(dir + "/attrib/provisioning_type"));
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get provisioning type from {}: {}", dir, e.what());
      return;
    }
    try {
      info = ReadRequired(dir + "/info");
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get LUN info from {}: {}", dir, e.what());
      return;
    }
    lun.provision_type = ProvisionTypeOfDigit(provisioning);
    if (auto size = ParseInfoSize(info)) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(size->data(), size->data() + size->size(), v);
      // The digits may exceed 64 bits, which from_chars reports as an error instead of wrapping
      // round.
      if (ec == std::errc() && p == size->data() + size->size()) {
        lun.size = v;
      } else {
        logger_.Errorf("failed to parse size from LUN info from {}: value out of range", dir);
      }
    } else {
      logger_.Errorf("failed to parse size from LUN info from {}: can not find Size, content: {}", dir, info);
    }
    // The view is keyed by name alone, so of two backstores with the same name in different fileio
    // directories, the one find lists later stays.
    view.luns[name] = std::move(lun);
  }

  vask::logger::Logger logger_;
  ConfigFSOptions o_;
};

}  // namespace

// The class is local to this source, so callers outside get it only through this function and work
// with the interface.
std::shared_ptr<ConfigFSManager> NewConfigFSManager(vask::logger::Logger logger, ConfigFSOptions options) {
  return std::make_shared<Manager>(std::move(logger), std::move(options));
}

}  // namespace sundrel::iscsi

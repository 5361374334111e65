/*
 * Reads the live iSCSI sessions and works out from them which hosts use a LUN and which network
 * interfaces serve a target. Session text from configfs_ goes through GetSessionInfo and
 * ParseSessionLine, is gathered per initiator in GetTargetSessions, then per enabled target in
 * GetAllSessions. GetActiveLUNInitiators joins the result with mappings and ACLs from the
 * database, and FillNetworkInterfaceInUse compares it with interface addresses. A bad line,
 * initiator or target is logged and left out, while a failed read of a list throws. The remaining
 * helpers size backstore files and index the console's connected interfaces.
 */
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/features/features.h"
#include "internal/iscsi/errors.h"
#include "internal/iscsi/service_impl.h"
#include "internal/network/ports.h"
#include "pkg/osext/run.h"
#include "vask/database/db.h"
#include "vask/strings/strings.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

SessionInfo ParseSessionLine(std::string_view line, const std::string& target_iqn, const std::string& initiator_iqn) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto pos = line.find(',', start);
    fields.push_back(line.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (fields.size() != 2) throw Error(Kind::kInvalid, fmt::format("invalid session info format: {}", line));
  SessionInfo s{target_iqn, initiator_iqn, "", ""};
  for (auto f : fields) {
    if (f.starts_with("Remote=")) {
      s.remote_address = std::string(f.substr(7));
    } else if (f.starts_with("Local=")) {
      s.local_address = std::string(f.substr(6));
    }
  }
  // Catches a field with another prefix, a prefix with nothing after it, and the same prefix given
  // twice, so a returned SessionInfo has both addresses set.
  if (s.remote_address.empty() || s.local_address.empty()) {
    throw Error(Kind::kInvalid,
                fmt::format("incomplete session info: remote={}, local={}", s.remote_address, s.local_address));
  }
  return s;
}

// Sets the file to an absolute size, so a smaller size_gb would cut data off; SyncBackstoreFile
// calls it only when the file is below its quota. Throws kInternal with the command and its output
// when truncate fails.
void TruncateFile(const Context& ctx, const std::string& path, std::int64_t size_gb) {
  std::vector<std::string> argv = {"truncate", "-s", std::to_string(size_gb * kBytesPerGB), path};
  auto r = osext::Run(argv, RunOptionsFor(ctx, std::nullopt, osext::StderrMode::kMerge));
  if (!r.Succeeded()) {
    throw Error(Kind::kInternal, fmt::format("exec failed: {}, cmd: {}, output: {}", r.Failure(argv),
                                             vask::strings::Join(argv, " "), r.out));
  }
}

// Without a hardware manager or a hardware record there is no sys id to choose the port model by,
// so the list is empty rather than an error.
std::vector<model::NetworkInterface> GetNetworkInterfaces(const network::Source* network,
                                                          const features::HardwareManager* hardware) {
  if (hardware == nullptr) return {};
  auto hw = hardware->GetHardware();
  if (!hw) return {};
  return network::GetNetworkInterfaces(hw->sys_id, network);
}

namespace {
std::map<std::string, model::NetworkInterface> KeyedInterfaces(const network::Source* network,
                                                               const features::HardwareManager* hardware,
                                                               bool by_address) {
  std::map<std::string, model::NetworkInterface> out;
  for (auto& nic : GetNetworkInterfaces(network, hardware)) {
    // An unconnected port or one without an address would otherwise enter the address map under an
    // empty key. If two interfaces share a key, the later one wins.
    if (!nic.connected || nic.address.empty()) continue;
    out[by_address ? nic.address : nic.interface_name] = nic;
  }
  return out;
}
}  // namespace

std::map<std::string, model::NetworkInterface> GetIPNetIfaceMap(const network::Source* network,
                                                                const features::HardwareManager* hardware) {
  return KeyedInterfaces(network, hardware, true);
}
std::map<std::string, model::NetworkInterface> GetNetIfaceIPMap(const network::Source* network,
                                                                const features::HardwareManager* hardware) {
  return KeyedInterfaces(network, hardware, false);
}

// Throws only if the target list can't be read. A target whose sessions fail to load is logged and
// skipped, so the result may be partial.
std::vector<SessionInfo> Service::GetAllSessions(const Context& ctx) {
  logger_.Debugf("getting all iSCSI sessions");
  std::vector<std::string> iqns;
  try {
    for (const auto& row :
         db_->WithContext(ctx).Query("SELECT iqn FROM iscsi_targets WHERE enabled = true ORDER BY created_at, id")) {
      iqns.push_back(row.Get<std::string>(0));
    }
  } catch (const std::exception& e) {
    throw Error("failed to get enabled targets", e);
  }
  std::vector<SessionInfo> all;
  for (const auto& iqn : iqns) {
    try {
      auto s = GetTargetSessions(ctx, iqn);
      all.insert(all.end(), s.begin(), s.end());
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get sessions for target {}: {}", iqn, e.what());
    }
  }
  logger_.Debugf("found {} active sessions", all.size());
  return all;
}

std::vector<SessionInfo> Service::GetTargetSessions(const Context& ctx, const std::string& iqn) {
  std::vector<std::string> initiators;
  try {
    initiators = configfs_->GetStaticSessions(ctx, iqn);
  } catch (const std::exception& e) {
    throw Error("failed to get static sessions", e);
  }
  std::set<std::string> seen;
  std::vector<SessionInfo> out;
  for (const auto& initiator : initiators) {
    // GetSessionInfo returns the full set of sessions for an initiator, so asking twice for a
    // repeated name would list each of them twice.
    if (initiator.empty() || !seen.insert(initiator).second) continue;
    try {
      auto s = GetSessionInfo(ctx, iqn, initiator);
      out.insert(out.end(), s.begin(), s.end());
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get session info for target {}, initiator {}: {}", iqn, initiator, e.what());
    }
  }
  return out;
}

// Returns at least one session or throws: text that is empty or has no parsable line ends in
// kNotFound, which GetTargetSessions logs before going on to the next initiator.
std::vector<SessionInfo> Service::GetSessionInfo(const Context& ctx, const std::string& iqn,
                                                 const std::string& initiator) {
  std::string text;
  try {
    text = configfs_->GetSessionInfo(ctx, iqn, initiator);
  } catch (const std::exception& e) {
    throw Error("failed to get session info", e);
  }
  std::vector<SessionInfo> out;
  std::istringstream lines(std::string(vask::strings::Trim(text)));
  for (std::string line; std::getline(lines, line);) {
    std::string t(vask::strings::Trim(line));
    if (t.empty()) continue;
    try {
      out.push_back(ParseSessionLine(t, iqn, initiator));
    } catch (const std::exception& e) {
      logger_.Warnf("failed to parse session line '{}': {}", t, e.what());
    }
  }
  if (out.empty()) {
    throw Error(Kind::kNotFound, fmt::format("no valid sessions found for target {}, initiator {}", iqn, initiator));
  }
  return out;
}

// Yields one entry per session, not per host: an initiator logged in from two addresses appears
// twice. Hosts of a disabled target are absent, because GetAllSessions asks for enabled targets
// only.
std::vector<ActiveHostInitiator> Service::GetActiveLUNInitiators(const Context& ctx, const Uuid& lun_id) {
  struct Mapping {
    std::string iqn;
    std::vector<HostInitiator> acls;
  };
  std::vector<Mapping> mappings;
  try {
    auto db = db_->WithContext(ctx);
    for (const auto& row : db.Query(
             "SELECT t.id::text, t.iqn FROM iscsi_target_luns tl JOIN iscsi_targets t ON t.id = tl.target_id "
             "WHERE tl.lun_id = $1 ORDER BY t.created_at, t.id, tl.logical_index",
             {lun_id.String()})) {
      Mapping m{row.Get<std::string>(1), {}};
      for (const auto& acl : db.Query("SELECT iqn, os_type FROM iscsi_target_acls WHERE target_id = $1 "
                                      "ORDER BY created_at, id",
                                      {row.Get<std::string>(0)})) {
        m.acls.push_back({acl.Get<std::string>(0), acl.Get<std::string>(1)});
      }
      mappings.push_back(std::move(m));
    }
  } catch (const std::exception& e) {
    throw Error("failed to get target-LUN mappings", e);
  }
  std::vector<SessionInfo> sessions;
  try {
    sessions = GetAllSessions(ctx);
  } catch (const std::exception& e) {
    throw Error("failed to get all sessions", e);
  }
  // The index points into `sessions`, which must stay alive and unchanged until the join below is
  // done.
  std::multimap<std::string, const SessionInfo*> index;
  for (const auto& s : sessions) index.emplace(s.target_iqn + ":" + s.initiator_iqn, &s);
  std::vector<ActiveHostInitiator> out;
  for (const auto& m : mappings) {
    for (const auto& acl : m.acls) {
      auto [b, e] = index.equal_range(m.iqn + ":" + acl.iqn);
      for (auto it = b; it != e; ++it) out.push_back({acl, it->second->remote_address});
    }
  }
  return out;
}

void Service::FillNetworkInterfaceInUse(const Context& ctx, const std::string& iqn,
                                        std::vector<NetworkInterface>& interfaces,
                                        const std::vector<HostInitiator>& initiators) {
  // With nothing to match, the in_use flags keep the values the caller gave them; past this point
  // each one is overwritten.
  if (interfaces.empty() || initiators.empty()) return;
  std::set<std::string> wanted;
  // Initiator names are compared in lower case on both sides, so a difference in letter case
  // doesn't hide a session.
  for (const auto& ini : initiators) wanted.insert(vask::strings::ToLowerAscii(ini.iqn));
  std::vector<SessionInfo> sessions;
  try {
    sessions = GetTargetSessions(ctx, iqn);
  } catch (const std::exception& e) {
    throw Error(fmt::format("failed to get sessions for target {}", iqn), e);
  }
  std::set<std::string> local;
  for (const auto& s : sessions) {
    if (wanted.count(vask::strings::ToLowerAscii(s.initiator_iqn))) local.insert(s.local_address);
  }
  for (auto& nic : interfaces) nic.in_use = local.count(nic.ip) > 0;
}

}  // namespace sundrel::iscsi

#include "internal/service/nfs/helper.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "internal/model/setting.h"
#include "internal/network/ports.h"
#include "internal/shareddriveevent/event.h"
#include "internal/sysevent/tables.h"
#include "internal/systemevent/builders.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/errors/error.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::service::nfs {

namespace errors = vask::errors;
namespace db = vask::database;

namespace {

// "exportfs: Failed to resolve NAME" and the like, in any letter case.
const std::regex& ResolveFailurePattern() {
  static const std::regex re("failed to resolve ([^ ]*)", std::regex::icase | std::regex::ECMAScript);
  return re;
}

// At most one permission repair at a time; only ever tried.
std::mutex permission_mu;

}  // namespace

SquashIDs SquashIDsOf(const zdchelper::Config& zdc) {
  return SquashIDs{.anon_uid = zdc.nfs_user_id, .anon_gid = zdc.drive_user_id};
}

// A control character (a NUL above all, where the checks below would stop
// reading) makes no host or address.
bool IsExportableClient(std::string_view name) {
  if (std::any_of(name.begin(), name.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7f;
      })) {
    return false;
  }
  return network::IsValidIP(name) || network::IsValidHostname(name);
}

client::NFSExportClient ConvertToNFSExportClient(const model::NFSSharedDriveRule& rule, const SquashIDs& ids) {
  model::NFSRuleOptions opts;
  try {
    vask::meta::Unmarshal(rule.options, opts);
  } catch (const std::exception& e) {
    throw errors::Error(errors::Kind::kInvalid, fmt::format("decode options of nfs rule ({})", rule.client), e);
  }
  client::NFSExportClient c;
  c.hostname = rule.client;
  c.readonly = !model::NFSPermissionWritable(opts.permission);
  c.no_subtree_check = true;
  c.crossmnt = true;
  c.async = opts.async;
  c.no_root_squash = opts.no_root_squash;
  c.all_squash = !opts.no_root_squash;
  if (c.all_squash) {
    c.anon_uid = ids.anon_uid;
    c.anon_gid = ids.anon_gid;
  }
  return c;
}

std::vector<client::NFSExportConfig> ConvertToNFSExportConfigs(const std::vector<RuleWithDrive>& rules,
                                                               const SquashIDs& ids,
                                                               const zdpath::ServicePaths& paths,
                                                               const vask::logger::Logger& logger) {
  std::vector<client::NFSExportConfig> out;
  for (const auto& r : rules) {
    if (!r.drive_id) continue;
    if (!IsExportableClient(r.rule.client)) {
      logger.Errorf("skip nfs client {:?} of shared drive {}: not an IP address or host name", r.rule.client,
                    r.drive_id->String());
      continue;
    }
    client::NFSExportClient entry = ConvertToNFSExportClient(r.rule, ids);
    if (out.empty() || out.back().id != r.drive_id->String()) {
      client::NFSExportConfig cfg;
      cfg.type = client::NFSExportDriveType::kShared;
      cfg.id = r.drive_id->String();
      cfg.name = r.drive_name;
      cfg.root_path = paths.GetServicePathByStoragePoolID(r.storage_pool_id)->String();
      out.push_back(std::move(cfg));
    }
    out.back().clients.push_back(std::move(entry));
  }
  return out;
}

std::set<std::string> ParseExportfsResult(const client::NFSExportfsResult& result) {
  std::set<std::string> names;
  if (result.output.empty()) return names;
  std::istringstream in(result.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) line.resize(64 * 1024);
    std::smatch m;
    if (std::regex_search(line, m, ResolveFailurePattern()) && m[1].length() > 0) names.insert(m[1].str());
  }
  return names;
}

void SendSysEvent(const std::set<std::string>& hostnames, std::shared_ptr<eventcenter::EventCenter> center,
                  vask::workers::TaskGroup& tasks) {
  if (hostnames.empty() || !center) return;
  std::vector<std::string> sorted(hostnames.begin(), hostnames.end());  // a set is sorted by bytes
  tasks.Start([sorted = std::move(sorted), center = std::move(center)](std::stop_token) {
    std::unique_ptr<google::protobuf::Message> message;
    if (sorted.size() == 1) {
      auto m = std::make_unique<sysevent::InvalidNFSHostnameV1>();
      m->mutable_data()->set_hostname(sorted.front());
      message = std::move(m);
    } else {
      auto m = std::make_unique<sysevent::InvalidNFSHostnameMultipleV1>();
      m->mutable_data()->set_hostnames(sysevent::FormatStringList(sorted));
      message = std::move(m);
    }
    center->ProcessAndReportNewEvent(systemevent::GenNFSResolveHostnameFailedSysEvent(sorted), std::move(message));
  });
}

std::vector<RuleWithDrive> ReadActiveRules(db::Executor& ex) {
  std::vector<RuleWithDrive> out;
  for (const db::Row& row : ex.Query(
           "SELECT r.shared_drive_id, r.client, r.options::text, c.error_codes, d.name, d.status, "
           "COALESCE(d.storage_pool_id, '') "
           "FROM nfs_shared_drive_rules r "
           "JOIN shared_drives d ON d.id = r.shared_drive_id "
           "JOIN nfs_clients c ON c.name = r.client "
           "WHERE d.status = 'active' ORDER BY r.shared_drive_id, r.client")) {
    RuleWithDrive r;
    r.rule.shared_drive_id = row.Get<model::Uuid>(0);
    r.rule.client = row.Get<std::string>(1);
    r.rule.options = row.Get<std::string>(2);
    r.rule.nfs_client =
        model::NFSClient{r.rule.client, model::SliceString::Scan(row.Get<std::string>(3)).items};
    r.drive_id = r.rule.shared_drive_id;
    r.drive_name = row.Get<std::string>(4);
    r.drive_status = row.Get<std::string>(5);
    r.storage_pool_id = row.Get<std::string>(6);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> NonIsolatedNFSDriveNames(db::Executor& ex) {
  std::vector<std::string> out;
  for (const db::Row& row : ex.Query(
           "SELECT DISTINCT d.name FROM nfs_shared_drive_rules r JOIN shared_drives d ON d.id = r.shared_drive_id "
           "WHERE d.nfs_isolated = false ORDER BY d.name")) {
    out.push_back(row.Get<std::string>(0));
  }
  return out;
}

Exports::Exports(std::shared_ptr<db::DB> db, client::Daemon& zdc, const zdpath::ServicePaths& paths,
                 std::shared_ptr<eventcenter::EventCenter> center, vask::logger::Logger logger, SquashIDs ids)
    : db_(std::move(db)), zdc_(zdc), paths_(paths), center_(std::move(center)), logger_(std::move(logger)), ids_(ids) {
  if (!db_) throw errors::Invalid("nfs exports need a database");
}

void Exports::Rebuild() {
  std::lock_guard lock(mu_);
  RebuildLocked();
}

void Exports::Locked(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  fn();
}

void Exports::RebuildLocked() {
  std::vector<RuleWithDrive> rules;
  try {
    rules = ReadActiveRules(*db_);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "failed to get NFS rules");
  }
  std::vector<client::NFSExportConfig> configs;
  try {
    configs = ConvertToNFSExportConfigs(rules, ids_, paths_, logger_);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "failed to convert NFS rules to NFS export configs");
  }
  HandleConfigReplaceAll(*db_, configs);
}

void Exports::HandleConfigReplaceAll(db::Executor& ex, const std::vector<client::NFSExportConfig>& configs,
                                     bool* sent) {
  std::optional<errors::Error> send_err;
  std::set<std::string> names;
  try {
    std::optional<client::NFSExportfsResult> result = zdc_.NFSExportConfigReplaceAll(configs);
    if (sent) *sent = true;
    if (result && result->exit_code) names = ParseExportfsResult(*result);
  } catch (const std::exception& e) {
    send_err = errors::Wrapf(e, "failed to replace all NFS configs");
  }
  std::optional<errors::Error> save_err;
  if (!names.empty()) {
    try {
      std::vector<std::string> clients;
      try {
        for (const db::Row& row : ex.Query("SELECT name FROM nfs_clients ORDER BY name FOR UPDATE")) {
          clients.push_back(row.Get<std::string>(0));
        }
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "failed to get NFS clients");
      }
      try {
        for (const auto& name : clients) {
          std::vector<std::string> codes;
          if (names.contains(name)) codes.emplace_back(kErrResolveHostnameFailed);
          ex.Exec("UPDATE nfs_clients SET error_codes = $1 WHERE name = $2",
                  {model::SliceString{codes}.Value(), name});
        }
      } catch (const std::exception& e) {
        throw errors::Wrapf(e, "failed to save error codes");
      }
    } catch (const errors::Error& e) {
      save_err = e;
    }
    SendSysEvent(names, center_, reports_);
  }
  if (send_err && save_err) {
    throw errors::Error(send_err->kind(), fmt::format("{}\n{}", send_err->what(), save_err->what()));
  }
  if (send_err) throw *send_err;
  if (save_err) throw *save_err;
}

std::function<void()> EnsureNFSConfig(std::shared_ptr<Exports> exports, vask::logger::Logger logger) {
  return [exports = std::move(exports), logger = std::move(logger)] {
    try {
      exports->Rebuild();
    } catch (const std::exception& e) {
      logger.Errorf("failed to ensure NFS config: {}", e.what());
    }
  };
}

std::shared_ptr<vask::observer::subscriber::Subscriber> OnSharedDriveChanged(
    vask::logger::Logger logger, std::shared_ptr<Exports> exports, vask::observer::subject::Observable& subject) {
  namespace sde = shareddriveevent;
  auto sub = vask::observer::subscriber::New([logger, exports](const std::any& value) {
    const auto* e = std::any_cast<sde::Event>(&value);
    if (!e) return;
    const std::string id = e->shared_drive.basic.id.String();
    if (e->action == sde::Action::kDelete) {
      try {
        exports->Rebuild();
      } catch (const std::exception& err) {
        logger.Errorf("failed to update NFS config for shared drive ({}) delete: {}", id, err.what());
      }
      return;
    }
    if (e->action != sde::Action::kUpdate) return;
    const sde::UpdateExtras* x = e->Extras();
    if (!sde::HasUpdateName(x) && !sde::HasUpdateStatus(x) && !sde::HasUpdateMembers(x)) return;
    try {
      exports->Rebuild();
    } catch (const std::exception& err) {
      logger.Errorf("failed to update NFS config for shared drive ({}) update: {}", id, err.what());
    }
  });
  subject.Register(sub);
  return sub;
}

void EnsurePermissions(const vask::logger::Logger& logger, db::Executor& ex, const zdpath::ServicePaths& paths,
                       std::chrono::nanoseconds time_limit, std::uint32_t nfs_uid) {
  std::unique_lock lock(permission_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    logger.Warnf("ensure permissions already running, skipping");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  try {
    names = NonIsolatedNFSDriveNames(ex);
  } catch (const std::exception& e) {
    logger.Errorf("failed to get shared drive names with nfs settings: {}", e.what());
    return;
  }
  for (const auto& name : names) {
    zdpath::DrivePathPtr drive;
    try {
      drive = zdpath::NewSharedDrivePathByName(paths, name);
    } catch (const std::exception& e) {
      logger.Errorf("failed to ensure permissions for shared drive: get drive path failed ({}): {}", name, e.what());
      continue;
    }
    try {
      // Opened one element at a time with no symbolic link followed, and
      // walked through handles: a link a client made cannot redirect it.
      workarounds::CheckNFSPermissionAndChmodAll(drive->GetDataPath("").String(), time_limit, nfs_uid);
    } catch (const std::exception& e) {
      logger.Errorf("failed to ensure permissions for shared drive ({}): {}", name, e.what());
    }
  }
  logger.Debugf("permissions for shared drives ensured in {}",
                workarounds::DurationText(std::chrono::steady_clock::now() - start));
}

}  // namespace sundrel::service::nfs

#include "internal/remotebackup/rsyncd/config.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "internal/model/user.h"
#include "vask/errors/error.h"

namespace sundrel::remotebackup::rsyncd {

namespace errs = vask::errors;

namespace {

constexpr std::string_view kBallotBox = "\xE2\x98\x90";  // U+2610

bool AllowedInName(UChar32 c) {
  if (c == ' ' || c == '_' || c == '.' || c == '+' || c == '-' || c == '(' || c == ')' || c == '\'') return true;
  const int8_t type = u_charType(c);
  switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct Candidate {
  ModuleInfo module;
  bool shared = false;
  std::string email;
  std::string username;
};

}  // namespace

std::string CleanModuleName(std::string_view name) {
  std::string out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto n = static_cast<int32_t>(name.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && AllowedInName(c)) {
      out.append(name.substr(start, i - start));
    } else {
      out.append(kBallotBox);
    }
  }
  return out;
}

std::string DeduplicateModuleName(const std::string& name, const std::set<std::string>& taken) {
  for (int i = 2; i <= 100; ++i) {
    std::string next = fmt::format("{}_{}", name, i);
    if (!taken.contains(next)) return next;
  }
  return name;
}

void ValidateModuleInfo(const ModuleInfo& m) {
  if (m.name.empty()) throw errs::Invalid("rsyncd module name must not be empty");
  if (m.name.find_first_of("[]#/\\@\r\n") != std::string::npos) {
    throw errs::Invalid(fmt::format("rsyncd module name contains forbidden characters: {:?}", m.name));
  }
  if (HasLineBreak(m.path) || m.path.empty() || m.path.front() != '/' || m.path.find("..") != std::string::npos) {
    throw errs::Invalid(fmt::format("invalid rsyncd module path: {:?}", m.path));
  }
  if (HasLineBreak(m.comment)) {
    throw errs::Invalid(fmt::format("rsyncd module comment contains forbidden characters: {:?}", m.comment));
  }
}

std::vector<ModuleInfo> CollectModules(const ModuleSources& sources, const vask::logger::Logger& log) {
  std::vector<Candidate> candidates;
  std::vector<model::SharedDrive> shared;
  try {
    shared = sources.shared_drives();
  } catch (const std::exception& e) {
    throw errs::Error("get shared drives", e);
  }
  for (const auto& d : shared) {
    if (!d.IsActive() || d.settings.storage_pool_id.empty() || d.nfs_isolated) continue;
    Candidate c;
    c.shared = true;
    c.module.name = CleanModuleName(d.name);
    c.module.comment = std::string(kCommentShared);
    try {
      c.module.path = sources.shared_data_path(d.settings.storage_pool_id, d.name);
    } catch (const std::exception& e) {
      log.Warnf("skipping module {:?}: {}", c.module.name, e.what());
      continue;
    }
    candidates.push_back(std::move(c));
  }
  std::vector<PersonalDriveInfo> personal;
  try {
    if (sources.personal_drives) personal = sources.personal_drives();
  } catch (const std::exception& e) {
    log.Warnf("failed to list personal drives for rsync config: {}", e.what());
  }
  for (const auto& p : personal) {
    Candidate c;
    c.module.name = CleanModuleName(p.display_name);
    c.module.path = p.data_path;
    c.module.comment = std::string(kCommentPersonal);
    c.email = p.email;
    c.username = p.username;
    candidates.push_back(std::move(c));
  }

  std::map<std::string, int> count;
  for (const auto& c : candidates) ++count[c.module.name];
  std::set<std::string> taken;
  std::vector<ModuleInfo> out;
  for (auto& c : candidates) {
    ModuleInfo m = c.module;
    if (count[m.name] > 1) {
      if (c.shared) {
        m.name = fmt::format("{} (Shared Drive)", m.name);
      } else {
        std::string who = CleanModuleName(c.email);
        if (who.empty()) who = CleanModuleName(c.username);
        m.name = fmt::format("{} ({})", m.name, who);
      }
    }
    if (taken.contains(m.name)) m.name = DeduplicateModuleName(m.name, taken);
    try {
      ValidateModuleInfo(m);
    } catch (const std::exception& e) {
      log.Warnf("skipping module {:?}: {}", m.name, e.what());
      continue;
    }
    taken.insert(m.name);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<PersonalDriveInfo> ListPersonalDrives(
    vask::database::Executor& db, const std::function<std::map<model::Uuid, DirectoryInfo>()>& directory,
    const std::function<std::string(const std::string& pool_id, const std::string& username)>& data_path,
    const vask::logger::Logger& log) {
  const auto rows = db.Query(
      "SELECT u.id, u.username, u.status, p.storage_pool_id FROM users u "
      "JOIN policies p ON p.id = u.applied_policy_id ORDER BY u.created_at, u.id");
  std::map<model::Uuid, DirectoryInfo> info;
  try {
    if (directory) info = directory();
  } catch (const std::exception& e) {
    log.Warnf("failed to get NOS user info map for rsync modules: {}", e.what());
  }
  std::vector<PersonalDriveInfo> out;
  for (const auto& row : rows) {
    const model::Uuid id = model::Uuid::MustParse(row.Get<std::string>(0));
    const std::string username = row.Get<std::string>(1);
    const std::string status = row.Get<std::string>(2);
    const std::string pool = row.Get<std::optional<std::string>>(3).value_or("");
    if (pool.empty()) continue;
    const auto it = info.find(id);
    const DirectoryInfo* dir = it == info.end() ? nullptr : &it->second;
    const bool usable = status == "active" || (status == "unknown" && !(dir && dir->is_pending));
    if (!usable) continue;
    PersonalDriveInfo p;
    p.username = username;
    p.email = dir ? dir->email : "";
    p.display_name = username;
    if (model::IsSysGenUsername(username) && dir && !dir->display_name.empty()) p.display_name = dir->display_name;
    try {
      p.data_path = data_path(pool, username);
    } catch (const std::exception& e) {
      log.Warnf("skipping module {:?}: {}", p.display_name, e.what());
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string RenderConfig(const std::vector<ModuleInfo>& modules, const std::string& account,
                         const ConfigSettings& settings) {
  std::string out =
      "# Auto-generated by sundrel. Do not edit.\n"
      "log file = /data/sundrel/logs/rsyncd.log\n"
      "transfer logging = yes\n"
      "gid = sundrel\n";
  // Every module admits the one account only, its password checked against
  // a secrets file that must be closed to others.
  out += "strict modes = yes\n";
  out += fmt::format("secrets file = {}\n", settings.secrets_file);
  if (!account.empty()) {
    for (const auto& m : modules) {
      out += fmt::format("\n[{}]\n", m.name);
      out += fmt::format("    path = {}\n", m.path);
      out += fmt::format("    comment = {}\n", m.comment);
      out += fmt::format("    read only = {}\n", m.read_only ? "true" : "false");
      out += "    use chroot = no\n";
      out += "    munge symlinks = yes\n";
      out += fmt::format("    auth users = {}\n", account);
    }
  }
  out += "\n";
  return out;
}

void ZdcConfigManager::ClearConfig(const vask::ctx::Context&) {
  try {
    zdc_.RsyncConfigReplaceAll("");
  } catch (const std::exception& e) {
    throw errs::Error("zdc clear rsyncd.conf", e);
  }
}

void ZdcConfigManager::WriteConfig(const vask::ctx::Context&, const std::vector<ModuleInfo>& modules,
                                   const std::string& account) {
  for (const auto& m : modules) ValidateModuleInfo(m);
  if (account.empty() && !modules.empty()) {
    log_.Warnf("no rsync account: rsyncd.conf written without modules");
  }
  std::string text;
  try {
    text = RenderConfig(modules, account, settings_);
  } catch (const std::exception& e) {
    throw errs::Error("render rsyncd.conf", e);
  }
  try {
    zdc_.RsyncConfigReplaceAll(text);
  } catch (const std::exception& e) {
    throw errs::Error("zdc write rsyncd.conf", e);
  }
}

}  // namespace sundrel::remotebackup::rsyncd

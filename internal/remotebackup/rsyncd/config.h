#pragma once

// Which drives the console's rsync daemon offers, and its configuration
// file. Every active shared drive and every personal drive of a user who can
// use it becomes one read-write module named after the drive (or the user's
// display name); characters a module name cannot carry become U+2610. Each
// module admits only the one rsync account, checked against the secrets file.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/daemon.h"
#include "internal/model/shared_drive.h"
#include "internal/model/uuid/uuid.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup::rsyncd {

inline constexpr std::string_view kCommentShared = "norvi:shared";
inline constexpr std::string_view kCommentPersonal = "norvi:personal";

struct ModuleInfo {
  std::string name;
  std::string path;
  std::string comment;
  bool read_only = false;
  bool operator==(const ModuleInfo&) const = default;
};

struct PersonalDriveInfo {
  std::string display_name;
  std::string email;
  std::string username;
  std::string data_path;
};

// The directory's name, e-mail and pending flag of a user.
struct DirectoryInfo {
  std::string display_name;
  std::string email;
  bool is_pending = false;
};

// Where the modules come from.
struct ModuleSources {
  // Every shared-drive record.
  std::function<std::vector<model::SharedDrive>()> shared_drives;
  // The users with their applied storage profiles (ListPersonalDrives).
  std::function<std::vector<PersonalDriveInfo>()> personal_drives;
  // The data folder of a drive on a pool.
  std::function<std::string(const std::string& pool_id, const std::string& name)> shared_data_path;
};

// The module name of a drive or user name: disallowed characters replaced.
std::string CleanModuleName(std::string_view name);
// "name_2" .. "name_100", the first not taken; the name itself when all are.
std::string DeduplicateModuleName(const std::string& name, const std::set<std::string>& taken);
// Throws for names, paths and comments the file cannot hold safely.
void ValidateModuleInfo(const ModuleInfo& m);

// The modules for the drives as they are now; a shared-drive read failure
// is thrown ("get shared drives: ..."), single drives are skipped.
std::vector<ModuleInfo> CollectModules(const ModuleSources& sources, const vask::logger::Logger& log);

// The personal drives of the users who can use one.
std::vector<PersonalDriveInfo> ListPersonalDrives(
    vask::database::Executor& db, const std::function<std::map<model::Uuid, DirectoryInfo>()>& directory,
    const std::function<std::string(const std::string& pool_id, const std::string& username)>& data_path,
    const vask::logger::Logger& log);

struct ConfigSettings {
  // The daemon's file of account passwords.
  std::string secrets_file = "/etc/rsyncd.secrets";
};

// The whole file. Modules are written only with an account to admit.
std::string RenderConfig(const std::vector<ModuleInfo>& modules, const std::string& account,
                         const ConfigSettings& settings);

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  virtual void ClearConfig(const vask::ctx::Context& ctx) = 0;
  // Validates every module first; nothing is written when one fails.
  virtual void WriteConfig(const vask::ctx::Context& ctx, const std::vector<ModuleInfo>& modules,
                           const std::string& account) = 0;
};

// Through the configuration daemon, which replaces the file as a whole.
class ZdcConfigManager final : public ConfigManager {
 public:
  ZdcConfigManager(client::Daemon& zdc, ConfigSettings settings, vask::logger::Logger log)
      : zdc_(zdc), settings_(std::move(settings)), log_(std::move(log)) {}
  void ClearConfig(const vask::ctx::Context& ctx) override;
  void WriteConfig(const vask::ctx::Context& ctx, const std::vector<ModuleInfo>& modules,
                   const std::string& account) override;

 private:
  client::Daemon& zdc_;
  ConfigSettings settings_;
  vask::logger::Logger log_;
};

}  // namespace sundrel::remotebackup::rsyncd

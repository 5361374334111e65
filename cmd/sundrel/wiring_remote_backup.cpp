// The remote backup of the start-up: the clients of the rclone daemon and of
// rsync servers, built once and shared by every remote backup manager, and
// the managers of the tasks' own remotes.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/rsyncclient/client.h"
#include "pkg/rclone/client.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::cmd {

namespace {

const nlohmann::json& Sub(const nlohmann::json& section, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto it = section.find(key);
  return it != section.end() && it->is_object() ? *it : kEmpty;
}

std::string TextOf(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A duration setting; absent or unreadable is zero (the reader decides what
// zero means), unreadable with a warning.
std::chrono::milliseconds DurationOf(const nlohmann::json& j, const char* key, const vask::logger::Logger& log) {
  const std::string d = TextOf(j, key);
  if (d.empty()) return std::chrono::milliseconds{0};
  try {
    return std::chrono::duration_cast<std::chrono::milliseconds>(vask::timeutil::ParseDuration(d));
  } catch (const std::exception& e) {
    log.Warnf("remote backup: {} {}: {}", key, d, e.what());
    return std::chrono::milliseconds{0};
  }
}

}  // namespace

void WireRemoteBackup(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  auto log = app.Logger("remoteBackup");

  // No defaults in the code: an absent dial time-out leaves connecting
  // unbounded, an absent socket fails every call.
  const nlohmann::json& rc = Sub(raw, "rclone");
  s.rclone = sundrel::rclone::NewRcloneClient(TextOf(rc, "socketAddress"), DurationOf(rc, "dialTimeout", log));

  const bool allow_loopback = section.Bool("allowLoopbackHostsForTests", false);
  if (allow_loopback) {
    log.Warn("remoteBackup.allowLoopbackHostsForTests is on: rsync and ssh connections may reach loopback hosts");
  }
  const nlohmann::json& rs = Sub(raw, "rsync");
  int timeout = 0;
  if (const auto it = rs.find("connTimeoutSec"); it != rs.end() && it->is_number_integer()) timeout = it->get<int>();
  // A known-hosts path with a blank or a quote stops the start-up.
  s.rsync = sundrel::rsyncclient::NewClient(app.Logger("rsyncclient"),
                                            {TextOf(rs, "knownHostsPath"), timeout, allow_loopback});

  // The tasks' own remotes. Only local destinations have their manager so
  // far; the other kinds answer "type not supported".
  namespace rb = sundrel::remotebackup;
  s.remote_types = rb::NewRemoteTypeDetector(s.rclone);
  s.local_remotes = std::make_shared<rb::LocalRemoteConfigs>(
      s.rclone, DurationOf(Sub(raw, "local"), "rcloneOperationTimeout", log),
      app.Logger("remoteBackupLocalServerManager"));
  s.remote_configs =
      std::make_shared<rb::RemoteConfigManager>(s.remote_types, rb::DestinationManagers{.local = s.local_remotes});
  s.remote_storage = std::make_shared<rb::RemoteStorageManager>(
      s.rclone, DurationOf(Sub(raw, "storage"), "connectionTimeout", log), app.Logger("remoteBackup"));
}

}  // namespace sundrel::cmd

// The remote backup of the start-up: the clients of the rclone daemon and of
// rsync servers, built once and shared by every remote backup manager.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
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

}  // namespace

void WireRemoteBackup(orvane::application::Application& app, Sundrel& s) {
  const auto section = Section(app, "remoteBackup");
  const nlohmann::json& raw = section.Raw();
  auto log = app.Logger("remoteBackup");

  // No defaults in the code: an absent dial time-out leaves connecting
  // unbounded, an absent socket fails every call.
  const nlohmann::json& rc = Sub(raw, "rclone");
  std::chrono::milliseconds dial{0};
  if (const std::string d = TextOf(rc, "dialTimeout"); !d.empty()) {
    try {
      dial = std::chrono::duration_cast<std::chrono::milliseconds>(vask::timeutil::ParseDuration(d));
    } catch (const std::exception& e) {
      log.Warnf("remote backup: rclone dialTimeout {}: {}", d, e.what());
    }
  }
  s.rclone = sundrel::rclone::NewRcloneClient(TextOf(rc, "socketAddress"), dial);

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
}

}  // namespace sundrel::cmd

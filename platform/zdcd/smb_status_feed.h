#pragma once

// What the file-service daemon reports of the real SMB server (smb_server.h):
// every 250 ms it reads "smbstatus --json" of that server's configuration and
// hands on the session list (user, group, machine, dialect, encryption,
// signing) and one successful connect event per new tree connection (user of
// its session, machine address, share name; "IPC$" included).
//
//   SmbStatusFeed feed(smb.ConfPath(), {.sessions = ..., .connect = ...}, log);
//   feed.Start();
//   ...
//   feed.Stop();

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/norvi/firmware/file_service/v1/types.pb.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::zdcd {

struct SmbStatusSinks {
  // The whole session list, each time it was read.
  std::function<void(const std::vector<norvi::firmware::file_service::v1::SambaSession>&)> sessions;
  // One event per tree connection not seen before.
  std::function<void(const norvi::firmware::file_service::v1::SambaEvent&)> connect;
};

class SmbStatusFeed {
 public:
  SmbStatusFeed(std::string conf_path, SmbStatusSinks sinks, vask::logger::Logger log,
                std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  ~SmbStatusFeed();
  SmbStatusFeed(const SmbStatusFeed&) = delete;
  SmbStatusFeed& operator=(const SmbStatusFeed&) = delete;

  void Start();
  void Stop();

  // One reading of smbstatus's JSON: hands on the sessions and the new tree
  // connections. Throws on a document that is not smbstatus's.
  void Apply(const nlohmann::json& status);

 private:
  void Run(std::stop_token stop);

  std::string conf_;
  SmbStatusSinks sinks_;
  vask::logger::Logger log_;
  std::chrono::milliseconds interval_;
  std::set<std::string> seen_tcons_;
  std::jthread worker_;
};

}  // namespace sundrel::platform::zdcd

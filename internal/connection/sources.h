#pragma once

// What the connection counter and the online-users watcher read: the web
// clients of the websocket hub and the file-service watcher's SMB sessions
// and NFS connections.

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/smb_session.h"

namespace sundrel::connection {

struct ClientInfo {
  std::string user_id;
  std::string forwarded_for;
  std::string platform;
};

// The hub's client keys ("<user id>_<forwarded for>_<platform>_<time>").
class WebClients {
 public:
  virtual ~WebClients() = default;
  virtual std::vector<std::string> Clients() const = 0;
  // Both throw for a key that does not parse.
  virtual ClientInfo GetClientInfoFromKey(std::string_view key) const = 0;
  virtual std::string GetUserIDFromKey(std::string_view key) const = 0;
};

class SambaSessionService {
 public:
  virtual ~SambaSessionService() = default;
  virtual model::SambaSessionList SambaSessionList() = 0;
};

class NFSConnectionService {
 public:
  virtual ~NFSConnectionService() = default;
  // The client address of each TCP connection to the NFS port.
  virtual std::vector<std::string> NFSConnections() = 0;
};

}  // namespace sundrel::connection

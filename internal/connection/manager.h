#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/connection/sources.h"
#include "vask/logger/logger.h"

namespace sundrel::connection {

// JSON: {"web", "identity", "fileServices"}.
struct ActiveConnections {
  int web = 0;
  int identity = 0;
  int file_services = 0;
  bool operator==(const ActiveConnections&) const = default;
};

// Counts the active connections by kind: web clients of the hub (by user and
// forwarded-for address), the console core's identity apps, and SMB (user
// and machine) plus NFS (client address) clients. Counts are reused for
// 5 seconds; concurrent callers wait for the one recount.
class Manager {
 public:
  using ClockFn = std::function<std::chrono::steady_clock::time_point()>;
  Manager(vask::logger::Logger logger, std::shared_ptr<WebClients> web, std::shared_ptr<SambaSessionService> smb,
          std::shared_ptr<NFSConnectionService> nfs, ClockFn now = nullptr);

  ActiveConnections GetActiveConnections();

 private:
  ActiveConnections Recount() const;

  vask::logger::Logger logger_;
  std::shared_ptr<WebClients> web_;
  std::shared_ptr<SambaSessionService> smb_;
  std::shared_ptr<NFSConnectionService> nfs_;
  ClockFn now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  ActiveConnections cache_;
};

inline constexpr std::chrono::seconds kCountReuse{5};

std::string ToJSON(const ActiveConnections& c);

// True for the console core's identity apps' "X-Client-Platform" values.
bool IsIdentityPlatform(std::string_view platform);

}  // namespace sundrel::connection

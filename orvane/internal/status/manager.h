#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvane/internal/core/core.h"
#include "orvane/internal/status/status.h"
#include "vask/logger/logger.h"

namespace orvane::status {

// Keeps the application's status record and tells the service manager about
// readiness, stopping and every status change. No operation fails: problems
// with the notification socket are logged and dropped.
class Manager {
 public:
  virtual ~Manager() = default;
  // "info" "adoptedDevicesCount"; goes out with the next notification.
  virtual void SetAdoptedDevicesCount(std::int64_t count) = 0;
  // "READY": sends "READY=1", then the status.
  virtual void SetReady() = 0;
  // Restore running: "BUSY" with "restorePercentage" 0.
  virtual void SetRestoreBusy() = 0;
  virtual void SetRestorePercentage(std::int64_t percentage) = 0;
  // Restore done: "READY" without "restorePercentage".
  virtual void SetRestoreReady() = 0;
  // Drops "ready" and sends "STOPPING=1", then the status.
  virtual void SetStopping() = 0;
  // A copy of the record.
  virtual status::Status Status() const = 0;
};

// The record starts "BUSY" with "version" from the section "manifest",
// "startedAt" now and no adopted devices; nothing is sent yet. Logs to the
// topic "status".
std::unique_ptr<Manager> NewManager(core::Core& core);

// Sends one notice over the datagram socket named by NOTIFY_SOCKET (a name
// beginning with "@" is an abstract socket). Logs "sd_notify not supported"
// (info) when the variable is empty or unset, "send sd_notify failed: <err>"
// (error) when the socket cannot be reached.
void SendSDNotify(const vask::logger::Logger& logger, std::string_view state);

}  // namespace orvane::status

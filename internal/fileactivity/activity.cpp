/*
 * Decodes the protobuf payload of a journal row into the message type the caller asks for. The
 * accessors all go through one template, which reports undecodable payloads on a shared logger
 * guarded by a mutex.
 */
#include "internal/fileactivity/activity.h"

#include <memory>
#include <mutex>

namespace sundrel::fileactivity {

namespace {

std::mutex accessor_logger_mu;
// Call only with accessor_logger_mu held, since the returned reference is to the shared logger
// itself.
vask::logger::Logger& AccessorLoggerLocked() {
  static vask::logger::Logger logger;
  return logger;
}

// Returns a copy, so the lock is already released when the caller writes its message.
vask::logger::Logger AccessorLogger() {
  std::lock_guard lock(accessor_logger_mu);
  return AccessorLoggerLocked();
}

// Does not check the row's action, so the caller must pick the accessor that matches Action and
// SubAction. The `what` text is used only in the warning.
template <typename M>
M Decode(const FileActivity& a, const char* what) {
  M m;
  if (!a.Data || a.Data->empty()) return m;
  if (!m.ParseFromString(*a.Data)) {
    AccessorLogger().Warnf("fileactivity: failed to unmarshal {} data for activity {}: {}", what, a.ID,
                           "cannot parse payload");
  }
  return m;
}

}  // namespace

void SetAccessorLogger(vask::logger::Logger logger) {
  std::lock_guard lock(accessor_logger_mu);
  AccessorLoggerLocked() = std::move(logger);
}

Create::MoveFromOtherDrive FileActivity::GetCreateMoveFromOtherDrive() const {
  return Decode<Create::MoveFromOtherDrive>(*this, "CreateMoveFromOtherDrive");
}
Create::Copy FileActivity::GetCreateCopy() const { return Decode<Create::Copy>(*this, "CreateCopy"); }
Create::SnapshotRestore FileActivity::GetCreateSnapshotRestore() const {
  return Decode<Create::SnapshotRestore>(*this, "CreateSnapshotRestore");
}
Delete::MoveToOtherDrive FileActivity::GetDeleteMoveToOtherDrive() const {
  return Decode<Delete::MoveToOtherDrive>(*this, "DeleteMoveToOtherDrive");
}
Info::Copied FileActivity::GetInfoCopied() const { return Decode<Info::Copied>(*this, "InfoCopied"); }
fileactivity::TakeSnapshot FileActivity::GetTakeSnapshot() const {
  return Decode<fileactivity::TakeSnapshot>(*this, "TakeSnapshot");
}
fileactivity::RestoreSnapshot FileActivity::GetRestoreSnapshot() const {
  return Decode<fileactivity::RestoreSnapshot>(*this, "RestoreSnapshot");
}

}  // namespace sundrel::fileactivity

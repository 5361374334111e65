/*
 * Gives sync events their text names and boils a job report down to its distinct error codes.
 */
#include "internal/remotebackup/sync_records.h"

#include <algorithm>

#include "internal/remotebackup/errors.h"

namespace sundrel::remotebackup {

std::string_view SyncEventTypeName(SyncEventType t) {
  switch (t) {
    case SyncEventType::kQueueing: return "queueing";
    case SyncEventType::kSyncing: return "syncing";
    case SyncEventType::kStats: return "stats";
    case SyncEventType::kError: return "error";
    case SyncEventType::kSuccess: return "success";
  }
  return "";
}

std::vector<std::string> JobReport::ErrorCodes() const {
  std::vector<std::string> codes;
  // Different errors can map to one code, so the list is searched before adding. Codes keep
  // first-seen order: general error, then rclone errors, then skipped files' errors.
  const auto add = [&](const vask::errors::Error& e) {
    std::string c = ToErrCode(&e);
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(std::move(c));
  };
  if (general_err) add(*general_err);
  for (const auto& e : rclone_errs) add(e);
  for (const auto& e : skip_errs) add(e);
  return codes;
}

}  // namespace sundrel::remotebackup

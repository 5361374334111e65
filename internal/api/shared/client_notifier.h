#pragma once

// Client notifications: events pushed to one user's connected web and mobile
// clients, and the builders that give each its payload keys (the
// notification manager's own bodies of these events).
//
//   if (notifier) notifier->Notify(shared::NewResOperationNotification(user_id, async_id, 0));
//
// The notification manager that delivers them is optional: handlers hold a
// null notifier while it is absent and then skip the sending.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::api::shared {

// One event for one user's clients; `payload` is a JSON object text.
struct UserNotification {
  std::string user_id;
  std::string event;
  std::string payload;
};

class ClientNotifier {
 public:
  virtual ~ClientNotifier() = default;
  // Never throws; a delivery failure is the notifier's to log.
  virtual void Notify(const UserNotification& notification) = 0;
};

// One failed item of a batch operation.
struct BatchFailure {
  std::string path;
  std::string error_code;
};

// "RESOURCE_BATCH_OP_COMPLETED" {"asyncID", "totalCnt", "failed": [{"path", "errorCode"}]}.
UserNotification NewResBatchOperationNotification(std::string_view user_id, std::string_view async_id,
                                                  std::int64_t total, const std::vector<BatchFailure>& failures);
// "RESOURCE_OP_COMPLETED" {"asyncID", "errorStatusCode"}; the status is left
// out when 0.
UserNotification NewResOperationNotification(std::string_view user_id, std::string_view async_id, int status);
// "ARCHIVE_CREATE_PROGRESS" {"id", "eta" (seconds), "speed", "progress"}.
UserNotification NewArchiveCreateProgressNotification(std::string_view user_id, std::string_view archive_id,
                                                      double eta_seconds, double speed, double progress);
// "ARCHIVE_CREATED" {"id", "location"}, or with an error code
// "ARCHIVE_CREATE_FAILED" {"id", "location", "errorCode"}.
UserNotification NewArchiveCreateCompletedNotification(std::string_view user_id, std::string_view archive_id,
                                                       std::string_view location, std::string_view error_code);

}  // namespace sundrel::api::shared

/*
 * Builds client notifications by handing the values to the notification package's event functions
 * and reshaping the result through FromEvent. Event names and JSON bodies come from those
 * functions, so a payload key is changed there and not here. Nothing is sent by this code; the
 * caller passes the result to a notifier.
 */
#include "internal/api/shared/client_notifier.h"

#include "internal/notification/backup.h"
#include "internal/notification/resource.h"

namespace sundrel::api::shared {
namespace {

// The notification manager's event for one user, as the handlers send it.
UserNotification FromEvent(notification::event::Event e) {
  // Keeps the first recipient only; an empty list gives an empty user id instead of reading past
  // its end. The name and body are moved, as the event is this function's own copy.
  return {e.to.empty() ? std::string() : e.to.front(), std::move(e.name), std::move(e.body)};
}

}  // namespace

UserNotification NewResBatchOperationNotification(std::string_view user_id, std::string_view async_id,
                                                  std::int64_t total, const std::vector<BatchFailure>& failures) {
  std::vector<model::ResourceBatchOperationError> failed;
  // Failures keep their order. The total is passed on as given and not compared with their number:
  // 3 with one failure means one of three items failed.
  failed.reserve(failures.size());
  for (const auto& f : failures) {
    model::ResourceBatchOperationError e;
    e.url_path = f.path;
    e.error_code = f.error_code;
    failed.push_back(std::move(e));
  }
  return FromEvent(notification::ResBatchOperationEvent(std::string(user_id), std::string(async_id), total, failed));
}

UserNotification NewResOperationNotification(std::string_view user_id, std::string_view async_id, int status) {
  return FromEvent(notification::ResOperationEvent(std::string(user_id), std::string(async_id), status));
}

UserNotification NewArchiveCreateProgressNotification(std::string_view user_id, std::string_view archive_id,
                                                      double eta_seconds, double speed, double progress) {
  return FromEvent(notification::ArchiveCreateProgressEvent(std::string(user_id), std::string(archive_id), eta_seconds,
                                                            speed, progress));
}

UserNotification NewArchiveCreateCompletedNotification(std::string_view user_id, std::string_view archive_id,
                                                       std::string_view location, std::string_view error_code) {
  // The event name is chosen behind this call, from the error code: "" gives ARCHIVE_CREATED,
  // "E_UNKNOWN" gives ARCHIVE_CREATE_FAILED.
  return FromEvent(notification::ArchiveCreateCompletedEvent(std::string(user_id), std::string(archive_id),
                                                             std::string(location), std::string(error_code)));
}

}  // namespace sundrel::api::shared

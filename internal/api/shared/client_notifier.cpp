#include "internal/api/shared/client_notifier.h"

#include <nlohmann/json.hpp>

namespace sundrel::api::shared {
namespace {

UserNotification Make(std::string_view user_id, std::string_view event, const nlohmann::json& payload) {
  return {std::string(user_id), std::string(event), payload.dump()};
}

}  // namespace

UserNotification NewResBatchOperationNotification(std::string_view user_id, std::string_view async_id,
                                                  std::int64_t total, const std::vector<BatchFailure>& failures) {
  auto failed = nlohmann::json::array();
  for (const auto& f : failures) failed.push_back({{"path", f.path}, {"errorCode", f.error_code}});
  return Make(user_id, "RESOURCE_BATCH_OP_COMPLETED",
              {{"asyncID", std::string(async_id)}, {"totalCnt", total}, {"failed", std::move(failed)}});
}

UserNotification NewResOperationNotification(std::string_view user_id, std::string_view async_id, int status) {
  nlohmann::json payload = {{"asyncID", std::string(async_id)}};
  if (status != 0) payload["errorStatusCode"] = status;
  return Make(user_id, "RESOURCE_OP_COMPLETED", payload);
}

UserNotification NewArchiveCreateProgressNotification(std::string_view user_id, std::string_view archive_id,
                                                      double eta_seconds, double speed, double progress) {
  return Make(user_id, "ARCHIVE_CREATE_PROGRESS",
              {{"id", std::string(archive_id)}, {"eta", eta_seconds}, {"speed", speed}, {"progress", progress}});
}

UserNotification NewArchiveCreateCompletedNotification(std::string_view user_id, std::string_view archive_id,
                                                       std::string_view location, std::string_view error_code) {
  nlohmann::json payload = {{"id", std::string(archive_id)}, {"location", std::string(location)}};
  if (error_code.empty()) return Make(user_id, "ARCHIVE_CREATED", payload);
  payload["errorCode"] = std::string(error_code);
  return Make(user_id, "ARCHIVE_CREATE_FAILED", payload);
}

}  // namespace sundrel::api::shared

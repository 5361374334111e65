#pragma once

// The events of finished file operations that the API handlers push to one
// user, built here so that the handlers' notifier and the manager's
// constructors send the same bodies.
//
//   auto e = ResBatchOperationEvent(user_id, async_id, 3, failures);
//   // "RESOURCE_BATCH_OP_COMPLETED" {"asyncID", "totalCnt": 3, "failed": [...]}

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/file_resource.h"
#include "internal/notification/event/event.h"

namespace sundrel::notification {

// "RESOURCE_OP_COMPLETED" {"asyncID", "errorStatusCode"}; the code is left
// out when 0.
event::Event ResOperationEvent(const std::string& user_id, const std::string& async_id, int err_status_code);
// "RESOURCE_BATCH_OP_COMPLETED" {"asyncID", "totalCnt", "failed": [{"path",
// "errorCode"}]}; "failed" is an empty list when nothing failed.
event::Event ResBatchOperationEvent(const std::string& user_id, const std::string& async_id, std::int64_t total_cnt,
                                    const std::vector<model::ResourceBatchOperationError>& failed);

}  // namespace sundrel::notification

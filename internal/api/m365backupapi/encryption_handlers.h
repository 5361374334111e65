#pragma once

// Encryption of Microsoft 365 backup tasks over HTTP: the request that
// switches the encryption of several tasks at once, the client
// notifications of every migration's progress and end, and the system
// events of a batch of migrations once it has ended.
//
//   POST /api/v2/m365-backup/tasks/encryption
//   {"tasks": [{"taskId": "...", "encryptionEnabled": true}, ...]}
//   -> 200 / 207 / 400 {"message": "...", "results": [{"taskId", "success", "error"}]}

#include <vector>

#include "internal/protect/m365backup/service/encryption.h"
#include "vask/logger/logger.h"

namespace sundrel::eventcenter {
class EventCenter;
}
namespace sundrel::model {
struct NosUser;
}

namespace sundrel::api::m365backupapi {

// One event for the tasks that reached the target form (the one-task or
// the several-tasks form), then one per task that did not. Nothing for
// lists that are empty or without an event center.
void SendM365BatchEncryptionEvent(eventcenter::EventCenter* center,
                                  const std::vector<protect::m365backup::service::TaskMigrationResult>& succeeded,
                                  const std::vector<protect::m365backup::service::TaskMigrationResult>& failed,
                                  bool encrypt, const sundrel::model::NosUser& user, const vask::logger::Logger& log);

}  // namespace sundrel::api::m365backupapi

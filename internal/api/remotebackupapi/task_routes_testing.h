#pragma once

// The task routes (create, list, read, change, delete, batch) on a test
// router, as the v1 table serves them, over one handler object.
//
//   remotebackupapi::testing::AddTaskRoutes(*router, api);

#include <memory>
#include <string>

#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "vask/http/router/context.h"
#include "vask/http/router/router.h"

namespace sundrel::api::remotebackupapi::testing {

inline void AddTaskRoutes(vask::http::router::DocRouter& r, const std::shared_ptr<RemoteBackupAPI>& api) {
  using vask::http::router::Context;
  const std::string id = "{taskId:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}}";
  r.POST("/v1/remote-backup/tasks", [api](Context& c) { api->CreateTask(c); });
  r.GET("/v1/remote-backup/tasks", [api](Context& c) { api->GetTasks(c); });
  r.GET("/v1/remote-backup/tasks/" + id, [api](Context& c) { api->GetTask(c); });
  r.PATCH("/v1/remote-backup/tasks/" + id, [api](Context& c) { api->PatchTask(c); });
  r.DELETE("/v1/remote-backup/tasks/" + id, [api](Context& c) { api->DeleteTask(c); });
  r.POST("/v1/remote-backup/tasks-batch-operation", [api](Context& c) { api->OperateBatchTasks(c); });
}

}  // namespace sundrel::api::remotebackupapi::testing

#pragma once

// The v1 snapshot resource routes: a file or folder inside a snapshot of the
// caller's personal drive or of a shared drive (managers), read, and one
// item taken back into the live drive without restoring the whole drive.
//
//   auto resources = std::make_shared<snapshotapi::SnapshotResourceAPI>(base, std::move(deps));
//   router.GET("/v1/snapshot-resources/{urlPath:.*}", [resources](Context& c) { resources->GetResources(c); });
//
// A restored item goes back where it was (written over what is there, a
// folder merged into the live one) while its folder still exists, else to
// the top of the drive's data under a free name; it is written as the user
// who owns it in the snapshot, and the copy has ended when the answer is
// sent. Every path is resolved beneath its drive's root.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/services.h"
#include "internal/model/uuid/uuid.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::snapshotapi {

struct ResourceDeps {
  vask::logger::Logger log;
  // The provision state of every storage pool (2: provisioned).
  std::function<std::vector<int>()> pool_states;
  // Users, drive paths by id, resources in their API form, the quota check
  // of copies and the client notifications.
  std::shared_ptr<shared::Services> services;
  // Whether the user is in the built-in managers group; throws on failure.
  std::function<bool(const model::Uuid&)> check_manager;
  // Makes an encrypted drive's snapshot readable while its pool is
  // unlocked; null: nothing to unlock.
  std::shared_ptr<drivefiles::DriveUnlocker> unlocker;
  // The copy back from the snapshot with its notices and journal entry.
  batchops::SnapshotCopy copy;
  // The account name of a numeric user id (text); throws kind not found
  // when there is none. Null: the system's account database.
  std::function<std::string(const std::string& uid)> lookup_username;
  // The configured drive root ("zdc" rootDir), the service path of the URL
  // paths that name no drive.
  std::string root_dir;
};

class SnapshotResourceAPI {
 public:
  explicit SnapshotResourceAPI(ResourceDeps deps);

  // GET "/v1/snapshot-resources/{urlPath}".
  void GetResources(vask::http::router::Context& c) const;
  // POST "/v1/snapshot-resource-restorations" {"urlPath": ...}.
  void RestoreResource(vask::http::router::Context& c) const;

 private:
  // Each answers the request itself when it fails.
  bool StorageReady(vask::http::router::Context& c) const;
  std::optional<std::string> Username(vask::http::router::Context& c, const std::string& caller) const;
  bool Manager(vask::http::router::Context& c, const std::string& caller) const;

  ResourceDeps deps_;
};

}  // namespace sundrel::api::snapshotapi

#pragma once

// What follows a console restore: the cloud storage inheritance decision
// (which console the restored data came from, and the release of every
// cloud storage task waiting for the decision), and the snapshot mismatches
// the restore left behind.
//
//   auto inh = std::make_shared<ncsapi::InheritanceAPI>(ncsapi::InheritanceDeps{...});
//   router.GET("/v2/remote-backup/ncs/inheritance-info", [inh](Context& c) { inh->InheritanceInfo(c); });
//   auto mm = std::make_shared<const ncsapi::RestoreMismatchAPI>(ncsapi::MismatchDeps{...});
//   group.GET("/mismatches", {manager, [mm](GroupContext& c) { mm->GetMismatches(c); }});
//
// The two inheritance routes stand in the v1 table and check manager rights
// themselves; the mismatch routes sit behind the v2 manager guard.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/schedule/snapshot.h"
#include "internal/model/uuid/uuid.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::ncsapi {

// The key-value entry that names the console a restored backup came from.
inline constexpr std::string_view kLastRestoreSourceConsoleKey = "last_restore_source_console_id";

struct InheritanceDeps {
  vask::logger::Logger log;
  // Whether the user is a console manager; throws when it cannot tell.
  std::function<bool(const model::Uuid&)> check_manager;
  // Releases every cloud storage task waiting for the decision; throws the
  // combined failures of the tasks it could not release.
  std::function<void(const vask::ctx::Context&)> complete_all;
  // The database of the key-value entry.
  std::shared_ptr<vask::database::DB> db;
  // The remote backup error answer.
  std::function<void(vask::http::router::Context&, const std::exception&)> send_error;
};

class InheritanceAPI {
 public:
  explicit InheritanceAPI(InheritanceDeps deps);
  void DecideInheritanceComplete(vask::http::router::Context& c) const;
  void InheritanceInfo(vask::http::router::Context& c) const;

 private:
  // The signed-in manager; false after answering.
  bool Open(vask::http::router::Context& c, std::string_view handler) const;
  InheritanceDeps d_;
};

// One stored mismatch as the snapshot subsystem keeps it.
struct RestoreMismatch {
  std::string id;
  std::string reason;
  std::optional<model::SnapshotMismatchDetails> snapshot;
};

struct MismatchDeps {
  vask::logger::Logger log;
  // The stored entries, and their dismissal (how many there were).
  std::function<std::vector<RestoreMismatch>()> get;
  std::function<std::size_t()> dismiss;
};

class RestoreMismatchAPI {
 public:
  explicit RestoreMismatchAPI(MismatchDeps deps);
  void GetMismatches(vask::http::router::GroupContext& c) const;
  void Resolve(vask::http::router::GroupContext& c) const;

 private:
  MismatchDeps d_;
};

}  // namespace sundrel::api::ncsapi

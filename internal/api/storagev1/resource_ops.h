#pragma once

// The v1 copy and move of files and folders between drives, one at a time
// or in batches of up to 20 pairs, inside the request or in the background
// under an async id:
//
//   PATCH  /api/v1/resources/{urlPath}?action=copy|rename[&override=1][&rename=1]   {"destination"}
//   POST   /api/v1/resources/batch-operation?action=..[&asyncId=..]               {"srcDsts": [{"src", "dst"}]}
//   DELETE /api/v1/resources/batch-operation/{asyncId}
//
//   auto res = std::make_shared<storagev1::ResourceAPIHandler>(std::move(deps));
//   table.stop = [res] { res->Shutdown(); };
//
// At most 50 background batches run at once; one belongs to the user who
// started it, and a cancel by anyone else answers 404 like an unknown id. A
// destination inside a snapshot, a move out of a snapshot and a USB drive on
// either side are refused with 400 "invalid path". Items are resolved and
// moved by the file browser beneath their drive roots. Before an item of a
// shared drive that is not NFS isolated is copied or moved, what NFS clients
// left too narrow is widened (the tree below the source, the destination's
// folder), from handles opened beneath the drive root. Handlers answer
// through the Context and never throw.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/worker_pool.h"
#include "internal/zdchelper/config.h"
#include "internal/zdpath/drive_path.h"
#include "vask/ctx/context.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::shared {
class Services;
class ClientNotifier;
}  // namespace sundrel::api::shared
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser

namespace sundrel::api::storagev1 {

struct ResourceDeps {
  vask::logger::Logger log;  // topic "api"
  // Users, drive paths, permissions, NFS isolation, the quota check and the
  // item notifications; absent: 500.
  std::shared_ptr<shared::Services> services;
  std::shared_ptr<const filebrowser::Client> files;  // absent: 500
  // The provision state of every pool (absent reads as no pool).
  std::function<std::vector<int>()> pool_states;
  // Absent: no thumbnail work, no journal entry, no completion notice.
  std::shared_ptr<batchops::Thumbnails> thumbnails;
  // The thumbnail's announcement to the drive's users once it is made or
  // moved; absent: not sent.
  std::shared_ptr<batchops::AttachmentNotifier> attachments;
  std::shared_ptr<batchops::FileActivityJournal> journal;
  std::shared_ptr<shared::ClientNotifier> notifier;
  // The id of the account NFS clients write as (the drive-config setting
  // nfsUserId): the owner of the entries widened before a copy or move.
  std::uint32_t nfs_user_id = zdchelper::Config{}.nfs_user_id;
};

// One failed pair of a batch: its source as sent, the failure, its code and
// the status it carried (0 before the file browser ran).
struct ResourceBatchFailure {
  std::string url_path;
  std::exception_ptr error;
  std::string error_code;
  int status = 0;
};

class ResourceAPIHandler {
 public:
  explicit ResourceAPIHandler(ResourceDeps deps);
  ~ResourceAPIHandler();

  void CopyOrMoveResource(vask::http::router::Context& c);
  void OperateBatchResources(vask::http::router::Context& c);
  void CancelResourceBatchOperation(vask::http::router::Context& c);
  // Cancels every background batch and waits for them.
  void Shutdown();

  // One copy or move: the file browser's status (0 when it failed before)
  // and the failure.
  std::pair<int, std::exception_ptr> HandleResourceOperation(const vask::ctx::Context& ctx,
                                                             const std::string& username, const std::string& src,
                                                             const std::string& dst, bool override, bool rename,
                                                             const std::string& action,
                                                             const std::string& user_id) const;
  // Throws "action not supported", "invalid path" or the access error.
  void CheckActionPermission(const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
                             const std::string& action, const std::string& user_id,
                             const std::string& username) const;

 private:
  struct Pair {
    std::string src, dst;
  };
  // Whether it was cancelled, and the failures.
  std::pair<bool, std::vector<ResourceBatchFailure>> HandleBatch(const vask::ctx::Context& ctx,
                                                                 const std::string& username,
                                                                 const std::vector<Pair>& pairs, bool override,
                                                                 bool rename, const std::string& action,
                                                                 const std::string& user_id) const;
  void SendResourceError(vask::http::router::Context& c, int status, const std::exception& err) const;
  bool StorageReady(vask::http::router::Context& c) const;
  // The caller's id and user name; none after answering 403.
  std::optional<std::pair<std::string, std::string>> User(vask::http::router::Context& c) const;

  ResourceDeps deps_;
  std::mutex ops_mu_;  // guards the two below; both go at Shutdown
  std::unique_ptr<drivefiles::WorkerPool> pool_;
  std::unique_ptr<batchops::AsyncOps> ops_;
};

// "E_INVALID_PATH", "E_NOT_FOUND", "E_FILE_NAME_TOO_LONG",
// "E_INSUFFICIENT_DISK_QUOTA" or "E_UNKNOWN".
std::string ResourceErrCode(const std::exception& err);

}  // namespace sundrel::api::storagev1

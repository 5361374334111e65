#pragma once

// Looking into what a task has backed up of one user's OneDrive: the
// user's summary and versions, the folder tree as it stood at a version,
// one item, its parent and its content, and the user's versions across
// every task, local and in the cloud copy. Every call opens its own reader
// on the task the service's task manager shares, and closes it before it
// returns (a content stream stays readable until its caller closes it).
//
//   OneDriveBrowser b(*service);
//   auto items = b.ListOneDriveItemsAtVersion(ctx, task_id, "u1", "root", 3);
//   auto file = b.GetOneDriveFileContent(ctx, task_id, "u1", items[0].item_id, 3);
//
// The item id "root" names the drive's root folder. Failures keep their
// causes testable: a locked encrypted pool ("storage pool is locked"), a
// missing or deleted item (vask::database::kErrRecordNotFound), the content
// of a folder (kErrItemNotAFile).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/protect/m365backup/browse/errors.h"
#include "internal/protect/m365backup/model/enums.h"
#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/onedrive/reader.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "internal/protect/repository/v2/repository.h"
#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::service {
class Service;
class Task;
}  // namespace sundrel::protect::m365backup::service

namespace sundrel::protect::m365backup::browse {

inline constexpr std::string_view kRootAlias = "root";
inline constexpr std::string_view kStorageLocal = "local";
inline constexpr std::string_view kStorageNCS = "ncs";
inline constexpr int kCloudListConcurrency = 4;
inline constexpr std::chrono::seconds kCloudListTimeout{5};

struct OneDriveVersion {
  std::uint64_t version = 0;
  model::TimePoint created_at{};
};

struct OneDriveInfo {
  std::string id;
  std::string display_name;
  std::string email;
  std::vector<OneDriveVersion> versions;  // highest first
  bool deleted = false;
};

struct OneDriveFileContent {
  onedrive::ItemDetail item;
  std::unique_ptr<repository::v2::ObjectReader> content;
};

struct OneDriveReader {
  std::unique_ptr<onedrive::BackupReader> reader;  // the caller closes it
  std::shared_ptr<service::Task> task;
};

// The user's completed cloud versions of one task; throws on failure.
using CloudSnapshotLister = std::function<std::vector<model::CloudSnapshotMeta>(
    const vask::ctx::Context& ctx, const std::string& task_id, const std::string& user_id)>;

// The root folder as answered where a version has no local backup or no
// root record: id and name "root", a folder, every other field zero.
onedrive::ItemDetail PlaceholderRoot();

class OneDriveBrowser {
 public:
  // Without a cloud lister the versions are local only.
  explicit OneDriveBrowser(service::Service& svc, CloudSnapshotLister cloud = {});

  // The user id must pass the per-user file name check ("invalid user id")
  // before any path or bucket is made from it.
  OneDriveReader GetOneDriveReader(const std::string& task_id, const std::string& user_id);
  OneDriveInfo GetOneDriveInfo(const vask::ctx::Context& ctx, const std::string& task_id, const std::string& user_id);
  bool HasLocalOneDriveSnapshot(const std::string& task_id, const std::string& user_id, std::uint64_t version);
  // Empty without a local snapshot at the version or without a root record.
  std::vector<onedrive::ItemDetail> ListOneDriveItemsAtVersion(const vask::ctx::Context& ctx,
                                                               const std::string& task_id, const std::string& user_id,
                                                               const std::string& parent_id, std::uint64_t version);
  onedrive::ItemDetail GetOneDriveFileInfo(const vask::ctx::Context& ctx, const std::string& task_id,
                                           const std::string& user_id, const std::string& item_id,
                                           std::uint64_t version);
  // Empty for the root.
  std::string GetOneDriveItemParentID(const vask::ctx::Context& ctx, const std::string& task_id,
                                      const std::string& user_id, const std::string& item_id, std::uint64_t version);
  OneDriveFileContent GetOneDriveFileContent(const vask::ctx::Context& ctx, const std::string& task_id,
                                             const std::string& user_id, const std::string& item_id,
                                             std::uint64_t version);
  // Every task's versions of the user, newest first; the flag is true when
  // the cloud listing failed for at least one task.
  std::pair<std::vector<store::UserVersionInfo>, bool> ListUserVersions(const vask::ctx::Context& ctx,
                                                                        const std::string& user_id,
                                                                        model::M365Service service);

 private:
  service::Service& svc_;
  CloudSnapshotLister cloud_;
};

// One task's versions: the local rows marked "local", those with a cloud
// copy of exactly that version also "ncs", cloud-only versions "ncs" alone;
// highest version first.
std::vector<store::UserVersionInfo> MergeVersionsByStorage(const std::string& task_id, const std::string& task_name,
                                                           const std::vector<store::UserVersionInfo>& local,
                                                           const std::vector<model::CloudSnapshotMeta>& cloud);

// Runs `list` for every task id, `concurrency` at a time, each under its own
// `timeout`; a failed listing leaves its task out of the map and sets the
// flag. Returns once every listing has ended.
std::pair<std::map<std::string, std::vector<model::CloudSnapshotMeta>>, bool> FanOutCloudMetas(
    const vask::ctx::Context& ctx, const std::vector<std::string>& task_ids,
    const std::function<std::vector<model::CloudSnapshotMeta>(const vask::ctx::Context&, const std::string&)>& list,
    int concurrency = kCloudListConcurrency, std::chrono::milliseconds timeout = kCloudListTimeout);

}  // namespace sundrel::protect::m365backup::browse

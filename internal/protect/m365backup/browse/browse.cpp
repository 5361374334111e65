/*
 * Answers browse calls through the service. An item call first checks that the version has a local
 * snapshot, then opens a reader on the user's drive, turns the alias "root" into the root record's
 * id at that version, reads, and closes the reader on the way out. Failed reads are rethrown with
 * a prefix naming the step. ListUserVersions takes another path: it groups the store's rows by
 * task, asks the cloud lister about the enabled tasks through FanOutCloudMetas, merges each task's
 * two sides with MergeVersionsByStorage and sorts the whole.
 */
#include "internal/protect/m365backup/browse/browse.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::browse {
namespace {

using vask::errors::Wrapf;

// The key under which GetOneDriveInfo finds the snapshots of the user's drive in the task's
// database.
model::BackupID DriveOf(const std::string& user_id) {
  return {model::EntityType::kUser, user_id, model::M365Service::kDrive};
}

// The reader's root record at the version; throws when there is none.
std::string RootID(onedrive::BackupReader& r, std::uint64_t version) {
  return r.GetRootItemVersion(version).item_id;
}

// The root alias resolved ("get root item version: ...").
std::string ResolvedRootID(onedrive::BackupReader& r, std::uint64_t version) {
  try {
    return RootID(r, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get root item version");
  }
}

// Closes the reader on every way out.
struct ReaderCloser {
  // Not owned. Each closer is declared after the OneDriveReader it points into, so it is destroyed
  // first and Close() runs while the reader still exists.
  onedrive::BackupReader* r;
  ~ReaderCloser() {
    if (r != nullptr) r->Close();
  }
};

}  // namespace

onedrive::ItemDetail PlaceholderRoot() {
  onedrive::ItemDetail d;
  d.item_id = std::string(kRootAlias);
  d.name = std::string(kRootAlias);
  d.is_folder = true;
  return d;
}

// Keeps a reference to the service, which must therefore outlive the browser.
OneDriveBrowser::OneDriveBrowser(service::Service& svc, CloudSnapshotLister cloud)
    : svc_(svc), cloud_(std::move(cloud)) {}

// Does not look for a snapshot; the item methods do that before they call this. The result carries
// the task's shared pointer along with the reader, so the task stays alive as long as the result
// does.
OneDriveReader OneDriveBrowser::GetOneDriveReader(const std::string& task_id, const std::string& user_id) {
  service::Service::UserDriveReader r = svc_.OpenUserDriveReader(task_id, user_id);
  return {std::move(r.reader), std::move(r.task)};
}

OneDriveInfo OneDriveBrowser::GetOneDriveInfo(const vask::ctx::Context&, const std::string& task_id,
                                              const std::string& user_id) {
  std::shared_ptr<service::Task> task = svc_.OpenTaskAs(task_id, "get active task");
  model::User user;
  try {
    user = task->DB().GetUser(user_id);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get user from task db");
  }
  std::vector<model::Snapshot> snaps;
  try {
    snaps = task->DB().ListSnapshots(DriveOf(user_id));
  } catch (const std::exception& e) {
    throw Wrapf(e, "list snapshots");
  }
  // OneDriveInfo promises the highest version first, so the order is set here whatever the
  // database returned: 1, 3, 2 becomes 3, 2, 1.
  std::sort(snaps.begin(), snaps.end(), [](const auto& a, const auto& b) { return a.version > b.version; });
  OneDriveInfo info{.id = user_id, .display_name = user.display_name, .email = user.user_principal_name,
                    .deleted = user.deleted};
  for (const auto& s : snaps) info.versions.push_back({s.version, s.created_at});
  return info;
}

bool OneDriveBrowser::HasLocalOneDriveSnapshot(const std::string& task_id, const std::string& user_id,
                                               std::uint64_t version) {
  return svc_.HasLocalDriveSnapshot(task_id, user_id, version);
}

std::vector<onedrive::ItemDetail> OneDriveBrowser::ListOneDriveItemsAtVersion(const vask::ctx::Context& ctx,
                                                                              const std::string& task_id,
                                                                              const std::string& user_id,
                                                                              const std::string& parent_id,
                                                                              std::uint64_t version) {
  const bool has = svc_.CheckLocalDriveSnapshot(task_id, user_id, version);
  if (!has) return {};
  OneDriveReader r = GetOneDriveReader(task_id, user_id);
  ReaderCloser closer{r.reader.get()};
  std::string parent = parent_id;
  // An empty parent id means the root as well, so a caller can list the top folder without knowing
  // its id.
  if (parent.empty() || parent == kRootAlias) {
    try {
      parent = RootID(*r.reader, version);
    } catch (const std::exception&) {
      // A root that cannot be resolved gives an empty list, whereas a failure of the listing below
      // is thrown.
      return {};
    }
  }
  try {
    return r.reader->ListItemsAtVersion(ctx, parent, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "list items at version");
  }
}

onedrive::ItemDetail OneDriveBrowser::GetOneDriveFileInfo(const vask::ctx::Context& ctx, const std::string& task_id,
                                                          const std::string& user_id, const std::string& item_id,
                                                          std::uint64_t version) {
  // Only the alias is forgiven a missing snapshot. At a version without one, "root" yields the
  // placeholder folder, so a tree view still has a top node, while another id makes
  // RequireLocalDriveSnapshot throw.
  if (item_id != kRootAlias) {
    svc_.RequireLocalDriveSnapshot(task_id, user_id, item_id, version);
  } else if (!svc_.CheckLocalDriveSnapshot(task_id, user_id, version)) {
    return PlaceholderRoot();
  }
  OneDriveReader r = GetOneDriveReader(task_id, user_id);
  ReaderCloser closer{r.reader.get()};
  std::string id = item_id;
  if (id == kRootAlias) {
    try {
      id = RootID(*r.reader, version);
    } catch (const std::exception&) {
      // Same answer as for a missing snapshot: a caller that asks for "root" cannot tell the two
      // cases apart.
      return PlaceholderRoot();
    }
  }
  try {
    return r.reader->GetItemByID(ctx, id, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get item by id");
  }
}

std::string OneDriveBrowser::GetOneDriveItemParentID(const vask::ctx::Context& ctx, const std::string& task_id,
                                                     const std::string& user_id, const std::string& item_id,
                                                     std::uint64_t version) {
  // Stricter than GetOneDriveFileInfo: the snapshot is required for "root" too, and a root that
  // cannot be resolved throws instead of yielding a placeholder.
  svc_.RequireLocalDriveSnapshot(task_id, user_id, item_id, version);
  OneDriveReader r = GetOneDriveReader(task_id, user_id);
  ReaderCloser closer{r.reader.get()};
  const std::string id = item_id == kRootAlias ? ResolvedRootID(*r.reader, version) : item_id;
  try {
    return r.reader->GetItemParentID(ctx, id, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get item parent id");
  }
}

OneDriveFileContent OneDriveBrowser::GetOneDriveFileContent(const vask::ctx::Context& ctx,
                                                            const std::string& task_id, const std::string& user_id,
                                                            const std::string& item_id, std::uint64_t version) {
  svc_.RequireLocalDriveSnapshot(task_id, user_id, item_id, version);
  OneDriveReader r = GetOneDriveReader(task_id, user_id);
  ReaderCloser closer{r.reader.get()};
  const std::string id = item_id == kRootAlias ? ResolvedRootID(*r.reader, version) : item_id;
  OneDriveFileContent out;
  try {
    // The item is read before its content so that a folder is refused with kErrItemNotAFile and no
    // content stream is opened for it.
    out.item = r.reader->GetItemByID(ctx, id, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get item by id");
  }
  if (!out.item.is_file) throw vask::errors::Invalid(std::string(kErrItemNotAFile), std::string(kErrItemNotAFile));
  try {
    out.content = r.reader->GetItemContent(ctx, id, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get item content");
  }
  // The closer runs after the result is made, so the caller receives the stream with its backup
  // reader already closed, and must close the stream itself.
  return out;
}

std::pair<std::vector<store::UserVersionInfo>, bool> OneDriveBrowser::ListUserVersions(const vask::ctx::Context& ctx,
                                                                                       const std::string& user_id,
                                                                                       model::M365Service service) {
  std::vector<store::UserVersionInfo> rows = svc_.Store().ListUserVersions(user_id, service);
  // Groups in the order their tasks first appear.
  std::vector<std::string> order;
  std::map<std::string, std::vector<store::UserVersionInfo>> groups;
  for (auto& row : rows) {
    auto [it, fresh] = groups.try_emplace(row.task_id);
    // Has to come before the move below, which may leave row.task_id empty.
    if (fresh) order.push_back(row.task_id);
    it->second.push_back(std::move(row));
  }
  std::map<std::string, std::vector<model::CloudSnapshotMeta>> metas;
  bool unavailable = false;
  // Without a lister, metas stays empty and the flag false, so each version is reported as local
  // only.
  if (cloud_) {
    std::vector<std::string> enabled;
    try {
      // Only tasks with the cloud copy enabled are asked. A failure here ends the whole call,
      // unlike a failed listing of one task, which only sets the flag.
      enabled = svc_.Store().FilterCloudEnabledTaskIDs(order);
    } catch (const std::exception& e) {
      throw Wrapf(e, "filter cloud-enabled tasks");
    }
    const vask::logger::Logger& log = svc_.Logger();
    std::tie(metas, unavailable) = FanOutCloudMetas(
        ctx, enabled, [&](const vask::ctx::Context& c, const std::string& task_id) {
          try {
            return cloud_(c, task_id, user_id);
          } catch (const std::exception& e) {
            // Logged here because FanOutCloudMetas swallows the exception and keeps only the flag.
            // The rethrow is what makes it count the task as failed. This lambda runs on several
            // worker threads at once, so the lister and the logger are used concurrently.
            log.Warnf("failed to list cloud snapshots for task {} user {}, returning local-only: {}", task_id, user_id,
                      e.what());
            throw;
          }
        });
  }
  std::vector<store::UserVersionInfo> out;
  for (const auto& task_id : order) {
    // Never empty, because a task enters the order together with its first row; group.front()
    // relies on that.
    const auto& group = groups[task_id];
    auto m = metas.find(task_id);
    // A named empty vector lets both branches of the conditional be lvalues, so the task's cloud
    // list is passed by reference without a copy.
    static const std::vector<model::CloudSnapshotMeta> kNone;
    auto merged = MergeVersionsByStorage(task_id, group.front().task_name, group, m == metas.end() ? kNone : m->second);
    out.insert(out.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  }
  // Newest first across tasks. At equal times, versions of one task go from high to low, and
  // different tasks go by ascending id: with one shared time, version 2 of task "a" comes before
  // version 5 of task "b". A cloud version whose time could not be parsed carries the zero time
  // and so sinks below those with later times.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    if (a.task_id == b.task_id) return a.version > b.version;
    return a.task_id < b.task_id;
  });
  return {std::move(out), unavailable};
}

std::vector<store::UserVersionInfo> MergeVersionsByStorage(const std::string& task_id, const std::string& task_name,
                                                           const std::vector<store::UserVersionInfo>& local,
                                                           const std::vector<model::CloudSnapshotMeta>& cloud) {
  // Keyed by version, so each version yields one entry. With repeated versions the first row wins,
  // since emplace leaves an existing entry alone.
  std::map<std::uint64_t, store::UserVersionInfo> by_version;
  for (const auto& row : local) {
    store::UserVersionInfo e;
    e.task_id = task_id;
    e.task_name = task_name;
    e.version = row.version;
    e.created_at = row.created_at;
    e.storage_targets = {std::string(kStorageLocal)};
    by_version.emplace(row.version, std::move(e));
  }
  for (auto& [version, e] : by_version) {
    for (const auto& m : cloud) {
      if (m.version_id == version) {
        e.storage_targets.emplace_back(kStorageNCS);
        // Stops at the first match, so a version listed twice in the cloud still gets "ncs" once.
        break;
      }
    }
  }
  for (const auto& m : cloud) {
    // Skips versions that are held locally, which keeps the local row's time, and repeats within
    // the cloud list. With local 1, 2 and cloud 2, 3, only 3 is added here, as "ncs" alone.
    if (by_version.contains(m.version_id)) continue;
    store::UserVersionInfo e;
    e.task_id = task_id;
    e.task_name = task_name;
    e.version = m.version_id;
    try {
      e.created_at = vask::timeutil::ParseRFC3339(m.created_at);
    } catch (const std::exception&) {
      // An unreadable time does not drop the version; it stays listed with the zero time.
      e.created_at = {};
    }
    e.storage_targets = {std::string(kStorageNCS)};
    by_version.emplace(m.version_id, std::move(e));
  }
  std::vector<store::UserVersionInfo> out;
  // The map is in ascending order, so walking it backwards gives the highest version first.
  for (auto it = by_version.rbegin(); it != by_version.rend(); ++it) out.push_back(std::move(it->second));
  return out;
}

std::pair<std::map<std::string, std::vector<model::CloudSnapshotMeta>>, bool> FanOutCloudMetas(
    const vask::ctx::Context& ctx, const std::vector<std::string>& task_ids,
    const std::function<std::vector<model::CloudSnapshotMeta>(const vask::ctx::Context&, const std::string&)>& list,
    int concurrency, std::chrono::milliseconds timeout) {
  std::map<std::string, std::vector<model::CloudSnapshotMeta>> out;
  bool unavailable = false;
  // Nothing to ask: no thread is started and the lister is not called, so it may even be an empty
  // function.
  if (task_ids.empty()) return {out, false};
  std::mutex mu;
  std::size_t next = 0;
  // Each worker takes the next unclaimed id until none is left. The mutex guards next, out and
  // unavailable, and is not held while the lister runs, as the listings would otherwise run one by
  // one.
  auto work = [&] {
    for (;;) {
      std::string id;
      {
        std::lock_guard l(mu);
        if (next >= task_ids.size()) return;
        id = task_ids[next++];
      }
      try {
        // The bound starts when a worker takes the id, so time spent waiting for a free worker
        // does not count. It only signals: a lister that ignores its context runs on and delays
        // the return of the whole call.
        const vask::ctx::Context c = ctx.WithTimeout(timeout);
        auto metas = list(c, id);
        // A listing that overran its bound counts as failed.
        std::lock_guard l(mu);
        if (c.Done()) {
          unavailable = true;
        } else {
          out[id] = std::move(metas);
        }
      } catch (...) {
        // Unwinding has already released a lock taken inside the try block, so taking it again
        // cannot deadlock. Catching everything matters because an exception leaving a thread's
        // function ends the process.
        std::lock_guard l(mu);
        unavailable = true;
      }
    }
  };
  // No more threads than ids, and at least one: a concurrency of 4 gives 4 workers for 6 ids and 2
  // for 2 ids, and a concurrency of 0 gives 1.
  const int n = std::max(1, std::min<int>(concurrency, static_cast<int>(task_ids.size())));
  {
    // This block must end before the return: destroying the jthreads joins them, and only then may
    // out and unavailable be read without the mutex.
    std::vector<std::jthread> workers;
    for (int i = 0; i < n; ++i) workers.emplace_back(work);
  }
  return {std::move(out), unavailable};
}

}  // namespace sundrel::protect::m365backup::browse

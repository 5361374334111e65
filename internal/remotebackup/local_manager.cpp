/*
 * Checks a task's source folders against a destination in a drive of this console, and prepares
 * runs into such a destination. Both jobs go through the shared LocalDestinations: the check gives
 * it the sources as folders on disk, and the hook copies the plan it returns into the run's
 * parameters. The database, registry and service paths are held by reference and must outlive the
 * manager, and the manager must outlive its hooks, which capture it by pointer.
 */
#include "internal/remotebackup/local_manager.h"

#include <fmt/format.h>

#include "internal/model/drivepath/path.h"
#include "internal/model/store.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

LocalServerManager::LocalServerManager(vask::logger::Logger log, vask::database::Executor& db,
                                       const drives::Drives& registry, const zdpath::ServicePaths& paths,
                                       std::shared_ptr<const LocalDestinations> dests, LocalRunSettings settings,
                                       DataPathFn data_path)
    : log_(std::move(log)),
      db_(db),
      registry_(registry),
      paths_(paths),
      dests_(std::move(dests)),
      settings_(settings),
      data_path_(std::move(data_path)) {}

// Personal paths are looked up by drive id in the registry, others by the path helper with the
// user's name. Failures are wrapped with the step that failed.
std::string LocalServerManager::ResolveSrcFullPath(const std::string& user_name, const std::string& dir) const {
  if (model::drivepath::IsPersonalDriveURLPath(dir)) {
    model::Uuid id;
    try {
      id = model::drivepath::ParsePersonalDriveID(dir);
    } catch (const std::exception& e) {
      throw errs::Error("parse personal drive ID", e);
    }
    std::string rest = dir;
    // "/personal/<id>/a/b" leaves "a/b", and "/personal/<id>" alone leaves "", which stands for
    // the drive's data folder.
    const std::string prefix = "/personal/" + id.String() + "/";
    if (rest.rfind(prefix, 0) == 0) {
      rest = rest.substr(prefix.size());
    } else if (rest == "/personal/" + id.String()) {
      rest.clear();
    }
    drives::Drive drive;
    try {
      drive = registry_.GetDrive(id.String());
    } catch (const std::exception& e) {
      throw errs::Error("get drive", e);
    }
    // A given data path function takes precedence over the registry's own lookup. The empty case
    // is separate so that the folder gets no trailing slash.
    if (data_path_) return rest.empty() ? data_path_(drive) : data_path_(drive) + "/" + rest;
    return registry_.GetDriveDataFileFullPath(paths_, drive.id, rest);
  }
  try {
    return model::drivepath::NewPathHelper(paths_, settings_.root_dir, user_name, dir).FileFullPath();
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("parse path {:?}", dir), e);
  }
}

void LocalServerManager::CheckLocalSrcDstOverlap(const model::Uuid& user_id,
                                                 const std::vector<std::string>& source_dirs,
                                                 const std::string& destination) const {
  // The result is dropped; the call is made for its errors, so a bad destination is reported
  // before the user or a source is looked up.
  dests_->Resolve(destination, user_id.String());
  model::User user;
  try {
    model::FirstUser(db_, user, {"id = $1", {user_id.String()}});
  } catch (const std::exception& e) {
    throw errs::Error("get user", e);
  }
  std::vector<std::string> fulls;
  fulls.reserve(source_dirs.size());
  // The order must match source_dirs, because CheckOverlap names the offending source from that
  // list.
  for (const auto& dir : source_dirs) fulls.push_back(ResolveSrcFullPath(user.username, dir));
  dests_->CheckOverlap(fulls, source_dirs, destination, user_id.String());
}

ExecuteHook LocalServerManager::Hook() const {
  ExecuteHook h;
  h.pre_sync = [this](const vask::ctx::Context& ctx, SyncParameters& p) {
    // The run's destination is the task's final folder, not the folder the
    // task names.
    model::RemoteBackupTask task = p.task;
    task.destination_dir = p.destination;
    const LocalRunPlan plan = dests_->PreSync(ctx, db_, task, task.created_by.username, settings_, log_);
    p.destination = plan.destination;
    p.writable_root = plan.writable_root;
    p.overwrite_remote = plan.overwrite;
    // Arguments already present are kept and stay in front, whereas the other fields are
    // overwritten.
    p.extra_args.insert(p.extra_args.end(), plan.extra_args.begin(), plan.extra_args.end());
    p.transfers = plan.transfers;
    p.multi_thread_streams = plan.multi_thread_streams;
  };
  return h;
}

}  // namespace sundrel::remotebackup

/*
 * Moves the content of one personal drive into a new folder of another user's drive, then retires
 * the source. The path depends on whether the source still has a user: a deactivated drive is read
 * from its owner's folders, a removed one from the system trash. Both check the free space, move
 * entry by entry, and touch the database and delete the source only when all entries have moved. A
 * failure part way undoes no moves: what has arrived stays with the receiver, the rest with the
 * source. Events, notifications and follow-up functions run as background tasks, which the
 * destructor waits for.
 */
#include "internal/userservice/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/eventcenter/center.h"
#include "internal/fileops/file.h"
#include "internal/model/combined_error.h"
#include "internal/systemevent/builders.h"
#include "internal/userservice/errors.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/files/fd.h"

namespace sundrel::userservice {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr int kStatusOK = 200;

Error Fixed(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

// One error of the failures collected so far.
Error Joined(const model::ErrorList& errs) {
  if (errs.Errors().size() == 1) return errs.Errors().front();
  return model::CombinedError(errs.Errors());
}

std::optional<unsigned> SystemUserID(const std::string& username) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name is not an error for getpwnam_r: it returns 0 and leaves found null, so both
  // are tested. An entry too large for the buffer also ends as no user. The strings in pw point
  // into buf, but only the number leaves the function.
  if (::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<unsigned>(pw.pw_uid);
}

// The entry names of a folder in name order. The folder is opened without
// following a final link.
std::vector<std::string> ListDir(const std::string& dir) {
  vask::files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    // Only a missing folder becomes NotFound; a final link or a plain file fails with another
    // errno and is reported as a read error.
    if (errno == ENOENT) throw vask::errors::NotFound(fmt::format("dir [{}] does not exist", dir));
    throw Error(fmt::format("read dir [{}]", dir), osext::PathError("open", dir, errno));
  }
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) throw Error(fmt::format("read dir [{}]", dir), osext::PathError("fdopendir", dir, errno));
  // From here closedir closes the descriptor. It is released only after fdopendir succeeded, so
  // the failure above still closes it and it is not closed twice.
  fd.Release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw Error(fmt::format("read dir [{}]", dir), osext::PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Holds a profile's mark of a running transfer for one call.
class RunningMark {
 public:
  RunningMark(std::mutex& mu, std::set<model::Uuid>& running, const model::Uuid& id)
      : mu_(mu), running_(running), id_(id) {
    std::lock_guard lock(mu_);
    // insert reports false when the id is already there. The throw leaves this object
    // unconstructed, so its destructor does not run and the mark of the other transfer stays.
    if (!running_.insert(id_).second) throw Fixed(Kind::kConflict, kErrTransferInProgress);
  }
  ~RunningMark() {
    std::lock_guard lock(mu_);
    running_.erase(id_);
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::mutex& mu_;
  std::set<model::Uuid>& running_;
  model::Uuid id_;
};

// The path `make` forms; its failure is logged as "invalid <what> path:
// <name>" and thrown on.
template <class Make>
model::drivepath::PathHelper LoggedPath(const vask::logger::Logger& log, const char* what, const std::string& name,
                                 const Make& make) {
  try {
    return make();
  } catch (const std::exception&) {
    log.Errorf("invalid {} path: {}", what, name);
    throw;
  }
}

}  // namespace

// zdc is kept as a pointer and must outlive this object. Of the dependencies, files has to be set,
// because the moves call it without a test; events, notifier and encryption may be empty and are
// tested where they are used.
PersonalDriveTransfer::PersonalDriveTransfer(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                             client::Daemon& zdc, const zdpath::ServicePaths& paths,
                                             const UserService& users, TransferDeps deps)
    : log_(std::move(logger)), db_(std::move(db)), zdc_(&zdc), paths_(paths), users_(users), deps_(std::move(deps)) {
  if (!deps_.os_user_id) deps_.os_user_id = SystemUserID;
}

// The tasks capture this, so they must end before the members they use are destroyed.
PersonalDriveTransfer::~PersonalDriveTransfer() { WaitBackground(); }

void PersonalDriveTransfer::Background(std::function<void()> fn) { tasks_.Go(log_, std::move(fn)); }

void PersonalDriveTransfer::WaitBackground() { tasks_.Wait(); }

void PersonalDriveTransfer::TransferPersonalDrive(const model::User& receiver, const model::PersonalDrive& source) {
  const std::string& name = source.storage_profile.name;
  // The profile name becomes one folder name in the receiving drive.
  try {
    zdpath::ValidateFileName(name);
  } catch (const std::exception& e) {
    log_.Errorf("invalid transfer destination path: {}", name);
    throw Error(Kind::kInvalid, fmt::format("invalid transfer destination path [{}]", name), e);
  }
  // Two transfers of one drive would split its content between two folders.
  RunningMark mark(running_mu_, running_, source.storage_profile.basic.id);
  // A nil user id stands for a drive whose user is gone and whose files lie in the system trash.
  // The mark above is held until this function returns, through the moves and the database step,
  // but not through the background tasks.
  if (source.user.basic.id.IsNil()) {
    TransferRemovedPersonalDrive(receiver, source);
  } else {
    TransferDeactivatedPersonalDrive(receiver, source);
  }
  // Reached only when the transfer succeeded, as failures throw. The task takes copies because the
  // caller's objects may be gone when it runs.
  Background([this, receiver, source] { ReportEvent(receiver, source); });
}

void PersonalDriveTransfer::ReportEvent(const model::User& receiver, const model::PersonalDrive& source) {
  if (!deps_.events) return;
  // For a removed user the message carries an empty name and the nil id. The destination of a
  // receiver named "Ann Lee" reads "Ann Lee's Drive".
  const bool removed = source.user.basic.id.IsNil();
  auto legacy = systemevent::GenPersonalDriveTransferredSysEvent(receiver.ToNosUser(), source);
  auto message = std::make_unique<sysevent::PersonalDriveTransferredV1>();
  message->mutable_data()->set_user(removed ? "" : source.user.Name());
  message->mutable_data()->set_destinationdrive(receiver.Name() + "'s Drive");
  message->mutable_panel_data()->mutable_targetuser()->set_id(removed ? model::Uuid().String()
                                                                      : source.user.basic.id.String());
  message->mutable_panel_data()->mutable_destinationdrive()->set_id(receiver.applied_policy_id.String());
  deps_.events->ProcessAndReportNewEvent(std::move(legacy), std::move(message));
}

void PersonalDriveTransfer::TransferDeactivatedPersonalDrive(const model::User& receiver,
                                                             const model::PersonalDrive& source) {
  const model::Policy& profile = source.storage_profile;
  const std::string& owner = source.user.username;
  // The state checks come before the first change to the disk: an enabled drive is refused, and a
  // quota of 0 means that there is no drive to move.
  if (profile.enable) {
    log_.Errorf("cannot transfer active personal drive [{}]", profile.name);
    throw Fixed(Kind::kConflict, kErrPersonalDriveNotDeactivated);
  }
  if (profile.quota == 0) {
    log_.Errorf("personal drive [{}] does not exist", profile.name);
    throw Fixed(Kind::kNotFound, kErrNoPersonalDrive);
  }
  const std::string src_dir = model::drivepath::GetMyDriveDir(paths_, owner);
  const std::string dst_dir = model::drivepath::GetMyDriveDir(paths_, receiver.username);
  try {
    CheckDstFreeSpace(src_dir, dst_dir);
  } catch (const std::exception& e) {
    log_.Errorf("check destination personal drive space err: {}", e.what());
    throw;
  }

  std::optional<model::drivepath::PathHelper> src, dst, trash_src;
  src = LoggedPath(log_, "deactivated personal drive", owner,
                   [&] { return model::drivepath::NewPathHelperFromMyDrive(paths_, owner, ""); });
  dst = LoggedPath(log_, "transfer destination", profile.name,
                   [&] { return model::drivepath::NewPathHelperFromMyDrive(paths_, receiver.username, profile.name); });
  trash_src = LoggedPath(log_, "deactivated personal drive trash", owner,
                         [&] { return model::drivepath::NewPathHelperFromMyDriveTrash(paths_, owner, ""); });

  // Throws when even one entry could not be moved, so the deletion below is reached only with both
  // the content and the trash moved out.
  const model::drivepath::PathHelper made =
      MoveContentAndTrash(receiver.username, profile.name, *src, *dst, *trash_src, false);

  model::Policy updated = profile;
  try {
    db_->Transaction([&](vask::database::Executor& tx) {
      std::int64_t n = 0;
      try {
        // The condition on enable tests the stored row again, because the profile passed in was
        // read before the moves. A drive activated in the meantime gives n = 0, and the conflict
        // is thrown before the source is deleted.
        n = tx.Exec(
            "UPDATE policies SET quota = 0, storage_pool_id = '', updated_at = now() WHERE id = $1 AND enable = false",
            {profile.basic.id.String()});
      } catch (const std::exception& e) {
        throw Error(fmt::format("update storage profile [{}] enable", profile.basic.id.String()), e);
      }
      if (n == 0) throw Fixed(Kind::kConflict, kErrPersonalDriveNotDeactivated);
      try {
        // Runs inside the transaction: when the daemon refuses, the exception leaves the lambda
        // and the profile update is not committed.
        zdc_->DriveDelete(src_dir, {client::WithDeferredDeletion()});
      } catch (const std::exception& e) {
        throw Error(fmt::format("zdc drive delete [{}]", src_dir), e);
      }
      try {
        DeleteEncryption(tx, profile.basic.id);
      } catch (const std::exception& e) {
        throw Error("delete personal drive encryption", e);
      }
    });
  } catch (const std::exception& e) {
    log_.Errorf("delete transferred deactivated drive: {}", e.what());
    throw;
  }
  updated.quota = 0;
  updated.storage_pool_id.clear();

  // The old pool id is captured separately, because updated no longer has it. An error is only
  // logged: the transfer is complete by now.
  Background([this, owner, pool = profile.storage_pool_id, updated] {
    if (auto err = users_.RunPostPersonalDriveTransferFns(owner, pool, updated)) {
      log_.Errorf("failed to run post personal drive transfer functions: {}", err->what());
    }
  });
  Background([this, s = src->FileFullPath(), d = made.FileFullPath()] {
    SendResNotification(kResNotificationTransferDone, s, d);
  });
}

model::drivepath::PathHelper PersonalDriveTransfer::MoveContentAndTrash(const std::string& username,
                                                                 const std::string& profile_name,
                                                                 const model::drivepath::PathHelper& src,
                                                                 const model::drivepath::PathHelper& dst,
                                                                 const model::drivepath::PathHelper& trash_src,
                                                                 bool removed_source) {
  model::ErrorList errs;
  // The trash is tried even if entries of the content failed, so that more reaches the receiver.
  // Only when no folder was made is there nowhere to put it, and the first error ends the call.
  auto [made, err] = TransferResourceToUser(username, src, dst, removed_source);
  if (err) {
    log_.Errorf("transfer resource (from {} to {}) err: {}", src.FilePath(), dst.FilePath(), err->what());
    if (!made) throw *err;
    errs.Add(*err);
  }
  const std::string trash_name = fmt::format("{}'s Drive Trash", profile_name);
  std::optional<model::drivepath::PathHelper> trash_dst;
  try {
    // Built on the folder really made, which may have another name than dst. A profile "ann" moved
    // to the folder "ann" gets its trash in "ann/ann's Drive Trash".
    trash_dst = made->ReplacePath(zdpath::Join({made->ResourcePath(), trash_name}));
  } catch (const std::exception& e) {
    log_.Errorf("invalid destination trash dir path: {}", trash_name);
    errs.Add(Error(fmt::format("replace destination path with [{}]", trash_name), e));
    throw Joined(errs);
  }
  auto [trash_made, trash_err] = TransferResourceToUser(username, trash_src, *trash_dst, removed_source);
  if (trash_err) {
    log_.Errorf("transfer trash resource (from {} to {}) err: {}", trash_src.FilePath(), trash_dst->FilePath(),
                trash_err->what());
    errs.Add(*trash_err);
  }
  // One failed entry fails the whole call, which keeps the callers from deleting a source that
  // still holds files. Entries already moved stay with the receiver, hence the notification for
  // the folder.
  if (!errs.Empty()) {
    Background([this, s = src.FileFullPath(), d = made->FileFullPath()] {
      SendResNotification(kResNotificationTransferFailed, s, d);
    });
    throw Joined(errs);
  }
  return *made;
}

void PersonalDriveTransfer::TransferRemovedPersonalDrive(const model::User& receiver,
                                                         const model::PersonalDrive& source) {
  const model::Policy& profile = source.storage_profile;
  const int version = fileops::RemovedPersonalDriveVersion(
      paths_.NewTrashedPersonalDrivePath(profile.storage_pool_id, profile.name));
  // Version 1 has the content directly in the drive's trash folder; version 2 has it in ".data",
  // with the user's own trash beside it in ".trashcan". Another answer is rejected before anything
  // is moved.
  if (version == 1) {
    TransferRemovedPersonalDriveV1(receiver.username, source);
  } else if (version == 2) {
    TransferRemovedPersonalDriveV2(receiver.username, source);
  } else {
    throw vask::errors::Internal("invalid removed personal drive version");
  }
  Background([this, profile] {
    if (auto err = users_.RunPostSystemTrashDeleteFns(profile)) {
      log_.Errorf("failed to run post system trash delete functions: {}", err->what());
    }
  });
}

void PersonalDriveTransfer::CheckRemovedDriveSpace(const std::string& username, const model::Policy& profile) {
  try {
    // The usage is asked for the whole trashed drive folder in both layouts, so in version 2 that
    // folder holds .data and .trashcan together.
    CheckDstFreeSpace(paths_.NewTrashedPersonalDrivePath(profile.storage_pool_id, profile.name),
                      model::drivepath::GetMyDriveDir(paths_, username));
  } catch (const std::exception& e) {
    log_.Errorf("check destination personal drive space err: {}", e.what());
    throw;
  }
}

void PersonalDriveTransfer::DeleteRemovedDrive(const model::Policy& profile, const std::string& trash) {
  try {
    db_->Transaction([&](vask::database::Executor& tx) {
      std::int64_t n = 0;
      try {
        // A deactivated drive keeps its profile row with a quota of 0; here the row itself goes.
        // The condition on enable and the count below stop the deletion when the profile was
        // activated or deleted meanwhile.
        n = tx.Exec("DELETE FROM policies WHERE id = $1 AND enable = false", {profile.basic.id.String()});
      } catch (const std::exception& e) {
        throw Error(fmt::format("delete storage profile [{}]", profile.name), e);
      }
      if (n == 0) throw Fixed(Kind::kConflict, kErrPersonalDriveNotDeactivated);
      try {
        // Inside the transaction, so a failure at the daemon keeps the row, and the drive still
        // has its profile for another try.
        zdc_->DriveEmptyTrash(trash, {client::WithDeferredDeletion()});
      } catch (const std::exception& e) {
        throw Error("zdc drive empty trash", e);
      }
    });
  } catch (const std::exception& e) {
    log_.Errorf("delete removed user's personal drive: {}", e.what());
    throw;
  }
}

void PersonalDriveTransfer::TransferRemovedPersonalDriveV1(const std::string& username,
                                                           const model::PersonalDrive& source) {
  const model::Policy& profile = source.storage_profile;
  CheckRemovedDriveSpace(username, profile);
  std::optional<model::drivepath::PathHelper> src, dst;
  src = LoggedPath(log_, "removed personal drive", profile.name,
                   [&] { return model::drivepath::NewPathHelperFromRemovedPersonalDrive(paths_, profile.name, ""); });
  dst = LoggedPath(log_, "transfer target", profile.name,
                   [&] { return model::drivepath::NewPathHelperFromMyDrive(paths_, username, profile.name); });
  auto [made, err] = TransferResourceToUser(username, *src, *dst, true);
  if (err) {
    if (made) {
      Background([this, s = src->FileFullPath(), d = made->FileFullPath()] {
        SendResNotification(kResNotificationTransferFailed, s, d);
      });
    }
    log_.Errorf("transfer resource (from {} to {}) err: {}", src->FileFullPath(), dst->FileFullPath(), err->what());
    throw *err;
  }
  DeleteRemovedDrive(profile, src->FileFullPath());
  Background([this, s = src->FileFullPath(), d = made->FileFullPath()] {
    SendResNotification(kResNotificationTransferDone, s, d);
  });
}

void PersonalDriveTransfer::TransferRemovedPersonalDriveV2(const std::string& username,
                                                           const model::PersonalDrive& source) {
  const model::Policy& profile = source.storage_profile;
  CheckRemovedDriveSpace(username, profile);
  std::optional<model::drivepath::PathHelper> src, dst, trash_src;
  src = LoggedPath(log_, "removed personal drive", profile.name, [&] {
    return model::drivepath::NewPathHelperFromRemovedPersonalDrive(paths_, profile.name, ".data");
  });
  dst = LoggedPath(log_, "transfer destination", profile.name,
                   [&] { return model::drivepath::NewPathHelperFromMyDrive(paths_, username, profile.name); });
  trash_src = LoggedPath(log_, "deactivated personal drive trash", profile.name, [&] {
    return model::drivepath::NewPathHelperFromRemovedPersonalDrive(paths_, profile.name, ".trashcan");
  });
  const model::drivepath::PathHelper made = MoveContentAndTrash(username, profile.name, *src, *dst, *trash_src, true);
  // src is only the .data part here, so the path of the drive's own folder is passed, which takes
  // in .trashcan as well.
  DeleteRemovedDrive(profile, paths_.NewTrashedPersonalDrivePath(profile.storage_pool_id, profile.name));
  Background([this, s = src->FileFullPath(), d = made.FileFullPath()] {
    SendResNotification(kResNotificationTransferDone, s, d);
  });
}

// There are three kinds of result: an error without a folder when the destination could not be
// made; folder and error when reading the source or some moves failed; the folder alone when all
// entries moved. Callers need the folder even on failure, to notify and to place the trash.
std::pair<std::optional<model::drivepath::PathHelper>, std::optional<Error>> PersonalDriveTransfer::TransferResourceToUser(
    const std::string& username, const model::drivepath::PathHelper& src, const model::drivepath::PathHelper& dst,
    bool removed_source) {
  std::string made_path;
  try {
    made_path = deps_.files->MkdirAllWithRename(username, dst.FileFullPath());
  } catch (const std::exception& e) {
    log_.Errorf("create dir [{}] err: {}", dst.FilePath(), e.what());
    return {std::nullopt, vask::errors::Internal(fmt::format("create dir [{}] err", dst.FilePath()))};
  }
  const std::string made_name = zdpath::Base(made_path);
  std::optional<model::drivepath::PathHelper> made;
  try {
    // Swaps only the last part, as the folder may have been made under another name: a resource
    // path "a/x" whose folder was made as "x2" becomes "a/x2".
    made = dst.ReplacePath(zdpath::Join({zdpath::Dir(dst.ResourcePath()), made_name}));
  } catch (const std::exception& e) {
    return {std::nullopt, Error(fmt::format("replace path [{}] with [{}]", dst.ResourcePath(), made_name), e)};
  }

  const std::string src_dir = src.FileFullPath();
  std::vector<std::string> names;
  try {
    names = ListDir(src_dir);
  } catch (const Error& e) {
    // A source folder that does not exist counts as a failure too, not as an empty one.
    return {made, e};
  }
  const std::string dst_dir = made->FileFullPath();
  model::ErrorList errs;
  for (const auto& name : names) {
    const std::string from = zdpath::Join({src_dir, name});
    const std::string to = zdpath::Join({dst_dir, name});
    std::pair<int, std::string> moved{0, ""};
    try {
      // An entry in the system trash is renamed directly, as MoveResource works in the name of a
      // user and no user reaches that trash. Both answer with a status and a path, which may be
      // empty.
      moved = removed_source ? MoveOutOfSystemTrash(src_dir, name, *made) : deps_.files->MoveResource(username, from, to);
    } catch (const std::exception& e) {
      log_.Warnf("move [{}] err: {}", from, e.what());
      moved.first = 500;
    }
    if (moved.first != kStatusOK) {
      errs.Add(vask::errors::Internal(fmt::format("move [{}] err", from)));
      continue;
    }
    // The mover may have picked another name; its path is used when given, else the planned one.
    ChangeOwner(username, moved.second.empty() ? to : moved.second, *made);
  }
  if (errs.Empty()) return {made, std::nullopt};
  return {made, Joined(errs)};
}

std::pair<int, std::string> PersonalDriveTransfer::MoveOutOfSystemTrash(const std::string& src_dir,
                                                                        const std::string& name,
                                                                        const model::drivepath::PathHelper& made) {
  const std::string from = zdpath::Join({src_dir, name});
  try {
    // The system trash is no drive the file browser works in, and no user
    // reaches it: its folder is opened without following a final link. The
    // destination folder is opened beneath the receiving drive's root
    // without links, and the entry is renamed between the two handles
    // without replacing anything.
    vask::files::UniqueFd src(::open(src_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.Get() < 0) throw osext::PathError("open", src_dir, errno);
    auto dst = zdpath::OpenBeneathNoLinks(made.BaseFullPath(), made.ResourcePath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (::fstatat(src.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("lstat", from, errno);
    const bool is_dir = S_ISDIR(st.st_mode);
    // Only names of entries that are not folders are split, at the last dot, and a leading dot
    // does not count. "report.tar.gz" gives "report.tar (1).gz" as second choice, ".profile" gives
    // ".profile (1)", and a folder "v1.2" gives "v1.2 (1)".
    const std::size_t dot = is_dir ? std::string::npos : name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    for (int n = 0; n < 10000; ++n) {
      const std::string target = n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext);
      // RENAME_NOREPLACE tests for the name and takes it in one step, so a file created at the
      // same moment is not overwritten. Only EEXIST leads to the next number; another error, such
      // as the two folders lying on different file systems, ends the attempts.
      if (::renameat2(src.Get(), name.c_str(), dst.Get(), target.c_str(), RENAME_NOREPLACE) == 0) {
        return {kStatusOK, zdpath::Join({made.FileFullPath(), target})};
      }
      if (errno != EEXIST) throw osext::PathError("rename", from, errno);
    }
    throw vask::errors::Conflict(fmt::format("no free name for [{}]", from));
  } catch (const std::exception& e) {
    log_.Errorf("failed to move resource out of system trash: {}", e.what());
    return {500, ""};
  }
}

void PersonalDriveTransfer::ChangeOwner(const std::string& username, const std::string& moved_os_path,
                                        const model::drivepath::PathHelper& dir) {
  try {
    const auto uid = deps_.os_user_id(username);
    if (!uid) throw vask::errors::NotFound(fmt::format("no system account of [{}]", username));
    // Below, only the last name is used, relative to the opened folder. Were the item elsewhere,
    // an unrelated entry of the same name could change owner.
    if (zdpath::Dir(moved_os_path) != dir.FileFullPath()) {
      throw vask::errors::Internal(fmt::format("moved item [{}] outside [{}]", moved_os_path, dir.FileFullPath()));
    }
    // The folder is opened beneath the drive root without links, and the
    // entry changed relative to it without following it: a moved link gets
    // the new owner itself, never its target.
    auto fd = zdpath::OpenBeneathNoLinks(dir.BaseFullPath(), dir.ResourcePath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string name = zdpath::Base(moved_os_path);
    int rc;
    do {
      // A group of -1 leaves the group as it is. A call broken off by a signal is repeated.
      rc = ::fchownat(fd.Get(), name.c_str(), *uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw osext::PathError("chown", moved_os_path, errno);
  } catch (const std::exception& e) {
    // Only logged: the entry has been moved already and still counts as transferred.
    log_.Warnf("change owner err: {}", e.what());
  }
}

void PersonalDriveTransfer::CheckDstFreeSpace(const std::string& src, const std::string& dst) {
  std::optional<client::QuotaInfo> dst_quota, src_quota;
  try {
    dst_quota = zdc_->DriveQuotaGet(dst, false);
  } catch (const std::exception& e) {
    throw Error(fmt::format("get dst personal drive [{}] quota", dst), e);
  }
  try {
    src_quota = zdc_->DriveQuotaGet(src, false);
  } catch (const std::exception& e) {
    throw Error(fmt::format("get src personal drive [{}] usage", src), e);
  }
  // A missing answer counts as 0. With 5 available and 5 used the check passes; with no quota for
  // the destination and a usage of 1 it fails. It reserves nothing, so a move can still run out of
  // space later.
  const std::int64_t avail = dst_quota ? dst_quota->avail : 0;
  const std::int64_t usage = src_quota ? src_quota->usage : 0;
  if (avail < usage) throw Fixed(Kind::kInvalid, kErrInsufficientQuota);
}

void PersonalDriveTransfer::DeleteEncryption(vask::database::Executor& tx, const model::Uuid& profile_id) {
  if (deps_.encryption) {
    deps_.encryption->DeletePersonalDriveEncryption(tx, profile_id);
  } else {
    tx.Exec("DELETE FROM personal_drive_encryptions WHERE policy_id = $1", {profile_id.String()});
  }
}

void PersonalDriveTransfer::SendResNotification(int kind, const std::string& src_os_path,
                                                const std::string& dst_os_path) {
  if (!deps_.notifier) return;
  const std::string src = model::drivepath::ServiceFullPathToFilePath(paths_, src_os_path);
  const std::string dst = model::drivepath::ServiceFullPathToFilePath(paths_, dst_os_path);
  if (kind == kResNotificationTransferDone) {
    deps_.notifier->NotifyResourceMoved(src_os_path, dst_os_path);
    deps_.notifier->NotifyTransferred(src, dst);
    deps_.notifier->NotifyStorageUpdated(dst);
  } else if (kind == kResNotificationTransferFailed) {
    // Part of the content may have arrived, so the storage of the destination is announced as
    // changed, but no completed move.
    deps_.notifier->NotifyStorageUpdated(dst);
  } else {
    log_.Errorf("invalid notification type: {}", kind);
  }
}

}  // namespace sundrel::userservice

// Moving a personal drive into its pool's system trash, and its undo.
#include "internal/userservice/trash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fileops/file.h"
#include "internal/model/store.h"
#include "internal/userservice/wrap.h"
#include "internal/xattr/xattr.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/files/fd.h"

namespace sundrel::userservice {

namespace {

using vask::errors::Error;

template <typename Fn>
int RetryOnSignal(Fn&& fn) {
  int rc;
  do {
    rc = fn();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Gives the trash folder to the drive user (owner and group) and sets its
// mode; the owner change is only a warning, the mode is not. The folder is
// opened without following a final link, and both changes go through that
// handle.
void TakeOverTrashFolder(const vask::logger::Logger& log, const std::string& target, std::uint32_t id) {
  vask::files::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    Error err = osext::PathError("open", target, errno);
    log.Warnf("change {} owner err: {}", target, err.what());
    throw Error("failed to change dir permission", err);
  }
  if (RetryOnSignal([&] { return ::fchown(fd.Get(), id, id); }) != 0) {
    log.Warnf("change {} owner err: {}", target, osext::PathError("chown", target, errno).what());
  }
  if (RetryOnSignal([&] { return ::fchmod(fd.Get(), 0770); }) != 0) {
    throw Error("failed to change dir permission", osext::PathError("chmod", target, errno));
  }
}

// The profile columns a trash move changes, as stored before it (text
// forms of the server, NULL as none).
struct StoredProfile {
  std::optional<std::string> name;
  bool enable = false;
  std::int64_t quota = 0;
  std::optional<std::string> disabled_at, updated_at;
};

std::optional<StoredProfile> ReadProfile(vask::database::DB& db, const Uuid& id) {
  if (id.IsNil()) return std::nullopt;
  auto row =
      db.QueryRow("SELECT name, enable, quota, disabled_at, updated_at FROM policies WHERE id = $1", {id.String()});
  if (!row) return std::nullopt;
  return StoredProfile{row->Get<std::optional<std::string>>("name"), row->Get<bool>("enable"),
                       row->Get<std::int64_t>("quota"), row->Raw(row->ColumnIndex("disabled_at")),
                       row->Raw(row->ColumnIndex("updated_at"))};
}

// Stores the trash state of the profile: its row when there is one, else a
// new row (a profile without id gets one). True when a row was inserted.
bool SaveTrashedProfile(vask::database::DB& db, model::Policy& profile) {
  if (!profile.basic.id.IsNil() &&
      db.Exec("UPDATE policies SET name = $1, enable = $2, quota = $3, updated_at = now() WHERE id = $4",
              {profile.name, profile.enable, profile.quota, profile.basic.id.String()}) > 0) {
    return false;
  }
  model::CreatePolicy(db, profile);
  return true;
}

// Takes a trashed drive back: the folder to its old name, its quota limit,
// and its profile row as it was before the move.
struct MoveBack {
  client::Daemon* zdc = nullptr;
  vask::database::DB* db = nullptr;
  std::string source, target;
  // none: the quota was never read; 0: the drive had no limit (the daemon
  // reports "no limit" as 0, and takes "none" to restore it).
  std::optional<std::int64_t> limit;
  Uuid profile_id;
  std::optional<StoredProfile> profile;  // none: nothing to write back
  bool profile_inserted = false;         // the move made the row

  void operator()() const {
    WrapStep("restore drive err", [&] { zdc->DriveRename(target, source); });
    if (limit) {
      WrapStep("failed to set quota on user's personal drive",
               [&] { zdc->DriveQuotaSet(source, *limit > 0 ? std::to_string(*limit) : std::string("none")); });
    }
    WrapStep("restore storage profile err", [&] {
      if (profile) {
        db->Exec(
            "UPDATE policies SET name = $1, enable = $2, quota = $3, disabled_at = $4, updated_at = $5 WHERE id = $6",
            {profile->name, profile->enable, profile->quota, profile->disabled_at, profile->updated_at,
             profile_id.String()});
      } else if (profile_inserted) {
        db->Exec("DELETE FROM policies WHERE id = $1", {profile_id.String()});
      }
    });
  }
};

}  // namespace

TrashedDrive MoveUserDriveToTrash(const vask::logger::Logger& log, client::Daemon& zdc, vask::database::DB& db,
                                  const zdpath::ServicePaths& paths, const std::optional<model::User>& performer,
                                  model::User& user, std::uint32_t drive_user_id) {
  if (!user.applied_policy) {
    throw vask::errors::Invalid(fmt::format("user ({}) applied policy is nil", user.basic.id.String()));
  }
  model::Policy& profile = *user.applied_policy;
  MoveBack back;
  back.zdc = &zdc;
  back.db = &db;
  back.source = zdpath::NewPersonalDrivePath(paths, profile.storage_pool_id, user.username)->String();
  back.target =
      fileops::AddVersionSuffix(paths.NewTrashedPersonalDrivePath(profile.storage_pool_id, profile.name), true);
  const std::string& target = back.target;

  WrapStep("move user's personal drive to trashcan err",
           [&] { zdc.DriveMoveToTrash(back.source, target, {client::WithDeferredDeletion()}); });
  // Past the move a failure takes the drive back before it is reported:
  // the deletion fails, and the user keeps a usable drive.
  try {
    std::optional<client::QuotaInfo> quota = WrapStep("failed to get quota on user's personal drive in trashcan",
                                                      [&] { return zdc.DriveQuotaGet(target, true); });
    back.limit = quota ? quota->limit : 0;
    WrapStep("failed to set quota on user's personal drive in trashcan", [&] { zdc.DriveQuotaSet(target, "none"); });

    try {
      back.profile = ReadProfile(db, profile.basic.id);
    } catch (const std::exception& e) {
      log.Warnf("read storage profile err: {}", e.what());
    }
    profile.name = zdpath::Base(target);
    profile.enable = false;
    profile.quota = -1;
    try {
      back.profile_inserted = SaveTrashedProfile(db, profile);
    } catch (const std::exception& e) {
      log.Warnf("update storage profile err: {}", e.what());
    }
    back.profile_id = profile.basic.id;

    TakeOverTrashFolder(log, target, drive_user_id);
  } catch (...) {
    auto failure = std::current_exception();
    try {
      back();
    } catch (const std::exception& e) {
      log.Errorf("move user's personal drive back from trashcan err: {}", e.what());
    }
    std::rethrow_exception(failure);
  }

  if (performer) {
    std::string admin_id;
    try {
      admin_id = osext::GetUserID(performer->username);
    } catch (const std::exception& e) {
      log.Warnf("get admin id by username ({}) err: {}", performer->username, e.what());
    }
    try {
      xattr::Set(target, xattr::kDeleteBy, admin_id);
    } catch (const std::exception& e) {
      log.Warnf("set attribute ({}) to trash ({}) err: {}", xattr::kDeleteBy, target, e.what());
    }
  }
  return {target, back};
}

}  // namespace sundrel::userservice

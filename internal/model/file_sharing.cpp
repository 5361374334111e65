/*
 * Builds the owner's and the visitor's view of a share link, and maps, inserts and loads its row.
 * The views read related records through pointers on the link, which FirstFileSharing fills from
 * the ids in the row. The owner's view needs those records to work out the path, so a link is
 * loaded with its relations before it is shown. The visitor's view uses only the link and its
 * creator's names.
 */
#include "internal/model/file_sharing.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/model/store.h"
#include "internal/model/columns.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;
using vask::meta::Any;
using namespace cols;  // NOLINT

// Writes UTC with only as many fraction digits as needed. For 07:08:09 plus 120 ms, ns is
// 120000000, the padded text loses its zeros and becomes 12, and the result ends in 07:08:09.12Z.
std::string FileSharingTimeText(Time t) {
  if (t == Time{}) return "";
  // Rounding down instead of toward zero keeps the remainder non-negative before 1970 too: half a
  // second before the epoch gives second -1 and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns > 0) {
    // The padding to nine digits keeps leading zeros, without which 5 ms would read as .5 instead
    // of .005.
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// The shared drive wins when both ids are set. A link with neither gives an empty string.
std::string FileSharing::DriveID() const {
  if (!shared_drive_id.IsNil()) return shared_drive_id.String();
  if (!storage_profile_id.IsNil()) return storage_profile_id.String();
  return "";
}

// The zero time has to be tested first, since it lies in the past and would otherwise make links
// without an expiry look expired.
bool FileSharing::Expired() const { return expires_at != Time{} && expires_at < std::chrono::system_clock::now(); }

namespace {
Any UserView(const User& u) { return u.ToBrief(); }

// The view names the item by its place in its drive, which is the same on
// every pool: it is read on the legacy layout, which looks no pool up.
const zdpath::ServicePaths& DrivePlaceLayout() {
  // Static so that the returned reference stays valid after the call; it is built once, on first
  // use.
  static const zdpath::ServicePaths legacy;
  return legacy;
}
}  // namespace

// The loaded shared_drive record, not shared_drive_id, decides between the shared and the personal
// path, so relations must be loaded beforehand. With an empty resource path neither is needed and
// path is empty.
View FileSharing::ToBrief() const {
  std::string path;
  if (!resource_path.empty()) {
    model::drivepath::PathHelper ph;
    if (shared_drive) {
      ph = model::drivepath::NewPathHelperFromSharedDrive(DrivePlaceLayout(), shared_drive->name, resource_path);
    } else {
      if (!created_by_user) throw vask::errors::Invalid("file sharing path err: creator not loaded");
      ph = model::drivepath::NewPathHelperFromMyDrive(DrivePlaceLayout(), created_by_user->username, resource_path);
    }
    path = model::drivepath::FilePathToURLPath(ph.FilePath());
  }
  std::vector<Any> with;
  for (const auto& u : shared_with_users) with.push_back(UserView(u));
  // The password hash is kept out of the view; hasPassword only tells that there is one.
  return View{{"id", id.String()},
              {"token", token},
              {"type", type},
              {"expiresAt", FileSharingTimeText(expires_at)},
              {"accessLimit", access_limit},
              {"createdBy", created_by_user ? UserView(*created_by_user) : Any()},
              {"driveId", DriveID()},
              {"path", path},
              {"accessedTimes", accessed_times},
              {"sharedWith", std::move(with)},
              {"hasPassword", HasPassword()},
              {"driveLocked", drive_locked}};
}

// A password matters only for public links: a users-only link asks for a login even when a hash is
// set. Other types throw, and so does the public view, which calls this.
std::string FileSharingPublic::AuthType() const {
  if (link.type == kFileSharingTypePublic) {
    return std::string(link.password.empty() ? kFileSharingAuthPublic : kFileSharingAuthPassword);
  }
  if (link.type == kFileSharingTypeUsersOnly) return std::string(kFileSharingAuthUserLogin);
  throw vask::errors::Invalid(std::string(kErrUnknownAuthType), std::string(kErrUnknownAuthType));
}

// Leaves out the id, path and user list. A creator that is not loaded gives three empty names, not
// null as in the owner's view.
View FileSharingPublic::ToBrief() const {
  const User* u = link.created_by_user.get();
  return View{{"token", link.token},
              {"authType", AuthType()},
              {"expiresAt", FileSharingTimeText(link.expires_at)},
              {"accessLimit", link.access_limit},
              {"createdBy", View{{"firstName", u ? u->first_name : std::string()},
                                 {"lastName", u ? u->last_name : std::string()},
                                 {"fullName", u ? u->full_name : std::string()}}},
              {"accessedTimes", link.accessed_times}};
}

// The resource key is present in all cases, as null when there is no resource or the drive is
// locked. Without a link the view holds that key alone.
View FileSharingWithResource::ToBrief() const {
  View v = file_sharing ? file_sharing->ToBrief() : View{};
  bool locked = file_sharing && file_sharing->drive_locked;
  v["resource"] = resource && !locked ? Any(resource->ToBrief()) : Any();
  return v;
}

View FileSharingArchiveStatus::ToBrief() const {
  return View{{"ready", ready}, {"progress", progress ? Any(*progress) : Any()}};
}

// The storage profile id lives in the column policy_id. The related records, the user list and
// drive_locked have no column here, so reading a row through this table leaves them for others to
// fill.
const db::Table<FileSharing>& FileSharingsTable() {
  using R = FileSharing;
  using Tb = db::Table<R>;
  static const Tb t(
      "file_sharings",
      {Id<R>("id", &R::id),
       Tb::Col("token", &R::token),
       Tb::Col("type", &R::type),
       NullableTime<R>("expires_at", &R::expires_at),
       Tb::Col("access_limit", &R::access_limit),
       Text<R>("password", &R::password),
       NullableId<R>("created_by", &R::created_by),
       NullableId<R>("shared_drive_id", &R::shared_drive_id),
       NullableId<R>("policy_id", &R::storage_profile_id),
       Tb::Col("resource_path", &R::resource_path),
       Tb::Col("accessed_times", &R::accessed_times),
       Tb::Col("created_at", &R::created_at, db::kCreateTime),
       Tb::Col("updated_at", &R::updated_at, db::kUpdateTime),
       NullableTime<R>("revoked_at", &R::revoked_at)});
  return t;
}

void CreateFileSharing(db::Executor& e, FileSharing& link) {
  // The id must be settled before the insert, because the join rows below refer to it.
  if (link.id.IsNil()) link.id = Uuid::NewRandom();
  link.updated_at = std::chrono::system_clock::now();
  e.Create(FileSharingsTable(), link);
  for (const auto& u : link.shared_with_users) {
    // A user listed twice is accepted: the repeated pair is skipped by the conflict clause.
    e.Exec("INSERT INTO file_sharings_users (file_sharing_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
           {link.id.String(), u.basic.id.String()});
  }
}

// Each relation is cleared before it is looked up, so reusing a link object cannot leave records
// of the previous one. An id whose row is gone leaves the pointer null and raises no error here.
void FirstFileSharing(db::Executor& e, FileSharing& link, const db::Where& cond) {
  e.First(FileSharingsTable(), link, cond);
  link.created_by_user.reset();
  if (!link.created_by.IsNil()) {
    std::vector<User> users;
    FindUsers(e, users, {"id = $1", {link.created_by.String()}});
    if (!users.empty()) link.created_by_user = std::make_shared<User>(std::move(users.front()));
  }
  link.storage_profile.reset();
  if (!link.storage_profile_id.IsNil()) {
    std::vector<Policy> policies;
    e.Find(PoliciesTable(), policies, {"id = $1", {link.storage_profile_id.String()}});
    if (!policies.empty()) link.storage_profile = std::make_shared<Policy>(std::move(policies.front()));
  }
  link.shared_drive.reset();
  if (!link.shared_drive_id.IsNil()) {
    // Only the id and name are read, which is enough for the drive path in ToBrief; the other
    // fields of this SharedDrive keep their defaults.
    if (auto row = e.QueryRow("SELECT id, name FROM shared_drives WHERE id = $1", {link.shared_drive_id.String()})) {
      auto sd = std::make_shared<SharedDrive>();
      sd->basic.id = row->Get<Uuid>(0);
      sd->name = row->Get<std::string>(1);
      link.shared_drive = std::move(sd);
    }
  }
  link.shared_with_users.clear();
  // The ordering travels inside the condition text. The id breaks ties between equal user names,
  // which keeps the list order stable.
  FindUsers(e, link.shared_with_users,
            {"id IN (SELECT user_id FROM file_sharings_users WHERE file_sharing_id = $1) ORDER BY username, id",
             {link.id.String()}});
}

}  // namespace sundrel::model

/*
 * Reads activity rows back from the file_activities table for a single item, a directory or the
 * system log. The queries share one column list, and Rows decodes the result by position, so the
 * two must change together. Param keeps the SQL text and the argument list in step while optional
 * filters are appended. Results come newest first.
 */
#include <fmt/format.h>

#include "internal/fileactivity/service.h"

namespace sundrel::fileactivity {

namespace {

namespace db = vask::database;

// Sixteen columns, read in Rows as indexes 0 to 15. The uuid columns are cast to text because Rows
// reads them as strings.
constexpr const char* kColumns =
    "id, created_at, user_id::text, action, sub_action, is_shared_drive, drive_id::text, root_type, path, is_dir, "
    "ino, dir_ino, data, previous_root_type, previous_path, previous_dir_ino";

std::vector<FileActivity> Rows(const db::Result& result) {
  std::vector<FileActivity> out;
  out.reserve(result.Size());
  for (const db::Row& r : result) {
    FileActivity a;
    a.ID = r.Get<std::int64_t>(0);
    a.CreatedAt = r.Get<db::TimePoint>(1);
    a.UserID = r.Get<std::string>(2);
    a.Action = static_cast<fileactivity::Action>(r.Get<std::int32_t>(3));
    a.SubAction = r.Get<std::int32_t>(4);
    a.IsSharedDrive = r.Get<bool>(5);
    a.DriveID = r.Get<std::string>(6);
    a.RootType = static_cast<fileactivity::RootType>(r.Get<std::int32_t>(7));
    a.Path = r.Get<std::string>(8);
    a.IsDir = r.Get<bool>(9);
    // Inodes are unsigned but stored in a signed column by bit pattern, so one of 2^63 or more is
    // negative in the table and is restored by this cast.
    a.Ino = static_cast<std::uint64_t>(r.Get<std::int64_t>(10));
    a.DirIno = static_cast<std::uint64_t>(r.Get<std::int64_t>(11));
    // NULL leaves Data unset, which stays distinct from a payload of zero bytes.
    if (auto data = r.Get<std::optional<db::Bytes>>(12)) a.Data = std::string(data->begin(), data->end());
    a.PreviousRootType = r.Get<std::optional<std::int32_t>>(13);
    a.PreviousPath = r.Get<std::optional<std::string>>(14);
    if (auto ino = r.Get<std::optional<std::int64_t>>(15)) a.PreviousDirIno = static_cast<std::uint64_t>(*ino);
    out.push_back(std::move(a));
  }
  return out;
}

// Appends the value and returns its placeholder: the first call gives $1, the second $2. Since the
// number comes from the list itself, it fits its value even if two calls in one expression run in
// either order.
std::string Param(std::vector<db::Value>& args, db::Value v) {
  args.push_back(std::move(v));
  return fmt::format("${}", args.size());
}

}  // namespace

std::vector<FileActivity> Service::ListActivitiesForFile(const FileQueryOptions& o) const {
  std::vector<db::Value> args;
  std::string sql = fmt::format("SELECT {} FROM file_activities WHERE drive_id = {}::uuid", kColumns,
                                Param(args, o.DriveID));
  // One argument serves up to three comparisons, as the placeholder text is reused.
  const std::string ino = Param(args, static_cast<std::int64_t>(o.Ino));
  std::string item = "ino = " + ino;
  if (o.IsDir) item += " OR dir_ino = " + ino + " OR previous_dir_ino = " + ino;
  // Snapshot rows describe a whole drive and are reported without an inode, so they are matched by
  // action instead.
  if (o.WithTakeSnapshot) item += fmt::format(" OR action = {}", static_cast<int>(ACTION_TAKE_SNAPSHOT));
  if (o.WithRestoreSnapshot) item += fmt::format(" OR action = {}", static_cast<int>(ACTION_RESTORE_SNAPSHOT));
  // The parentheses keep the OR terms inside the drive filter, since AND binds tighter in SQL.
  sql += " AND (" + item + ")";
  if (o.After) sql += " AND created_at > " + Param(args, *o.After) + "::timestamptz";
  if (o.StartID != 0) sql += " AND id < " + Param(args, o.StartID);
  sql += " ORDER BY id DESC LIMIT " + Param(args, static_cast<std::int64_t>(o.Limit == 0 ? kDefaultQueryLimit : o.Limit));
  return Rows(db_->Query(sql, args));
}

std::vector<FileActivity> Service::ListActivitiesForSysLog(const vask::ctx::Context& ctx,
                                                           const SysLogQueryOptions& o) const {
  std::vector<db::Value> args;
  std::string sql = fmt::format("SELECT {} FROM file_activities WHERE is_shared_drive", kColumns);
  if (!o.DriveID.empty()) sql += " AND drive_id = " + Param(args, o.DriveID) + "::uuid";
  if (o.Before && o.StartID != 0) {
    // Compares time first and id second. With StartID 42, a row at exactly Before is returned if
    // its id is 41 but not if it is 42, and earlier rows match whatever their id.
    sql += " AND (created_at, id) < (" + Param(args, *o.Before) + "::timestamptz, " + Param(args, o.StartID) + ")";
  } else if (o.Before) {
    sql += " AND created_at < " + Param(args, *o.Before) + "::timestamptz";
  } else if (o.StartID != 0) {
    sql += " AND id < " + Param(args, o.StartID);
  }
  if (o.After) sql += " AND created_at >= " + Param(args, *o.After) + "::timestamptz";
  sql += " ORDER BY created_at DESC, id DESC LIMIT " +
         Param(args, static_cast<std::int64_t>(o.Limit == 0 ? kDefaultQueryLimit : o.Limit));
  return Rows(db_->Query(ctx, sql, args));
}

std::vector<FileActivity> Service::ListFileActivities(const std::string& drive_id, std::uint64_t ino) const {
  return Rows(db_->Query(fmt::format("SELECT {} FROM file_activities WHERE drive_id = $1::uuid AND ino = $2 "
                                     "ORDER BY id DESC",
                                     kColumns),
                         {drive_id, static_cast<std::int64_t>(ino)}));
}

std::vector<FileActivity> Service::ListDirActivities(const std::string& drive_id, std::uint64_t dir_ino) const {
  return Rows(db_->Query(fmt::format("SELECT {} FROM file_activities WHERE drive_id = $1::uuid AND dir_ino = $2 "
                                     "ORDER BY id DESC",
                                     kColumns),
                         {drive_id, static_cast<std::int64_t>(dir_ino)}));
}

}  // namespace sundrel::fileactivity

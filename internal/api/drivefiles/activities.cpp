// The activity feed of one item: the journal's rows of the item (and, for a
// folder, of what it holds), newest first, a page at a time, with runs of
// alike rows by one user folded into one entry with a time range.

#include <charconv>
#include <functional>
#include <limits>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/services.h"
#include "internal/filebrowser/client.h"
#include "internal/fileactivity/expiring_lru.h"
#include "internal/fileactivity/service.h"
#include "internal/fileactivity/token.h"
#include "internal/zdpath/utils.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::drivefiles {

using nlohmann::json;
using vask::errors::Error;
using vask::http::router::GroupContext;
namespace fa = ::sundrel::fileactivity;

namespace {

// Upper bound on distinct users, and separately drives, remembered for one page. A page naming
// more than 128 of them still encodes correctly and just repeats some look-ups.
constexpr std::size_t kLookupCacheSize = 128;
// Slack for rows slightly out of order. TryMerge subtracts the previous row's time from the
// current one's, which for newest-first rows is zero or negative, so this limit stops a merge just
// when the row is over 50 ms newer than the one before it.
constexpr std::chrono::milliseconds kMergeGap{50};
// Longest stretch one folded entry may cover, in whole seconds: 900. A row exactly 900 seconds
// older than the entry's end still joins, one of 901 starts a new entry.
constexpr std::int64_t kMergeSpanSeconds = 15 * 60;

// Drops the fraction of a second, so 12.7 s becomes 12. The feed's timestamps, the merge span and
// the token's time bound all use these whole seconds.
std::int64_t UnixSeconds(fa::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The folder part of a slash-separated path ("." when it has none).
std::string DirOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/b/" gives "/a" and "/a" gives "/". In "/a//b" the
  // last slash leaves "/a/", which the loop below trims to "/a"; otherwise SameDir would tell it
  // apart from the folder of "/a/b".
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string_view d = p.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  return std::string(d);
}

// The last component of a path, with trailing slashes ignored: "/a/b/" gives "b". The root has no
// name to cut out, so the size check keeps "/" instead of returning an empty string.
std::string BaseOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Compares the text of the two folder parts and knows nothing of drives, so a caller that cares
// about the drive has to compare its id as well.
bool SameDir(std::string_view a, std::string_view b) { return DirOf(a) == DirOf(b); }

// A memo of a look-up for the length of one page: values are kept only
// when the look-up succeeded.
template <typename V>
class Memo {
 public:
  // The 24 hour lifetime far exceeds the encoding of a page, so in practice an entry leaves the
  // cache by its size limit and not by age.
  explicit Memo(std::function<V(const std::string&)> lookup)
      : lookup_(std::move(lookup)),
        cache_(kLookupCacheSize, std::chrono::hours(24), [] { return std::chrono::steady_clock::now(); }) {}
  // A look-up that throws leaves before Add, so nothing is stored and the next row with the same
  // key tries again. The exception goes on to the caller; Actor and Drive each handle it in their
  // own way.
  V operator()(const std::string& key) {
    if (auto v = cache_.Get(key)) return *v;
    V v = lookup_(key);
    cache_.Add(key, v);
    return v;
  }

 private:
  std::function<V(const std::string&)> lookup_;
  fa::ExpiringLRU<std::string, V> cache_;
};

// What an entry tells about a drive. For a drive whose record is gone, Encoder::Drive fills in
// just the id, leaving the name empty and shared false.
struct DriveRef {
  std::string id, name;
  bool shared = false;
  json ToJSON() const { return {{"id", id}, {"name", name}, {"isSharedDrive", shared}}; }
};

// Turns one page of rows into JSON entries. It keeps a reference to the logger, and its look-ups
// capture the services by reference, so both must outlive it; ListFileActivities uses it as a
// temporary within one statement.
class Encoder {
 public:
  Encoder(const shared::Services& services, const vask::logger::Logger& log, std::string feed_drive)
      : log_(log),
        feed_drive_(std::move(feed_drive)),
        users_([&services](const std::string& id) { return LookupUser(services, id); }),
        drives_([&services](const std::string& id) { return LookupDrive(services, id); }) {}

  // Expects rows newest first. Each row is first offered to the last entry and gets an entry of
  // its own just when TryMerge refuses it. The result can hold fewer entries than rows, and is an
  // empty array, not null, when there are none.
  json Encode(const std::vector<fa::FileActivity>& rows) {
    json out = json::array();
    // The row last put into out.back(), whether it opened that entry or was folded in. A skipped
    // row does not change it, so the rows on either side of a skipped one can still merge.
    const fa::FileActivity* prev = nullptr;
    for (const fa::FileActivity& row : rows) {
      if (prev && !out.empty() && TryMerge(row, *prev, out.back())) {
        prev = &row;
        continue;
      }
      std::optional<json> action = Action(row);
      if (!action) continue;  // a copy into its own folder shows as the copy's creation only
      json entry;
      entry["actor"] = Actor(row);
      entry["action"] = std::move(*action);
      // Snapshot entries concern no single file, so their target stays an empty object.
      // ActionMerges refuses both actions, which keeps TryMerge from appending to a files list
      // that is not there.
      if (row.Action == fa::ACTION_TAKE_SNAPSHOT || row.Action == fa::ACTION_RESTORE_SNAPSHOT) {
        entry["target"] = json::object();
      } else {
        entry["target"] = {{"files", json::array({Shown(row.Path, row.IsDir)})}};
      }
      entry["timestamp"] = UnixSeconds(row.CreatedAt);
      out.push_back(std::move(entry));
      prev = &row;
    }
    return out;
  }

 private:
  static model::NosUser LookupUser(const shared::Services& services, const std::string& id) {
    // The system user is answered with a blank record, without asking the directory. A row with no
    // user id at all does not get this far: Actor reports it as "system".
    if (id == fa::kSystemUserID) return {};
    return services.deps().directory->GetUser(id);
  }
  static DriveRef LookupDrive(const shared::Services& services, const std::string& id) {
    drives::Drive d = services.deps().drives->GetDrive(id);
    return {d.id, d.name, d.IsSharedDrive()};
  }

  static std::string Shown(const std::string& path, bool is_dir) { return is_dir ? path + "/" : path; }
  static std::string ShownBase(const std::string& path, bool is_dir) { return Shown(BaseOf(path), is_dir); }

  json Actor(const fa::FileActivity& row) {
    if (row.UserID.empty()) return {{"system", json::object()}};
    model::NosUser u;
    // A failed user look-up must not cost the reader the page: it is logged, and the entry goes
    // out with the row's id and whatever an empty user record yields for avatar and name.
    try {
      u = users_(row.UserID);
    } catch (const std::exception& e) {
      log_.Errorf("get user({}) for file activities failed: {}", row.UserID, e.what());
    }
    return {{"user", {{"id", row.UserID}, {"avatar", u.GetAvatarPath()}, {"fullName", u.full_name}}}};
  }

  DriveRef Drive(const fa::FileActivity& row, const std::string& id) {
    try {
      return drives_(id);
    } catch (const std::exception& e) {
      // A deleted drive may still be named in old rows, so a missing record gives a bare reference
      // with the id. Any other failure is thrown on and ends the whole page with a 500.
      if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) return {id, "", false};
      throw vask::errors::Internal(fmt::format("get drive failed({},{}): {}", static_cast<int>(row.Action), row.SubAction,
                                        e.what()));
    }
  }

  // True for a copy made beside its source, such as /docs/a.txt to /docs/b.txt within one drive.
  // The same folder path on another drive does not count.
  bool IsDuplicate(const fa::FileActivity& row, const fa::Create::Copy& copy) const {
    return copy.src_drive_id() == row.DriveID && SameDir(copy.src_path(), row.Path);
  }

  // The destination of a copy is shown only in shared drives and in the
  // feed's own drive.
  bool ShowsCopyDestination(const DriveRef& dst) const { return dst.shared || dst.id == feed_drive_; }

  // Builds an object with a single key naming the kind of action; ActionMerges later looks at that
  // key to see what the entry holds. nullopt means the row is left out, while an unknown action or
  // sub-action throws and fails the page.
  std::optional<json> Action(const fa::FileActivity& row) {
    switch (row.Action) {
      case fa::ACTION_UNSPECIFIED:
        throw vask::errors::Internal("got unspecified action");
      case fa::ACTION_CREATE:
        // Sub-action numbers have meaning just within their action, so each action switches over
        // its own enum.
        switch (row.SubAction) {
          case fa::Create::UNSPECIFIED:
            return json{{"create", {{"create", json::object()}}}};
          case fa::Create::UPLOAD:
            return json{{"create", {{"upload", json::object()}}}};
          case fa::Create::MOVE_FROM_OTHER_DRIVE:
            return json{{"create",
                         {{"moveFromOtherDrive",
                           {{"srcDrive", Drive(row, row.GetCreateMoveFromOtherDrive().src_drive_id()).ToJSON()}}}}}};
          case fa::Create::COPY: {
            auto copy = row.GetCreateCopy();
            return json{{"create",
                         {{"copy",
                           {{"srcDrive", Drive(row, copy.src_drive_id()).ToJSON()},
                            {"isDuplicate", IsDuplicate(row, copy)}}}}}};
          }
          // Recorded as a creation but reported under "restore". ActionMerges has no case for it,
          // so each such row keeps its own entry and its own snapshot timestamp.
          case fa::Create::RESTORE_FROM_SNAPSHOT:
            return json{{"restore",
                         {{"snapshotRestore",
                           {{"snapshotTimestamp", row.GetCreateSnapshotRestore().snapshot_timestamp()}}}}}};
          default:
            throw vask::errors::Internal(fmt::format("got undefined create action({})", row.SubAction));
        }
      case fa::ACTION_EDIT:
        return json{{"edit", json::object()}};
      case fa::ACTION_MOVE:
        // The trash checks come before the rename check. An item trashed from /docs/a and recorded
        // there under the trash root has the same folder before and after, and would otherwise
        // pass for a rename.
        if (row.RootType == fa::ROOT_TYPE_TRASH) return json{{"delete", {{"trash", json::object()}}}};
        if (row.GetPreviousRootType() == fa::ROOT_TYPE_TRASH) return json{{"restore", {{"untrash", json::object()}}}};
        // Same folder before and after means that just the name changed, so both names are listed.
        // With no previous path, or another folder, the row becomes a plain move.
        if (row.PreviousPath && SameDir(*row.PreviousPath, row.Path)) {
          return json{{"move",
                       {{"rename",
                         {{"files", json::array({{{"src", ShownBase(*row.PreviousPath, row.IsDir)},
                                                  {"dst", ShownBase(row.Path, row.IsDir)}}})}}}}}};
        }
        return json{{"move", json::object()}};
      case fa::ACTION_DELETE:
        switch (row.SubAction) {
          case fa::Delete::UNSPECIFIED:
            return json{{"delete", json::object()}};
          case fa::Delete::MOVE_TO_OTHER_DRIVE: {
            auto mv = row.GetDeleteMoveToOtherDrive();
            DriveRef dst = Drive(row, mv.dst_drive_id());
            json body = {{"dstDrive", dst.ToJSON()},
                         {"files", json::array({{{"src", ShownBase(row.Path, row.IsDir)},
                                                 {"dst", ShownBase(mv.dst_path(), row.IsDir)}}})}};
            // The folder is given for shared drives alone. Its presence also steers merging: an
            // entry with dstFolder accepts just rows that went to that same folder.
            if (dst.shared) body["dstFolder"] = DirOf(mv.dst_path());
            return json{{"delete", {{"moveToOtherDrive", std::move(body)}}}};
          }
          default:
            throw vask::errors::Internal(fmt::format("got undefined delete action({})", row.SubAction));
        }
      case fa::ACTION_INFO:
        switch (row.SubAction) {
          case fa::Info::UNSPECIFIED:
            return json{{"info", json::object()}};
          case fa::Info::COPIED: {
            auto copied = row.GetInfoCopied();
            // The copy's own creation row tells this already, with isDuplicate set. Checking
            // before Drive also spares a look-up for a row that is not shown.
            if (copied.dst_drive_id() == row.DriveID && SameDir(copied.dst_path(), row.Path)) return std::nullopt;
            DriveRef dst = Drive(row, copied.dst_drive_id());
            json body = {{"dstDrive", dst.ToJSON()}};
            // Stays empty when the destination may not be shown, so a pair still has its "dst"
            // key, with an empty string as value.
            std::string shown_dst;
            if (ShowsCopyDestination(dst)) {
              body["dstFolder"] = DirOf(copied.dst_path());
              shown_dst = ShownBase(copied.dst_path(), row.IsDir);
            }
            body["files"] = json::array({{{"src", ShownBase(row.Path, row.IsDir)}, {"dst", shown_dst}}});
            return json{{"info", {{"copied", std::move(body)}}}};
          }
          case fa::Info::CREATE_SHARE_LINK:
            return json{{"info", {{"createShareLink", json::object()}}}};
          case fa::Info::UPDATE_SHARE_LINK:
            return json{{"info", {{"updateShareLink", json::object()}}}};
          case fa::Info::REMOVE_SHARE_LINK:
            return json{{"info", {{"removeShareLink", json::object()}}}};
          case fa::Info::DOWNLOAD:
            return json{{"info", {{"download", json::object()}}}};
          default:
            throw vask::errors::Internal(fmt::format("got undefined info action({})", row.SubAction));
        }
      case fa::ACTION_TAKE_SNAPSHOT: {
        auto s = row.GetTakeSnapshot();
        return json{{"takeSnapshot",
                     {{"snapshotID", s.snapshot_id()},
                      {"snapshotTimestamp", s.snapshot_timestamp()},
                      {"isScheduled", row.UserID == fa::kSystemUserID}}}};
      }
      case fa::ACTION_RESTORE_SNAPSHOT: {
        auto s = row.GetRestoreSnapshot();
        return json{{"restoreSnapshot", {{"snapshotID", s.snapshot_id()}, {"snapshotTimestamp", s.snapshot_timestamp()}}}};
      }
      default:
        throw vask::errors::Internal(fmt::format("got unknown activity action '{}'", fa::Action_Name(row.Action)));
    }
  }

  // The action's own part of the merge rule; it adds the row's file pair to
  // the entry where the action lists pairs.
  bool ActionMerges(const fa::FileActivity& row, const fa::FileActivity& prev, json& action) {
    switch (row.Action) {
      case fa::ACTION_CREATE:
        switch (row.SubAction) {
          case fa::Create::UNSPECIFIED:
          case fa::Create::UPLOAD:
            return true;
          case fa::Create::MOVE_FROM_OTHER_DRIVE:
            // The entry names one source drive for all its rows, so a row from another drive
            // cannot join.
            return row.GetCreateMoveFromOtherDrive().src_drive_id() == prev.GetCreateMoveFromOtherDrive().src_drive_id();
          case fa::Create::COPY: {
            if (!action.contains("create") || !action["create"].contains("copy")) return false;
            const json& entry = action["create"]["copy"];
            auto copy = row.GetCreateCopy();
            // Compares with what the entry already says, since its single srcDrive and isDuplicate
            // must hold for each row folded in. This works for a deleted drive too, as its
            // reference keeps the id.
            return copy.src_drive_id() == entry["srcDrive"].value("id", "") &&
                   IsDuplicate(row, copy) == entry.value("isDuplicate", false);
          }
          default:
            return false;
        }
      case fa::ACTION_EDIT:
        return true;
      case fa::ACTION_MOVE:
        if (row.RootType == fa::ROOT_TYPE_TRASH) return action.contains("delete");
        if (row.GetPreviousRootType() == fa::ROOT_TYPE_TRASH) return action.contains("restore");
        // A rename entry lists one pair of names and takes no further rows; a plain move lists no
        // pairs, so nothing needs adding to it here.
        return action.contains("move") && !action["move"].contains("rename");
      case fa::ACTION_DELETE:
        switch (row.SubAction) {
          case fa::Delete::UNSPECIFIED:
            return true;
          case fa::Delete::MOVE_TO_OTHER_DRIVE: {
            auto mv = row.GetDeleteMoveToOtherDrive();
            if (mv.dst_drive_id() != prev.GetDeleteMoveToOtherDrive().dst_drive_id()) return false;
            if (!action.contains("delete") || !action["delete"].contains("moveToOtherDrive")) return false;
            json& entry = action["delete"]["moveToOtherDrive"];
            // Without dstFolder the entry makes no statement about the folder, so rows that went
            // to different folders of that drive may share it. With it, a row for /x/b cannot join
            // an entry showing /y.
            if (entry.contains("dstFolder") && entry["dstFolder"] != DirOf(mv.dst_path())) return false;
            // Appended after the last check of this case. A refusal following the push would leave
            // the pair in this entry while the row also got an entry of its own.
            entry["files"].push_back({{"src", ShownBase(row.Path, row.IsDir)}, {"dst", ShownBase(mv.dst_path(), row.IsDir)}});
            return true;
          }
          default:
            return false;
        }
      case fa::ACTION_INFO:
        switch (row.SubAction) {
          case fa::Info::UNSPECIFIED:
          case fa::Info::CREATE_SHARE_LINK:
          case fa::Info::UPDATE_SHARE_LINK:
          case fa::Info::REMOVE_SHARE_LINK:
          case fa::Info::DOWNLOAD:
            return true;
          case fa::Info::COPIED: {
            auto copied = row.GetInfoCopied();
            // Rows copied to the same folder path are left for Action to decide: within one drive
            // it drops them, on another drive they get their own entry.
            if (SameDir(copied.dst_path(), row.Path)) return false;
            if (copied.dst_drive_id() != prev.GetInfoCopied().dst_drive_id()) return false;
            if (!action.contains("info") || !action["info"].contains("copied")) return false;
            json& entry = action["info"]["copied"];
            const json& dst = entry["dstDrive"];
            // Works out again, from the entry's JSON, whether the destination may be shown, so
            // that added pairs hide or show "dst" by the same rule as the first pair.
            const bool shown = dst.value("isSharedDrive", false) || dst.value("id", "") == row.DriveID;
            entry["files"].push_back(
                {{"src", ShownBase(row.Path, row.IsDir)}, {"dst", shown ? ShownBase(copied.dst_path(), row.IsDir) : ""}});
            return true;
          }
          default:
            return false;
        }
      default:
        return false;
    }
  }

  // Folds the row into the last entry if it can. The time checks must stay ahead of ActionMerges,
  // which may already append to the entry; once that returns true nothing below can refuse.
  bool TryMerge(const fa::FileActivity& row, const fa::FileActivity& prev, json& entry) {
    if (row.UserID != prev.UserID || row.Action != prev.Action || row.SubAction != prev.SubAction ||
        row.RootType != prev.RootType || row.GetPreviousRootType() != prev.GetPreviousRootType()) {
      return false;
    }
    if (row.CreatedAt - prev.CreatedAt > kMergeGap) return false;
    // The entry's newest moment. Without a timeRange the entry still consists of prev alone, so
    // prev's time is its timestamp.
    const std::int64_t end = entry.contains("timeRange") ? entry["timeRange"]["end"].get<std::int64_t>()
                                                         : UnixSeconds(prev.CreatedAt);
    const std::int64_t at = UnixSeconds(row.CreatedAt);
    // Measured from the fixed end and not from the previous row, so a long chain of close rows
    // cannot stretch an entry: with an end at 10:20:00, a row at 10:05:00 joins and one at
    // 10:04:59 does not.
    if (end - at > kMergeSpanSeconds) return false;
    if (!ActionMerges(row, prev, entry["action"])) return false;
    entry["target"]["files"].push_back(Shown(row.Path, row.IsDir));
    // The first merge turns the single timestamp into a range, so an entry carries one or the
    // other. The timestamp has to be read as the end before it is erased.
    if (!entry.contains("timeRange")) {
      entry["timeRange"] = {{"start", at}, {"end", entry["timestamp"]}};
      entry.erase("timestamp");
    }
    // Later merges move just the start back, as each further row is older; the end keeps the
    // newest row's time.
    entry["timeRange"]["start"] = at;
    return true;
  }

  const vask::logger::Logger& log_;
  std::string feed_drive_;
  Memo<model::NosUser> users_;
  Memo<DriveRef> drives_;
};

// A query value of the form the binding accepts: absent or empty keeps the
// default.
std::optional<std::int64_t> IntQuery(const GroupContext& c, const char* key, std::int64_t fallback) {
  const std::string v = c.Query(key);
  if (v.empty()) return fallback;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Requiring the whole text to be consumed rejects "12x", and ec catches values too big for 64
  // bits. nullopt means malformed, which the caller answers with a 400, unlike an absent value.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  // Keeps the value within 32 bits, so the cast to int32_t in ListFileActivities cannot change it.
  if (out > std::numeric_limits<std::int32_t>::max() || out < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return out;
}

// Absent or empty counts as false. Just the spellings listed are accepted, case included, so "yes"
// or "tRUE" gives nullopt and a 400.
std::optional<bool> BoolQuery(const GroupContext& c, const char* key) {
  const std::string v = c.Query(key);
  if (v.empty()) return false;
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// Answers with one page. The first request finds the item by path and fixes the query; later ones
// take the query from nextToken, and their limit and isDir parameters are checked but not
// otherwise used.
void DriveFilesAPI::ListFileActivities(GroupContext& c, const drives::Drive& drive, const std::string& path) const {
  const frame::ApiBase& base = *deps_.base;
  auto limit = IntQuery(c, "limit", fa::kDefaultQueryLimit);
  auto is_dir = BoolQuery(c, "isDir");
  if (!limit || !is_dir) return base.AbortWithError(c, 400, "invalid query parameters", nullptr);
  if (*limit <= 0) return base.AbortWithError(c, 400, "limit must be greater than 0", nullptr);

  fa::FileActivityQuery query;
  // With a token the path is not looked up again, so later pages stay with the inode of the first
  // one even if the item has been renamed in between.
  if (const std::string token = c.Query("nextToken"); !token.empty()) {
    try {
      fa::DecodeToken(token, query);
    } catch (const Error& e) {
      return base.AbortWithError(
          c, 400, e.Has(fa::kErrInvalidNextTokenEncoding) ? fa::kErrInvalidNextTokenEncoding : fa::kErrInvalidNextToken,
          &e);
    }
  } else {
    const model::drivepath::RootType root{c.Query("rootType") == "trash", std::nullopt};
    const std::string abs = zdpath::ToAbsolute(path);
    drives::FileInfo fi;
    try {
      fi = items_.Stat(drive, root, abs);
    } catch (const std::exception& e) {
      const int status = StatusOf(e);
      if (status == 404) return base.AbortWithError(c, 404, "file not exists", &e);
      return base.AbortWithInternalError(c, status, "stat file failed", &e);
    }
    query.set_ino(fi.inode);
    query.set_is_dir(*is_dir);
    query.set_limit(static_cast<std::int32_t>(*limit));
    // Inode numbers can be reused, so the birth time serves as a lower bound that keeps out older
    // rows left by a previous holder of the number.
    query.set_after_timestamp(UnixSeconds(fi.b_time));
    query.set_is_root(abs == "/");
  }
  // A token's own limit counts as a request's: a page needs at least one row.
  if (query.limit() <= 0) return base.AbortWithError(c, 400, "limit must be greater than 0", nullptr);

  std::vector<fa::FileActivity> rows;
  try {
    // Thrown inside the try so that a missing journal ends in the same 500 answer as a failed
    // query.
    if (!deps_.journal) throw vask::errors::Internal("no file activity journal");
    // Asks for one row more than the page holds; getting it proves that another page exists
    // without a separate count. Snapshots taken are requested just for the root folder, restores
    // for any item.
    fa::FileQueryOptions options{.DriveID = drive.id,
                                 .IsDir = query.is_dir(),
                                 .Ino = query.ino(),
                                 .StartID = query.start_id(),
                                 .Limit = query.limit() + 1,
                                 .WithTakeSnapshot = query.is_root(),
                                 .WithRestoreSnapshot = true};
    // Zero stands for no lower bound, so After is then left unset.
    if (query.after_timestamp() != 0) options.After = fa::Time(std::chrono::seconds(query.after_timestamp()));
    rows = deps_.journal->ListActivitiesForFile(options);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "query db failed", &e);
  }

  json out;
  if (rows.size() > static_cast<std::size_t>(query.limit())) {
    // Must run before the resize, as it reads the extra row. With a limit of 2 and ids 90, 80, 70,
    // the extra row is 70 and the start id 71; the + 1 relies on the journal returning ids below
    // StartID, so that 70 opens the next page. On the last page nextToken is absent.
    query.set_start_id(rows[static_cast<std::size_t>(query.limit())].ID + 1);
    try {
      out["nextToken"] = fa::EncodeToken(query);
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "marshal next token failed", &e);
    }
    rows.resize(static_cast<std::size_t>(query.limit()));
  }
  try {
    // Folding works within one page, so a run of alike rows cut by the page boundary appears as an
    // entry on each side. A client should follow nextToken and not judge the end by the number of
    // entries.
    out["activities"] = Encoder(*deps_.services, deps_.log, drive.id).Encode(rows);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "encode file activities failed", &e);
  }
  base.RespondJSON(c, 200, out);
}

}  // namespace sundrel::api::drivefiles

// The OneDrive browse handlers: a user's summary, folder listings with
// search, type filter, order and page tokens, one item with its breadcrumb,
// and a user's versions across tasks.
#include "internal/api/m365backupapi/browse_handlers.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/fileops/file.h"
#include "internal/protect/m365backup/browse/browse.h"
#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/database/errors.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace svc = protect::m365backup::service;
namespace od = protect::m365backup::onedrive;
namespace browse = protect::m365backup::browse;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Page size when the request has no limit parameter. An explicit limit=0 does not fall back to it.
constexpr std::int64_t kDefaultLimit = 100;
// Cut from the front of a parent path by ItemFullPath; a path that starts otherwise is kept whole.
constexpr std::string_view kDrivePrefix = "/drive/root:";

bool NotFound(const std::exception& e) { return vask::errors::HasCode(e, vask::database::kErrRecordNotFound); }

std::string FileTime(Clock::time_point t) { return vask::timeutil::FormatRFC3339Nano(t, true); }

// Microseconds since the clock's epoch, the unit in which page tokens carry times.
// ListOneDriveFiles turns them back through std::chrono::microseconds, so both sides must keep the
// same unit.
std::int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Built from < alone, so it serves strings, integers, bools and time points alike. Strings compare
// byte by byte, which puts "B.txt" before "a.txt".
template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// An ordered_json keeps its members in insertion order, so the order of assignments in a handler
// is the order the client receives.
void WriteOrderedJSON(GroupContext& c, int status, const ordered_json& value) {
  frame::WriteJSON(c.Writer(), status, value, {.replace_invalid_utf8 = true});
}

// ---- shared pieces ----

bool ValidItemID(std::string_view id) {
  // Static, so the pattern is compiled once, on the first call. Its class contains the dot and
  // would let "." and ".." through, hence the two comparisons below; a longer id such as "..x"
  // still passes.
  static const std::regex kPattern("^[A-Za-z0-9!._-]{1,256}$");
  return id != "." && id != ".." && std::regex_match(id.begin(), id.end(), kPattern);
}

// Absence comes in two forms: a database error with the record-not-found code, and an error whose
// kind is kNotFound. Callers answer other errors as internal ones.
bool ItemNotHeld(const std::exception& e) {
  return NotFound(e) || vask::errors::KindOf(e) == vask::errors::Kind::kNotFound;
}

std::optional<std::uint64_t> ParseVersion(std::string_view text) {
  std::uint64_t v = 0;
  // The empty test has to stand first, since front() on an empty view is undefined. Signs and
  // leading spaces end here too.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "1x" reads as 1 but stops before the x. One past the
  // 64-bit maximum, 18446744073709551616, fails through ec instead.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// First link of the parameter chain: the version parser calls this one, and the file parser calls
// the version parser. The task id is not checked here; RequireTaskUser finds out whether the task
// opens.
std::optional<OneDriveParams> ParseOneDriveTaskUserParams(GroupContext& c, const frame::ApiBase& base) {
  OneDriveParams p{.task_id = c.Param("taskId"), .user_id = c.Param("userId")};
  if (p.user_id.empty()) {
    base.AbortWithError(c, 400, "missing user id", nullptr);
    return std::nullopt;
  }
  return p;
}

std::optional<OneDriveParams> ParseOneDriveVersionParams(GroupContext& c, const frame::ApiBase& base) {
  auto p = ParseOneDriveTaskUserParams(c, base);
  // An empty result means the 400 is already written, so it is passed on without a second answer.
  if (!p) return p;
  auto v = ParseVersion(c.Param("version"));
  if (!v) {
    base.AbortWithError(c, 400, "invalid version", nullptr);
    return std::nullopt;
  }
  p->version = *v;
  return p;
}

std::optional<OneDriveParams> ParseOneDriveFileParams(GroupContext& c, const frame::ApiBase& base) {
  auto p = ParseOneDriveVersionParams(c, base);
  if (!p) return p;
  p->item_id = c.Param("itemId");
  if (p->item_id.empty()) {
    base.AbortWithError(c, 400, "missing item id", nullptr);
    return std::nullopt;
  }
  // Checked apart from the empty case only for the message; the pattern would refuse an empty id
  // as well.
  if (!ValidItemID(p->item_id)) {
    base.AbortWithError(c, 400, "invalid item id", nullptr);
    return std::nullopt;
  }
  return p;
}

// The binary form is CBOR. The URL-safe alphabet has no "+" or "/", so the text can stand in a
// query string.
std::string Gob64Encode(const json& value) {
  const std::vector<std::uint8_t> bytes = json::to_cbor(value);
  return vask::encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                      vask::encoding::Base64Alphabet::kURLSafe);
}

// Fails in two steps, both as Invalid errors: text that is not base64, then bytes that are not
// CBOR. The base64 form of the single byte 0xff passes the first step and fails the second.
json Gob64Decode(std::string_view text) {
  auto bytes = vask::encoding::Base64Decode(text, vask::encoding::Base64Alphabet::kURLSafe);
  if (!bytes) throw vask::errors::Invalid("illegal base64 data");
  try {
    return json::from_cbor(*bytes);
  } catch (const std::exception& e) {
    throw vask::errors::Invalid(fmt::format("decode token: {}", e.what()));
  }
}

// Scans from the end, with i one past the character looked at, so that substr(i) begins after the
// dot. In "a.tar.gz" the last dot is at index 5, i is 6 and the result is "gz". A trailing dot
// gives an empty extension.
std::string FileExtension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char ch = name[i - 1];
    if (ch == '/') break;
    if (ch == '.') return std::string(name.substr(i));
  }
  return "";
}

// The name decides first, even for folders: a folder called "photos.zip" has type "compressed".
// Code that must know whether an item is a folder has to ask is_folder, not this text.
std::string ItemType(const od::ItemDetail& d) {
  std::string t = fileops::FileNameToFileType(d.name);
  if (!t.empty()) return t;
  return d.is_folder ? "folder" : "others";
}

// From "/drive/root:/a/b" the prefix goes and "/a/b" stays. From "/drive/root:" nothing stays, so
// a top-level item still gets exactly one slash, as in "/photos.zip".
std::string ItemFullPath(const od::ItemDetail& d) {
  if (d.parent_path.empty()) return "";
  std::string_view parent = d.parent_path;
  if (parent.starts_with(kDrivePrefix)) parent.remove_prefix(kDrivePrefix.size());
  return fmt::format("{}/{}", parent, d.name);
}

// GetOneDriveFileInfo copies these members by key into its own answer, so a key renamed here must
// be renamed there too: operator[] on a missing key would insert null instead of failing.
ordered_json ItemDetailToFileResponse(const od::ItemDetail& d) {
  ordered_json o;
  o["itemId"] = d.item_id;
  o["name"] = d.name;
  o["extension"] = d.is_folder ? "" : FileExtension(d.name);
  o["isFile"] = d.is_file;
  o["isDir"] = d.is_folder;
  o["size"] = d.size;
  o["birthTime"] = FileTime(d.created_date_time);
  o["modifyTime"] = FileTime(d.last_modified_date_time);
  o["type"] = ItemType(d);
  // Sent as text because readers that hold JSON numbers as doubles lose digits above 2^53.
  o["version"] = std::to_string(d.version);
  o["fullpath"] = ItemFullPath(d);
  o["hasThumbnail"] = d.has_thumbnail;
  o["hasPreview"] = d.has_preview;
  o["hasStreaming"] = d.has_streaming;
  return o;
}

// Only types that occur get an entry, as operator[] starts each at 0 before the increment. No
// items give an empty map.
std::map<std::string, std::int64_t> CalculateNumTypes(const std::vector<od::ItemDetail>& items) {
  std::map<std::string, std::int64_t> out;
  for (const auto& d : items) ++out[ItemType(d)];
  return out;
}

// Uses the same ItemType text as the answer, so the types filter and the type order agree with
// what the client sees.
FileEntry ToFileEntry(const od::ItemDetail& d) {
  return {.name = d.name, .type = ItemType(d), .size = d.size, .is_dir = d.is_folder,
          .birth_time = d.created_date_time, .modify_time = d.last_modified_date_time};
}

// Each comma-separated piece becomes one key, and earlier keys outrank later ones. The comparators
// capture nothing, so they convert to plain function pointers.
FileCompare ParseOneDriveFileOrder(const std::string& order_by, const vask::logger::Logger& log) {
  struct Key {
    int (*cmp)(const FileEntry&, const FileEntry&);
    bool desc;
  };
  std::vector<Key> keys;
  for (std::string_view raw : vask::strings::Split(order_by, ',')) {
    const std::string piece(vask::strings::Trim(raw));
    const std::size_t sp = piece.find(' ');
    // Without a space sp is npos, and substr(0, npos) takes the whole piece as the field.
    const std::string field = piece.substr(0, sp);
    const std::string_view order = sp == std::string::npos ? "" : std::string_view(piece).substr(sp + 1);
    const std::string dir = vask::strings::ToLowerAscii(vask::strings::Trim(order));
    // Only the word "desc", in any letter case, reverses a key; any other word, or none, leaves it
    // ascending. In "name   DeSc" the split is at the first space and Trim drops the rest.
    const bool desc = dir == "desc";
    int (*cmp)(const FileEntry&, const FileEntry&) = nullptr;
    if (field == "name") {
      cmp = [](const FileEntry& a, const FileEntry& b) { return Cmp(a.name, b.name); };
    } else if (field == "type") {
      cmp = [](const FileEntry& a, const FileEntry& b) { return Cmp(a.type, b.type); };
    } else if (field == "size") {
      cmp = [](const FileEntry& a, const FileEntry& b) { return Cmp(a.size, b.size); };
    } else if (field == "birthTime") {
      cmp = [](const FileEntry& a, const FileEntry& b) { return Cmp(a.birth_time, b.birth_time); };
    } else if (field == "modifyTime") {
      cmp = [](const FileEntry& a, const FileEntry& b) { return Cmp(a.modify_time, b.modify_time); };
    } else if (field == "isDir") {
      // Folders first when ascending.
      cmp = [](const FileEntry& a, const FileEntry& b) { return Cmp(!a.is_dir, !b.is_dir); };
    } else {
      log.Warnf("got unexpected sorting field '{}'", field);
      // Skipped rather than refused: an order of "foo" alone leaves no keys, and the name
      // tie-break sorts the listing.
      continue;
    }
    keys.push_back({cmp, desc});
  }
  // The keys are captured by value because the vector ends with this call while the returned
  // function lives on.
  return [keys](const FileEntry& a, const FileEntry& b) {
    for (const auto& k : keys) {
      const int r = k.cmp(a, b);
      if (r != 0) return k.desc ? -r : r;
    }
    // Ties go to the ascending name whatever the directions above. Paging relies on this, as a
    // cursor has to mark one definite place among rows that are equal in size or type.
    return Cmp(a.name, b.name);
  };
}

// Climbs from the item and gathers each id that has a parent, then turns the list round. With f
// under d under root-id, the gathered ids are f, d and the result is d, f.
std::vector<std::string> BuildBreadcrumb(const std::string& item_id,
                                         const std::function<std::string(const std::string&)>& parent_of,
                                         const vask::logger::Logger& log) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string current = item_id;
  // Two guards end a walk that never meets a root: the failed insert stops at the first id seen
  // twice, and the step count bounds a chain whose ids never repeat.
  for (int step = 0; step < kMaxBreadcrumbSteps && seen.insert(current).second; ++step) {
    std::string parent;
    try {
      parent = parent_of(current);
    } catch (const std::exception& e) {
      log.Warnf("failed to get parent id for breadcrumb (itemId={}): {}", current, e.what());
      // The ids gathered so far are kept; the current one is left out, since its lookup did not
      // succeed.
      break;
    }
    // An id without a parent is the root, which has no place in the breadcrumb.
    if (parent.empty()) break;
    out.push_back(current);
    current = parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- handlers ----

bool M365BackupAPI::RequireTaskUser(GroupContext& c, const std::string& task_id, const std::string& user_id) {
  // OpenTaskOrAnswer writes the answer itself when it gives no task, so false here always means
  // that the request is already answered.
  std::shared_ptr<svc::Task> task = OpenTaskOrAnswer(c, task_id);
  if (!task) return false;
  try {
    // Only whether this throws matters; the result is not used. A malformed id and an unknown user
    // both end in the same 404.
    task->DB().GetUser(svc::ValidUserID(user_id));
  } catch (const std::exception& e) {
    if (NotFound(e) || vask::errors::KindOf(e) == vask::errors::Kind::kInvalid) {
      base_->AbortWithError(c, 404, "user not found", &e);
    } else {
      base_->AbortWithInternalError(c, 500, "get user failed", &e);
    }
    return false;
  }
  return true;
}

void M365BackupAPI::GetOneDriveInfo(GroupContext& c) {
  auto p = ParseOneDriveTaskUserParams(c, *base_);
  // The order of the operands matters: p must hold a value before its fields are read.
  if (!p || !RequireTaskUser(c, p->task_id, p->user_id)) return;
  browse::OneDriveInfo info;
  try {
    info = browse::OneDriveBrowser(*service_).GetOneDriveInfo(vask::ctx::Background(), p->task_id, p->user_id);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "get onedrive info failed", &e);
  }
  ordered_json out;
  out["id"] = info.id;
  out["displayName"] = info.display_name;
  out["email"] = info.email;
  out["versions"] = ordered_json::array();
  for (const auto& v : info.versions) {
    out["versions"].push_back(
        ordered_json{{"version", std::to_string(v.version)}, {"createdAt", vask::timeutil::FormatRFC3339(v.created_at)}});
  }
  // Present only when true, so clients have to read a missing member as false.
  if (info.deleted) out["deleted"] = true;
  WriteOrderedJSON(c, 200, out);
}

// Reads the whole folder at the version, then filters, sorts and cuts out one page, so each page
// repeats the read. Query and token checks come first, so that malformed input is answered before
// any task is opened here.
void M365BackupAPI::ListOneDriveFiles(GroupContext& c) {
  auto p = ParseOneDriveVersionParams(c, *base_);
  if (!p) return;
  const std::string parent_id = c.Query("parentId");
  std::string order_by = c.Query("orderBy");
  if (order_by.empty()) order_by = "name";
  const std::string search = c.Query("search");
  const std::string next_token = c.Query("nextToken");
  std::int64_t limit = kDefaultLimit;
  if (const std::string text = c.Query("limit"); !text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base_->AbortWithError(c, 400, "invalid query parameters", nullptr);
    }
  }
  // Zero passes this first check because a token may still supply the limit; the check after the
  // token settles it.
  if (limit < 0) return base_->AbortWithError(c, 400, "limit must be greater than 0", nullptr);
  if (!parent_id.empty() && !ValidItemID(parent_id)) {
    return base_->AbortWithError(c, 400, "invalid item id", nullptr);
  }
  std::optional<FileEntry> cursor;
  if (!next_token.empty()) {
    auto bytes = vask::encoding::Base64Decode(next_token, vask::encoding::Base64Alphabet::kURLSafe);
    if (!bytes) return base_->AbortWithError(c, 400, "invalid next token encoding", nullptr);
    fileactivity::ListChildrenNextToken token;
    if (!token.ParseFromString(*bytes)) return base_->AbortWithError(c, 400, "invalid next token", nullptr);
    // A cursor is a place within one order and means nothing in another. The texts are compared as
    // sent, so "name" and "name asc" do not match although they sort alike.
    if (token.order_by() != order_by) {
      return base_->AbortWithError(c, 400, "orderBy parameter mismatch with next token", nullptr);
    }
    // Only an explicit limit=0 takes over the token's page size. With the parameter left out,
    // kDefaultLimit applies even when a token is given.
    if (limit == 0) limit = token.limit();
    // All fields are restored, as any of them may be a sort key. The row itself need not exist any
    // more.
    cursor = FileEntry{.name = token.name(), .type = token.type(), .size = token.size(), .is_dir = token.is_dir(),
                       .birth_time = Clock::time_point(std::chrono::microseconds(token.birth_time_micro())),
                       .modify_time = Clock::time_point(std::chrono::microseconds(token.modify_time_micro()))};
  }
  // Catches limit=0 without a token, and a token whose own limit is not positive.
  if (limit <= 0) return base_->AbortWithError(c, 400, "limit must be greater than 0", nullptr);
  if (!RequireTaskUser(c, p->task_id, p->user_id)) return;

  std::vector<od::ItemDetail> items;
  try {
    items = browse::OneDriveBrowser(*service_).ListOneDriveItemsAtVersion(vask::ctx::Background(), p->task_id,
                                                                          p->user_id, parent_id, p->version);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "list items failed", &e);
  }
  // Sort key and finished JSON travel together, so filtering and sorting keep them paired.
  struct Row {
    FileEntry key;
    ordered_json json;
  };
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const auto& d : items) rows.push_back({ToFileEntry(d), ItemDetailToFileResponse(d)});
  if (!search.empty()) {
    const std::string needle = vask::strings::ToLowerUnicode(search);
    std::erase_if(rows, [&](const Row& r) { return vask::strings::ToLowerUnicode(r.key.name).find(needle) == std::string::npos; });
  }
  // HasQuery tells a missing parameter, which filters nothing, from an empty "types=", which
  // matches no row because ItemType never gives an empty text.
  if (c.HasQuery("types")) {
    std::set<std::string> types;
    const std::string types_text = c.Query("types");
    for (std::string_view t : vask::strings::Split(types_text, ',')) types.insert(std::string(vask::strings::Trim(t)));
    std::erase_if(rows, [&](const Row& r) { return !types.contains(r.key.type); });
  }
  const FileCompare cmp = ParseOneDriveFileOrder(order_by, base_->logger);
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return cmp(a.key, b.key) < 0; });
  auto begin = rows.begin();
  if (cursor) {
    // The binary search needs the rows sorted by this same cmp, so it has to follow the sort.
    begin = std::lower_bound(rows.begin(), rows.end(), *cursor,
                             [&](const Row& r, const FileEntry& k) { return cmp(r.key, k) < 0; });
    // The cursor is the last row already sent, so its equal is passed over. If that row is gone,
    // lower_bound already points at the one after it.
    if (begin != rows.end() && cmp(begin->key, *cursor) == 0) ++begin;
  }
  const auto remaining = static_cast<std::int64_t>(rows.end() - begin);
  // The limit is at least 1 here, and the minimum keeps the end within the rows however large it
  // is.
  const auto end = begin + std::min(remaining, limit);
  ordered_json out;
  out["files"] = ordered_json::array();
  // Only the JSON is moved out; the keys stay intact for the token below.
  for (auto it = begin; it != end; ++it) out["files"].push_back(std::move(it->json));
  std::string next;
  if (remaining > limit) {
    // More rows than the limit means a page that is not empty, so end - 1 is valid. Five rows by
    // twos leave 5, 3 and 1 remaining: two pages carry a token, the last does not.
    const FileEntry& last = (end - 1)->key;
    fileactivity::ListChildrenNextToken token;
    token.set_name(last.name);
    token.set_is_dir(last.is_dir);
    token.set_birth_time_micro(Micros(last.birth_time));
    token.set_modify_time_micro(Micros(last.modify_time));
    token.set_size(last.size);
    token.set_type(last.type);
    token.set_order_by(order_by);
    // The value is narrowed to 32 bits, so a larger limit is clamped first instead of wrapping.
    token.set_limit(static_cast<std::int32_t>(std::min<std::int64_t>(limit, INT32_MAX)));
    std::string bytes;
    if (!token.SerializeToString(&bytes)) {
      const vask::errors::Error e = vask::errors::Internal("serialize token");
      return base_->AbortWithInternalError(c, 500, "encode next token failed", &e);
    }
    next = vask::encoding::Base64Encode(bytes, vask::encoding::Base64Alphabet::kURLSafe);
  }
  // Set on every page; the empty string marks the last one.
  out["nextToken"] = next;
  WriteOrderedJSON(c, 200, out);
}

void M365BackupAPI::GetOneDriveFileInfo(GroupContext& c) {
  auto p = ParseOneDriveFileParams(c, *base_);
  if (!p || !RequireTaskUser(c, p->task_id, p->user_id)) return;
  browse::OneDriveBrowser b(*service_);
  const auto ctx = vask::ctx::Background();
  od::ItemDetail item;
  try {
    item = b.GetOneDriveFileInfo(ctx, p->task_id, p->user_id, p->item_id, p->version);
  } catch (const std::exception& e) {
    if (ItemNotHeld(e)) return base_->AbortWithError(c, 404, "item not found", &e);
    return base_->AbortWithInternalError(c, 500, "get file info failed", &e);
  }
  ordered_json file = ItemDetailToFileResponse(item);
  // Starts from the id of the item found rather than the requested one, because a request may use
  // the name "root".
  const std::vector<std::string> crumbs = BuildBreadcrumb(
      item.item_id,
      [&](const std::string& id) { return b.GetOneDriveItemParentID(ctx, p->task_id, p->user_id, id, p->version); },
      base_->logger);
  std::map<std::string, std::int64_t> num_types;
  if (item.is_folder) {
    browse::OneDriveReader r;
    try {
      r = b.GetOneDriveReader(p->task_id, p->user_id);
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "get onedrive reader failed", &e);
    }
    // From here on the reader is closed by hand on both ways out, in the catch and after the
    // listing. A new return in between has to close it too.
    try {
      num_types = CalculateNumTypes(r.reader->ListItemsAtVersion(ctx, item.item_id, p->version));
    } catch (const std::exception& e) {
      r.reader->Close();
      return base_->AbortWithInternalError(c, 500, "list children failed", &e);
    }
    r.reader->Close();
  }
  ordered_json out;
  // Copied in two rounds so that parentIds and numTypes land between "fullpath" and
  // "hasThumbnail".
  for (const char* key : {"itemId", "name", "extension", "isFile", "isDir", "size", "birthTime", "modifyTime", "type",
                          "version", "fullpath"}) {
    out[key] = file[key];
  }
  out["parentIds"] = crumbs;
  // Files and empty folders have no such member at all.
  if (!num_types.empty()) out["numTypes"] = num_types;
  for (const char* key : {"hasThumbnail", "hasPreview", "hasStreaming"}) out[key] = file[key];
  WriteOrderedJSON(c, 200, out);
}

// The route names no task, so there is no RequireTaskUser and no 404: a user without versions gets
// an empty array.
void M365BackupAPI::GetOneDriveUserVersions(GroupContext& c) {
  const std::string user_id = c.Param("userId");
  std::pair<std::vector<protect::m365backup::store::UserVersionInfo>, bool> got;
  try {
    got = browse::OneDriveBrowser(*service_).ListUserVersions(vask::ctx::Background(), user_id,
                                                              protect::m365backup::model::M365Service::kDrive);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "list versions failed", &e);
  }
  ordered_json out;
  // The flag changes only the status text; the versions gathered are sent with a 200 either way.
  out["status"] = got.second ? "ncsUnavailable" : "ok";
  out["versions"] = ordered_json::array();
  for (const auto& v : got.first) {
    ordered_json e;
    e["taskId"] = v.task_id;
    e["taskName"] = v.task_name;
    e["version"] = std::to_string(v.version);
    e["createdAt"] = vask::timeutil::FormatRFC3339(v.created_at);
    e["storageTargets"] = v.storage_targets;
    out["versions"].push_back(std::move(e));
  }
  WriteOrderedJSON(c, 200, out);
}

}  // namespace sundrel::api::m365backupapi

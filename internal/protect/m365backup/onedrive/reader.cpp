/*
 * Answers questions about a past backup version in two steps: the database picks the row that was
 * current as of the version, and the row's id and version name the object in the bucket that holds
 * the JSON and the content. BuildItemDetail joins the two for GetItemByID and ListItemsAtVersion.
 * The two counting walks use database rows alone and go down level by level through ListLevel.
 * Failures are mostly rethrown with a few words in front and the cause attached, so callers can
 * still test for it. The database-backed calls need a reader that has not been closed.
 */
#include "internal/protect/m365backup/onedrive/reader.h"

#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::Kind;
using json = nlohmann::json;

namespace {

// Lower case and with the dot, because BuildItemDetail lowers the extension before it compares.
constexpr std::string_view kStreamable[] = {".mp4", ".mov", ".m4v", ".aac", ".m4a"};

// A missing key, a null and a value of another type all give "", so one odd field does not fail
// the whole item.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Graph marks what an item is by the presence of a facet, so {"file": {}} counts as present and
// {"file": null} does not.
bool Present(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

// An unreadable time becomes the zero time instead of an error, which keeps the rest of the item's
// detail usable.
Time ParseTimeOrZero(const std::string& text) {
  if (text.empty()) return {};
  try {
    return std::chrono::time_point_cast<Time::duration>(vask::timeutil::ParseRFC3339(text));
  } catch (const std::exception&) {
    return {};
  }
}

// Direct grants only: inherited grants, sharing links and grants without
// grantedTo are left out, and so is anything of another shape.
std::vector<Permission> DirectGrants(const json& perms) {
  std::vector<Permission> out;
  if (!perms.is_array()) return out;
  for (const auto& p : perms) {
    if (!p.is_object() || Present(p, "inheritedFrom") || Present(p, "link")) continue;
    auto g = p.find("grantedTo");
    if (g == p.end() || !g->is_object()) continue;
    std::vector<std::string> roles;
    // Roles of another shape leave the list empty, but the grant itself is kept.
    if (auto r = p.find("roles"); r != p.end() && r->is_array()) {
      for (const auto& role : *r) {
        if (role.is_string()) roles.push_back(role.get<std::string>());
      }
    }
    Permission out_p;
    // The user wins when a grant names both a user and a group; a "user" that is not an object
    // falls through to the group.
    if (auto u = g->find("user"); u != g->end() && u->is_object()) {
      out_p = {.type = "user", .roles = roles, .user_id = Text(*u, "id"), .user_email = Text(*u, "email"),
               .user_display_name = Text(*u, "displayName")};
    } else if (auto gr = g->find("group"); gr != g->end() && gr->is_object()) {
      out_p = {.type = "group", .roles = roles, .group_id = Text(*gr, "id"), .group_email = Text(*gr, "email"),
               .group_display_name = Text(*gr, "displayName")};
    } else {
      continue;
    }
    out.push_back(std::move(out_p));
  }
  return out;
}

// Keeps the order of the rows, repeats included, so the cycle check in CountItemsRecursive sees
// each row.
std::vector<std::string> IDs(const std::vector<ItemVersion>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.item_id);
  return out;
}

}  // namespace

std::string NameExtension(std::string_view name) {
  auto dot = name.rfind('.');
  // The slash test keeps a dot in a folder part from counting: "a.b/c" gives "", "a.tar.GZ" gives
  // ".GZ". A name such as ".profile" is returned whole, and the case is left as it is.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

Error WalkCycleError(const std::string& item_id) {
  return Error(Kind::kInternal, fmt::format("folder cycle at item {}: a parent id leads back to it", item_id));
}

Error WalkDepthError(const std::string& item_id) {
  return Error(Kind::kInternal,
               fmt::format("folder tree deeper than {} levels at item {}", kMaxWalkDepth, item_id));
}

bool IsSafeItemName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned char: where char is signed, the bytes of UTF-8 letters (0x80 and up) would be
  // negative and fail the c < 0x20 test.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::unique_ptr<BackupReader> OpenBackupReader(const std::string& db_path, repository::v2::Bucket bucket,
                                               BackupReaderOptions options) {
  std::unique_ptr<Database> db;
  try {
    db = Database::Open(db_path);
  } catch (const std::exception& e) {
    throw Error("open database", e);
  }
  return std::make_unique<BackupReader>(std::move(db), std::move(bucket), std::move(options));
}

BackupReader::BackupReader(std::unique_ptr<Database> db, repository::v2::Bucket bucket, BackupReaderOptions options)
    : db_(std::move(db)), bucket_(std::move(bucket)), options_(std::move(options)) {}

// An exception leaving a destructor would end the program, so a failing close is swallowed here.
// Call Close directly to learn of it.
BackupReader::~BackupReader() {
  try {
    Close();
  } catch (...) {
  }
}

void BackupReader::Close() {
  if (!db_) return;
  // db_ is emptied before the close runs, so a second Close, or the destructor after a Close that
  // threw, finds null and returns.
  auto db = std::move(db_);
  db->Close();
}

BackupState BackupReader::GetBackupState() { return db_->GetBackupState(); }

ItemDetail BackupReader::BuildItemDetail(const vask::ctx::Context& ctx, const ItemVersion& row) {
  ItemDetail d;
  d.item_id = row.item_id;
  d.version = row.version;
  d.change_type = row.change_type;
  d.parent_id = row.parent_id;
  // Returns before the bucket is asked, so a deletion needs no stored object; name, size, times
  // and flags keep their defaults.
  if (row.change_type == static_cast<std::int64_t>(ChangeType::kDeleted)) return d;

  const std::string name = ObjectName(row.item_id, row.version);
  std::string metadata;
  try {
    d.size = static_cast<std::int64_t>(bucket_.GetObjectSize(ctx, name));
  } catch (const std::exception& e) {
    throw Error("get object size", e);
  }
  try {
    metadata = bucket_.GetMetadata(ctx, name);
  } catch (const std::exception& e) {
    throw Error("get metadata", e);
  }
  json m;
  try {
    m = json::parse(metadata);
  } catch (const std::exception& e) {
    throw Error(Kind::kInternal, fmt::format("unmarshal metadata: {}", e.what()));
  }
  // Valid JSON such as [] or 3 would otherwise pass the parse and yield a detail with every
  // metadata field empty.
  if (!m.is_object()) throw Error(Kind::kInternal, "unmarshal metadata: not a JSON object");
  d.name = Text(m, "name");
  d.etag = Text(m, "eTag");
  d.ctag = Text(m, "cTag");
  if (auto p = m.find("parentReference"); p != m.end() && p->is_object()) d.parent_path = Text(*p, "path");
  d.is_file = Present(m, "file");
  d.is_folder = Present(m, "folder");
  // The object size was read before the metadata told what the item is, so a folder's size is
  // reset here.
  if (d.is_folder) d.size = 0;
  d.created_date_time = ParseTimeOrZero(Text(m, "createdDateTime"));
  d.last_modified_date_time = ParseTimeOrZero(Text(m, "lastModifiedDateTime"));
  if (auto p = m.find("permissions"); p != m.end()) d.permissions = DirectGrants(*p);
  if (d.is_file) {
    const std::string ext = vask::strings::ToLowerAscii(NameExtension(d.name));
    if (!ext.empty()) {
      // One answer sets both flags. An empty function must be tested first, as calling it would
      // throw std::bad_function_call.
      if (options_.supports_thumbnail && options_.supports_thumbnail(ext)) d.has_thumbnail = d.has_preview = true;
      for (auto s : kStreamable) d.has_streaming = d.has_streaming || ext == s;
    }
  }
  return d;
}

ItemDetail BackupReader::GetItemByID(const vask::ctx::Context& ctx, const std::string& item_id,
                                     std::uint64_t version) {
  // Looked up outside the try, so a missing item fails with "get item at version: ..." and only a
  // fault in its object or metadata gets the "build item detail" words.
  const ItemVersion row = GetItemAtVersion(ctx, item_id, version);
  try {
    return BuildItemDetail(ctx, row);
  } catch (const std::exception& e) {
    throw Error("build item detail", e);
  }
}

std::vector<ItemVersion> BackupReader::ListChildrenBasic(const vask::ctx::Context& ctx, const std::string& folder_id,
                                                         std::uint64_t version) {
  try {
    return db_->ListChildrenByVersion(ctx, folder_id, version);
  } catch (const std::exception& e) {
    throw Error("list children by version", e);
  }
}

std::vector<ItemDetail> BackupReader::ListItemsAtVersion(const vask::ctx::Context& ctx, const std::string& folder_id,
                                                         std::uint64_t version) {
  std::vector<ItemDetail> out;
  // The listing itself is outside the try: a database failure ends the call, while a damaged child
  // costs only its own entry. Each child that is not a deletion needs a size and a metadata lookup
  // in the bucket, so ListChildrenBasic is the cheaper choice when rows are enough.
  for (const auto& row : ListChildrenBasic(ctx, folder_id, version)) {
    try {
      out.push_back(BuildItemDetail(ctx, row));
    } catch (const std::exception& e) {
      std::fputs(fmt::format("Warning: failed to build detail for item {}: {}\n", row.item_id, e.what()).c_str(),
                 stdout);
    }
  }
  return out;
}

std::string BackupReader::GetItemParentID(const vask::ctx::Context& ctx, const std::string& item_id,
                                          std::uint64_t version) {
  return GetItemAtVersion(ctx, item_id, version).parent_id;
}

ItemVersion BackupReader::GetItemAtVersion(const vask::ctx::Context& ctx, const std::string& item_id,
                                           std::uint64_t version) {
  try {
    return db_->GetItemAtVersion(ctx, item_id, version);
  } catch (const std::exception& e) {
    throw Error("get item at version", e);
  }
}

std::vector<ItemVersion> BackupReader::ListVersions(const std::string& item_id) { return db_->ListVersions(item_id); }

ItemState BackupReader::GetItemState(const std::string& item_id) { return db_->GetItemState(item_id); }

bool BackupReader::ItemExists(const vask::ctx::Context& ctx, const std::string& item_id, std::uint64_t version) {
  try {
    bucket_.GetMetadata(ctx, ObjectName(item_id, version));
    return true;
  } catch (const std::exception& e) {
    // Only "object not found" means no. Other failures are rethrown, so that an unreadable
    // repository is not mistaken for a missing object.
    if (repository::v2::Is(e, repository::v2::kErrObjectNotFound)) return false;
    throw;
  }
}

std::unique_ptr<repository::v2::ObjectReader> BackupReader::GetItemContent(const vask::ctx::Context& ctx,
                                                                           const std::string& item_id,
                                                                           std::uint64_t version) {
  // The row decides which object to open: for an item saved in versions 1 and 2, asking for
  // version 3 opens the object of version 2.
  const ItemVersion row = GetItemAtVersion(ctx, item_id, version);
  try {
    return bucket_.GetObjectReader(ObjectName(row.item_id, row.version));
  } catch (const std::exception& e) {
    throw Error("retrieve item content", e);
  }
}

std::string BackupReader::GetItemMetadata(const vask::ctx::Context& ctx, const std::string& item_id,
                                          std::uint64_t version) {
  try {
    return bucket_.GetMetadata(ctx, ObjectName(item_id, version));
  } catch (const std::exception& e) {
    throw Error("retrieve item metadata", e);
  }
}

ItemVersion BackupReader::GetRootItemVersion(std::uint64_t version) { return db_->GetRootItemVersion(version); }

std::vector<ItemVersion> BackupReader::ListChildrenByParentIDs(const vask::ctx::Context& ctx,
                                                               const std::vector<std::string>& folder_ids,
                                                               std::uint64_t version) {
  // Errors pass through unworded here; ListLevel adds the words of the walk that called it.
  return db_->ListChildrenByParentIDs(ctx, folder_ids, version);
}

namespace {

// The children of `parents` as of the version, listed kWalkSlice parents at
// a time; `on_error` words a failing slice.
template <typename OnError>
std::vector<ItemVersion> ListLevel(BackupReader& r, const vask::ctx::Context& ctx,
                                   const std::vector<std::string>& parents, std::uint64_t version,
                                   const OnError& on_error) {
  std::vector<ItemVersion> out;
  // 2500 parents make three calls, for positions 0-1000, 1000-2000 and 2000-2500, the end
  // excluded. No parents make no call and give an empty level.
  for (std::size_t start = 0; start < parents.size(); start += kWalkSlice) {
    const std::size_t end = std::min(parents.size(), start + kWalkSlice);
    std::vector<std::string> slice(parents.begin() + static_cast<std::ptrdiff_t>(start),
                                   parents.begin() + static_cast<std::ptrdiff_t>(end));
    try {
      for (auto& row : r.ListChildrenByParentIDs(ctx, slice, version)) out.push_back(std::move(row));
    } catch (const std::exception& e) {
      throw on_error(start, end, e);
    }
  }
  return out;
}

}  // namespace

std::int64_t BackupReader::CountItemsRecursive(const vask::ctx::Context& ctx, const std::string& root_id,
                                               std::uint64_t version,
                                               const std::function<void(std::int64_t)>& progress) {
  std::int64_t count = 0;
  // Starts with the root, so a cycle that leads back to the root is caught as well.
  std::unordered_set<std::string> visited{root_id};
  auto wrap = [](const char* what) {
    return [what](std::size_t, std::size_t, const std::exception& e) { return Error(what, e); };
  };
  // The children of the frontier: listed once per level.
  std::vector<ItemVersion> level = ListLevel(*this, ctx, {root_id}, version, wrap("list children by parent IDs"));
  for (int depth = 1; !level.empty(); ++depth) {
    // Cancellation is looked at once per level here, before the level is counted.
    if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
    count += static_cast<std::int64_t>(level.size());
    if (progress) progress(count);
    // Children of the root are depth 1, so level 1000 is still accepted and level 1001 fails. The
    // count of the failing level has already gone to progress.
    if (depth > kMaxWalkDepth) throw WalkDepthError(level.front().item_id);
    std::vector<std::string> ids = IDs(level);
    for (const auto& id : ids) {
      // Checked before the next listing, so the walk stops at the first repeated id. With a under
      // b and b under a, a walk from a finds b, then a again, and fails.
      if (!visited.insert(id).second) throw WalkCycleError(id);
    }
    // Only the children with children of their own form the next frontier;
    // their children are the next level.
    level = ListLevel(*this, ctx, ids, version, wrap("list next level children"));
  }
  return count;
}

std::int64_t BackupReader::CountTotalItems(const vask::ctx::Context& ctx, const std::vector<std::string>& root_ids,
                                           std::uint64_t version) {
  // seen holds what is counted, the roots included; reached holds what was met as a child. They
  // are separate because a root may properly turn up once as a child of another root.
  std::unordered_set<std::string> seen, reached;
  std::vector<std::string> frontier;
  for (const auto& id : root_ids) {
    // A root given twice is walked and counted once.
    if (seen.insert(id).second) frontier.push_back(id);
  }
  for (int depth = 0; !frontier.empty(); ++depth) {
    if (ctx.Done()) throw Error(Kind::kCanceled, "context canceled");
    // The roots are depth 0 here, so their children are depth 1, as in CountItemsRecursive.
    if (depth > kMaxWalkDepth) throw WalkDepthError(frontier.front());
    auto rows = ListLevel(*this, ctx, frontier, version, [](std::size_t s, std::size_t e, const std::exception& err) {
      return Error(fmt::format("list children by parent IDs (batch {}-{})", s, e), err);
    });
    std::vector<std::string> next;
    for (const auto& r : rows) {
      // An item has one parent as of a version: reached twice as a child, it
      // lies on a cycle. (A root met again as a child is a selection inside
      // another one.)
      if (r.parent_id == r.item_id || !reached.insert(r.item_id).second) throw WalkCycleError(r.item_id);
      // An item enters a frontier only when it is new to seen, which keeps a root lying inside
      // another one from being walked twice. For the roots s1 and its child s1f0, with s1f1 and
      // s1f2 beside it, seen ends with four ids.
      if (seen.insert(r.item_id).second) next.push_back(r.item_id);
    }
    frontier = std::move(next);
  }
  return static_cast<std::int64_t>(seen.size());
}

}  // namespace sundrel::protect::m365backup::onedrive

/*
 * Restores a selection of backed-up OneDrive items into one user's drive through Microsoft Graph,
 * in two passes. NewRestorationJob checks the arguments, then Execute settles the restore path and
 * runs Pass1, which recreates folders and records each backup id's target in folder_map_. Pass2
 * walks the same selection again and queues files as tasks, which ProcessFileTask handles. The
 * passes must keep this order, because ProcessFileTask looks its parent up in folder_map_ and
 * creates no folders itself. A single folder or file that fails is logged and counted in the
 * RestorationContext, while a failure to list the backup or set up the restore path ends the run
 * with an exception.
 */
#include "internal/protect/m365backup/onedrive/restoration_job.h"

#include <time.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/msgraph/graph_error.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The formatted text must fit in 63 characters plus the terminator, because strftime leaves the
// buffer unspecified otherwise; the two formats used in this code give 19.
std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so tasks that log errors at the same time do not
  // share a static buffer as they would with localtime.
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// True for bytes that count as one character in an encoded path segment. Any other byte, including
// each byte of a non-ASCII character, counts as three (%XX).
bool KeptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Drops whole UTF-8 characters from the end of `s`.
void PopCharacter(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    // Bytes of the form 10xxxxxx continue a character, so popping goes on until the lead byte or
    // an ASCII byte is gone. For C3 A9, A9 is popped and the loop continues, then C3 is popped and
    // it returns.
    if ((c & 0xC0) != 0x80) return;
  }
}

// Shortens by whole characters until the encoded length fits, so the result never ends in half a
// UTF-8 sequence. The limit counts encoded characters, not the bytes of the string.
std::string CutToEncoded(std::string_view s, std::size_t limit) {
  std::string out(s);
  while (!out.empty() && EncodedSegmentLength(out) > limit) PopCharacter(out);
  return out;
}

// Once the restoration's context has ended, a failure is its cancellation
// (whatever form the layer below gave it): no line, no count.
bool IsCancellation(const RestorationContext& rctx) { return rctx.Context().Done(); }

Error Canceled() { return Error(Kind::kCanceled, "context canceled"); }

// The code goes in twice: at the front of the message for people reading it, and as a separate
// argument so that it stays apart from the text.
Error Coded(std::string_view code, const std::string& text) {
  return Error(Kind::kInternal, std::string(code) + ": " + text, std::string(code));
}

// Reads an object into memory for a one-request upload (at most 4 MiB).
std::string ReadWhole(repository::v2::ObjectReader& r) {
  std::string out;
  // Read may fill less than the buffer, so only the n bytes reported are appended; a result of 0
  // ends the loop.
  char buf[1 << 16];
  while (std::size_t n = r.Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

}  // namespace

// ---- names

int NameBudget(std::size_t parent_len) {
  // What is left of 254 characters once the parent path is taken off. A parent of 200 leaves 54; a
  // parent of 300 would leave -46, so the floor of 10 applies and the name keeps a few characters.
  long budget = 254 - static_cast<long>(parent_len);
  if (budget <= 0) budget = 10;
  return static_cast<int>(std::min(budget, 255L));
}

// Length of a name once percent-encoded. "a b" gives 1 + 3 + 1 = 5, and a two-byte UTF-8 letter
// gives 6.
std::size_t EncodedSegmentLength(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += KeptInSegment(c) ? 1 : 3;
  return n;
}

// Folder names are measured in raw bytes, unlike file names, which CutFileName measures in encoded
// form. A negative budget is treated as 0 and gives an empty name.
std::string CutFolderName(std::string_view name, int budget) {
  std::string out(name);
  while (out.size() > static_cast<std::size_t>(std::max(budget, 0))) PopCharacter(out);
  return out;
}

// Shortens the part before the extension so that the file keeps its type. With budget 10 and
// extension ".txt", room is 6, so "my report.txt" (stem 11 encoded) becomes "my r.txt" (stem 2 + 3
// + 1 = 6).
std::string CutFileName(std::string_view name, int budget) {
  const std::string ext = NameExtension(name);
  const long room = budget - static_cast<long>(EncodedSegmentLength(ext));
  if (room > 0) return CutToEncoded(name.substr(0, name.size() - ext.size()), static_cast<std::size_t>(room)) + ext;
  // The extension alone uses up the budget, so the name is cut from its end as one string and the
  // extension may be lost.
  return CutToEncoded(name, static_cast<std::size_t>(std::max(budget, 0)));
}

// ---- construction

std::unique_ptr<RestorationJob> NewRestorationJob(const std::string& error_log_path, std::string target_user_id,
                                                  std::uint64_t version, std::vector<std::string> item_ids,
                                                  std::string conflict_resolution, std::string restore_path,
                                                  bool restore_permissions, BackupReader& reader,
                                                  const msgraph::Client& graph, RestoreTaskQueue& queue,
                                                  vask::logger::Logger logger) {
  // Conflict handling is compared as plain text later on, so any other spelling is refused here,
  // before a job exists.
  if (conflict_resolution != "overwrite" && conflict_resolution != "skip") {
    throw Error(Kind::kInvalid, "only 'overwrite' and 'skip' conflict resolution supported");
  }
  if (restore_path != "root") {
    // This is a view into restore_path, so the checks must finish before the string is moved into
    // the job below. Paths that are empty or only slashes skip the segment check.
    std::string_view inner = restore_path;
    while (inner.starts_with('/')) inner.remove_prefix(1);
    while (inner.ends_with('/')) inner.remove_suffix(1);
    if (!inner.empty()) {
      std::size_t i = 0;
      // The bound includes inner.size(), and the step past the last segment ends the loop. For
      // "/a/b/", inner is "a/b": i = 0 checks "a", i = 2 checks "b", then i = 4 exceeds the size
      // 3.
      while (i <= inner.size()) {
        std::size_t j = inner.find('/', i);
        if (j == std::string_view::npos) j = inner.size();
        std::string_view seg = inner.substr(i, j - i);
        // Each segment may have to be created as a folder, so a bad name is rejected here instead
        // of partway through a restore.
        if (!IsSafeItemName(seg)) {
          throw Error(Kind::kInvalid, fmt::format("invalid restore path \"{}\": segment \"{}\" cannot be a folder name",
                                                  restore_path, std::string(seg)));
        }
        i = j + 1;
      }
    }
  }
  return std::make_unique<RestorationJob>(error_log_path, std::move(target_user_id), version, std::move(item_ids),
                                          std::move(conflict_resolution), std::move(restore_path),
                                          restore_permissions, reader, graph, queue, std::move(logger));
}

// The initializers read the members target_user_id_ and log_ because the parameters have been
// moved from by then. Members are initialized in declaration order, so the header must keep
// target_user_id_ ahead of graph_ and log_ ahead of error_log_.
RestorationJob::RestorationJob(const std::string& error_log_path, std::string target_user_id, std::uint64_t version,
                               std::vector<std::string> item_ids, std::string conflict_resolution,
                               std::string restore_path, bool restore_permissions, BackupReader& reader,
                               const msgraph::Client& graph, RestoreTaskQueue& queue, vask::logger::Logger logger)
    : target_user_id_(std::move(target_user_id)),
      version_(version),
      item_ids_(std::move(item_ids)),
      conflict_resolution_(std::move(conflict_resolution)),
      restore_path_(std::move(restore_path)),
      restore_permissions_(restore_permissions),
      reader_(reader),
      graph_(msgraph::UserDrive(graph, target_user_id_)),
      queue_(queue),
      log_(std::move(logger)),
      error_log_(std::make_unique<errorlog::Logger>(error_log_path, log_)) {}

// Covers a job that was never executed. After Execute the log has already been closed once, so
// Close has to accept a second call. Exceptions are swallowed because one that left a destructor
// would terminate the process.
RestorationJob::~RestorationJob() {
  try {
    error_log_->Close();
  } catch (...) {
  }
}

// Returns an empty string when no errors were logged, so callers can tell that there is no log
// worth showing.
std::string RestorationJob::GetErrorLogPath() const {
  return error_log_->HasErrors() ? error_log_->FilePath() : std::string();
}

// Writes one line and counts exactly one failure. Callers that give up on more items than the
// named one must add the rest themselves, as WalkFolders does.
void RestorationJob::LogItemError(RestorationContext& rctx, const std::string& parent_path, const std::string& name,
                                  const std::string& error) {
  error_log_->Write(fmt::format("{} ({}, {}): {}", LocalTime("%Y-%m-%d %H:%M:%S"),
                                ErrorLogItemPath(parent_path, name), name, error));
  rctx.IncrementFailed();
}

// An empty target id is not recorded, so a mapped folder has somewhere to put its children. An
// existing entry for the same source id is replaced.
void RestorationJob::Map(const std::string& source_id, Target t) {
  if (!t.id.empty()) folder_map_[source_id] = std::move(t);
}

// ---- Execute

void RestorationJob::Execute(RestorationContext& rctx) {
  // A guard object, so the error log is closed on every way out of Execute, including the rethrows
  // below. Its destructor catches Close's failure, since throwing during unwinding would terminate
  // the process.
  struct CloseLog {
    errorlog::Logger& l;
    vask::logger::Logger& log;
    ~CloseLog() {
      try {
        l.Close();
      } catch (const std::exception& e) {
        log.Warnf("close restore error log: {}", e.what());
      }
    }
  } close_log{*error_log_, log_};
  const auto& ctx = rctx.Context();
  // Must come before Pass1: EnsureCustomPath caches its result, so a path renamed afterwards would
  // not be used.
  MakeRestorePathUnique(ctx);
  log_.Infof("starting two-pass restoration: {} root items", item_ids_.size());
  log_.Infof("pass 1: building folder hierarchy");
  try {
    Pass1(rctx);
  } catch (const std::exception& e) {
    throw Error("pass 1 failed (infrastructure error)", e);
  }
  log_.Infof("pass 1 complete: created {} folders", folder_map_.size());
  log_.Infof("pass 2: processing files with global workers");
  try {
    Pass2(rctx);
  } catch (const std::exception& e) {
    throw Error("pass 2 failed (infrastructure error)", e);
  }
  log_.Infof("pass 2 complete: waiting for workers to finish");
}

// Gives the restore a folder of its own when the requested path is already taken. If the lookup
// throws, for any reason, the path is kept as given, and EnsureCustomPath deals with whatever
// exists there.
void RestorationJob::MakeRestorePathUnique(const vask::ctx::Context& ctx) {
  if (restore_path_.empty() || restore_path_ == "/" || restore_path_ == "root") return;
  try {
    auto item = graph_.GetItemByPath(restore_path_).Exec(ctx).item.data;
    if (item.id.empty()) return;
  } catch (const std::exception&) {
    return;
  }
  // Trailing slashes go first, otherwise the suffix would become a new folder inside the existing
  // one: "/Backup/" has to turn into "/Backup_<time>", not "/Backup/_<time>". The time uses
  // hyphens because OneDrive does not allow colons in names.
  std::string renamed = restore_path_;
  while (renamed.size() > 1 && renamed.back() == '/') renamed.pop_back();
  renamed += "_" + LocalTime("%m-%d-%Y_%H-%M-%S");
  log_.Infof("restore path {} exists, using renamed path: {}", restore_path_, renamed);
  restore_path_ = std::move(renamed);
}

// Resolves restore_path_ to a folder, creating what is missing, and remembers the answer in
// custom_path_. The cache is set only on success, so a call after a failure tries again.
RestorationJob::Target RestorationJob::EnsureCustomPath(const vask::ctx::Context& ctx) {
  if (custom_path_) return *custom_path_;
  const auto parts = vask::strings::SplitNonEmpty(restore_path_, '/');
  const std::vector<std::string> segs(parts.begin(), parts.end());
  if (restore_path_ == "root" || segs.empty()) return *(custom_path_ = Target{"root", 0});
  auto prefix = [&](std::size_t n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) p += "/" + segs[i];
    return p;
  };
  // A lookup that throws counts as "not there". If the folder does exist after all, creating it
  // below answers 409 and the id is then read by path.
  auto lookup = [&](std::size_t n) -> std::optional<std::string> {
    try {
      auto item = graph_.GetItemByPath(prefix(n)).Exec(ctx).item.data;
      if (!item.id.empty()) return item.id;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  // The deepest part of the path that exists, then the rest created below it.
  std::size_t have = segs.size();
  std::string id;
  // Searches from the full path upwards. For /a/b/c where only /a exists, lookups of 3 and 2
  // segments miss and 1 hits, so have = 1 and the next loop creates b under a, then c under b.
  for (; have > 0; --have) {
    if (auto found = lookup(have)) {
      id = *found;
      break;
    }
  }
  if (have == 0) id = "root";
  for (std::size_t n = have + 1; n <= segs.size(); ++n) {
    try {
      id = graph_.CreateFolder(id, segs[n - 1], "fail").Exec(ctx).item.data.id;
    } catch (const std::exception& e) {
      // 409 means the folder appeared in the meantime or the earlier lookup failed, so its id is
      // fetched and the loop carries on below it. Other errors are final.
      if (!msgraph::HasStatusCode(e, {409})) {
        Error err("create custom path folder", e);
        throw n == segs.size() ? err : Error("ensure parent path", err);
      }
      try {
        id = graph_.GetItemByPath(prefix(n)).Exec(ctx).item.data.id;
      } catch (const std::exception& e2) {
        throw Error("get existing custom path", e2);
      }
    }
  }
  // The path length is kept with the id because NameBudget subtracts it when names below this
  // folder are shortened.
  return *(custom_path_ = Target{id, restore_path_.size()});
}

// ---- pass 1

void RestorationJob::Pass1(RestorationContext& rctx) {
  const auto& ctx = rctx.Context();
  if (!restore_path_.empty()) {
    try {
      Target t = EnsureCustomPath(ctx);
      folder_map_["root"] = t;
    } catch (const std::exception& e) {
      throw Error("ensure custom restore path", e);
    }
  } else {
    folder_map_["root"] = Target{"root", 0};
  }
  // Shared by all selected items, so overlapping selections are walked and counted once.
  std::unordered_set<std::string> walked;
  for (const auto& id : item_ids_) WalkFolders(rctx, id, walked);
}

// Depth-first walk over an explicit stack, so deep trees cannot exhaust the call stack. Database
// read errors end the whole pass; a folder that cannot be created costs only its own subtree.
void RestorationJob::WalkFolders(RestorationContext& rctx, const std::string& root_id,
                                 std::unordered_set<std::string>& walked) {
  const auto& ctx = rctx.Context();
  struct Frame {
    std::string id;
    int depth;
  };
  std::vector<Frame> stack{{root_id, 0}};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    if (ctx.Done()) throw Canceled();
    Frame f = std::move(stack.back());
    stack.pop_back();
    ItemDetail d;
    try {
      d = reader_.GetItemByID(ctx, f.id, version_);
    } catch (const std::exception& e) {
      if (ctx.Done()) throw Canceled();
      throw Coded(kErrDatabaseReadFailed, fmt::format("get item {} at version {}: {}", f.id, version_, e.what()));
    }
    // The returned target is dropped here: for an item with a parent id, the aim is the
    // folder_map_ entry that ProcessFileTask will look up. This matters for a file selected on its
    // own, whose ancestors are not otherwise walked.
    if (!d.is_folder) {
      try {
        EnsureParentFolder(ctx, d);
      } catch (const std::exception& e) {
        throw Error(fmt::format("ensure parent folder for file {}", d.name), e);
      }
      continue;
    }
    // visited belongs to this one walk, so meeting a folder twice means the backup's parent links
    // form a loop. The check has to precede the walked test, which would otherwise skip the loop
    // silently.
    if (!visited.insert(d.item_id).second) {
      throw Coded(kErrDatabaseReadFailed, WalkCycleError(d.item_id).what());
    }
    // A folder walked from an earlier selected item (one selection inside
    // another) is not walked again.
    if (!walked.insert(d.item_id).second) continue;
    if (f.depth >= kMaxWalkDepth) {
      throw Coded(kErrDatabaseReadFailed, WalkDepthError(d.item_id).what());
    }
    // The backup's own root folder has no parent. With a custom path it is not created by name but
    // mapped straight onto that path, and failing to do so is fatal instead of being counted
    // against one folder.
    if (!d.parent_id.empty() || restore_path_.empty()) {
      try {
        GetOrCreateTargetFolder(ctx, d);
      } catch (const std::exception& e) {
        if (ctx.Done()) throw Canceled();
        LogItemError(rctx, d.parent_path, d.name, fmt::format("create folder: {}", e.what()));
        std::int64_t n = 0;
        try {
          n = reader_.CountTotalItems(ctx, {d.item_id}, version_);
        } catch (const std::exception& ce) {
          throw Coded(kErrRepositoryAccessFailed, fmt::format("count total items for {}: {}", d.item_id, ce.what()));
        }
        // LogItemError has already counted the folder itself, so only the remainder is added. With
        // a total of 5, AddFailed gets 4 and the failed count rises by 5.
        if (n > 1) rctx.AddFailed(n - 1);
        log_.Infof("marked {} items as failed due to folder creation failure", n);
        // Children are not pushed, and the folder stays unmapped, so Pass2 skips it as well.
        continue;
      }
      rctx.IncrementProcessed();
    } else {
      try {
        Map(d.item_id, EnsureCustomPath(ctx));
      } catch (const std::exception& e) {
        throw Error("ensure custom restore path", e);
      }
      rctx.IncrementProcessed();
    }
    std::vector<ItemVersion> children;
    try {
      children = reader_.ListChildrenBasic(ctx, d.item_id, version_);
    } catch (const std::exception& e) {
      if (ctx.Done()) throw Canceled();
      throw Coded(kErrDatabaseReadFailed, fmt::format("list children of {}: {}", d.item_id, e.what()));
    }
    // Pushed in reverse so that they are popped in the order the listing gave them.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({it->item_id, f.depth + 1});
  }
}

// Finds or builds the target folder for an item's parent. Without a parent id the item belongs at
// the restore root; a mapped parent is returned at once, and otherwise the parent is read from the
// backup and created with its ancestors.
RestorationJob::Target RestorationJob::EnsureParentFolder(const vask::ctx::Context& ctx, const ItemDetail& item) {
  if (item.parent_id.empty()) {
    if (restore_path_.empty()) return {"root", 0};
    try {
      return EnsureCustomPath(ctx);
    } catch (const std::exception& e) {
      throw Error("ensure custom restore path", e);
    }
  }
  if (auto it = folder_map_.find(item.parent_id); it != folder_map_.end()) return it->second;
  ItemDetail parent;
  try {
    parent = reader_.GetItemByID(ctx, item.parent_id, version_);
  } catch (const std::exception& e) {
    throw Error("get parent item from DB", e);
  }
  if (!parent.is_folder) throw Error(Kind::kInvalid, fmt::format("parent {} is not a folder", parent.name));
  try {
    return GetOrCreateTargetFolder(ctx, parent);
  } catch (const std::exception& e) {
    throw Error(fmt::format("create parent folder {}", parent.name), e);
  }
}

// If creation fails partway, the ancestors already made stay in folder_map_, and later calls reuse
// them instead of creating them again.
RestorationJob::Target RestorationJob::GetOrCreateTargetFolder(const vask::ctx::Context& ctx,
                                                               const ItemDetail& folder) {
  if (auto it = folder_map_.find(folder.item_id); it != folder_map_.end()) return it->second;
  // The unmapped ancestors, nearest first, read without recursion; then
  // created from the top down, so each finds its parent mapped.
  std::vector<ItemDetail> chain{folder};
  std::unordered_set<std::string> seen{folder.item_id};
  // Climbs until it reaches the backup root or a mapped parent. For C in B in A with A mapped, the
  // chain becomes [C, B], and the loop below creates B, then C.
  while (!chain.back().parent_id.empty() && !folder_map_.count(chain.back().parent_id)) {
    const std::string pid = chain.back().parent_id;
    // Parent links that lead back to a folder already in the chain would keep this loop running
    // forever.
    if (!seen.insert(pid).second) {
      throw WalkCycleError(pid);
    }
    if (chain.size() > static_cast<std::size_t>(kMaxWalkDepth)) {
      throw WalkDepthError(pid);
    }
    ItemDetail parent;
    try {
      parent = reader_.GetItemByID(ctx, pid, version_);
    } catch (const std::exception& e) {
      throw Error("ensure parent folder", Error("get parent item from DB", e));
    }
    if (!parent.is_folder) {
      throw Error("ensure parent folder", Error(Kind::kInvalid, fmt::format("parent {} is not a folder", parent.name)));
    }
    chain.push_back(std::move(parent));
  }
  Target t;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    try {
      t = CreateOneFolder(ctx, *it);
    } catch (const std::exception& e) {
      // The last step in reverse order is the requested folder itself, whose error passes through
      // unchanged. An ancestor's error is wrapped with its name, so the log shows which level
      // failed.
      if (it == chain.rend() - 1) throw;
      throw Error("ensure parent folder", Error(fmt::format("create parent folder {}", it->name), e));
    }
  }
  return t;
}

// Goes through the parent's children page by page and stops at the first matching name. Running
// out of pages may show up as an end-of-pagination error or as a page without a successor; both
// give nullopt, while other errors are passed on.
std::optional<msgraph::DriveItem> RestorationJob::FindChild(const vask::ctx::Context& ctx,
                                                            const std::string& parent_id, const std::string& name) {
  auto req = graph_.ListChildren(parent_id);
  while (true) {
    msgraph::CollectionResponse<msgraph::DriveItem> page;
    try {
      page = req.Next(ctx);
    } catch (const std::exception& e) {
      if (vask::errors::HasCode(e, msgraph::kErrEndOfPagination)) return std::nullopt;
      throw;
    }
    for (auto& c : page.value) {
      if (c.data.name == name) return std::move(c.data);
    }
    if (!page.HasNextPage()) return std::nullopt;
  }
}

// Creates one folder whose parent must already be mapped; folder_map_.at throws otherwise.
// GetOrCreateTargetFolder ensures this by working from the top down.
RestorationJob::Target RestorationJob::CreateOneFolder(const vask::ctx::Context& ctx, const ItemDetail& folder) {
  if (auto it = folder_map_.find(folder.item_id); it != folder_map_.end()) return it->second;
  if (folder.parent_id.empty()) {
    Target t{"root", 0};
    if (!restore_path_.empty()) {
      try {
        t = EnsureCustomPath(ctx);
      } catch (const std::exception& e) {
        throw Error("ensure custom restore path for backup root", e);
      }
    }
    Map(folder.item_id, t);
    return t;
  }
  const Target parent = folder_map_.at(folder.parent_id);
  if (!IsSafeItemName(folder.name)) {
    throw Error(Kind::kInvalid, fmt::format("the backed-up name \"{}\" cannot be used as a folder name", folder.name));
  }
  // The shortened name serves both the create call and the lookup after a conflict. Searching for
  // the full name would miss a folder that had been created under the cut one.
  const std::string name = CutFolderName(folder.name, NameBudget(parent.path_len));
  msgraph::DriveItem made;
  try {
    // Always "fail": a taken name is looked up below and reused only when it
    // is a folder.
    made = graph_.CreateFolder(parent.id, name, "fail").Exec(ctx).item.data;
  } catch (const std::exception& e) {
    if (!msgraph::HasStatusCode(e, {409})) throw;
    std::optional<msgraph::DriveItem> found;
    try {
      found = FindChild(ctx, parent.id, name);
    } catch (const std::exception& le) {
      throw Error("list parent children after conflict", le);
    }
    if (!found) throw Error(Kind::kConflict, fmt::format("folder {} conflict but not found in parent's children", name));
    log_.Debugf("folder {} already exists (concurrent creation or skip mode), using existing ID: {}", name, found->id);
    made = std::move(*found);
  }
  // The item holding the name after a 409 may be a file, and nothing can be restored inside it.
  if (!made.IsFolder()) {
    throw Error(Kind::kConflict,
                "a file or folder with the same name already exists at the destination. Please rename it or check "
                "your path and try again");
  }
  // For folders, a permission failure is only a warning, because giving up here would lose
  // everything below. Files are stricter: ProcessFileTask counts the same failure against the
  // file.
  if (restore_permissions_) {
    try {
      RestoreItemPermissions(ctx, made.id, folder.permissions);
    } catch (const std::exception& e) {
      log_.Warnf("failed to restore permissions for folder {}: {}", folder.name, e.what());
    }
  }
  const std::size_t n = made.name.empty() ? name.size() : made.name.size();
  // The 1 is the slash between parent and name: a parent of 20 and a name of 5 give 26. A parent
  // length of 0 is the drive root and adds no slash, giving 5.
  Target t{made.id, parent.path_len > 0 ? parent.path_len + 1 + n : n};
  Map(folder.item_id, t);
  return t;
}

// ---- pass 2

void RestorationJob::Pass2(RestorationContext& rctx) {
  const auto& ctx = rctx.Context();
  struct Frame {
    std::string id;
    std::int64_t type;  // 0: a selected root, type unknown until read
  };
  std::unordered_set<std::string> visited;
  for (const auto& root : item_ids_) {
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
      if (ctx.Done()) throw Canceled();
      Frame f = std::move(stack.back());
      stack.pop_back();
      // Having an entry in folder_map_ is what marks an id as a restored folder. visited spans all
      // selected items, so a folder reached from two of them is listed once.
      if (folder_map_.count(f.id)) {
        if (!visited.insert(f.id).second) continue;
        std::vector<ItemVersion> children;
        try {
          children = reader_.ListChildrenBasic(ctx, f.id, version_);
        } catch (const std::exception& e) {
          if (ctx.Done()) throw Canceled();
          throw Coded(kErrDatabaseReadFailed, fmt::format("list children of {}: {}", f.id, e.what()));
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({it->item_id, it->item_type});
        continue;
      }
      std::int64_t type = f.type;
      ItemDetail d;
      // Children arrive with their type from the listing, so most need no further read. Details
      // are fetched for a selected root, whose type is not known yet, and for a notebook, whose
      // path and name go into the error log.
      if (type == 0 || type == static_cast<std::int64_t>(ItemType::kOneNote)) {
        try {
          d = reader_.GetItemByID(ctx, f.id, version_);
        } catch (const std::exception& e) {
          if (ctx.Done()) throw Canceled();
          throw Coded(kErrDatabaseReadFailed, fmt::format("get item {} at version {}: {}", f.id, version_, e.what()));
        }
        if (type == 0) {
          type = d.is_folder ? static_cast<std::int64_t>(ItemType::kFolder)
                             : d.is_file ? static_cast<std::int64_t>(ItemType::kFile)
                                         : static_cast<std::int64_t>(ItemType::kOneNote);
        }
      }
      if (type == static_cast<std::int64_t>(ItemType::kFolder)) continue;  // given up in pass 1
      if (type == static_cast<std::int64_t>(ItemType::kOneNote)) {
        // A notebook's stored object is empty: writing it would replace a
        // notebook of the target with nothing.
        LogItemError(rctx, d.parent_path, d.name, "OneNote notebooks cannot be restored from the backup");
        continue;
      }
      // Counted before sending, because a worker could finish the task before a later AddTask ran.
      // If Send refuses it, the count is taken back so that it stays balanced.
      rctx.AddTask(1);
      // The task carries bare pointers to this job and to rctx, so both must outlive it.
      if (!queue_.Send(ctx, RestoreTask{this, f.id, version_, &rctx})) {
        rctx.TaskDone();
        throw Canceled();
      }
    }
  }
  // Waiting here lets the workers write their error lines before Execute's guard closes the log.
  rctx.WaitForCompletion();
}

// Restores one file and settles its accounting. The inner try blocks add context to errors, the
// outer one stores the error in failure, and the code after it closes the reader, counts the
// result and reports the task as done, whichever way the upload went.
void RestorationJob::ProcessFileTask(RestorationContext& rctx, const RestoreTask& task) {
  const auto& ctx = rctx.Context();
  ItemDetail d;
  std::unique_ptr<repository::v2::ObjectReader> content;
  std::optional<Error> failure;
  bool detail_read = false;
  try {
    try {
      d = reader_.GetItemByID(ctx, task.item_id, task.version);
    } catch (const std::exception& e) {
      throw Error(fmt::format("get item {} metadata", task.item_id), e);
    }
    detail_read = true;
    auto parent = folder_map_.find(d.parent_id);
    if (parent == folder_map_.end()) {
      throw Error(Kind::kInternal, fmt::format("parent folder {} not found in mapping", d.parent_id));
    }
    if (!IsSafeItemName(d.name)) {
      throw Error(Kind::kInvalid, fmt::format("the backed-up name \"{}\" cannot be used as a file name", d.name));
    }
    try {
      content = reader_.GetItemContent(ctx, task.item_id, task.version);
    } catch (const std::exception& e) {
      throw Error(fmt::format("get item {} content", task.item_id), e);
    }
    const std::string name = CutFileName(d.name, NameBudget(parent->second.path_len));
    msgraph::DriveItem uploaded;
    bool kept_existing = false;
    // Small files are read into memory and sent in one request; larger ones are streamed from the
    // reader piece by piece, so memory use does not grow with file size.
    const bool small = d.size <= kSmallUploadLimit;
    try {
      if (small) {
        uploaded = graph_.UploadFile(parent->second.id, name, ReadWhole(*content), Conflict()).Exec(ctx).item.data;
      } else {
        uploaded = graph_.UploadLargeFile(
            ctx, parent->second.id, name, [&](char* buf, std::size_t n) { return content->Read(buf, n); }, d.size,
            Conflict());
      }
    } catch (const std::exception& e) {
      // In skip mode a 409 means the target already has this name. That file is left as it is, its
      // permissions included, and the item still counts as processed.
      if (conflict_resolution_ == "skip" && msgraph::HasStatusCode(e, {409})) {
        kept_existing = true;
      } else {
        throw Error(small ? "upload small file" : "upload large file", e);
      }
    }
    if (!kept_existing) {
      // A short or altered upload can still be answered as a success, so the size reported by the
      // service is compared with the backup's.
      if (uploaded.size != d.size) {
        throw Error(Kind::kInternal, fmt::format("uploaded file has {} bytes, the backup holds {}", uploaded.size,
                                                 d.size));
      }
      if (restore_permissions_) {
        try {
          RestoreItemPermissions(ctx, uploaded.id, d.permissions);
        } catch (const std::exception& e) {
          throw Error("restore permissions", e);
        }
      }
    }
  } catch (const Error& e) {
    // An Error is kept whole, with its code. Other exceptions are reduced to their kind and text,
    // so the final throw has a single type.
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(vask::errors::KindOf(e), e.what());
  }
  if (content) {
    try {
      content->Close();
    } catch (...) {
    }
  }
  if (!failure) {
    rctx.IncrementProcessed();
  } else if (!IsCancellation(rctx)) {
    // If reading the metadata failed, d holds no path or name, so the line is written with both
    // empty and the message carries the item id.
    if (detail_read) {
      LogItemError(rctx, d.parent_path, d.name, failure->what());
    } else {
      LogItemError(rctx, "", "", failure->what());
    }
  }
  // Has to be the last use of the job and of rctx: it can release WaitForCompletion, after which
  // their owner may destroy them. The throw below touches only a local.
  rctx.TaskDone();
  if (failure) throw *failure;
}

// ---- permissions

bool RestorationJob::PermissionsMatch(const msgraph::Permission& existing, const Permission& wanted) {
  std::vector<std::string> a = existing.roles, b = wanted.roles;
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return false;
  if (wanted.type == "user") {
    if (!existing.granted_to_user) return false;
    const auto& u = *existing.granted_to_user;
    return (!wanted.user_id.empty() && wanted.user_id == u.id) ||
           (!wanted.user_email.empty() && wanted.user_email == u.email);
  }
  if (wanted.type == "group") {
    if (!existing.granted_to_group) return false;
    const auto& g = *existing.granted_to_group;
    return (!wanted.group_id.empty() && wanted.group_id == g.id) ||
           (!wanted.group_email.empty() && wanted.group_email == g.email);
  }
  return false;
}

// Brings direct grants on the target in line with the backup: first removes those the backup does
// not have, then adds the missing ones. If a user has write on the target and read in the backup,
// the write grant is deleted and a read grant created. An empty list leaves the target's grants
// untouched.
void RestorationJob::RestoreItemPermissions(const vask::ctx::Context& ctx, const std::string& target_id,
                                            std::vector<Permission> wanted) {
  if (wanted.empty()) return;
  std::vector<std::string> errors;
  // No value means the current grants could not be read, which differs from an empty list. In that
  // case nothing is deleted and every wanted grant is attempted.
  std::optional<std::vector<msgraph::Permission>> existing;
  try {
    auto page = graph_.GetPermissions(target_id).Next(ctx);
    existing.emplace();
    for (auto& p : page.value) existing->push_back(std::move(p.data));
  } catch (const std::exception&) {
    existing.reset();
  }
  if (existing) {
    for (const auto& e : *existing) {
      // Only a direct grant of the backup's kind may go: sharing links,
      // inherited grants and the owner's grant are never taken away.
      const bool direct = (e.granted_to_user || e.granted_to_group) && !e.link_type && !e.link_scope &&
                          !e.link_web_url && !e.inherited_from_id && !e.inherited_from_path;
      const bool owner = std::find(e.roles.begin(), e.roles.end(), "owner") != e.roles.end();
      if (!direct || owner) continue;
      bool matched = false;
      for (const auto& w : wanted) matched = matched || PermissionsMatch(e, w);
      if (matched) continue;
      try {
        graph_.DeletePermission(ctx, target_id, e.id);
      } catch (const std::exception& err) {
        // One grant's failure does not stop the others; the messages are collected and thrown
        // together at the end.
        errors.push_back(fmt::format("failed to delete permission {}: {}", e.id, err.what()));
      }
    }
  }
  for (const auto& w : wanted) {
    bool present = false;
    if (existing) {
      for (const auto& e : *existing) present = present || PermissionsMatch(e, w);
    }
    if (present) continue;
    try {
      CreatePermission(ctx, target_id, w);
    } catch (const std::exception& err) {
      errors.push_back(fmt::format("failed to create permission for item {}: {}", target_id, err.what()));
    }
  }
  if (errors.empty()) return;
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
  throw Error(Kind::kInternal, joined);
}

// Grants the roles of one backed-up permission by inviting its user or group. Owner is left out,
// since the drive's owner has it already; ["owner", "write"] is sent as ["write"], and nothing is
// sent if no role remains.
void RestorationJob::CreatePermission(const vask::ctx::Context& ctx, const std::string& target_id,
                                      const Permission& wanted) {
  if (wanted.roles.size() == 1 && wanted.roles[0] == "owner") {
    log_.Infof("skipping owner permission for item {}: type={}, email={} (owner permissions are implicit)",
               target_id, wanted.type, wanted.user_email);
    return;
  }
  std::vector<std::string> roles;
  for (const auto& r : wanted.roles) {
    if (r != "owner") roles.push_back(r);
  }
  if (roles.empty()) {
    log_.Infof("skipping permission for item {}: all roles were owner (implicit)", target_id);
    return;
  }
  std::string id, email, display;
  if (wanted.type == "user") {
    id = wanted.user_id, email = wanted.user_email, display = wanted.user_display_name;
  } else if (wanted.type == "group") {
    id = wanted.group_id, email = wanted.group_email, display = wanted.group_display_name;
  } else {
    log_.Warnf("unknown permission type: {}", wanted.type);
    throw Error(Kind::kInvalid, fmt::format("unknown permission type: {}", wanted.type));
  }
  log_.Debugf("creating {} permission for item {}: id={}, email={}, displayName={}, roles=[{}]", wanted.type,
              target_id, id, email, display, fmt::join(roles, " "));
  // The id takes precedence. If inviting by id fails, the error goes to the caller and the email
  // is not tried; email serves only grants stored without an id.
  if (!id.empty()) {
    try {
      graph_.InviteUserByID(ctx, target_id, id, roles, false);
    } catch (const std::exception& e) {
      log_.Errorf("failed to create {} permission by ID: id={}, error={}", wanted.type, id, e.what());
      throw;
    }
    return;
  }
  if (!email.empty()) {
    try {
      graph_.InviteUserByEmail(ctx, target_id, email, roles, false);
    } catch (const std::exception& e) {
      log_.Errorf("failed to create {} permission by email: email={}, error={}", wanted.type, email, e.what());
      throw;
    }
    return;
  }
  log_.Warnf("{} permission missing both ID and email, skipping: displayName={}", wanted.type, display);
  // Thrown rather than skipped quietly, so RestoreItemPermissions reports the grant among its
  // errors.
  throw Error(Kind::kInvalid, fmt::format("{} permission missing both ID and email", wanted.type));
}

}  // namespace sundrel::protect::m365backup::onedrive

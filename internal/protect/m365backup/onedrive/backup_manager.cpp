/*
 * Turns the change feed of one drive into numbered backup versions: a repository object per stored
 * item, and database rows that tell which version holds it. Run loads the saved state, retries
 * earlier failures and starts RunPass, which hands each delta page to ProcessPage; its workers go
 * through ItemTask to ProcessItem or ProcessDeleted. Only Run and RunPass change state_, between
 * pages, so the workers need no lock for it. A page's link is saved after its items are done,
 * which lets a later run resume there. CleanupStale finally marks items that a complete listing no
 * longer showed.
 */
#include "internal/protect/m365backup/onedrive/backup_manager.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/protect/msgraph/errors.h"
#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/json_scan.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/database/errors.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::HasCode;
using vask::errors::Kind;
using vask::errors::Wrapf;

namespace {

constexpr std::string_view kDriveRootPrefix = "/drive/root:";

bool IsNotFound(const std::exception& e) { return HasCode(e, vask::database::kErrRecordNotFound); }

// Once the context is done, every error counts as cancellation, whatever its kind, because a
// stopped transfer can surface as an ordinary read or store failure.
bool IsCancellation(const std::exception& e, const vask::ctx::Context& ctx) {
  return vask::errors::KindOf(e) == Kind::kCanceled || HasCode(e, vask::errors::codes::kContextCanceled) ||
         ctx.Done();
}

bool IsMalware(const std::exception& e) { return msgraph::HasErrorCode(e, {"malwareDetected"}); }
bool IsModified(const std::exception& e) { return HasCode(e, msgraph::kErrFileModifiedDuringDownload); }

Error Canceled() {
  return Error(Kind::kCanceled, "context canceled", std::string(vask::errors::codes::kContextCanceled));
}

// "2026-03-01T14:05:09+01:00" in local time.
std::string LocalTimeRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out(buf, n);
  // strftime's "+0100" becomes "+01:00".
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

// Reads a Graph content stream for the repository.
class ContentSource : public repository::v2::Source {
 public:
  explicit ContentSource(msgraph::ContentReader& reader) : reader_(reader) {}
  std::size_t Read(std::uint8_t* buf, std::size_t n) override {
    return reader_.Read(reinterpret_cast<char*>(buf), n);
  }

 private:
  msgraph::ContentReader& reader_;
};

// The byte offset where the key of member `i` begins.
std::size_t KeyStart(std::string_view json, const std::vector<msgraph::JSONMember>& members, std::size_t i) {
  auto skip = [&](std::size_t p) {
    while (p < json.size() && (json[p] == ' ' || json[p] == '\t' || json[p] == '\n' || json[p] == '\r')) ++p;
    return p;
  };
  if (i == 0) return skip(skip(0) + 1);  // past "{"
  std::size_t p = static_cast<std::size_t>(members[i - 1].value.data() + members[i - 1].value.size() - json.data());
  p = skip(p);
  return skip(p + 1);  // past ","
}

}  // namespace

std::string ObjectName(std::string_view item_id, std::uint64_t version) {
  return fmt::format("/items/{}:{}", item_id, version);
}

// Removes the download links and leaves all other bytes as received. Input without such a member
// comes back unchanged.
std::string StoredMetadata(std::string_view raw_json) {
  std::string out(raw_json);
  // One member at a time, scanning again after each cut, so that every
  // remaining byte stays where Graph put it relative to its neighbours.
  for (;;) {
    // The member views point into out, so the erase below invalidates them; each round scans
    // afresh.
    auto members = msgraph::ScanObject(out);
    std::size_t i = 0;
    for (; i < members.size(); ++i) {
      if (members[i].key == "@microsoft.graph.downloadUrl" || members[i].key == "@content.downloadUrl") break;
    }
    if (i == members.size()) return out;
    std::string_view view(out);
    std::size_t value_end = static_cast<std::size_t>(members[i].value.data() + members[i].value.size() - view.data());
    std::size_t from, to;
    if (i + 1 < members.size()) {
      // A later member follows: cutting from key to key takes the comma after this one.
      // {"@content.downloadUrl":"u","id":"1"} becomes {"id":"1"}.
      from = KeyStart(view, members, i);
      to = KeyStart(view, members, i + 1);
    } else if (i > 0) {
      // Last of several: the cut starts right after the previous value, so the comma before this
      // member goes too and none is left dangling.
      from = static_cast<std::size_t>(members[i - 1].value.data() + members[i - 1].value.size() - view.data());
      to = value_end;
    } else {
      // The only member: there is no comma to remove, and the braces stay.
      from = KeyStart(view, members, 0);
      to = value_end;
    }
    out.erase(from, to - from);
  }
}

// "/drive/root:/Docs" with "a.txt" gives "/Docs/a.txt", and the bare root "/drive/root:" gives
// "/a.txt". A path without the prefix is used whole.
std::string ErrorLogItemPath(std::string_view parent_path, std::string_view name) {
  std::string_view p = parent_path;
  if (p.starts_with(kDriveRootPrefix)) p.remove_prefix(kDriveRootPrefix.size());
  return fmt::format("{}/{}", p, name);
}

// Status and code must both match. A 400 alone can mean many things, and a match makes Run throw
// away its delta link and list the whole drive again.
bool IsResyncRequiredError(const std::exception& e) {
  return msgraph::HasStatusCode(e, {410, 400}) &&
         msgraph::HasErrorCode(e, {"resyncRequired", "resyncApplyDifferences", "resyncUploadDifferences",
                                   "invalidRequest"});
}

bool IsItemNotFoundError(const std::exception& e) {
  return msgraph::HasStatusCode(e, {404}) && msgraph::HasErrorCode(e, {"itemNotFound", "notFound", "resourceNotFound"});
}

std::unique_ptr<BackupManager> OpenBackupManager(const std::string& db_path, const std::string& error_log_path,
                                                 msgraph::DriveClient drive, repository::v2::Bucket bucket,
                                                 int item_worker_concurrency, vask::logger::Logger log,
                                                 BackupManagerOptions options) {
  std::unique_ptr<Database> db;
  try {
    db = Database::Open(db_path);
  } catch (const std::exception& e) {
    throw Wrapf(e, "open database");
  }
  return std::unique_ptr<BackupManager>(new BackupManager(std::move(db), error_log_path, std::move(drive),
                                                          std::move(bucket), item_worker_concurrency, std::move(log),
                                                          std::move(options)));
}

// A concurrency outside 1 to 4 becomes 4, so 0 and 9 both give four workers. With an empty log
// path error_log_ stays null and LogError drops its entries.
BackupManager::BackupManager(std::unique_ptr<Database> db, std::string error_log_path, msgraph::DriveClient drive,
                             repository::v2::Bucket bucket, int concurrency, vask::logger::Logger log,
                             BackupManagerOptions options)
    : db_(std::move(db)),
      error_log_path_(std::move(error_log_path)),
      drive_(std::move(drive)),
      bucket_(std::move(bucket)),
      concurrency_(concurrency >= 1 && concurrency <= 4 ? concurrency : 4),
      log_(std::move(log)),
      clock_(options.clock ? std::move(options.clock) : msgraph::SystemClock()) {
  if (!error_log_path_.empty()) error_log_ = std::make_unique<errorlog::Logger>(error_log_path_, log_);
}

// An exception leaving a destructor would end the process, so a close failure is only logged here.
BackupManager::~BackupManager() {
  try {
    Close();
  } catch (const std::exception& e) {
    log_.Warnf("close backup manager: {}", e.what());
  }
}

// Closes the database even when the error log failed to close, and reports both failures together
// if there are two. The pointers are kept, so the destructor closes both again after an explicit
// Close.
void BackupManager::Close() {
  std::optional<Error> log_err, db_err;
  if (error_log_) {
    try {
      error_log_->Close();
    } catch (const std::exception& e) {
      log_.Warnf("close error logger failed: {}", e.what());
      log_err = vask::errors::FromCurrent();
    }
  }
  if (db_) {
    try {
      db_->Close();
    } catch (const std::exception& e) {
      db_err = vask::errors::FromCurrent();
    }
  }
  if (log_err && db_err) throw Error(log_err->kind(), fmt::format("{}\n{}", log_err->what(), db_err->what()));
  if (log_err) throw *log_err;
  if (db_err) throw *db_err;
}

// Empty when no log was configured and also when nothing has been logged, so a non-empty path
// means there are entries to read.
std::string BackupManager::GetErrorLogPath() const {
  return error_log_ && error_log_->HasErrors() ? error_log_->FilePath() : std::string();
}

std::int64_t BackupManager::GetVersionSize(std::uint64_t version) { return db_->GetVersionSize(version); }

// Runs one version from start to finish. A failed pass is held in pass_err instead of thrown at
// once, because the state reached so far must still be saved.
void BackupManager::Run(backup::BackupContext& progress, std::uint64_t version) {
  const vask::ctx::Context& ctx = progress.Context();
  bool have_state = true;
  try {
    state_ = db_->GetBackupState();
  } catch (const std::exception& e) {
    // Only a missing record means a first backup. Taking another database error for one would
    // discard the stored delta link.
    if (!IsNotFound(e)) throw Wrapf(e, "get backup state");
    have_state = false;
  }

  if (have_state) {
    // A run under an older number would write objects the index already
    // holds under later ones: refuse it instead of reporting success.
    if (version < state_.version) {
      throw Error(Kind::kConflict,
                  fmt::format("backup version {} is below stored version {}", version, state_.version),
                  std::string(kErrVersionBehind));
    }
    log_.Infof("starting backup (version={} fullbackup={})", state_.version, state_.delta_link.empty());
    try {
      // An equal version passes the check above, so an interrupted run can be repeated under its
      // own number.
      db_->SaveBackupStateWithVersion(state_, version, false);
    } catch (const std::exception& e) {
      throw Wrapf(e, "create snapshot");
    }
  } else {
    log_.Infof("starting first full backup (version={})", version);
    state_ = BackupState{};
    state_.delta_link.clear();
    state_.delta_drained = true;
    try {
      db_->SaveBackupStateWithVersion(state_, version, true);
    } catch (const std::exception& e) {
      throw Wrapf(e, "create first snapshot");
    }
    state_.cleanup_before_version = version;
  }
  state_.version = version;

  try {
    // Done before the pass, so that failures recorded by this pass wait for the next run, and an
    // unshared item fetched here is recognised by its e_tag if the feed lists it again.
    RetryFailedItems(ctx, version);
  } catch (const std::exception& e) {
    throw Wrapf(e, "retry failed items");
  }

  std::optional<Error> pass_err;
  try {
    RunPass(progress, version);
  } catch (const std::exception& e) {
    pass_err = vask::errors::FromCurrent();
  }

  if (pass_err && pass_err->Has(kErrDeltaLinkExpired)) {
    log_.Warnf("delta token expired, performing full resync: {}", pass_err->what());
    // An empty link makes the feed start from the beginning.
    state_.delta_link.clear();
    state_.delta_drained = true;
    // After a full listing, whatever still has an older state version was not seen. The mark is
    // saved before the pass, so it outlives an interrupted resync.
    state_.cleanup_before_version = version;
    try {
      db_->SaveBackupState(state_);
    } catch (const std::exception& e) {
      throw Wrapf(e, "save backup state for resync");
    }
    pass_err.reset();
    try {
      // One resync per run: if this pass ends with an expired link as well, the error stays in
      // pass_err and fails the run.
      RunPass(progress, version);
    } catch (const std::exception& e) {
      pass_err = vask::errors::FromCurrent();
    }
  }

  // Only a pass that ran to its delta link saw every item: after a failed
  // one (even on its first page, while the state still reads drained) the
  // unseen items are not gone, only not listed yet.
  if (!pass_err && state_.delta_drained && state_.cleanup_before_version) {
    std::uint64_t cleanup = *state_.cleanup_before_version;
    try {
      // A cleanup failure does not fail the backup. The mark is then not reset and is saved below,
      // so a later run that completes its pass tries again.
      CleanupStale(cleanup, version);
      log_.Infof("cleanup completed: removed items from versions before {}", cleanup);
      state_.cleanup_before_version.reset();
    } catch (const std::exception& e) {
      log_.Errorf("cleanup failed for versions before {}: {}, continuing", cleanup, e.what());
    }
  }

  try {
    // Saved after a failed pass too, which keeps the links of the pages that were finished.
    db_->SaveBackupState(state_);
  } catch (const std::exception& e) {
    std::string pass_text = pass_err ? pass_err->what() : "<nil>";
    // Both texts go into the message, but the pass error, when there is one, becomes the cause,
    // since it came first.
    throw Error(vask::errors::KindOf(e), fmt::format("save backup state failed: {}: {}", e.what(), pass_text),
                pass_err ? static_cast<const std::exception&>(*pass_err) : e);
  }
  if (pass_err) throw Wrapf(*pass_err, "backup failed");
}

// Follows the feed from state_.delta_link until the pages end. It returns only after a delta link
// was stored or the feed had nothing more to give; every other exit throws.
void BackupManager::RunPass(backup::BackupContext& progress, std::uint64_t version) {
  const vask::ctx::Context& ctx = progress.Context();
  auto request = drive_.GetRootDelta(state_.delta_link);
  request.WithHeader("Prefer", std::string(kDeltaPrefer));
  for (;;) {
    msgraph::CollectionResponse<msgraph::DriveItem> page;
    try {
      page = request.Next(ctx);
    } catch (const std::exception& e) {
      // The regular end of the loop: the request reports it when no page is left.
      if (HasCode(e, msgraph::kErrEndOfPagination)) return;
      if (IsResyncRequiredError(e)) {
        // Gives the many forms of a refused link one code, the one Run looks for to start a
        // resync.
        throw Error(vask::errors::KindOf(e), std::string(kErrDeltaLinkExpired), e, std::string(kErrDeltaLinkExpired));
      }
      throw Wrapf(e, "iterate delta link failed");
    }
    // Must precede the link update. If the link were saved first and an item then failed, the next
    // run would start past that item.
    ProcessPage(progress, page.value, version);
    if (page.HasNextPage()) {
      state_.delta_link = page.odata.next_link;
      // While pages remain the listing is incomplete, and this flag keeps Run from cleaning up.
      state_.delta_drained = false;
    } else if (page.HasDeltaLink()) {
      state_.delta_link = page.odata.delta_link;
      state_.delta_drained = true;
    } else {
      // With neither link there is no place to resume from, so the saved state keeps pointing at
      // this page.
      throw Error(Kind::kUnavailable, "missing links in delta response");
    }
    try {
      db_->SaveBackupState(state_);
    } catch (const std::exception& e) {
      throw Wrapf(e, "save backup state");
    }
  }
}

// Processes one page with several workers that draw from a shared index. The first failure stops
// the others and is rethrown once all have ended.
void BackupManager::ProcessPage(backup::BackupContext& progress, std::vector<Item>& items, std::uint64_t version) {
  const vask::ctx::Context& run_ctx = progress.Context();
  std::stop_source page_stop;
  // Passes a stop of the whole run on to the page. The reverse does not happen: a failing worker
  // stops its page, not the run's context.
  std::stop_callback follow(run_ctx.StopToken(), [&page_stop] { page_stop.request_stop(); });
  const vask::ctx::Context ctx = run_ctx.WithStopToken(page_stop.get_token());

  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  auto work = [&] {
    for (;;) {
      if (ctx.Done()) return;
      // Hands each index to exactly one worker. The counter may run past the end, once per worker,
      // which is why it is compared afterwards.
      std::size_t i = next.fetch_add(1);
      if (i >= items.size()) return;
      try {
        ItemTask(progress, ctx, items[i], version);
      } catch (...) {
        std::lock_guard lock(mu);
        // Later errors are often just cancellations set off by page_stop; keeping the first
        // preserves the real cause.
        if (!first) first = std::current_exception();
        page_stop.request_stop();
        return;
      }
    }
  };
  // The calling thread is one of the workers: with four allowed and two items, one thread is
  // started. An empty page starts none, and work returns at once.
  std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(concurrency_), items.size());
  {
    // The jthread destructors join at the end of this scope, so first can be read below without
    // the lock.
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }
  if (first) std::rethrow_exception(first);
  // Stopped before every item ran: the page is not complete.
  if (run_ctx.Done()) throw Canceled();
}

// Decides what one item's failure means: cancellations and unexpected errors fail the page,
// unsupported entries are logged and passed over, and malware or files changed during download are
// queued for retry.
void BackupManager::ItemTask(backup::BackupContext& progress, const vask::ctx::Context& ctx, const Item& item,
                             std::uint64_t version) {
  const msgraph::DriveItem& d = item.data;
  if (d.IsDeleted()) {
    try {
      ProcessDeleted(d.id, d.parent_id, version);
    } catch (const std::exception& e) {
      throw Wrapf(e, "process deleted item({}) failed", d.id);
    }
    progress.IncrementItems(1);
    return;
  }
  try {
    ProcessItem(ctx, item, version);
    progress.IncrementItems(1);
    return;
  } catch (const std::exception& e) {
    // Checked first, so that items interrupted by a stop are not logged or queued as if they were
    // at fault. The context is the page's, so a failure in another worker counts too.
    if (IsCancellation(e, ctx)) throw;
    if (HasCode(e, kErrUnsupportedBackupItem)) {
      // Failing here would repeat the page on every run; the entry is
      // counted and logged instead, and the pass goes on.
      progress.IncrementErrors(1);
      LogItemError(d, e);
      log_.Warnf("skipping item {} ({}): {}", d.id, d.name, e.what());
      return;
    }
    // Wrapped errors still have to match IsMalware and IsModified here, since ProcessItem adds its
    // own text to some of them.
    if (!IsMalware(e) && !IsModified(e)) throw Wrapf(e, "process item({}) failed", d.id);
    progress.IncrementErrors(1);
    if (IsModified(e)) {
      // Keep the recorded state in this version, so that a cleanup after a
      // full pass does not take the file for deleted; the retry fetches it
      // again by id.
      try {
        db_->UpdateItemStateVersion(d.id, version);
      } catch (const std::exception& u) {
        // A file that was never stored has no state to carry forward.
        if (!IsNotFound(u)) throw Wrapf(u, "update item state version failed");
      }
    }
    try {
      // If this cannot be saved the page fails, because the link would otherwise move on and
      // nothing would remember the item.
      db_->CreateFailedRetryItem(d.id, e.what(), version);
    } catch (const std::exception& s) {
      throw Wrapf(s, "save failed item failed");
    }
    LogItemError(d, e);
    log_.Warnf("error processing item {} ({}): {}, saved for retry", d.id, d.name, e.what());
  }
}

// Stores one live item and records it. The item is taken by value because a shared one is replaced
// by a fuller copy.
BackupManager::Outcome BackupManager::ProcessItem(const vask::ctx::Context& ctx, Item item, std::uint64_t version) {
  ItemType type;
  // The first match wins, so the order matters for an entry that answers to more than one of these
  // tests.
  if (item.data.IsOneNote()) {
    type = ItemType::kOneNote;
  } else if (item.data.IsFolder()) {
    type = ItemType::kFolder;
  } else if (item.data.IsFile()) {
    type = ItemType::kFile;
  } else {
    throw Error(Kind::kUnsupported, std::string(kErrUnsupportedBackupItem), std::string(kErrUnsupportedBackupItem));
  }

  if (item.data.IsShared()) {
    try {
      // Fetched again so that the stored metadata includes the permissions. The assignment follows
      // a successful call, so the handler still reads the old id and name.
      auto full = drive_.GetItem(item.data.id).WithPermissions().Exec(ctx);
      item = std::move(full.item);
    } catch (const std::exception& e) {
      if (IsItemNotFoundError(e)) {
        log_.Warnf("item {} ({}) not found during fetch full item with permissions, skipped", item.data.id,
                   item.data.name);
        // Returns before anything is written, so a state recorded earlier stays as it was.
        return Outcome::kSkipped;
      }
      throw Wrapf(e, "fetch full item with permissions failed");
    }
  }
  const msgraph::DriveItem& d = item.data;

  ChangeType change = ChangeType::kAdded;
  std::optional<std::uint64_t> copy_from;
  std::optional<ItemState> state;
  try {
    state = db_->GetItemState(d.id);
  } catch (const std::exception& e) {
    if (!IsNotFound(e)) throw Wrapf(e, "get item state failed");
  }
  if (state) {
    // An equal e_tag means nothing changed. An empty tag proves nothing and never matches, and
    // shared items always take the long way.
    if (!d.IsShared() && !d.e_tag.empty() && d.e_tag == state->etag) {
      if (state->version != version) {
        try {
          // No new row or object, but the state must move to this version, or a cleanup after a
          // full pass would take the item for deleted.
          db_->UpdateItemStateVersion(d.id, version);
        } catch (const std::exception& e) {
          throw Wrapf(e, "update item state version failed");
        }
      }
      return Outcome::kUnchanged;
    }
    change = ChangeType::kModified;
    // The c_tag follows content only, so an equal one under a new e_tag means, for example, a
    // rename: the bytes can be copied in the repository instead of downloaded.
    if (d.IsFile() && d.c_tag == state->ctag) {
      try {
        // The state's version cannot name the source, since it also advances for unchanged items.
        // A file stored in version 3 and unchanged in 4 has state version 4, yet its object is the
        // one ending in ":3".
        copy_from = db_->GetItemAtVersion(ctx, d.id, version).version;
      } catch (const std::exception& e) {
        throw Wrapf(e, "get item version for object copy failed");
      }
      change = ChangeType::kUnchanged;
    }
  }

  std::string name = ObjectName(d.id, version);
  std::string metadata = StoredMetadata(item.raw);
  if (copy_from) {
    std::string source = ObjectName(d.id, *copy_from);
    try {
      bucket_.Copy(ctx, source, name, metadata);
    } catch (const std::exception& e) {
      throw Wrapf(e, "copy object '{}' failed", source);
    }
  } else if (type == ItemType::kFile) {
    try {
      StoreFile(ctx, item, name, metadata);
    } catch (const std::exception& e) {
      if (IsCancellation(e, ctx)) throw;
      if (IsItemNotFoundError(e)) {
        log_.Warnf("item {} ({}) not found during download, skipped", d.id, d.name);
        return Outcome::kSkipped;
      }
      if (IsModified(e)) {
        log_.Infof("skipping file {} ({}): modified during download, will capture in next backup", d.id, d.name);
        throw;
      }
      throw Wrapf(e, "store file item failed");
    }
  } else {
    try {
      // Folders and notebooks have no content to read, so the object carries metadata alone.
      bucket_.Store(ctx, name, metadata, nullptr);
    } catch (const std::exception& e) {
      throw Wrapf(e, "store non-file item failed");
    }
  }

  try {
    // Comes after the object is stored, so that no row points to an object that does not exist. A
    // failure here leaves an object without a row.
    db_->SaveItem(ItemState{d.id, d.e_tag, d.c_tag, version},
                  ItemVersion{d.id, version, static_cast<std::int64_t>(change), d.parent_id, d.size,
                              static_cast<std::int64_t>(type)});
  } catch (const std::exception& e) {
    throw Wrapf(e, "save item metadata");
  }
  return Outcome::kRecorded;
}

// Downloads a file into its object, with one first attempt and up to kDownloadRetries more. The
// error thrown is that of the latest attempt.
void BackupManager::StoreFile(const vask::ctx::Context& ctx, const Item& item, const std::string& name,
                              const std::string& metadata) {
  const msgraph::DriveItem& d = item.data;
  auto attempt = [&] {
    // Each attempt opens a new reader and so starts again from the first byte; a half-read stream
    // is not continued.
    auto reader = drive_.GetItemContentReader(ctx, d.id, d.size);
    ContentSource source(*reader);
    try {
      bucket_.Store(ctx, name, metadata, &source, {.size_hint = d.size});
    } catch (...) {
      reader->Close();
      throw;
    }
    reader->Close();
  };
  // Read failures are retried; answers that will not change by asking again
  // (gone, changed, refused as malware) are not.
  auto retryable = [](const std::exception& e) {
    // The code marks failures on the reading side. Errors from the repository itself are passed on
    // at once.
    return HasCode(e, repository::v2::kErrSourceReaderFailed) && !IsItemNotFoundError(e) && !IsModified(e) &&
           !IsMalware(e);
  };
  try {
    attempt();
    return;
  } catch (const std::exception& e) {
    if (!retryable(e) || ctx.Done()) throw;
    // Kept outside the handlers so that the loop can log the latest reason and rethrow it after
    // the last attempt.
    std::exception_ptr last = std::current_exception();
    // Retry n waits a random time below min(2^(n-1) s, 10 s): varied by all
    // of the interval, which starts at half a second and doubles up to 5 s.
    vask::retry::Backoff backoff({.initial = std::chrono::milliseconds(500),
                                  .multiplier = 2,
                                  .randomization = 1,
                                  .max_interval = std::chrono::seconds(5),
                                  .max_retries = kDownloadRetries});
    for (int n = 1; n <= kDownloadRetries; ++n) {
      const auto delay = backoff.Next().value_or(std::chrono::seconds(5));
      std::string reason;
      try {
        std::rethrow_exception(last);
      } catch (const std::exception& prev) {
        reason = prev.what();
      }
      log_.Warnf("retrying download for item {} ({}) after read failure (attempt {}, retry in {}): {}", d.id, d.name,
                 n, std::chrono::duration_cast<std::chrono::milliseconds>(delay), reason);
      // Sleep returns false when the context stops during the wait.
      if (!clock_->Sleep(ctx, delay)) throw Canceled();
      try {
        attempt();
        return;
      } catch (const std::exception& again) {
        last = std::current_exception();
        // Leaves the loop with last already set to this error, which is then rethrown below.
        if (!retryable(again) || ctx.Done()) break;
      }
    }
    std::rethrow_exception(last);
  }
}

void BackupManager::ProcessDeleted(const std::string& item_id, const std::string& parent_id, std::uint64_t version) {
  try {
    db_->GetItemState(item_id);
  } catch (const std::exception& e) {
    // An item without state was not stored or is already gone, so there is nothing to mark as
    // deleted.
    if (IsNotFound(e)) return;
    throw Wrapf(e, "get item state failed");
  }
  try {
    // The two zeros are size and type: a deletion row keeps only the id, the version and the
    // parent it was deleted from.
    db_->DeleteItem(item_id, ItemVersion{item_id, version, static_cast<std::int64_t>(ChangeType::kDeleted), parent_id,
                                         0, 0});
  } catch (const std::exception& e) {
    throw Wrapf(e, "delete item failed");
  }
}

// Marks as deleted, in the current version, the items whose state is older than cleanup_version.
// Correct only after a complete listing, because only then does an old state mean the item is
// gone.
void BackupManager::CleanupStale(std::uint64_t cleanup_version, std::uint64_t version) {
  // A fresh context, not the run's: stopping the run does not interrupt the lookups here.
  vask::ctx::Context ctx;
  std::string after;
  for (;;) {
    std::vector<ItemState> batch;
    try {
      // Pages by item id, not by offset. Deletions shrink the result while it is read, and an
      // offset would then jump over items.
      batch = db_->GetItemStateBeforeVersionAfter(cleanup_version, after, kStaleBatch);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get stale items");
    }
    if (batch.empty()) return;
    log_.Infof("cleaning up {} stale items not updated since version {}", batch.size(), cleanup_version);
    for (const auto& s : batch) {
      std::optional<ItemVersion> row;
      try {
        // Finds the item's row as it stood just before the listing began, for its parent. With
        // cleanup_version 7 the lookup is made at version 6.
        row = db_->GetItemAtVersion(ctx, s.item_id, cleanup_version - 1);
      } catch (const std::exception& e) {
        if (!IsNotFound(e)) throw Wrapf(e, "get item state failed");
      }
      // Passed over without a deletion. The id cursor still moves beyond it, so the loop cannot
      // meet it again and again.
      if (!row) continue;
      try {
        db_->DeleteItem(s.item_id, ItemVersion{s.item_id, version, static_cast<std::int64_t>(ChangeType::kDeleted),
                                               row->parent_id, 0, 0});
      } catch (const std::exception& e) {
        throw Wrapf(e, "delete item {} failed", s.item_id);
      }
    }
    after = batch.back().item_id;
    // A batch that is not full was the last, which saves one empty query.
    if (batch.size() < static_cast<std::size_t>(kStaleBatch)) return;
  }
}

// Gives items that failed in earlier runs another try, at most kRetryBatch of them per run. An
// item's own failure only updates its row; a failure to update the row ends the run.
void BackupManager::RetryFailedItems(const vask::ctx::Context& ctx, std::uint64_t version) {
  std::vector<FailedRetryItem> rows;
  try {
    rows = db_->GetFailedRetryItems(kRetryBatch);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get failed retry items");
  }
  if (rows.empty()) return;
  log_.Infof("retrying {} failed items from previous backups", rows.size());
  for (auto& row : rows) {
    if (ctx.Done()) throw Canceled();
    std::optional<Error> failure;
    try {
      std::optional<Item> item;
      try {
        item = drive_.GetItem(row.item_id).Exec(ctx).item;
      } catch (const std::exception& e) {
        // Not found leaves item empty, and the code below treats it as a deletion.
        if (!IsItemNotFoundError(e)) throw Wrapf(e, "get item failed");
      }
      if (item) {
        // The outcome is not examined: a skipped or unchanged item counts as settled, and its
        // retry row is removed.
        ProcessItem(ctx, std::move(*item), version);
      } else {
        std::string parent;
        try {
          // Looks for the parent in the version before the failure. Version 0 has none before it,
          // and without a row the parent stays empty.
          if (row.version > 0) parent = db_->GetItemAtVersion(ctx, row.item_id, row.version - 1).parent_id;
        } catch (const std::exception& e) {
          if (!IsNotFound(e)) throw Wrapf(e, "get item state failed");
        }
        ProcessDeleted(row.item_id, parent, version);
      }
    } catch (const std::exception& e) {
      // Thrown before the count is raised, so an interrupted attempt does not use up one of the
      // item's retries.
      if (IsCancellation(e, ctx)) throw;
      failure = vask::errors::FromCurrent();
    }
    if (!failure) {
      try {
        db_->RemoveFailedRetryItem(row.item_id);
      } catch (const std::exception& e) {
        throw Wrapf(e, "delete failed retry item {} failed", row.item_id);
      }
      continue;
    }
    row.error = failure->what();
    row.retry_count += 1;
    row.last_attempt = std::chrono::system_clock::now();
    // The count already includes this failure, so the item is given up when it reaches
    // kMaxRetryCount, not one later.
    if (row.retry_count < kMaxRetryCount) {
      try {
        db_->SaveFailedRetryItem(row);
      } catch (const std::exception& e) {
        throw Wrapf(e, "update failed retry item {} failed", row.item_id);
      }
      continue;
    }
    try {
      // The row carries the latest error into the permanent failure.
      db_->SaveFailedRetryItem(row);
      db_->MoveToPermantentFailures(row.item_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "move retry item {} failed", row.item_id);
    }
    // The item's name and path are not at hand here, so the id stands in for the path in the log.
    LogError("/" + row.item_id, row.item_id, row.error);
    log_.Warnf("item {} exhausted retries ({}/{}), moved to permanent failures", row.item_id, kMaxRetryCount,
               kMaxRetryCount);
  }
}

void BackupManager::LogItemError(const msgraph::DriveItem& item, const std::exception& e) {
  LogError(ErrorLogItemPath(item.parent_path, item.name), item.id, e.what());
}

// Page workers call this through ItemTask at the same time, so the logger has to accept calls from
// several threads.
void BackupManager::LogError(const std::string& path, const std::string& id, const std::string& text) {
  if (!error_log_) return;
  error_log_->Log("[{}] {} ({}): {}", LocalTimeRFC3339(std::chrono::system_clock::now()), path, id, text);
}

}  // namespace sundrel::protect::m365backup::onedrive

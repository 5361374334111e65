/*
 * Serves batch copy, move, rename and delete requests on drives, cancels running ones and restores
 * items from snapshots. A request is checked as a whole first, and what passes becomes a loop over
 * its items that collects failures and goes on. Without an async id the loop runs inside the
 * request and its outcome picks the status; with one it runs on the shared worker pool, the client
 * gets 202 and the result follows through the client notifier. AsyncOps records who started an id,
 * so a cancel is tied to its starter. Thumbnails and change notifications run as background tasks
 * afterwards.
 */
#include "internal/api/batchops/batchops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/batchops/errors.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/client_notifier.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/api/trashcan/trashcan.h"
#include "internal/drives/file_ops.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/entries.h"
#include "internal/filesize/size.h"
#include "internal/fileupload/errors.h"
#include "internal/model/trash.h"
#include "internal/upload/errors.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/jsonx/jsonx.h"
#include "vask/strings/hex.h"
#include "vask/strings/strings.h"

namespace sundrel::api::batchops {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;

namespace {

// Passed to CheckNFSPermissionAndChmodAll before a copy or move and also before a soft delete, so
// changing it affects both paths.
constexpr std::chrono::minutes kNFSRepairTimeLimit{30};
// BatchDelete goes on as soon as one of the reported pool states equals this value.
constexpr int kPoolProvisioned = 2;

// The boolean forms of query values; empty reads as false.
std::optional<bool> ParseBool(std::string_view v) {
  // The match is exact: "tRUE" or "yes" falls through to nullopt, which FileBatchOperation answers
  // with 400 instead of reading it as false.
  if (v.empty() || v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  return std::nullopt;
}

// A test and no clean-up: the text it is asked about keeps its surrounding spaces.
bool Blank(const std::string& s) { return vask::strings::Trim(s).empty(); }

using vask::jsonx::FindFold;

// One end of an operation as the client names it. BindPaths leaves the target of a deletion
// unbound, so both of its texts are empty.
struct Loc {
  std::string drive_id;
  std::string path;
};

// {"driveId": notblank, "path": notblank}, neither with a NUL byte; throws on
// a bad shape.
Loc BindLoc(const json* v) {
  if (!v || !v->is_object()) throw Error(Kind::kInvalid, "missing drive location");
  Loc out;
  // The pairs point into `out`, so one loop body checks both members. driveId comes first and is
  // the one reported when both are bad.
  for (auto [key, dst] : {std::pair{"driveId", &out.drive_id}, std::pair{"path", &out.path}}) {
    const json* f = FindFold(*v, key);
    if (f && !f->is_null() && !f->is_string()) throw Error(Kind::kInvalid, fmt::format("{} is not a text", key));
    if (f && f->is_string()) *dst = f->get<std::string>();
    // A missing or null member has left the text empty, so it is refused here together with one
    // made of spaces.
    if (Blank(*dst)) throw Error(Kind::kInvalid, fmt::format("{} is blank", key));
    // No drive id or path holds one; the file system would end it there.
    if (dst->find('\0') != std::string::npos) throw Error(Kind::kInvalid, fmt::format("{} holds a NUL byte", key));
  }
  return out;
}

struct Entry {
  Loc from;
  Loc to;
};

// The drives the entries name (a deletion's have no target), by id. A text
// that is no UUID names no drive: it stays out of the query.
std::map<std::string, drives::Drive> ListEntryDrives(drives::Drives& registry, const std::vector<Entry>& entries) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    for (const auto* id : {&e.from.drive_id, &e.to.drive_id}) {
      // `second` is false for a repeated id, so the registry is asked for an id once however many
      // entries name it. The empty target of a deletion is no UUID and drops out here too. An id
      // that drops out, or that the registry does not return, is absent from the map, and the
      // callers turn that into a 400.
      if (seen.insert(*id).second && model::Uuid::Parse(*id)) ids.push_back(*id);
    }
  }
  std::map<std::string, drives::Drive> by_id;
  // With no usable id the registry is not queried and the map stays empty.
  if (!ids.empty()) {
    for (auto& d : registry.ListDrivesByIDs(ids)) by_id.emplace(d.id, std::move(d));
  }
  return by_id;
}

// What a batch works on: the drives its entries name, by id, and the id of
// the caller.
struct EntryScope {
  std::map<std::string, drives::Drive> by_id;
  std::string user_id;
};

// Nothing once a failure is answered.
std::optional<EntryScope> ScopeOfEntries(GroupContext& c, const frame::ApiBase& base, drives::Drives& registry,
                                         const std::vector<Entry>& entries) {
  EntryScope scope;
  try {
    // The drives are fetched before the login is looked at, so a failing registry gives 500 even
    // to a caller who would have got 401.
    scope.by_id = ListEntryDrives(registry, entries);
  } catch (const std::exception& e) {
    base.AbortWithInternalError(c, 500, "list drives by ids failed", &e);
    return std::nullopt;
  }
  auto login = base.GetLoginUser(c);
  if (!login) {
    base.AbortWithInternalError(c, 401, "missing login user", nullptr);
    return std::nullopt;
  }
  scope.user_id = login->unique_id;
  return scope;
}

// A body refused: its error and the member at fault ("" for a body that is
// no JSON object).
struct BodyRefusal {
  // The struct has no std::exception base, so a handler for std::exception does not catch it:
  // whoever calls BindPaths has to name BodyRefusal.
  Error error;
  std::string field;
};

// Throws BodyRefusal. A body of other members than the list names another
// request than the caller meant, which would do nothing.
std::vector<Entry> BindPaths(const std::string& body, bool with_to) {
  // The last argument turns parser exceptions off. Malformed JSON yields a discarded value, tested
  // on the next line.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw BodyRefusal{Error(Kind::kInvalid, "body is no JSON object"), ""};
  if (std::string other = vask::jsonx::MemberBesideFields(doc, {"paths"}); !other.empty()) {
    throw BodyRefusal{Error(Kind::kInvalid, fmt::format("{} is no member of the request", other)), other};
  }
  std::vector<Entry> out;
  const json* paths = FindFold(doc, "paths");
  // An absent or null list binds as an empty one. BatchDelete refuses that with 400, while
  // BatchTransfer lets it pass: its loop has nothing to do, and a synchronous request ends with
  // 200.
  if (!paths || paths->is_null()) return out;
  try {
    if (!paths->is_array()) throw Error(Kind::kInvalid, "paths is no array");
    for (const auto& e : *paths) {
      if (!e.is_object()) throw Error(Kind::kInvalid, "path entry is no object");
      Entry entry;
      entry.from = BindLoc(FindFold(e, "from"));
      // For a deletion a "to" member is neither read nor checked, so it cannot make the request
      // fail.
      if (with_to) entry.to = BindLoc(FindFold(e, "to"));
      out.push_back(std::move(entry));
    }
  } catch (const Error& e) {
    // Whatever is wrong inside an entry is charged to "paths", the member of the body that holds
    // it. One bad entry refuses the whole list, so nothing has been touched by then.
    throw BodyRefusal{e, "paths"};
  }
  return out;
}

std::exception_ptr MakeErr(Kind kind, std::string message, std::string code = {}) {
  return std::make_exception_ptr(Error(kind, std::move(message), std::move(code)));
}

// Runs `f` with the exception of `p` (null when there is none).
template <class F>
auto WithException(const std::exception_ptr& p, F&& f) {
  // `f` has to return one type for null and non-null, as all branches share the deduced return
  // type. The pointer it gets is good for the length of the call; `f` must copy what it wants to
  // keep.
  if (!p) return f(nullptr);
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return f(&e);
  } catch (...) {
    Error e(Kind::kInternal, "unknown error");
    return f(&e);
  }
}

// The error of a failed delete status.
std::exception_ptr WrapDeleteStatusErr(std::string_view op, int status) {
  if (status == 403) return MakeErr(Kind::kForbidden, fmt::format("{}: forbidden (status {})", op, status));
  // A 404 wraps the frame's not-found error under the name of the operation, where the other
  // statuses get a fresh error with the number in its text.
  if (status == 404) return std::make_exception_ptr(Error(std::string(op), frame::ErrNotFound()));
  return MakeErr(Kind::kInternal, fmt::format("{} failed: status {}", op, status));
}

// The answer to an asynchronous operation's start: 202 once it runs, 409 when
// one with the id runs already, 429 when too many run.
void AnswerAsyncStart(const frame::ApiBase& base, GroupContext& c, AsyncOps::Start started) {
  switch (started) {
    case AsyncOps::Start::kStarted: return base.RespondJSON(c, 202, nullptr);
    case AsyncOps::Start::kExists: {
      Error e("add worker", frame::ErrAlreadyExists());
      return base.AbortWithError(c, 409, "async operation already exists", &e);
    }
    case AsyncOps::Start::kBusy: {
      Error e("add worker", frame::ErrBusy());
      return base.AbortWithError(c, 429, "too many running operations", &e);
    }
  }
  // Reached when `started` holds none of the enumerators; each case above returns.
  base.AbortWithInternalError(c, 500, "add worker", nullptr);
}

}  // namespace

// --- small parts ----------------------------------------------------------

std::optional<std::string> ParseAsyncID(std::string_view t) {
  // Four spellings are accepted: 45 characters with the 9-character prefix, 38 in braces, 36 with
  // dashes and 32 bare hex digits. The first two are cut down to the dashed form (45 - 9 = 36, 38
  // - 2 = 36) and then checked like it.
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses a missing dash at one of the four positions as well as a stray dash elsewhere.
      if (dash != (t[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(t[i]);
    }
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (vask::strings::HexDigit(hex[i]) < 0) return std::nullopt;
    // These indexes count hex digits without dashes, hence 8, 12, 16, 20 and not the 8, 13, 18, 23
    // above. The 32 digits 0123456789ABCDEF0123456789ABCDEF come out as
    // 01234567-89ab-cdef-0123-456789abcdef.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return vask::strings::ToLowerAscii(out);
}

std::string ToErrCode(const std::exception* err) {
  // The tests run in order and the first match decides. A null error, like one that matches
  // nothing, gets the unknown code, so a failed item is reported with some code in either case.
  if (!err) return std::string(upload::kErrUnknown);
  if (vask::errors::HasCode(*err, frame::kErrNotFound)) return std::string(kErrNotFound);
  if (osext::IsFileNameTooLongError(err)) return std::string(fileupload::kErrFileNameTooLong);
  if (vask::errors::HasCode(*err, frame::kErrSourceDriveNFSIsolated)) return std::string(kErrSrcNFSIsolated);
  if (vask::errors::HasCode(*err, frame::kErrDestinationDriveNFSIsolated)) return std::string(kErrDstNFSIsolated);
  return std::string(upload::kErrUnknown);
}

zdpath::DriveFilePath GetRestorePath(const zdpath::DriveFilePath& snapshot_item) {
  // A copy of the drive path: clearing the snapshot id on the shared one
  // would move the snapshot item too.
  zdpath::DrivePathPtr live = snapshot_item.GetDrivePath()->Copy();
  live->SetSnapshotID("");
  zdpath::DriveFilePath target = live->GetDataPath(snapshot_item.FilePath());
  try {
    // Opening the parent directory tests that it still exists in the live drive and can be reached
    // without leaving it. If /docs is gone, the snapshot item /docs/a.txt is restored as /a.txt in
    // the drive root.
    zdpath::OpenInDrive(target.Dir(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return target;
  } catch (const std::exception&) {
    return live->GetDataPath(zdpath::Join({"/", target.BaseName()}));
  }
}

struct AsyncOps::State {
  // Guards `owners`. Tasks on the pool hold this state by shared_ptr, so they can erase their
  // entry without touching the AsyncOps object.
  std::mutex mu;
  std::map<std::string, std::string> owners;  // async id -> user id
};

AsyncOps::AsyncOps(drivefiles::WorkerPool& pool, int size)
    : pool_(pool), size_(size), state_(std::make_shared<State>()) {}

// The id is entered before the pool is asked to start, because the task may end and erase its
// entry before Start returns; entering it afterwards could leave a finished id taken. Ids are
// compared as the text the client sent, so a cancel has to spell the id as the start did.
AsyncOps::Start AsyncOps::Run(const std::string& id, const std::string& user_id,
                              std::function<void(std::stop_token)> work) {
  {
    std::lock_guard lock(state_->mu);
    // The check and the entry share one lock, so of two requests with the same id one gets
    // kExists.
    if (state_->owners.count(id)) return Start::kExists;
    state_->owners.emplace(id, user_id);
  }
  auto state = state_;
  // Undoes the entry when no task came to run. It refers to `id` by reference, so it must not
  // outlive this call.
  auto forget_owner = [this, &id] {
    std::lock_guard lock(state_->mu);
    state_->owners.erase(id);
  };
  bool started = false;
  try {
    started = pool_.Start(id, [state, id, work = std::move(work)](std::stop_token st) {
      // The destructor frees the id whether `work` returns or throws. It locks the mutex itself,
      // so `work` must have let go of it by then.
      struct Forget {
        std::shared_ptr<State> state;
        const std::string& id;
        ~Forget() {
          std::lock_guard lock(state->mu);
          state->owners.erase(id);
        }
      } forget{state, id};
      work(st);
    });
  } catch (...) {
    // No thread could be made: the id must not stay taken.
    forget_owner();
    throw;
  }
  if (started) return Start::kStarted;
  forget_owner();
  // The pool refuses a full house, or a name whose task is just ending.
  return pool_.Running() >= size_ ? Start::kBusy : Start::kExists;
}

bool AsyncOps::Cancel(const std::string& id, const std::string& user_id) {
  // The lock is held across the pool's Cancel. A task needs it to erase its entry, so between the
  // owner test and the cancel the id cannot be freed and taken by another user.
  std::lock_guard lock(state_->mu);
  auto it = state_->owners.find(id);
  // An unknown id and one of another user give the same answer, so the caller learns nothing about
  // foreign operations.
  if (it == state_->owners.end() || it->second != user_id) return false;
  return pool_.Cancel(id);
}

// --- the handler object -----------------------------------------------------

struct BatchOpsAPI::Query {
  std::string action;
  // Kept as the client sent it; empty means the batch runs inside the request.
  std::string async_id;
  bool override = false;
  bool rename = false;
};

struct BatchOpsAPI::Failure {
  // Stays empty when BatchTransfer cannot build the path of the source; the failure counts all the
  // same.
  std::string url_path;
  std::exception_ptr error;
  int status = 500;
};

struct BatchOpsAPI::Outcome {
  std::vector<Failure> failures;
  // Set when the loop stopped early. It outranks the failures: AnswerSync gives 408 and RunAsync
  // sends nothing.
  bool canceled = false;
};

// `deps.drive_files` must not be null: its pool is taken here. drive_files_ keeps a weak
// reference, set before the strong one is dropped, and RestoreHandler uses it later. Since this
// object does not keep the pool alive, the owner of the drive files has to.
BatchOpsAPI::BatchOpsAPI(Deps deps)
    : deps_(std::move(deps)),
      drive_files_(deps_.drive_files),
      ops_(deps_.drive_files->Workers(), drivefiles::kWorkerPoolSize) {
  // Async operations hold this object; were it to hold the pool's owner, the
  // last operation to end could destroy the pool from one of its own threads.
  deps_.drive_files.reset();
}

// Create the object this way, as shared_from_this() and weak_from_this() work only on one held by
// a shared_ptr.
std::shared_ptr<BatchOpsAPI> New(Deps deps) { return std::make_shared<BatchOpsAPI>(std::move(deps)); }

void BatchOpsAPI::Spawn(std::function<void(std::stop_token)> work) const {
  // Callers capture a bare `this` in `work`; passing shared_from_this() along gives the helper an
  // owner to hold for them.
  vask::workers::StartOrSpawn(deps_.spawn, background_, shared_from_this(), std::move(work));
}

std::string BatchOpsAPI::Username(const std::string& uid) const {
  // A lookup given in the dependencies takes the place of the system's. Either may throw, and
  // RestoreFile then falls back to the caller's name.
  if (deps_.lookup_username) return deps_.lookup_username(uid);
  return model::LookupUsernameByUID(uid);
}

int BatchOpsAPI::StatusOf(const std::exception& e) const {
  // The client's own mapping is used when there is one, so errors found here get the status that
  // it would give them.
  return deps_.files ? deps_.files->ErrToStatusCode(&e) : filebrowser::ErrToStatusCode(&e);
}

bool BatchOpsAPI::CheckDrivePermissions(const drives::Drive& drive, const std::string& user_id,
                                        const std::vector<model::Permission>& permissions) const {
  // An empty list passes without any test, the owner test included. BatchTransfer relies on this
  // for the target of a transfer within one drive, so a caller who wants ownership checked must
  // pass at least one permission.
  if (permissions.empty()) return true;
  // On a personal drive the permissions asked for do not matter: its owner may do everything,
  // others nothing.
  if (drive.IsPersonalDrive()) return drive.owner_id == user_id;
  auto uid = model::Uuid::Parse(user_id);
  // A bad user id is thrown, not answered as "no permission", so callers can give it another
  // status than 403.
  if (!uid) throw frame::ErrInvalidUserID();
  return deps_.services->CheckSharedDrivePermission(drive.name, permissions, *uid);
}

void BatchOpsAPI::FileBatchOperation(GroupContext& c) {
  const frame::ApiBase& base = *deps_.base;
  Query q;
  q.action = c.Query("action");
  q.async_id = c.Query("asyncId");
  auto override = ParseBool(c.Query("override"));
  auto rename = ParseBool(c.Query("rename"));
  // Parameters are checked before the action is looked at, so a bad "override" is a 400 for a
  // delete too, though deletes do not use it.
  if (!override || !rename) return base.AbortWithError(c, 400, "invalid query parameters", nullptr);
  q.override = *override;
  q.rename = *rename;
  // Tests the form alone and keeps the text as sent, because the id is the key under which the
  // operation is later cancelled.
  if (!q.async_id.empty() && !ParseAsyncID(q.async_id)) {
    return base.AbortWithError(c, 400, "invalid asyncId", nullptr);
  }
  if (q.action == "copy") return BatchTransfer(c, q, "copy");
  // Both words lead to the one action "rename". From here on a transfer is either "copy" or
  // "rename", and tests against "rename" cover moves between drives as well.
  if (q.action == "move" || q.action == "rename") return BatchTransfer(c, q, "rename");
  if (q.action == "delete") return BatchDelete(c, q, false);
  if (q.action == "delete-trash") return BatchDelete(c, q, true);
  base.AbortWithError(c, 400, "invalid action", nullptr);
}

// A missing login, an unknown id, a finished operation and one of another user all end in the same
// 404.
void BatchOpsAPI::CancelFileOperation(GroupContext& c) {
  const frame::ApiBase& base = *deps_.base;
  auto login = base.GetLoginUser(c);
  // The id alone is no capability: only its starter may cancel it.
  if (!login || !ops_.Cancel(c.Param("asyncId"), login->unique_id)) {
    return base.AbortWithError(c, 404, "async operation not found", nullptr);
  }
  base.RespondJSON(c, 200, nullptr);
}

void BatchOpsAPI::RunAsync(GroupContext& c, const std::string& async_id, const std::string& user_id,
                           std::int64_t total, ItemLoop loop) {
  const frame::ApiBase& base = *deps_.base;
  auto self = shared_from_this();
  // Runs after the request has been answered, so it holds copies and never touches `c`. Its
  // context is a fresh one tied to the stop token: a client that disconnects does not stop it, a
  // cancel does.
  auto work = [self, async_id, user_id, total, loop = std::move(loop)](std::stop_token st) {
    Outcome out = loop(vask::ctx::Background().WithStopToken(st));
    // The token is asked as well, since a stop may arrive after the loop last looked. No result is
    // sent then, even if the items were done.
    if (out.canceled || st.stop_requested()) return;
    if (!self->deps_.notifier) {
      self->deps_.log.Debugf("no client notifier: batch {} result not sent", async_id);
      return;
    }
    std::vector<shared::BatchFailure> failed;
    for (const auto& f : out.failures) {
      // The notification carries a code per failed item, not the message, which stays in the log.
      failed.push_back({f.url_path, WithException(f.error, [](const std::exception* e) { return ToErrCode(e); })});
    }
    // The id goes out in its normal form, lower case with dashes. The request was refused earlier
    // if it did not parse, so value_or is a fallback.
    self->deps_.notifier->Notify(
        shared::NewResBatchOperationNotification(user_id, ParseAsyncID(async_id).value_or(async_id), total, failed));
  };
  AnswerAsyncStart(base, c, ops_.Run(async_id, user_id, std::move(work)));
}

void BatchOpsAPI::AnswerSync(GroupContext& c, const Outcome& out, std::int64_t total, std::string_view message) {
  const frame::ApiBase& base = *deps_.base;
  // The order decides the answer: cancelled first, then full success, then partial, then total
  // failure. An empty batch has no failures and counts as success.
  if (out.canceled) return base.RespondJSON(c, 408, nullptr);
  if (out.failures.empty()) return base.RespondJSON(c, 200, nullptr);
  const auto failed = static_cast<std::int64_t>(out.failures.size());
  // With 3 items and 1 failure the client gets 207 with totalCnt 3 and failedCnt 1; with 3
  // failures it goes on to the error below. `total` must therefore count everything that can
  // appear among the failures.
  if (failed < total) return base.RespondJSON(c, 207, {{"totalCnt", total}, {"failedCnt", failed}});
  std::string joined;
  for (const auto& f : out.failures) joined += (joined.empty() ? "" : "\n") + vask::errors::WhatOf(f.error);
  Error all(Kind::kInternal, joined);
  // One status has to stand for the whole batch, so the first failure gives it, while the message
  // lists all errors, one to a line.
  base.AbortWithError(c, out.failures.front().status, message, &all);
}

// --- copy, move and rename ----------------------------------------------------

void BatchOpsAPI::BatchTransfer(GroupContext& c, const Query& q, const std::string& fb_action) {
  const frame::ApiBase& base = *deps_.base;
  std::vector<Entry> entries;
  try {
    entries = BindPaths(c.Req().body, true);
  } catch (const BodyRefusal& r) {
    return base.AbortWithBadField(c, "invalid parameters", r.field, &r.error);
  }

  auto scope = ScopeOfEntries(c, base, *deps_.services->deps().drives, entries);
  if (!scope) return;
  const std::map<std::string, drives::Drive> by_id = std::move(scope->by_id);
  const std::string user_id = std::move(scope->user_id);

  // Pairs of drives already checked. A thousand files moved between the same two drives cost one
  // round of permission checks. Any refusal returns before the first item is touched.
  std::set<std::pair<std::string, std::string>> tested;
  for (const auto& e : entries) {
    if (tested.count({e.from.drive_id, e.to.drive_id})) continue;
    auto src = by_id.find(e.from.drive_id);
    if (src == by_id.end()) {
      Error err(Kind::kInvalid, fmt::format("source drive '{}' not found", e.from.drive_id));
      return base.AbortWithError(c, 400, "invalid source drive", &err);
    }
    auto dst = by_id.find(e.to.drive_id);
    if (dst == by_id.end()) {
      Error err(Kind::kInvalid, fmt::format("destination drive '{}' not found", e.to.drive_id));
      return base.AbortWithError(c, 400, "invalid destination drive", &err);
    }
    std::vector<model::Permission> src_perms, dst_perms;
    // Within one drive a shared drive needs view and edit, and the target list stays empty, which
    // CheckDrivePermissions lets pass. The personal drive still gets a non-empty list, as
    // otherwise its owner would not be tested.
    if (e.from.drive_id == e.to.drive_id) {
      src_perms = src->second.IsPersonalDrive() ? std::vector{model::PermissionView}
                                                : std::vector{model::PermissionView, model::PermissionEdit};
    } else {
      // Moving out of a drive takes the item away from it: every source
      // but the caller's own personal drive needs delete there too.
      src_perms = fb_action == "rename" && !src->second.IsPersonalDrive()
                      ? std::vector{model::PermissionView, model::PermissionDelete}
                      : std::vector{model::PermissionView};
      // USB destinations follow the shared drives' rule.
      dst_perms = {model::PermissionUpload};
    }
    // The source is tested before the destination, so a caller who lacks both rights is told about
    // the source.
    for (auto [drive, perms, which] : {std::tuple{&src->second, &src_perms, "source"},
                                       std::tuple{&dst->second, &dst_perms, "destination"}}) {
      bool ok = false;
      try {
        ok = CheckDrivePermissions(*drive, user_id, *perms);
      } catch (const std::exception& err) {
        return base.AbortWithInternalError(c, frame::CallerLookupStatus(err),
                                           fmt::format("check {} drive permission failed", which), &err);
      }
      if (!ok) return base.AbortWithError(c, 403, fmt::format("missing {} drive permission", which), nullptr);
    }
    tested.insert({e.from.drive_id, e.to.drive_id});
  }

  // The name is fetched once here: the loop passes it on as the owner of what it writes.
  model::User user;
  try {
    user = deps_.services->GetUserByID(user_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, frame::CallerLookupStatus(e), "get username by id failed", &e);
  }

  const bool sync = q.async_id.empty();
  auto self = shared_from_this();
  // Everything is captured by value because an async loop outlives this call. Anything tied to the
  // request, `c` above all, must stay out of the capture list.
  ItemLoop loop = [self, entries, by_id, user_id, username = user.username, fb_action, q,
                   sync](const vask::ctx::Context& ctx) {
    Outcome out;
    for (const auto& e : entries) {
      // Cancelling is noticed between items here; items already done stay done and are not rolled
      // back.
      if (ctx.Done()) {
        if (sync) {
          std::string joined;
          for (const auto& f : out.failures) {
            joined += (joined.empty() ? "" : "; ") + vask::errors::WhatOf(f.error);
          }
          self->deps_.log.Warnf("resource batch operations got canceled, errors: {}", joined);
        } else {
          self->deps_.log.Warn("resource batch operations got canceled");
        }
        out.canceled = true;
        return out;
      }
      if (self->deps_.before_item) self->deps_.before_item(e.from.path);
      // at() finds both drives: the checks above have refused a batch that names an absent one.
      const drives::Drive& src = by_id.at(e.from.drive_id);
      const drives::Drive& dst = by_id.at(e.to.drive_id);
      std::exception_ptr err;
      int status = 200;
      // An isolated shared drive fails its own items with 403, and the batch goes on with the
      // rest. The source is tested first and names the error when both are isolated.
      if (src.IsSharedDrive() && src.nfs_isolated) {
        err = std::make_exception_ptr(frame::ErrSourceDriveNFSIsolated());
        status = 403;
      } else if (dst.IsSharedDrive() && dst.nfs_isolated) {
        err = std::make_exception_ptr(frame::ErrDestinationDriveNFSIsolated());
        status = 403;
      } else {
        // Some targets cannot record a file owner; for those the drive user stands in for the
        // caller.
        const std::string owner = dst.file_owner_not_supported ? self->deps_.drive_user : username;
        status = self->HandleCopyOrMove(ctx, fb_action, user_id, owner, src, dst, e.from.path, e.to.path, q.override,
                                        q.rename, err)
                     .second;
        if (err) self->deps_.log.Errorf("handle copy or move failed: {}", vask::errors::WhatOf(err));
      }
      // `err` decides, not `status`: HandleCopyOrMove must set it on each path that fails, or the
      // item would count as done.
      if (!err) continue;
      std::string url;
      // The URL only labels the failure, so trouble in building it must not end the batch.
      try {
        url = shared::ToURLPath(src.DrivePath(self->deps_.services->Paths())->GetDataPath(e.from.path));
      } catch (const std::exception&) {
      }
      out.failures.push_back({std::move(url), err, status});
    }
    return out;
  };

  const auto total = static_cast<std::int64_t>(entries.size());
  if (!sync) return RunAsync(c, q.async_id, user_id, total, std::move(loop));
  AnswerSync(c, loop(c.Context()), total, "batch operation failed");
}

bool BatchOpsAPI::CheckQuota(const drives::Drive& drive, std::int64_t size) const {
  const auto& zdc = deps_.services->deps().zdc;
  std::optional<client::QuotaInfo> quota;
  try {
    if (!zdc) throw Error(Kind::kUnavailable, "no configuration daemon client");
    // A missing client and a failed query both leave as "failed to get quota", so callers see an
    // exception for "unknown" and false for "too little".
    quota = zdc->DriveQuotaGet(drive.DrivePath(deps_.services->Paths())->String(), false);
  } catch (const std::exception& e) {
    throw Error("failed to get quota", e);
  }
  // An exact fit passes: 100 available bytes take 100 but not 101. Without quota information the
  // space counts as 0, so nothing but an empty item fits.
  return (quota ? quota->avail : 0) >= size;
}

void BatchOpsAPI::ChangePermissionForCopyMove(const drives::Drive& src_drive, const drives::Drive& dst_drive,
                                              const zdpath::DriveFilePath& src,
                                              const zdpath::DriveFilePath& dst) const {
  // The whole source is opened up first so that the copy can read it. A failed repair is logged
  // and the transfer goes on: if access is still lacking, the copy itself will report it.
  if (src_drive.IsSharedDrive() && !src_drive.nfs_isolated && deps_.nfs_repairer) {
    try {
      auto fd = zdpath::OpenInDrive(src, O_PATH | O_CLOEXEC);
      deps_.nfs_repairer->CheckNFSPermissionAndChmodAll(fd.Get(), src.String(), kNFSRepairTimeLimit);
    } catch (const std::exception& e) {
      deps_.log.Warnf("failed to change src folder/file ({}) permission before copy/move: {}", src.String(), e.what());
    }
  }
  // On the target side the parent directory is what gets written to, and it is left alone when it
  // is the drive root.
  if (dst_drive.IsSharedDrive() && !dst_drive.nfs_isolated && !dst.Dir().IsRootDir()) {
    deps_.services->RepairNFSParentPermission(dst, "copy/move");
  }
}

// Carries out one item and returns the destination with a status; `err` stays null on success. The
// steps go from harmless to lasting: the source is checked, measured and held against the quota
// before permissions change, and only then is it copied. Thumbnails, the journal and notifications
// come last and cannot fail the item.
std::pair<std::string, int> BatchOpsAPI::HandleCopyOrMove(const vask::ctx::Context& ctx, const std::string& fb_action,
                                                          const std::string& user_id, const std::string& owner,
                                                          const drives::Drive& src_drive,
                                                          const drives::Drive& dst_drive, const std::string& src_path,
                                                          const std::string& dst_path, bool override, bool rename,
                                                          std::exception_ptr& err) {
  const zdpath::ServicePaths& paths = deps_.services->Paths();
  zdpath::DriveFilePath src = src_drive.DrivePath(paths)->GetDataPath(src_path);
  zdpath::DriveFilePath dst = dst_drive.DrivePath(paths)->GetDataPath(dst_path);

  // A source that leads out of its drive (a link to elsewhere) is refused
  // before anything is measured, copied or moved.
  try {
    zdpath::OpenInDrive(src, O_PATH | O_CLOEXEC);
  } catch (const Error& e) {
    // Only an escape from the drive stops here; any other error of the probe falls through to the
    // steps below.
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) {
      err = std::make_exception_ptr(Error(Kind::kForbidden, "source leaves its drive", e));
      return {"", 403};
    }
  } catch (const std::exception&) {
    // The file browser reports a missing or unreadable source.
  }

  // A move within one drive takes no additional space, so it is not measured. USB targets are not
  // measured either.
  const bool move_in_drive = fb_action == "rename" && src_drive.id == dst_drive.id;
  if (dst_drive.type != drives::kDriveTypeUSB && !move_in_drive) {
    std::int64_t size = 0;
    try {
      // The size is taken from the path resolved inside the drive, so links are followed under the
      // same rule as in the probe above.
      size = filesize::Size(zdpath::ResolveInDrive(src));
    } catch (const std::exception& e) {
      // A source that is not there (or lies below a file) is the caller's
      // mistake: answered as the file browser answers the same failure.
      err = std::make_exception_ptr(Error("get file size failed", e));
      return {"", StatusOf(e)};
    }
    bool fits = false;
    try {
      fits = CheckQuota(dst_drive, size);
    } catch (const std::exception& e) {
      err = std::make_exception_ptr(Error("check quota failed", e));
      return {"", 500};
    }
    if (!fits) {
      err = MakeErr(Kind::kConflict, "destination drive has no enough space");
      return {"", 500};
    }
  }

  // Comes after the quota test so that a refused transfer leaves the permissions as they were.
  ChangePermissionForCopyMove(src_drive, dst_drive, src, dst);

  if (!deps_.files) {
    err = MakeErr(Kind::kUnavailable, "move file failed: no file browser client");
    return {"", 500};
  }
  filebrowser::UpdateOpt opt{fb_action, override, rename, false};
  filebrowser::UpdateResult r = deps_.files->CopyOrMoveResource(ctx, owner, src.String(), dst.String(), opt);
  // Either sign counts as failure: an error with status 200, or another status with no error. The
  // pair never leaves here as an error with 200: that becomes 500, while a 409 stays 409.
  if (r.error || r.status != 200) {
    err = r.error ? WithException(r.error, [](const std::exception* e) {
      return std::make_exception_ptr(Error("move file failed", *e));
    })
                  : MakeErr(Kind::kInternal, fmt::format("move file failed: status {}", r.status));
    return {r.destination, r.status == 200 ? 500 : r.status};
  }

  // A destination that cannot be looked up is neither journaled nor announced, yet the item still
  // counts as done, since the file browser said so.
  if (filebrowser::LookUpEntry(r.destination) == 0) {
    if (deps_.activities) {
      if (fb_action == "copy") {
        deps_.activities->ReportCopy(user_id, src.String(), r.destination);
      } else {
        deps_.activities->ReportMove(user_id, src.String(), r.destination);
      }
    } else {
      deps_.log.Debugf("no file activity journal: {} of {} not reported", fb_action, src.String());
    }

    // r.destination is used in place of `dst`, as the item may have been written under another
    // name. Both paths must parse, or the thumbnail and the notification are skipped with a log
    // line.
    std::optional<zdpath::DriveFilePath> from, to;
    try {
      from = zdpath::ParseDriveFilePath(deps_.services->Paths(), src.String());
    } catch (const std::exception& e) {
      deps_.log.Errorf("create path helper for source path '{}' failed: {}", src.String(), e.what());
    }
    try {
      if (from) to = zdpath::ParseDriveFilePath(deps_.services->Paths(), r.destination);
    } catch (const std::exception& e) {
      deps_.log.Errorf("create path helper for destination path '{}' failed: {}", r.destination, e.what());
    }
    if (from && to) {
      // The tasks below run after this function has returned, so they get copies of the paths.
      const zdpath::DriveFilePath a = *from, b = *to;
      const bool copy = fb_action == "copy";
      if (deps_.thumbnails) {
        // A copy needs a thumbnail of its own, whereas a move carries the existing one along.
        // Either way the hook tells of the thumbnail at the new path, and a failure is just
        // logged.
        Spawn([this, a, b, copy](std::stop_token st) {
          const auto ctx = vask::ctx::Background().WithStopToken(st);
          try {
            if (copy) {
              deps_.thumbnails->Get(ctx, b, ThumbnailNotificationHook(b));
            } else {
              deps_.thumbnails->Move(ctx, a, b, ThumbnailNotificationHook(b));
            }
          } catch (const std::exception& e) {
            deps_.log.Warnf("thumbnail of {} failed: {}", b.String(), e.what());
          }
        });
      }
      // A task of its own, so clients hear of the change without waiting for the thumbnail.
      Spawn([this, a, b, copy](std::stop_token) {
        if (copy) {
          deps_.services->SendResCopyNotification(a, b);
        } else {
          deps_.services->SendResUpdateNotification(a, b);
        }
      });
    }
  }
  return {r.destination, 200};
}

ThumbnailHook NewThumbnailNotificationHook(std::shared_ptr<AttachmentNotifier> attachments,
                                           const zdpath::DriveFilePath& path) {
  // The hook owns its notifier and path and may run at any later time. The thumbnail's time is
  // read when it runs, not when it is made. Without a notifier it does nothing.
  return [attachments = std::move(attachments), path] {
    if (!attachments) return;
    attachments->NotifyAttachmentCreated(path, shared::ToURLPath(path), "thumbnail", filebrowser::ThumbnailTime(path));
  };
}

ThumbnailHook BatchOpsAPI::ThumbnailNotificationHook(const zdpath::DriveFilePath& path) const {
  return NewThumbnailNotificationHook(deps_.attachments, path);
}

// --- delete -------------------------------------------------------------------

void BatchOpsAPI::BatchDelete(GroupContext& c, const Query& q, bool trash_mode) {
  const frame::ApiBase& base = *deps_.base;
  bool ready = false;
  // Without a source of pool states `ready` stays false, so deletes get 503 then as well.
  if (deps_.pool_states) {
    for (int s : deps_.pool_states()) ready = ready || s == kPoolProvisioned;
  }
  if (!ready) {
    Error e = frame::ErrStorageNotReady();
    return base.AbortWithInternalError(c, 503, "storage not ready", &e);
  }
  std::vector<Entry> entries;
  try {
    entries = BindPaths(c.Req().body, false);
  } catch (const BodyRefusal& r) {
    return base.AbortWithBadField(c, "invalid parameters", r.field, &r.error);
  }
  if (entries.empty()) return base.AbortWithError(c, 400, "paths is empty", nullptr);

  auto scope = ScopeOfEntries(c, base, *deps_.services->deps().drives, entries);
  if (!scope) return;
  const std::map<std::string, drives::Drive> by_id = std::move(scope->by_id);
  const std::string user_id = std::move(scope->user_id);

  for (const auto& e : entries) {
    auto it = by_id.find(e.from.drive_id);
    if (it == by_id.end()) return base.AbortWithError(c, 400, fmt::format("drive '{}' not found", e.from.drive_id), nullptr);
    if (trash_mode && it->second.type == drives::kDriveTypeUSB) {
      return base.AbortWithError(c, 400, fmt::format("USB drive '{}' has no trashcan", e.from.drive_id), nullptr);
    }
  }
  // by_id holds each drive once, and the loop above has shown that all entries are in it, so this
  // covers the whole batch with one check per drive.
  for (const auto& [id, drive] : by_id) {
    bool ok = false;
    try {
      ok = CheckDrivePermissions(drive, user_id, {model::PermissionDelete});
    } catch (const std::exception& e) {
      return base.AbortWithError(c, frame::CallerLookupStatus(e),
                                 fmt::format("check drive permission failed: {}", e.what()), &e);
    }
    if (!ok) return base.AbortWithError(c, 403, fmt::format("missing delete permission for drive '{}'", id), nullptr);
  }
  model::User user;
  try {
    user = deps_.services->GetUserByID(user_id);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, frame::CallerLookupStatus(e), "get username by id failed", &e);
  }

  // The drive is kept by id and not by reference, as the loop looks it up in its own copy of
  // by_id.
  struct Work {
    std::string drive_id;
    zdpath::DriveFilePath path;
  };
  std::vector<Work> work;
  std::vector<Failure> expansion;
  for (const auto& e : entries) {
    const drives::Drive& drive = by_id.at(e.from.drive_id);
    auto dp = drive.DrivePath(deps_.services->Paths());
    zdpath::DriveFilePath path = trash_mode ? dp->GetTrashPath(e.from.path) : dp->GetDataPath(e.from.path);
    // The root of a trashcan stands for emptying it and is replaced by the paths listed in it.
    // When the listing fails, that one entry becomes a failure and the other entries are still
    // worked on.
    if (trash_mode && path.IsRootDir()) {
      try {
        for (auto& p : trashcan::GetFilePathsInDir(path)) work.push_back({drive.id, std::move(p)});
      } catch (const std::exception& err) {
        deps_.log.Errorf("list trashcan dir failed for drive {}: {}", drive.id, err.what());
        expansion.push_back({shared::ToURLPath(path),
                             std::make_exception_ptr(Error("list trashcan dir failed", err)), 500});
      }
      continue;
    }
    work.push_back({drive.id, std::move(path)});
  }

  // Counts work after expansion, not entries. Two files and the root of a trashcan with 5 items
  // make 7. If that listing fails, the total is 2 + 1 = 3 with one failure, which AnswerSync
  // reports as 207.
  const std::int64_t total = static_cast<std::int64_t>(work.size() + expansion.size());
  auto self = shared_from_this();
  ItemLoop loop = [self, work, expansion, by_id, user_id, username = user.username,
                   trash_mode](const vask::ctx::Context& ctx) {
    Outcome out;
    // Starts from the failed listings, so they are reported along with the items that fail later.
    out.failures = expansion;
    for (const auto& w : work) {
      if (ctx.Done()) {
        self->deps_.log.Warn("batch delete got canceled");
        out.canceled = true;
        return out;
      }
      if (self->deps_.before_item) self->deps_.before_item(w.path.FilePath());
      std::exception_ptr err;
      const int status = self->DeleteOne(user_id, username, by_id.at(w.drive_id), w.path, trash_mode, err);
      // Here the status decides, unlike in BatchTransfer, and `err` is read right after. DeleteOne
      // has to set both when it fails.
      if (status == 200) continue;
      self->deps_.log.Errorf("batch delete failed for {}: {}", w.path.String(), vask::errors::WhatOf(err));
      out.failures.push_back({shared::ToURLPath(w.path), err, status});
    }
    return out;
  };
  if (!q.async_id.empty()) return RunAsync(c, q.async_id, user_id, total, std::move(loop));
  Outcome out = loop(c.Context());
  // A client that left gets 408 even when every item was done.
  out.canceled = out.canceled || c.Context().Done();
  AnswerSync(c, out, total, "batch delete failed");
}

// Deletes in one of three ways. In trash mode the item is removed for good through the file
// browser, on a USB drive it is removed directly, and on a personal or shared drive it is moved to
// the trashcan.
int BatchOpsAPI::DeleteOne(const std::string& user_id, const std::string& username, const drives::Drive& drive,
                           const zdpath::DriveFilePath& path, bool trash_mode, std::exception_ptr& err) {
  if (trash_mode) {
    if (!deps_.files) {
      err = MakeErr(Kind::kUnavailable, "delete trash resource: no file browser client");
      return 500;
    }
    bool is_dir = false;
    try {
      // Asked before the deletion, as afterwards nothing is left to ask. A failed look-up leaves
      // `is_dir` false and does not stop the deletion.
      is_dir = deps_.files->GetResourceNoExpand(path.String()).item.is_dir;
    } catch (const std::exception& e) {
      deps_.log.Warnf("get resource for trash deletion failed: {}", e.what());
    }
    const int status = deps_.files->DeleteResource(path.String());
    if (status != 200) {
      err = WrapDeleteStatusErr("delete trash resource", status);
      return status;
    }
    if (deps_.activities) {
      deps_.activities->ReportDelete(user_id, path.String(), is_dir);
    } else {
      deps_.log.Debugf("no file activity journal: delete of {} not reported", path.String());
    }
    if (deps_.thumbnails) {
      // The task runs after this call, so it holds a copy of the path. A thumbnail that cannot be
      // removed does not make the deletion fail.
      Spawn([this, path](std::stop_token) {
        try {
          deps_.thumbnails->Delete(vask::ctx::Background(), path);
        } catch (const std::exception& e) {
          deps_.log.Errorf("delete thumbnail failed: {}", e.what());
        }
      });
    }
    Spawn([this, path](std::stop_token) { deps_.services->SendResDeleteNotification(path); });
    return 200;
  }

  // Drives of another type skip this test and are refused below with 400, USB drives having
  // returned by then.
  if (drive.type == drives::kDriveTypeUSB || drive.IsSharedDrive() || drive.IsPersonalDrive()) {
    // A drive root is never removed or moved to the trash.
    if (path.IsRootDir()) {
      err = MakeErr(Kind::kForbidden, fmt::format("delete {}: a drive root cannot be deleted", path.String()));
      return 403;
    }
  }

  if (drive.type == drives::kDriveTypeUSB) {
    try {
      // There is no second chance here: BatchDelete refuses trash mode for USB drives, so what is
      // removed is gone.
      drives::RemoveFile(deps_.services->Paths(), drive, path.FilePath());
    } catch (const std::exception& e) {
      err = std::make_exception_ptr(Error("remove USB file failed", e));
      return StatusOf(e);
    }
    // Clients are told first; the thumbnail follows in the same task.
    Spawn([this, path](std::stop_token) {
      deps_.services->SendResDeleteNotification(path);
      if (!deps_.thumbnails) return;
      try {
        deps_.thumbnails->Delete(vask::ctx::Background(), path);
      } catch (const std::exception& e) {
        deps_.log.Errorf("delete USB thumbnail failed: {}", e.what());
      }
    });
    return 200;
  }

  if (!drive.IsSharedDrive() && !drive.IsPersonalDrive()) {
    err = MakeErr(Kind::kInvalid, fmt::format("unsupported drive type: {}", drive.type));
    return 400;
  }
  // Moving an item out needs write access to its parent, so that is repaired first and the item
  // itself second. Failures are logged only, because MoveToTrashcan will show whether access was
  // enough. Isolated drives are left as they are.
  if (drive.IsSharedDrive() && !drive.nfs_isolated) {
    if (!path.Dir().IsRootDir()) {
      try {
        deps_.services->RepairNFSParentPermission(path, "soft-delete");
      } catch (const std::exception& e) {
        deps_.log.Warnf("failed to chmod parent ({}) before soft-delete: {}", path.Dir().String(), e.what());
      }
    }
    if (deps_.nfs_repairer) {
      try {
        auto fd = zdpath::OpenInDrive(path, O_PATH | O_CLOEXEC);
        deps_.nfs_repairer->CheckNFSPermissionAndChmodAll(fd.Get(), path.String(), kNFSRepairTimeLimit);
      } catch (const std::exception& e) {
        deps_.log.Warnf("failed to chmod ({}) before soft-delete: {}", path.String(), e.what());
      }
    }
  }
  zdpath::DriveFilePath trash = path.GetDrivePath()->GetTrashPath(zdpath::Join({"/", path.BaseName()}));
  auto [final_path, status] = deps_.services->MoveToTrashcan(user_id, username, path, trash);
  if (status != 200) {
    err = WrapDeleteStatusErr("move to trashcan", status);
    return status;
  }
  return 200;
}

// --- restore from a snapshot ----------------------------------------------------

vask::http::router::GroupHandler BatchOpsAPI::RestoreHandler() {
  // The route keeps a weak reference, so a registered handler does not hold this object alive.
  // Once the object is gone, the inner handler returns without an answer of its own.
  std::weak_ptr<BatchOpsAPI> weak = weak_from_this();
  // The constructor dropped the strong reference, so the owner of the drive files must still be
  // alive when routes are set up; otherwise this throws.
  auto drive_files = drive_files_.lock();
  if (!drive_files) throw Error(Kind::kUnavailable, "no drive files handlers");
  auto framed = drive_files->Wrap([weak](GroupContext& c, const drives::Drive& d, const std::string& p) {
    if (auto self = weak.lock()) self->RestoreFile(c, d, p);
  });
  auto base = deps_.base;
  return [framed, base](GroupContext& c) {
    // Without a snapshot id the frame would read the live drive: refuse
    // first.
    if (c.Query("snapshotId").empty()) return base->AbortWithError(c, 400, "missing snapshotId", nullptr);
    framed(c);
  };
}

void BatchOpsAPI::RestoreFile(GroupContext& c, const drives::Drive& drive, const std::string& path) {
  const frame::ApiBase& base = *deps_.base;
  const std::string snapshot_id = c.Query("snapshotId");
  const std::string async_id = c.Query("asyncId");
  if (snapshot_id.empty()) return base.AbortWithError(c, 400, "missing snapshotId", nullptr);
  auto login = base.GetLoginUser(c);
  if (!login) return base.AbortWithInternalError(c, 401, "missing login user", nullptr);
  const std::string user_id = login->unique_id;

  std::optional<zdpath::DriveFilePath> item;
  try {
    const zdpath::ServicePaths& paths = deps_.services->Paths();
    auto dp = drive.DrivePath(paths);
    // The path is built with the snapshot id, turned into text and parsed again, so the id and
    // path sent by the client must form a valid snapshot path. Any failure here is a 403.
    dp->SetSnapshotID(snapshot_id);
    item = zdpath::ParseDriveFilePath(paths, dp->GetDataPath(path).String());
    if (!item->IsSnapshot()) throw Error(Kind::kInvalid, "not a snapshot path");
  } catch (const std::exception& e) {
    return base.AbortWithError(c, 403, "invalid file path", &e);
  }
  const zdpath::DriveFilePath target = GetRestorePath(*item);

  std::int64_t size = 0;
  struct stat st {};
  try {
    // The stat result is kept for the owner's uid further down; the size is measured separately
    // for the quota.
    st = filebrowser::StatInDrive(*item);
    size = filesize::Size(zdpath::ResolveInDrive(*item));
  } catch (const Error& e) {
    if (e.Has("ENOENT")) return base.AbortWithError(c, 404, "snapshot resourse not found", &e);
    // A link in the snapshot whose target lies outside it is refused, as
    // the listing of the snapshot refuses it.
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) {
      return base.AbortWithInternalError(c, 403, "restore below a link refused", &e);
    }
    return base.AbortWithInternalError(c, 500, "get size failed", &e);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "get size failed", &e);
  }

  bool fits = false;
  try {
    // The full size is asked for even when the restore will overwrite the live item.
    fits = CheckQuota(drive, size);
  } catch (const std::exception& e) {
    return base.AbortWithInternalError(c, 500, "check quota failed", &e);
  }
  if (!fits) {
    Error e(Kind::kConflict, "destination drive has no enough space");
    return base.AbortWithErrorCode(c, 403, frame::kErrInsufficientDiskQuota, "insufficient disk quota", &e);
  }

  std::string owner;
  try {
    // The restored item should belong to the user who owned it in the snapshot. If that uid has no
    // name any more, the caller becomes the owner.
    owner = Username(std::to_string(st.st_uid));
  } catch (const std::exception&) {
    try {
      owner = deps_.services->GetUserByID(user_id).username;
    } catch (const std::exception& e) {
      return base.AbortWithInternalError(c, 500, "get cur username failed", &e);
    }
    deps_.log.Warnf("use current user {} as fileowner of {}", owner, target.String());
  }
  // Compares paths relative to the drive. /docs/a.txt restored to /docs/a.txt is in place and
  // overwrites; restored to /a.txt because /docs is gone, it is a new file and may be renamed.
  const bool in_place = target.FilePath() == item->FilePath();

  if (!async_id.empty()) {
    auto self = shared_from_this();
    auto work = [self, owner, item = *item, target, in_place, user_id, snapshot_id,
                 async_id](std::stop_token st) {
      const int status = self->RestoreJob(vask::ctx::Background().WithStopToken(st), owner, item, target, in_place,
                                          user_id, snapshot_id);
      if (!self->deps_.notifier) {
        self->deps_.log.Debugf("no client notifier: restore {} result not sent", async_id);
        return;
      }
      // A success is sent as 0, a failure as its HTTP status. Unlike a batch, a cancelled restore
      // sends its notification too.
      self->deps_.notifier->Notify(shared::NewResOperationNotification(user_id, async_id, status == 200 ? 0 : status));
    };
    return AnswerAsyncStart(base, c, ops_.Run(async_id, user_id, std::move(work)));
  }
  // A synchronous restore runs to its end even when the client leaves.
  const int status = RestoreJob(vask::ctx::Background(), owner, *item, target, in_place, user_id, snapshot_id);
  base.RespondJSON(c, status, nullptr);
}

int BatchOpsAPI::RestoreJob(const vask::ctx::Context& ctx, const std::string& owner,
                            const zdpath::DriveFilePath& item, const zdpath::DriveFilePath& target, bool in_place,
                            const std::string& user_id, const std::string& snapshot_id) {
  // The announcement is this handler's work: it ends before the handler goes.
  const auto spawn = [this](std::function<void()> work) {
    Spawn([work = std::move(work)](std::stop_token) { work(); });
  };
  return CopyFromSnapshot({deps_.log, deps_.files, deps_.services, deps_.activities, spawn}, ctx, owner, item, target,
                          in_place, user_id, snapshot_id);
}

// A free function that takes all it needs in `deps`, so it works without a BatchOpsAPI. Only the
// file client is essential (500 without it); services, spawn and activities may each be empty.
int CopyFromSnapshot(const SnapshotCopy& deps, const vask::ctx::Context& ctx, const std::string& owner,
                     const zdpath::DriveFilePath& item, const zdpath::DriveFilePath& target, bool in_place,
                     const std::string& user_id, const std::string& snapshot_id) {
  if (!deps.files) return 500;
  // Override and rename are opposites here: in place the live item is replaced, elsewhere a name
  // already taken is avoided.
  filebrowser::UpdateOpt opt{"copy", in_place, !in_place, true};
  filebrowser::UpdateResult r = deps.files->CopyOrMoveResource(ctx, owner, item.String(), target.String(), opt);
  if (r.status != 200 || r.error) {
    deps.log.Errorf("restore {} from snapshot failed: {}", target.String(), vask::errors::WhatOf(r.error));
    // An error that came with status 200 must not read as success, so it becomes 500.
    return r.status == 200 ? 500 : r.status;
  }
  // A renamed copy is announced and journaled under the name it got.
  zdpath::DriveFilePath written = target;
  // When the new name does not parse, or there are no services to parse it with, `written` stays
  // at the intended target and the restore still counts as done.
  if (!r.destination.empty() && r.destination != target.String()) {
    try {
      if (!deps.services) throw Error(Kind::kUnavailable, "no services");
      written = zdpath::ParseDriveFilePath(deps.services->Paths(), r.destination);
    } catch (const std::exception& e) {
      deps.log.Warnf("restored copy {} is not a drive path: {}", r.destination, e.what());
    }
  }
  // Holds the services by value together with a copy of the path, since it may run after this
  // function has returned.
  auto announce = [services = deps.services, written, in_place] {
    if (!services) return;
    // In place the item existed under this path, so clients hear of an update; otherwise a new
    // item has appeared.
    if (in_place) {
      services->SendResUpdateNotification(written, written);
    } else {
      services->SendResCreateNotification(written);
    }
  };
  if (deps.spawn) {
    deps.spawn(std::move(announce));
  } else {
    // No owner to join it: the announcement holds what it uses.
    std::thread(std::move(announce)).detach();
  }
  if (deps.activities) {
    deps.activities->ReportSnapshotRestoreFile(user_id, snapshot_id, written.String());
  } else {
    deps.log.Debugf("no file activity journal: restore of {} not reported", written.String());
  }
  return 200;
}

// --- adapters -----------------------------------------------------------------

namespace {

// Lets the shared services use the file browser client through their own interface. Calls are
// passed straight on, and errors come through unchanged.
class ServicesFileBrowser final : public shared::FileBrowser {
 public:
  explicit ServicesFileBrowser(std::shared_ptr<const filebrowser::Client> files) : files_(std::move(files)) {}
  model::Resource GetResource(const std::string& p) override { return files_->GetResource(p); }
  model::Resource GetResourceNoExpand(const std::string& p) override { return files_->GetResourceNoExpand(p); }
  model::Resource GetResourceAndHandleNFSPermissionError(const std::string& p, bool nfs_isolated) override {
    return files_->GetResourceAndHandleNFSPermissionError(p, nfs_isolated);
  }
  MoveResult MoveResourceToOrFromTrashcan(const std::string& src, const std::string& dst, bool overwrite) override {
    // The client returns a pair, which is repacked into the interface's own result type.
    auto [final_path, status] = files_->MoveResourceToOrFromTrashcan(src, dst, overwrite);
    return {final_path, status};
  }

 private:
  std::shared_ptr<const filebrowser::Client> files_;
};

// Answers whether a snapshot id belongs to the given drive. Both queries tie the id to the drive,
// so an id that exists for another drive is answered with false.
class DBSnapshots final : public drivefiles::Snapshots {
 public:
  explicit DBSnapshots(std::shared_ptr<vask::database::Executor> db) : db_(std::move(db)) {}
  bool HasSnapshot(const drives::Drive& drive, const std::string& snapshot_id) override {
    // The SQL casts the id to uuid, and PostgreSQL raises an error for malformed text. Testing it
    // first makes a bad id a plain "no".
    if (!model::Uuid::Parse(snapshot_id)) return false;
    if (drive.IsPersonalDrive()) {
      // Personal snapshots hang on the user, so the drive's owner is compared and not its id. That
      // column is cast to text, so an owner id that is no UUID matches nothing instead of failing
      // the query.
      return db_->QueryRow("SELECT 1 FROM personal_drive_snapshots WHERE id = $1::uuid AND user_id::text = $2",
                           {snapshot_id, drive.owner_id})
          .has_value();
    }
    return db_->QueryRow("SELECT 1 FROM shared_drive_snapshots WHERE id = $1::uuid AND shared_drive_id::text = $2",
                         {snapshot_id, drive.id})
        .has_value();
  }

 private:
  std::shared_ptr<vask::database::Executor> db_;
};

}  // namespace

// Gives out the interface, so callers need not know the adapter class, which is local to this
// namespace.
std::shared_ptr<shared::FileBrowser> NewServicesFileBrowser(std::shared_ptr<const filebrowser::Client> files) {
  return std::make_shared<ServicesFileBrowser>(std::move(files));
}

std::shared_ptr<drivefiles::Snapshots> NewDBSnapshots(std::shared_ptr<vask::database::Executor> db) {
  return std::make_shared<DBSnapshots>(std::move(db));
}

}  // namespace sundrel::api::batchops

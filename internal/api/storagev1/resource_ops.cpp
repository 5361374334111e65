/*
 * Copies and moves files and folders between drives, one at a time or in batches that run within
 * the request or on a worker pool, and cancels pooled batches. Single requests and batches both go
 * through HandleResourceOperation, which reports failure as a status and exception pair instead of
 * throwing. SendResourceError turns such a pair into the HTTP answer, while ResourceErrCode turns
 * it into the short code listed per item in a batch notification. The pool and its operation table
 * are shared by requests under ops_mu_, and Shutdown takes the same lock to tear them down, after
 * which asynchronous batches are turned away.
 */
#include "internal/api/storagev1/resource_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/client_notifier.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/api/storagev1/errors.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/entries.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::storagev1 {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::HasCode;
using vask::errors::Kind;
using vask::http::router::Context;

// Inclusive limit: a batch of 20 pairs is accepted and one of 21 is refused.
constexpr int kMaxBatchPairs = 20;
constexpr std::string_view kActionCopy = "copy";
constexpr std::string_view kActionRename = "rename";

struct CopyMoveResourceReq {
  std::string destination;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("copyMoveResourceReq",
                              F("Destination", "Destination", &CopyMoveResourceReq::destination, "required"));
  }
};

struct SourceDestination {
  std::string src, dst;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("sourceDestination", F("Src", "Src", &SourceDestination::src),
                              F("Dst", "Dst", &SourceDestination::dst));
  }
};

struct ResourceBatchOperationReq {
  // Optional, so that a body without SrcDsts can be told apart from one with an empty list; the
  // empty list passes binding and is refused later by the batch size check.
  std::optional<std::vector<SourceDestination>> src_dsts;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("resourceBatchOperationReq",
                              F("SrcDsts", "SrcDsts", &ResourceBatchOperationReq::src_dsts, "required"));
  }
};

// Absent parameters and unlisted spellings count as false, so "yes" or "tRUE" turns nothing on and
// raises no error.
bool Flag(const std::map<std::string, std::string>& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return false;
  const auto& v = it->second;
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

std::string Param(const std::map<std::string, std::string>& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// The usual text forms of a UUID: 36 characters, 32 digits, in braces, or
// after "urn:uuid:".
std::optional<model::Uuid> ParseAnyUUID(std::string_view text) {
  // Uuid::Parse takes "urn:uuid:" before the dashed form only; here it may
  // stand, once, before any of the forms.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  // Without this test a doubled prefix would pass, since the first is cut off above and Parse
  // itself accepts one more before the dashed form.
  if (text.starts_with("urn:uuid:")) return std::nullopt;
  return model::Uuid::Parse(text);
}

// Keeps the cause as an exception rather than as text, because ResourceErrCode and
// SendResourceError later look for error codes with HasCode on what comes out of here.
Error Wrap(std::string_view context, const std::exception& e) { return Error(std::string(context), e); }

// True when the URL path lies in the caller's personal drive (its data,
// trash or snapshots).
bool NamesPersonalDrive(std::string_view url_path) {
  // For "trash/mydrive/a" the first cut gives "trash", the second gives "mydrive", and the result
  // is true. Just one leading "trash" or "snapshot" is skipped.
  zdpath::Segment seg = zdpath::CutFirstSegment(url_path);
  if (seg.first == "trash" || seg.first == "snapshot") seg = zdpath::CutFirstSegment(seg.rest);
  return seg.first == "mydrive";
}

// The error of a URL path that did not parse: a user whose profile names no
// pool has no personal drive, which is a drive not found; anything else the
// parser refused is a malformed path (400).
Error ParseFailure(const zdpath::ServicePaths& paths, std::string_view context, const std::string& username,
                   std::string_view url_path, const std::exception& e) {
  // The parse error alone does not tell a missing drive from a bad path, so the personal drive is
  // looked up again by name. The path it builds is dropped; what counts is whether the lookup
  // throws kNotFound. Other failures of the lookup are ignored and the original error is
  // classified below.
  if (NamesPersonalDrive(url_path)) {
    try {
      zdpath::NewPersonalDrivePathByName(paths, username);
    } catch (const std::exception& missing) {
      if (vask::errors::KindOf(missing) == Kind::kNotFound) {
        return Error(Kind::kNotFound, "personal drive not found", std::string(frame::kErrNotFound));
      }
    }
  }
  if (vask::errors::KindOf(e) == Kind::kInvalid) {
    return Error(Kind::kInvalid, std::string(context), e, std::string(frame::kErrInvalidPath));
  }
  return Wrap(context, e);
}

// Hands the failure to `f` as the exception it is.
template <class F>
void Visit(const std::exception_ptr& p, F&& f) {
  // Rethrowing is how the concrete exception type is recovered from the pointer. The pointer must
  // not be null, and the reference given to f must not be kept after f returns. Something not
  // derived from std::exception reaches f as an internal Error.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    f(e);
  } catch (...) {
    f(Error(Kind::kInternal, "statusResourceBatchOpError: unknown error"));
  }
}

std::string JoinedErrors(const std::vector<ResourceBatchFailure>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += "\n";
    // Visit cannot take a null pointer, so an entry without an exception gets a fixed text
    // instead.
    if (!f.error) {
      out += "statusResourceBatchOpError: unknown error";
      continue;
    }
    Visit(f.error, [&](const std::exception& e) { out += e.what(); });
  }
  return out;
}

bool IsCancelled(const vask::ctx::Context& ctx) { return ctx.Done(); }

// Widens what NFS clients left too narrow: the whole tree below the item
// (for at most 30 minutes), or the one folder (0770 when the NFS user owns
// it). The item is opened beneath its drive root, its last element not
// followed. Throws what it could not do.
void WidenForNFS(const zdpath::DriveFilePath& item, bool tree, std::uint32_t nfs_uid) {
  // The drive root is passed as "/" instead of its FilePath, the same convention
  // HandleResourceOperation uses when it looks for the source.
  const std::string rel = item.IsRootDir() ? std::string("/") : item.FilePath();
  if (tree) {
    // O_PATH yields a handle without needing read permission and works for files as well as
    // folders, which matters as the source may be either.
    auto fd = zdpath::OpenBeneath(item.RootDir(), rel, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    workarounds::CheckNFSPermissionAndChmodAllAt(fd.Get(), item.String(), std::chrono::minutes(30), nfs_uid);
    return;
  }
  // O_DIRECTORY makes the open fail when the item is not a folder, so the narrower widening cannot
  // be applied to a plain file.
  auto fd = zdpath::OpenBeneath(item.RootDir(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (auto failed = workarounds::WidenNFSUserFolder(fd.Get(), nfs_uid)) {
    throw Error(Kind::kInternal, fmt::format("{} {}", failed->step, item.String()));
  }
}

}  // namespace

// The first match wins, so an error that fits several tests gets the code of the earliest one.
// Access errors and unsupported actions have no entry of their own and come out as kCodeUnknown
// unless another test fits.
std::string ResourceErrCode(const std::exception& err) {
  if (HasCode(err, frame::kErrInvalidPath)) return std::string(kCodeInvalidPath);
  if (HasCode(err, frame::kErrNotFound)) return std::string(kCodeNotFound);
  if (osext::IsFileNameTooLongError(&err)) return std::string(kCodeFileNameTooLong);
  if (HasCode(err, frame::kErrInsufficientDiskQuota)) return std::string(kCodeInsufficientDiskQuota);
  return std::string(kCodeUnknown);
}

// ops_ is built from *pool_, so pool_ has to exist first. Members are initialised in the order the
// class declares them, not in the order written here, so pool_ must stay declared ahead of ops_.
ResourceAPIHandler::ResourceAPIHandler(ResourceDeps deps)
    : deps_(std::move(deps)),
      pool_(std::make_unique<drivefiles::WorkerPool>(50)),
      ops_(std::make_unique<batchops::AsyncOps>(*pool_, 50)) {}

ResourceAPIHandler::~ResourceAPIHandler() { Shutdown(); }

void ResourceAPIHandler::Shutdown() {
  // The pool cancels its operations and waits for them as it goes; no
  // batch starts afterwards.
  std::lock_guard lock(ops_mu_);
  // ops_ was given a reference to the pool, so it goes first. The lock is held while the pool
  // waits for its work, which means a running batch must not take ops_mu_, or both would wait
  // forever. A second call finds null pointers and does nothing, so the destructor may follow an
  // explicit Shutdown.
  ops_.reset();
  pool_.reset();
}

// One pool in state 2 is enough. A missing callback, a callback that throws and an empty list all
// count as not ready. When this returns false the answer has already been written, and the caller
// must just return.
bool ResourceAPIHandler::StorageReady(Context& c) const {
  std::vector<int> states;
  try {
    if (deps_.pool_states) states = deps_.pool_states();
  } catch (const std::exception&) {
  }
  for (int s : states) {
    if (s == 2) return true;
  }
  c.InternalError(frame::ErrStorageNotReady());
  return false;
}

// Returns the user's id and username, in that order. On nullopt a 403 has already been sent, so
// callers return without answering again.
std::optional<std::pair<std::string, std::string>> ResourceAPIHandler::User(Context& c) const {
  std::string id;
  try {
    auto user = frame::GetLoginUser(c.Req().context);
    // The id is checked here because CheckActionPermission later hands it to MustParse, which
    // expects a well-formed UUID.
    if (!user || !model::Uuid::Parse(user->unique_id)) throw frame::ErrAccess();
    id = user->unique_id;
  } catch (const std::exception&) {
    c.Forbidden();
    return std::nullopt;
  }
  try {
    if (!deps_.services) throw Error(Kind::kUnavailable, "no services");
    return std::make_pair(id, deps_.services->GetUserByID(id).username);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get username err: {}", e.what());
    c.Forbidden();
    return std::nullopt;
  }
}

void ResourceAPIHandler::CheckActionPermission(const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
                                               const std::string& action, const std::string& user_id,
                                               const std::string& username) const {
  if (action != kActionCopy && action != kActionRename) throw frame::ErrActionNotSupported();
  const auto& s = *src.GetDrivePath();
  const auto& d = *dst.GetDrivePath();
  // Nothing is written into a snapshot, and nothing is moved out of one.
  if (s.IsUSB() || d.IsUSB() || d.IsSnapshot() || (action == kActionRename && s.IsSnapshot())) {
    throw frame::ErrInvalidPath();
  }
  const auto uid = model::Uuid::MustParse(user_id);
  auto require = [&](const std::string& name, const model::Permission& p) {
    if (!deps_.services->CheckSharedDrivePermission(name, {p}, uid)) throw frame::ErrAccess();
  };
  // A drive that is not shared is matched by name: it has to carry the caller's own username.
  auto own = [&](const zdpath::DrivePath& drive) {
    if (drive.DriveName() != username) throw frame::ErrAccess();
  };
  // Copying leaves the source in place and so needs the view permission; a rename takes the item
  // away and needs delete.
  const auto& out_of = action == kActionCopy ? model::PermissionView : model::PermissionDelete;
  // Within one shared drive a single edit permission covers both ends, for copy and rename alike.
  // Between two shared drives the ends are checked apart: a rename from A to B needs delete on A
  // and upload on B.
  if (s.IsShared() && d.IsShared() && s.DriveName() == d.DriveName()) return require(s.DriveName(), model::PermissionEdit);
  if (s.IsShared()) {
    require(s.DriveName(), out_of);
  } else {
    own(s);
  }
  if (d.IsShared()) {
    require(d.DriveName(), model::PermissionUpload);
  } else {
    own(d);
  }
}

// The steps run in a fixed order: parse both paths, check permission, find the source, check
// quota, widen NFS modes, then copy or move. Whatever is thrown on the way ends up in the returned
// pair, so callers test the exception pointer and need no try block.
std::pair<int, std::exception_ptr> ResourceAPIHandler::HandleResourceOperation(
    const vask::ctx::Context& ctx, const std::string& username, const std::string& src_url, const std::string& dst_url,
    bool override, bool rename, const std::string& action, const std::string& user_id) const {
  try {
    if (!deps_.services || !deps_.files) throw Error(Kind::kUnavailable, "resources are not available");
    const auto by_id = deps_.services->DrivePathByIDFn();
    const zdpath::ServicePaths& paths = deps_.services->Paths();
    std::optional<zdpath::DriveFilePath> src, dst;
    try {
      src = shared::ParseURLPath(paths, username, src_url, by_id);
    } catch (const std::exception& e) {
      throw ParseFailure(paths, "invalid source path", username, src_url, e);
    }
    try {
      dst = shared::ParseURLPath(paths, username, dst_url, by_id);
    } catch (const std::exception& e) {
      throw ParseFailure(paths, "invalid destination path", username, dst_url, e);
    }
    try {
      CheckActionPermission(*src, *dst, action, user_id, username);
    } catch (const std::exception& e) {
      throw Wrap("invalid action permission", e);
    }
    // The source as its drive sees it: opened beneath the drive root.
    try {
      // The handle is closed at once; the call matters for whether it throws. Each failure to
      // open, whatever its cause, is reported as not found. Coming after the permission check, it
      // gives a caller without rights the access error rather than word on whether the item
      // exists.
      zdpath::OpenBeneath(src->RootDir(), src->IsRootDir() ? std::string("/") : src->FilePath(), O_PATH | O_NOFOLLOW);
    } catch (const std::exception&) {
      throw Error(fmt::format("source resource {}", src_url), frame::ErrNotFound());
    }
    try {
      deps_.services->CheckCopyMoveQuota(*src, *dst, action);
    } catch (const std::exception& e) {
      throw Wrap("quota check failed", e);
    }
    // Widening is best effort: a failure is logged and the copy or move still goes ahead. The
    // source gets its whole tree widened, while on the destination side just the parent folder is
    // touched.
    if (src->GetDrivePath()->IsShared()) {
      try {
        if (!deps_.services->CheckSharedDriveIsNFSIsolated(src->GetDrivePath()->DriveName())) {
          WidenForNFS(*src, true, deps_.nfs_user_id);
        }
      } catch (const std::exception& e) {
        deps_.log.Warnf("failed to change src folder/file ({}) permission before copy/move: {}", src->String(),
                        e.what());
      }
    }
    if (dst->GetDrivePath()->IsShared()) {
      const auto parent = dst->Dir();
      // An item placed directly in the drive root has the root as its parent, and the root's mode
      // is left alone.
      if (!parent.IsRootDir()) {
        try {
          if (!deps_.services->CheckSharedDriveIsNFSIsolated(dst->GetDrivePath()->DriveName())) {
            WidenForNFS(parent, false, deps_.nfs_user_id);
          }
        } catch (const std::exception& e) {
          deps_.log.Warnf("failed to change dst parent folder ({}) permission before copy/move: {}", parent.String(),
                          e.what());
        }
      }
    }
    const auto result = deps_.files->CopyOrMoveResource(
        ctx, username, src->String(), dst->String(),
        filebrowser::UpdateOpt{.action = action, .override = override, .rename = rename, .cow = false});
    // Here the file layer's own status travels with the error, unlike the catch block at the end,
    // which has no status to give.
    if (result.error) return {result.status, result.error};

    std::optional<zdpath::DriveFilePath> final_dst;
    try {
      // The path used from here on is the one the operation reports, not the requested dst. The
      // files are already in place by now, so a parse failure is logged and costs the thumbnail,
      // notification and journal steps, but the request still succeeds.
      final_dst = zdpath::ParseDriveFilePath(paths, result.destination);
    } catch (const std::exception& e) {
      deps_.log.Errorf("parse final destination path({}) failed: {}", result.destination, e.what());
    }
    if (final_dst && filebrowser::LookUpEntry(result.destination) == 0) {
      auto services = deps_.services;
      auto thumbs = deps_.thumbnails;
      const auto s = *src;
      const auto d = *final_dst;
      // The spawned tasks capture copies because src and final_dst are locals that end with this
      // call. They use a background context, so the end of the request does not cancel them, and
      // they handle the thumbnail before sending the notification.
      auto hook = batchops::NewThumbnailNotificationHook(deps_.attachments, d);
      if (action == kActionCopy) {
        services->Spawn([services, thumbs, s, d, hook] {
          if (thumbs) thumbs->Get(vask::ctx::Background(), d, hook);
          services->SendResCopyNotification(s, d);
        });
        if (deps_.journal) deps_.journal->ReportCopy(user_id, s.String(), d.String());
      } else {
        services->Spawn([services, thumbs, s, d, hook] {
          if (thumbs) thumbs->Move(vask::ctx::Background(), s, d, hook);
          services->SendResUpdateNotification(s, d);
        });
        if (deps_.journal) deps_.journal->ReportMove(user_id, s.String(), d.String());
      }
    }
    return {result.status, nullptr};
  } catch (...) {
    // Status 0 means that no HTTP status was chosen; SendResourceError then derives one from the
    // error's code.
    return {0, std::current_exception()};
  }
}

// Pairs run one after another, and a failed pair does not stop those after it. The first member of
// the result tells whether the batch was cut short; the second holds the failures gathered up to
// then.
std::pair<bool, std::vector<ResourceBatchFailure>> ResourceAPIHandler::HandleBatch(
    const vask::ctx::Context& ctx, const std::string& username, const std::vector<Pair>& pairs, bool override,
    bool rename, const std::string& action, const std::string& user_id) const {
  std::vector<ResourceBatchFailure> failures;
  for (const auto& p : pairs) {
    if (IsCancelled(ctx)) return {true, failures};
    auto [status, error] = HandleResourceOperation(ctx, username, p.src, p.dst, override, rename, action, user_id);
    if (!error) continue;
    // An error that appears once the context is done is put down to the cancellation and not
    // recorded. If the third of five pairs fails this way, the result is true with the failures of
    // the first two. A cancel that arrives while the last pair succeeds goes unnoticed and the
    // batch counts as finished.
    if (IsCancelled(ctx)) return {true, failures};
    std::string code;
    Visit(error, [&](const std::exception& e) { code = ResourceErrCode(e); });
    failures.push_back({p.src, error, code, status});
  }
  return {false, failures};
}

// Writes the complete answer, so callers must not write another. A recognised code decides the
// status even if the caller passed one, except for a name that is too long, which keeps the
// caller's status or falls back to 500.
void ResourceAPIHandler::SendResourceError(Context& c, int status, const std::exception& err) const {
  int answered = status;
  if (osext::IsFileNameTooLongError(&err)) {
    resp::Single out;
    out.type = std::string(resp::kSingle);
    out.err = resp::Error{.message = "file name too long",
                          .data = {},
                          .metadata = std::map<std::string, vask::meta::Any>{{"code", std::string(kCodeFileNameTooLong)}}};
    c.JSON(status == 0 ? 500 : status, std::move(out));
    answered = status == 0 ? 500 : status;
  } else if (HasCode(err, frame::kErrInvalidPath) || HasCode(err, frame::kErrActionNotSupported) ||
             HasCode(err, frame::kErrInvalidBatchSize)) {
    c.BadRequest(err);
    answered = 400;
  } else if (HasCode(err, frame::kErrNotFound)) {
    c.NotFound(err.what());
    answered = 404;
  } else if (HasCode(err, frame::kErrAccess) || HasCode(err, frame::kErrProhibited)) {
    c.Forbidden();
    // Quota errors are also answered with 403 but through their own branch, since there the
    // error's message is put in the body.
    answered = 403;
  } else if (HasCode(err, frame::kErrInsufficientDiskQuota)) {
    resp::Single out;
    out.type = std::string(resp::kSingle);
    out.err = resp::Error{.message = err.what(), .data = {}, .metadata = std::nullopt};
    c.JSON(403, std::move(out));
    answered = 403;
  } else if (status != 0) {
    // With no recognised code the caller's status is sent with a null body, as for the 409 and 429
    // of asynchronous batches; the error text goes to the log.
    c.JSON(status, vask::meta::Any(nullptr));
  } else {
    c.InternalError(frame::ErrInternal());
    answered = 500;
  }
  const std::string line = fmt::format("Request failed {} '{} {}': {}", answered, c.Req().method, c.Req().path,
                                       err.what());
  // The level follows the status really sent, not the one passed in: a status of 0 with a
  // not-found code is logged as a 404 warning.
  if (answered < 500) {
    deps_.log.Warnf("{}", line);
  } else {
    deps_.log.Errorf("{}", line);
  }
}

void ResourceAPIHandler::CopyOrMoveResource(Context& c) {
  if (!StorageReady(c)) return;
  auto user = User(c);
  if (!user) return;
  const auto params = vask::http::requests::ParseParams(c.Req());
  const std::string url_path = Param(params, "urlPath");
  const std::string action = Param(params, "action");
  const bool override = Flag(params, "override"), rename = Flag(params, "rename");
  CopyMoveResourceReq req;
  try {
    c.BindBody(req);
    // Binding requires a destination, and this also refuses one made of whitespace. Trim serves
    // the test alone; the text is passed on as received.
    if (vask::strings::Trim(req.destination).empty()) throw Error(Kind::kInvalid, "destination is blank");
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  deps_.log.Infof("patch resource by {}, path: {}, {}", user->first, url_path, req.destination);
  // The source comes from the urlPath parameter and gets a leading slash here, whereas the
  // destination is used as the body gives it.
  auto [status, error] = HandleResourceOperation(c.Req().context, user->second, "/" + url_path, req.destination,
                                                 override, rename, action, user->first);
  if (error) return Visit(error, [&](const std::exception& e) { SendResourceError(c, status, e); });
  c.JSON(status == 0 ? 200 : status, vask::meta::Any(nullptr));
}

void ResourceAPIHandler::OperateBatchResources(Context& c) {
  if (!StorageReady(c)) return;
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto user = User(c);
  if (!user) return;
  const std::string action = Param(params, "action");
  const bool override = Flag(params, "override"), rename = Flag(params, "rename");
  const std::string async_text = Param(params, "asyncId");
  model::Uuid async_id;
  if (!async_text.empty()) {
    auto parsed = ParseAnyUUID(async_text);
    if (!parsed) return c.BadRequest(Error(Kind::kInvalid, std::string(kErrAsyncIDNotUUID)));
    // Without an asyncId the variable keeps its default value, and the nil test below then picks
    // the mode that runs within the request.
    async_id = *parsed;
  }
  ResourceBatchOperationReq req;
  try {
    c.BindBody(req);
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  // Relies on BindBody having thrown when SrcDsts is missing, as its "required" rule asks; the
  // optional is not tested again.
  const auto& list = *req.src_dsts;
  if (list.empty() || list.size() > kMaxBatchPairs) {
    deps_.log.Warnf("invalid request body: {}", frame::ErrInvalidBatchSize().what());
    return SendResourceError(c, 0, frame::ErrInvalidBatchSize());
  }
  std::vector<Pair> pairs;
  pairs.reserve(list.size());
  for (const auto& p : list) pairs.push_back({p.src, p.dst});

  if (async_id.IsNil()) {
    deps_.log.Infof("operate batch resources by {}, total source destination pair count: {}", user->first,
                    pairs.size());
    auto [cancelled, failures] =
        HandleBatch(c.Req().context, user->second, pairs, override, rename, action, user->first);
    if (cancelled) {
      deps_.log.Warnf("resource batch operations got canceled, errors: {}", JoinedErrors(failures));
      return c.JSON(408, vask::meta::Any(nullptr));
    }
    if (failures.empty()) return c.Ok();
    deps_.log.Errorf("copy/move operations failed ({}/{}): {}", failures.size(), pairs.size(),
                     JoinedErrors(failures));
    // A pair adds at most one failure, so equal counts mean that nothing succeeded, and the first
    // failure answers for the whole batch. With 2 failures out of 5 the answer is 207 with
    // totalCnt 5 and failedCnt 2. A batch of one pair can therefore not end in 207.
    if (failures.size() == pairs.size()) {
      const int status = failures.front().status;
      return Visit(failures.front().error, [&](const std::exception& e) { SendResourceError(c, status, e); });
    }
    resp::Single out;
    out.type = std::string(resp::kSingle);
    out.data = vask::meta::Any(std::map<std::string, vask::meta::Any>{
        {"totalCnt", static_cast<std::int64_t>(pairs.size())}, {"failedCnt", static_cast<std::int64_t>(failures.size())}});
    return c.JSON(207, std::move(out));
  }

  // The parsed id is written back in one standard form, as it is on cancel, so a batch started
  // with one spelling of the UUID can be stopped with another.
  const std::string id = async_id.String();
  deps_.log.Infof("operate batch resources by {} in async mode, asyncID: {}, total source destination pair count: {}",
                  user->first, id, pairs.size());
  const std::string user_id = user->first, username = user->second;
  // Starts as kBusy so that, once Shutdown has cleared ops_, the request falls through to the 429
  // answer.
  batchops::AsyncOps::Start started = batchops::AsyncOps::Start::kBusy;
  try {
    std::lock_guard lock(ops_mu_);
    // The task outlives the request, so it copies its data and does not touch c. It does hold
    // this, which depends on Shutdown waiting for the pool while the handler's members still
    // exist.
    if (ops_) started = ops_->Run(id, user_id, [this, id, user_id, username, pairs, override, rename, action](std::stop_token st) {
      // The stop token is what links Cancel to the work: HandleBatch sees the context as done and
      // stops before the next pair.
      auto ctx = vask::ctx::Background().WithStopToken(st);
      auto [cancelled, failures] = HandleBatch(ctx, username, pairs, override, rename, action, user_id);
      // A cancelled batch returns here, so no completion notification is sent for it.
      if (cancelled) {
        deps_.log.Warnf("async resource batch operations({}) got canceled, errors: {}", id, JoinedErrors(failures));
        return;
      }
      if (!failures.empty()) {
        deps_.log.Errorf("copy/move async operations failed({}/{}): {}", failures.size(), pairs.size(),
                         JoinedErrors(failures));
      }
      if (!deps_.notifier) {
        deps_.log.Infof("no notification manager, completion of {} not sent", id);
        return;
      }
      std::vector<shared::BatchFailure> failed;
      // The notification goes out after full success too, then with an empty failure list.
      for (const auto& f : failures) failed.push_back({f.url_path, f.error_code});
      deps_.notifier->Notify(shared::NewResBatchOperationNotification(
          user_id, id, static_cast<std::int64_t>(pairs.size()), failed));
    });
  } catch (const std::exception& e) {
    return SendResourceError(c, 500, Wrap("add worker", e));
  }
  if (started == batchops::AsyncOps::Start::kExists) {
    return SendResourceError(c, 409, Error(Kind::kConflict, fmt::format("entry {} already exists", id)));
  }
  if (started == batchops::AsyncOps::Start::kBusy) {
    return SendResourceError(c, 429, Error(Kind::kUnavailable, "add worker: busy"));
  }
  // 202 says that the batch was taken on, not that it is done; its outcome is sent through the
  // notifier.
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.data = vask::meta::Any(std::string("Accepted"));
  c.JSON(202, std::move(out));
}

void ResourceAPIHandler::CancelResourceBatchOperation(Context& c) {
  std::string user_id;
  {
    auto user = frame::GetLoginUser(c.Req().context);
    if (!user || !model::Uuid::Parse(user->unique_id)) return c.Forbidden();
    user_id = user->unique_id;
  }
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto parsed = ParseAnyUUID(Param(params, "asyncId"));
  // The nil id is refused because a batch given that id runs within its request and is not entered
  // in ops_.
  if (!parsed || parsed->IsNil()) return c.BadRequest(Error(Kind::kInvalid, std::string(kErrAsyncIDNotUUID)));
  const std::string id = parsed->String();
  deps_.log.Infof("cancel batch resources operation by {} in async mode, asyncID: {}", user_id, id);
  // Only the user who started a batch can stop it; for anyone else it is
  // not there.
  bool cancelled = false;
  {
    std::lock_guard lock(ops_mu_);
    // False covers an unknown id, another user's batch and a handler already shut down; all three
    // get the same 404.
    cancelled = ops_ && ops_->Cancel(id, user_id);
  }
  if (cancelled) return c.Ok();
  SendResourceError(c, 404, Error(fmt::format("batch resources op asyncID: {}", id), frame::ErrNotFound()));
}

}  // namespace sundrel::api::storagev1

// The snapshot routes of personal and shared drives: the common frame,
// listing, taking, renaming and locking, deletion, the error answers, and the
// deletion status.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "internal/api/frame/errors.h"
#include "internal/api/frame/base.h"
#include "internal/api/snapshotapi/events.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/model/task_run.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "proto/sysevent/settings_snapshots.pb.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::snapshotapi {
namespace {

namespace resp = vask::http::responses;
namespace ifc = snapshot::interfaces;
namespace errs = snapshot::errors;
using vask::errors::Error;
using vask::http::router::Context;

// The body of a take. Neither field carries a "required" rule, so each has a default to fall back
// on: an empty description and an unlocked snapshot.
struct TakeSnapshotReq {
  std::string description;
  bool locked = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = TakeSnapshotReq;
    return vask::meta::Record("takeSnapshotReq", F("Description", "description", &R::description, "max=40"),
                              F("Locked", "locked", &R::locked));
  }
};

// Both fields are optionals so that a field the client left out stays apart from one it sent
// empty; Update hands them on in that form.
struct UpdateSnapshotReq {
  // The record sets no rule for the name. ValidateSnapshotName checks it in Update's `bind`, after
  // the body has been read.
  std::optional<std::string> name;
  std::optional<std::string> description;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = UpdateSnapshotReq;
    return vask::meta::Record("updateSnapshotReq", F("Name", "name", &R::name),
                              F("Description", "description", &R::description, "omitempty,max=40"));
  }
};

// A plain bool, unlike the optionals of updateSnapshotReq: the lock is the one thing this route
// changes, so UpdateLock passes the value on without asking whether it was sent.
struct UpdateSnapshotLockReq {
  bool locked = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = UpdateSnapshotLockReq;
    return vask::meta::Record("updateSnapshotLockReq", F("Locked", "locked", &R::locked));
  }
};

// The name rules of a renamed snapshot, in their order.
void ValidateSnapshotName(const std::string& name) {
  // Looks for the first character that is not white space, so "" and " \t" both count as empty. A
  // name such as "a b" passes here and is refused by the next check for its space.
  const auto first = name.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) throw Error(vask::errors::Kind::kInvalid, "snapshot name cannot be empty");
  if (name.find_first_of("/@# ") != std::string::npos) {
    throw Error(vask::errors::Kind::kInvalid, "snapshot name cannot contain '/', '@', '#', or space");
  }
  // The range runs from '!' (0x21) to '~' (0x7E), which leaves out control characters, DEL and
  // bytes above 0x7F. "a\tb" gets through the two checks above and stops here. Being static, the
  // pattern is compiled on the first call and then reused.
  static const std::regex printable("^[!-~]+$");
  if (!std::regex_match(name, printable)) {
    throw Error(vask::errors::Kind::kInvalid, "snapshot name contains invalid characters");
  }
}

// Checks a hook of Deps and returns the same reference, so the call can follow in one expression.
// An unset hook becomes an exception inside the caller's try and is handled there like a failure
// of the hook itself. `f` has to outlive the returned reference.
template <class F>
const F& Need(const F& f, const char* what) {
  if (!f) throw Error(vask::errors::Kind::kUnavailable, std::string(what) + " is not available");
  return f;
}

// The default text form of a time: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string TimeText(model::Time t) {
  // floor rounds towards the past, which keeps the remainder non-negative before 1970 as well:
  // half a second before the epoch gives -1 s and 500000000 ns, where truncation would give a
  // negative fraction.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r breaks the time down in UTC, matching the fixed suffix below, and writes to the local
  // `tm` instead of a buffer shared between threads.
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Whole seconds get no fraction at all. Otherwise the nanoseconds are padded to nine digits
  // before the zeros at the end are cut: 120000000 gives ".12" and 5000 gives ".000005". Without
  // the padding, 5000 would read as ".5".
  if (ns > 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// Reads the "force" query parameter of the routes that delete many snapshots. Without it the
// result is false and WithForce stays out of the options.
bool ForceOf(Context& c) {
  auto params = vask::http::requests::ParseParams(c.Req());
  return frame::ParseOptionalBool(params, "force", false);
}

}  // namespace

// Turns a failure of the snapshot layer into an answer by its error code. Refusals under a rule,
// such as retention or limits, become 403 with their text, then come not found and duplicate or
// concurrent requests. Whatever is left is answered with a general error that drops the original
// text, so callers log `err` before they call this.
void SendSnapshotError(Context& c, const std::exception& err) {
  using vask::errors::HasCode;
  if (HasCode(err, errs::kCodeFailedRetentionCond) || HasCode(err, errs::kCodeLimitExceeded) ||
      HasCode(err, errs::kCodeTotalLimitReached) || HasCode(err, errs::kCodePaused) ||
      HasCode(err, errs::kCodePausedAlready)) {
    // The answer is put together by hand because Forbidden() is given no text, and here the client
    // should learn which rule refused the request.
    resp::Single out;
    out.type = std::string(resp::kSingle);
    out.err = resp::Error{.message = err.what()};
    return c.JSON(403, out);
  }
  if (HasCode(err, errs::kCodeNotFound)) return c.NotFound(err.what());
  if (HasCode(err, errs::kCodeDuplicateKey) || HasCode(err, errs::kCodeConcurrent)) return c.DuplicatedResource(err);
  c.InternalError(errs::ErrOperationFailed());
}

namespace {

// The drive a route addresses, once the frame has run.
struct Drive {
  // The authenticated user of the request. On personal routes this is also the owner of the drive.
  Uuid caller;
  std::string name;  // the user name or the shared drive's name
  Uuid snapshot_id;  // nil when the route names none
  // Set in each Drive that RunFrame returns, since a null controller is refused there. The routes
  // therefore use it without a check of their own.
  std::shared_ptr<ifc::DriveController> controller;
};

// What a route adds to the frame.
struct FrameSteps {
  bool route_snapshot = false;           // "snapshotId" is a route value
  // A pointer, because the id does not exist yet when the steps are put together. RunFrame reads
  // it after `bind` has run, so the string must live until RunFrame returns.
  const std::string* new_snapshot_id{};  // a take: the new snapshot's id, drawn by `bind`
  std::function<bool(Context&)> bind;    // reads the body; false after answering
  // Has no effect on shared drives, whose body is read right after the manager check in either
  // case.
  bool bind_after_user = false;          // personal drives: the body after the user lookup
  std::string log;                       // the information line's operation
};

const char* DriveWord(bool shared) { return shared ? "shared drive" : "personal drive"; }

// The steps every route of a drive runs before its own work; none after
// answering.
std::optional<Drive> RunFrame(const Deps& deps, Context& c, bool shared, const FrameSteps& steps) {
  // An empty result means the request is finished and the route just returns. The order decides
  // which error a client sees when several apply: route id, caller, manager right for shared
  // drives, body, user name for personal drives, path, controller.
  Drive d;
  auto& vars = c.Req().vars;
  const std::string drive_name = shared ? vars["sharedDriveName"] : std::string();
  if (steps.route_snapshot) {
    try {
      // MustParse runs after the value has been checked, and both share one try, so a missing id
      // and a malformed one get the same bad request answer.
      frame::ParseRequiredUUID(frame::Params(vars.begin(), vars.end()), "snapshotId");
      d.snapshot_id = Uuid::MustParse(vars["snapshotId"]);
    } catch (const std::exception&) {
      c.BadRequest(frame::ErrInvalidValue());
      return std::nullopt;
    }
  }
  try {
    // ParseAuthUser receives the whole context rather than the request alone, and the catch below
    // adds no answer of its own.
    d.caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string id_text = steps.route_snapshot ? " " + d.snapshot_id.String() : std::string();
  // A shared drive needs a manager, while a personal drive belongs to the caller and needs no such
  // check. The check comes before the body is read and before the drive is touched, so others are
  // refused without learning whether the drive exists.
  if (shared) {
    deps.log.Infof("{}{} of shared drive {}, userID: {}", steps.log, id_text, drive_name, d.caller.String());
    bool manager = false;
    try {
      // A missing hook and a failed check both end in an internal error, so a caller whose right
      // could not be settled does not get further.
      manager = Need(deps.check_manager, "manager check")(d.caller);
    } catch (const std::exception& e) {
      deps.log.Errorf("check manager err: {}", e.what());
      c.InternalError(e);
      return std::nullopt;
    }
    if (!manager) {
      c.Forbidden();
      return std::nullopt;
    }
    d.name = drive_name;
  } else {
    deps.log.Infof("{}{} of personal drive, userID: {}", steps.log, id_text, d.caller.String());
  }
  // The body is read here, or below once the user name is known. The difference shows if both
  // steps fail on a personal drive: Update then answers with the body's error, UpdateLock with the
  // lookup's.
  if (steps.bind && (shared || !steps.bind_after_user) && !steps.bind(c)) return std::nullopt;
  if (!shared) {
    try {
      // The path of a personal drive is built from the user name, while the request carries just
      // the user's id, hence this lookup.
      d.name = Need(deps.user_by_id, "user lookup")(d.caller.String()).username;
    } catch (const std::exception& e) {
      deps.log.Errorf("failed to get username: {}", e.what());
      c.InternalError(e);
      return std::nullopt;
    }
    if (steps.bind && steps.bind_after_user && !steps.bind(c)) return std::nullopt;
  }
  // This has to follow `bind`, which fills in the id of a new snapshot. Listing and deleting all
  // snapshots end with an empty text, which the default path functions read as the drive's
  // snapshots as a whole.
  const std::string snapshot_text = steps.route_snapshot   ? d.snapshot_id.String()
                                    : steps.new_snapshot_id ? *steps.new_snapshot_id
                                                            : std::string();
  // The optional lets the helper be built inside the try and still be used after it.
  std::optional<model::drivepath::PathHelper> helper;
  try {
    // The path functions refuse a name or id by throwing. The client gets a plain 403, and the log
    // names the caller.
    helper = shared ? deps.shared_drive_path(d.name, snapshot_text) : deps.my_drive_path(d.name, snapshot_text);
  } catch (const std::exception&) {
    deps.log.Warnf("user ({}) tries to access invalid path", d.caller.String());
    c.Forbidden();
    return std::nullopt;
  }
  try {
    // A missing manager and a null controller are turned into exceptions so that they share the
    // catch below with errors of the call itself, which SendSnapshotError then maps.
    if (!deps.controllers) throw Error(vask::errors::Kind::kUnavailable, "snapshot manager is not available");
    d.controller = deps.controllers->DriveController(*helper);
    if (!d.controller) throw errs::ErrOperationFailed();
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get drive controller: {}", e.what());
    SendSnapshotError(c, e);
    return std::nullopt;
  }
  return d;
}

}  // namespace

// Looks up a user for a route and answers for it on failure: an empty result means the answer is
// written. Whatever goes wrong counts as an internal error, in contrast to TargetUserOrAnswer,
// which tells apart mistakes in the id.
std::optional<model::User> UserByIDOrAnswer(Context& c, const Deps& deps, const std::string& id) {
  try {
    return Need(deps.user_by_id, "user lookup")(id);
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get username: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
}

// For a user id the client has chosen, so a bad id is the client's mistake: an unknown user
// answers 404 and an invalid id is passed on through ThrownError. An empty result means the answer
// is written.
std::optional<model::User> TargetUserOrAnswer(Context& c, const Deps& deps, const std::string& id) {
  try {
    return Need(deps.user_by_id, "user lookup")(id);
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get username: {}", e.what());
    // The look-up refuses a user that does not exist as access prohibited.
    if (vask::errors::HasCode(e, frame::kErrAccess)) {
      // The error code is tested before the kind, so an access refusal answers 404 whatever its
      // kind is.
      c.NotFound("user not found");
    } else if (vask::errors::KindOf(e) == vask::errors::Kind::kInvalid) {
      c.ThrownError(e);
    } else {
      c.InternalError(e);
    }
    return std::nullopt;
  }
}

namespace {
// A drive name or snapshot id that is one path element.
bool OneElement(const std::string& s) {
  // The name is joined to "/snapshot/shared/", where ".." would lead up to "/snapshot" and a slash
  // would reach into another folder. A zero byte would cut the path short in system calls that
  // take C strings.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}
}  // namespace

// Without a snapshot id the helper addresses the drive's snapshots as a
// whole (the helpers of one snapshot need its id).
void FillDefaultPaths(Deps& deps) {
  // Path functions that were set beforehand are kept. The defaults copy `root_dir` but hold the
  // service paths as a pointer, so that object must outlive them. A null pointer goes unnoticed
  // until a path is asked for, when ServicePathsOf throws.
  if (!deps.my_drive_path) {
    deps.my_drive_path = [root_dir = deps.root_dir, paths = deps.service_paths](const std::string& username,
                                                                                const std::string& snapshot_id) {
      if (snapshot_id.empty()) {
        // Without a name the helper would not point at one user's drive, so the call is refused
        // and RunFrame answers 403.
        if (username.empty()) throw frame::ErrInvalidPath();
        return model::drivepath::NewPathHelper(ServicePathsOf(paths), root_dir, username, "/snapshot/mydrive");
      }
      return model::drivepath::NewPathHelperFromMyDriveSnapshot(ServicePathsOf(paths), username, snapshot_id, "");
    };
  }
  if (!deps.shared_drive_path) {
    deps.shared_drive_path = [root_dir = deps.root_dir, paths = deps.service_paths](const std::string& name,
                                                                                    const std::string& snapshot_id) {
      if (snapshot_id.empty()) {
        if (!OneElement(name)) throw frame::ErrInvalidPath();
        // A shared drive has no user, so the user argument stays empty and the name becomes part
        // of the path: "team" gives "/snapshot/shared/team". That is why the name must be a single
        // element.
        return model::drivepath::NewPathHelper(ServicePathsOf(paths), root_dir, "", "/snapshot/shared/" + name);
      }
      return model::drivepath::NewPathHelperFromSharedDriveSnapshot(ServicePathsOf(paths), name, snapshot_id, "");
    };
  }
}

// Lets the path functions take a reference without each testing for null. The exception ends up in
// the catch around the path step of the calling route.
const zdpath::ServicePaths& ServicePathsOf(const zdpath::ServicePaths* paths) {
  if (!paths) throw vask::errors::Internal("no service paths");
  return *paths;
}

// The defaults are filled into the member, not into the parameter, which has been moved from by
// then.
SnapshotAPI::SnapshotAPI(Deps deps) : deps_(std::move(deps)) {
  FillDefaultPaths(deps_);
}

// Takes ownership of the message. If no receiver is set, the event is dropped and the message is
// freed on return.
void SnapshotAPI::Report(model::SysEvent event, std::unique_ptr<google::protobuf::Message> message) const {
  if (deps_.report) deps_.report(std::move(event), std::move(message));
}

// Paging is read after the frame has run, so a caller without access is refused before a bad limit
// or offset is reported.
void SnapshotAPI::List(Context& c, bool shared) const {
  auto d = RunFrame(deps_, c, shared, {.log = "get snapshots"});
  if (!d) return;
  std::int64_t offset = 0, limit = 0;
  try {
    auto params = vask::http::requests::ParseParams(c.Req());
    offset = frame::ParseOptionalInt(params, "offset", 0);
    limit = frame::ParseOptionalInt(params, "limit", 0);
    // The cap depends on the kind of drive. A request without a limit passes 0 on to the
    // controller.
    if (limit > (shared ? kSharedDriveListLimit : kPersonalDriveListLimit)) throw frame::ErrInvalidLimit();
    // The offset is parsed as 64 bits but handed over as int. 2147483648 is refused here instead
    // of turning into a different number in the cast below.
    if (offset > std::numeric_limits<int>::max()) throw frame::ErrInvalidOffset();
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  ifc::Pagination page;
  std::vector<model::Snapshot> snapshots;
  try {
    // The controller gets the address of `page`, and the paging in the answer is taken from there,
    // including the total, which the request cannot supply.
    snapshots = d->controller->GetSnapshots(c.Req().context, &page,
                                            {ifc::WithPagination(static_cast<int>(offset), static_cast<int>(limit))});
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get snapshots of {} {}: {}", DriveWord(shared), d->name, e.what());
    return SendSnapshotError(c, e);
  }
  // Building the answer has its own try: by now the snapshots have been read, so a failure here is
  // an internal error and not one of the snapshot codes.
  try {
    auto out = resp::NewCollectionResponse(snapshots, resp::kDetail);
    out.SetPaging(static_cast<std::uint32_t>(page.offset), static_cast<std::uint32_t>(page.limit),
                  static_cast<std::uint32_t>(page.total));
    c.JSON(200, out);
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// Checks the storage first, then runs the frame, whose `bind` prepares the snapshot, and at last
// starts the take with a callback that spreads the result. The client is answered when the
// controller call returns; notifications, journal and events belong to the callback.
void SnapshotAPI::Take(Context& c, bool shared) const {
  std::vector<int> states;
  try {
    if (deps_.pool_states) states = deps_.pool_states();
  } catch (const std::exception& e) {
    deps_.log.Errorf("get storage pool states: {}", e.what());
  }
  // One pool in state 2 is enough. If the lookup is unset or fails, the list stays empty and the
  // request ends with this same answer.
  if (std::find(states.begin(), states.end(), 2) == states.end()) return c.InternalError(frame::ErrStorageNotReady());

  model::Snapshot snapshot;
  std::string new_id;
  FrameSteps steps{.new_snapshot_id = &new_id, .log = "take snapshot"};
  // Captures locals by reference, which works because RunFrame calls it before returning.
  // `snapshot` and `new_id` can be relied on once RunFrame has returned a drive.
  steps.bind = [&](Context& ctx) {
    TakeSnapshotReq req;
    try {
      ctx.BindBody(req);
    } catch (const std::exception& e) {
      ctx.BadRequest(e);
      return false;
    }
    try {
      // The id is drawn here and not left to the controller, because the path helper that leads to
      // the controller already needs it.
      snapshot.basic.id = Uuid::NewRandom();
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to gen snapshot from req body: {}", e.what());
      ctx.InternalError(e);
      return false;
    }
    // RunFrame reads this string through `new_snapshot_id` right after `bind`. Left empty, the
    // path would address all snapshots of the drive.
    new_id = snapshot.basic.id.String();
    snapshot.description = req.description;
    snapshot.locked = req.locked;
    return true;
  };
  auto d = RunFrame(deps_, c, shared, steps);
  if (!d) return;

  ifc::Callback done;
  if (shared) {
    Uuid drive_id;
    try {
      // The id is fetched before the take starts, so an unknown drive answers 404 with nothing
      // taken, and the callback needs no lookup for it.
      drive_id = Need(deps_.shared_drive_id, "shared drive lookup")(d->name);
    } catch (const std::exception& e) {
      if (vask::errors::KindOf(e) == vask::errors::Kind::kNotFound) {
        return c.NotFound(fmt::format("shared drive {} not found", d->name));
      }
      deps_.log.Errorf("failed to get ID of shared drive {}: {}", d->name, e.what());
      return c.InternalError(Error(vask::errors::Kind::kInternal, "failed to get ID of shared drive " + d->name));
    }
    // Copies what it needs instead of referring to the request or to locals of Take, so it does
    // not depend on them when it runs. `this` is the exception: the API object must still be
    // there.
    done = [this, caller = d->caller, snapshot, drive_id, name = d->name](
               const std::exception_ptr& err, const std::vector<model::Snapshot>& snapshots) {
      // When the controller hands over no snapshot, the requested one stands in, so a notification
      // about a failure still carries the id and the description.
      const model::Snapshot& taken = snapshots.empty() ? snapshot : snapshots.front();
      const std::string code = errs::ToErrCode(err);
      // Notification and journal come before the directory lookup. If that lookup fails, the
      // system event is all that is lost. Both run whether or not `err` is set.
      if (deps_.notify_shared_take) deps_.notify_shared_take(caller, model::SharedDriveSnapshot{taken, drive_id, name}, code);
      if (deps_.journal_take) {
        deps_.journal_take(caller.String(), drive_id.String(), taken.basic.id.String(), taken.basic.created_at, true);
      }
      model::NosUser user;
      try {
        user = Need(deps_.directory_user, "directory")(caller);
      } catch (const std::exception& e) {
        deps_.log.Errorf("get user {} for take snapshot events failed: {}", caller.String(), e.what());
        return;
      }
      // The event builder wants a SharedDrive, which is put together from the captured id and name
      // without loading the drive again.
      model::SharedDrive drive;
      drive.basic.id = drive_id;
      drive.name = name;
      // Success and failure use different messages. The first lists the snapshot and names the
      // caller as performer, the second has an empty list and names the caller as target user.
      if (!err) {
        auto m = std::make_unique<sysevent::SnapshotCreatedV1>();
        m->mutable_data()->set_user(user.Name());
        m->mutable_data()->set_drive(name);
        m->mutable_panel_data()->mutable_performedby()->set_id(caller.String());
        m->mutable_panel_data()->mutable_drive()->set_id(drive_id.String());
        Report(systemevent::GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotTaken", {taken}, user, drive,
                                                           events::FileSystemTypeOf(deps_)),
               std::move(m));
      } else {
        auto m = std::make_unique<sysevent::SnapshotCreationFailedV1>();
        m->mutable_data()->set_user(user.Name());
        m->mutable_data()->set_drive(name);
        m->mutable_panel_data()->mutable_targetuser()->set_id(caller.String());
        m->mutable_panel_data()->mutable_drive()->set_id(drive_id.String());
        Report(systemevent::GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotGenerationFailed", {}, user, drive,
                                                           events::FileSystemTypeOf(deps_)),
               std::move(m));
      }
    };
  } else {
    // The caller owns the drive and so appears as both recipient and owner. The notification is
    // sent before the drive id is looked up, so a failed lookup costs just the journal entry. No
    // system event is reported for personal drives.
    done = [this, caller = d->caller, snapshot, username = d->name](const std::exception_ptr& err,
                                                                     const std::vector<model::Snapshot>& snapshots) {
      const model::Snapshot& taken = snapshots.empty() ? snapshot : snapshots.front();
      if (deps_.notify_personal_take) {
        deps_.notify_personal_take(caller, model::PersonalDriveSnapshot{taken, caller, username},
                                   errs::ToErrCode(err));
      }
      std::string drive_id;
      try {
        drive_id = Need(deps_.user_drive_id, "drive lookup")(caller.String());
      } catch (const std::exception& e) {
        deps_.log.Errorf("get user drive for take snapshot activity failed {}: {}", caller.String(), e.what());
        return;
      }
      if (deps_.journal_take) {
        deps_.journal_take(caller.String(), drive_id, taken.basic.id.String(), taken.basic.created_at, false);
      }
    };
  }
  try {
    // An exception from this call is answered to the client. A failure that reaches `done` instead
    // shows up in the notification and in the shared drive's event, not in this response.
    d->controller->TakeSnapshot(c.Req().context, model::kTriggerManual, snapshot, {ifc::WithCallback(done)});
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to take snapshot of {} {}: {}", DriveWord(shared), d->name, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

namespace {
// Runs the frame (whose `bind` fills `update`), then applies `update` to the
// route's snapshot; `what` names the change in the error log.
void RunUpdate(const Deps& deps, Context& c, bool shared, const FrameSteps& steps,
               const model::SnapshotUpdate& update, const char* what) {
  // `update` is still unset when the function is entered, as `bind` fills it during this call. It
  // must be the very object `bind` writes to; a copy made earlier would carry no change.
  auto d = RunFrame(deps, c, shared, steps);
  if (!d) return;
  try {
    d->controller->UpdateSnapshot(c.Req().context, d->snapshot_id, update);
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to {} of {} {}: {}", what, DriveWord(shared), d->name, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}
}  // namespace

void SnapshotAPI::Update(Context& c, bool shared) const {
  model::SnapshotUpdate update;
  FrameSteps steps{.route_snapshot = true, .log = "update snapshot"};
  steps.bind = [&](Context& ctx) {
    UpdateSnapshotReq req;
    try {
      ctx.BindBody(req);
      // Shares the try with the body, so a refused name answers as a bad request too. A body
      // without a name skips the check.
      if (req.name) ValidateSnapshotName(*req.name);
    } catch (const std::exception& e) {
      ctx.BadRequest(e);
      return false;
    }
    // Absent fields stay absent: a body with nothing but a description leaves `update.name` unset.
    update.name = req.name;
    update.description = req.description;
    return true;
  };
  RunUpdate(deps_, c, shared, steps, update, "update snapshot");
}

void SnapshotAPI::UpdateLock(Context& c, bool shared) const {
  model::SnapshotUpdate update;
  FrameSteps steps{.route_snapshot = true, .bind_after_user = true, .log = "update snapshot lock"};
  steps.bind = [&](Context& ctx) {
    UpdateSnapshotLockReq req;
    try {
      ctx.BindBody(req);
    } catch (const std::exception& e) {
      ctx.BadRequest(e);
      return false;
    }
    // Name and description are left unset in `update`, so the lock is all that this route asks the
    // controller to change.
    update.locked = req.locked;
    return true;
  };
  RunUpdate(deps_, c, shared, steps, update, "update snapshot lock");
}

snapshot::interfaces::Callback SnapshotAPI::SharedDeletionEvents(const Uuid& caller,
                                                                 const std::string& drive_name) const {
  // The file system type is read once, when the callback is built, and copied into the lambda,
  // which makes the time text of each deleted snapshot from its creation time and its name.
  return events::SharedDriveRemovals<sysevent::SnapshotDeletedV2>(
      deps_, caller, drive_name, [fs_type = events::FileSystemTypeOf(deps_)](const model::Snapshot& s) {
        return systemevent::GetSnapshotTimestampTextFromTimeAndName(fs_type, s.basic.created_at, s.name);
      });
}

void SnapshotAPI::DeleteOne(Context& c, bool shared) const {
  auto d = RunFrame(deps_, c, shared, {.route_snapshot = true, .log = "delete snapshot"});
  if (!d) return;
  ifc::Options options;
  // The callback that reports deletions is added for shared drives. On a personal drive the owner
  // deletes their own snapshot, and no event is reported.
  if (shared) options.push_back(ifc::WithCallback(SharedDeletionEvents(d->caller, d->name)));
  try {
    d->controller->DeleteSnapshot(c.Req().context, d->snapshot_id, options);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to delete snapshot of {} {}: {}", DriveWord(shared), d->name, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

void SnapshotAPI::DeleteAll(Context& c, bool shared) const {
  // Read before the frame, so the parameter is parsed even if the request is refused afterwards.
  const bool force = ForceOf(c);
  auto d = RunFrame(deps_, c, shared, {.log = "delete snapshots"});
  if (!d) return;
  ifc::Options options;
  if (shared) options.push_back(ifc::WithCallback(SharedDeletionEvents(d->caller, d->name)));
  if (force) options.push_back(ifc::WithForce());
  try {
    d->controller->DeleteSnapshots(c.Req().context, options);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to delete snapshots of {} {}: {}", DriveWord(shared), d->name, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

void SnapshotAPI::DeleteUserSnapshots(Context& c) const {
  // Works on the drive of the user named in the route, while RunFrame would take the caller's own,
  // so the steps are spelled out here. The manager check precedes the lookup of the target: others
  // get 403 whether or not that user exists.
  auto& vars = c.Req().vars;
  Uuid target_id;
  try {
    frame::ParseRequiredUUID(frame::Params(vars.begin(), vars.end()), "userId");
    target_id = Uuid::MustParse(vars["userId"]);
  } catch (const std::exception&) {
    return c.BadRequest(frame::ErrInvalidValue());
  }
  const bool force = ForceOf(c);
  Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return;
  }
  deps_.log.Infof("delete snapshots of personal drive of user {}, authUserID: {}", target_id.String(),
                  caller.String());
  bool manager = false;
  try {
    manager = Need(deps_.check_manager, "manager check")(caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    return c.InternalError(e);
  }
  if (!manager) return c.Forbidden();
  auto target = TargetUserOrAnswer(c, deps_, target_id.String());
  if (!target) return;
  std::optional<model::drivepath::PathHelper> helper;
  try {
    // The empty snapshot id addresses all snapshots of the target's drive.
    helper = deps_.my_drive_path(target->username, "");
  } catch (const std::exception&) {
    deps_.log.Warnf("user ({}) tries to access invalid path", caller.String());
    return c.Forbidden();
  }
  std::shared_ptr<ifc::DriveController> controller;
  try {
    if (!deps_.controllers) throw Error(vask::errors::Kind::kUnavailable, "snapshot manager is not available");
    controller = deps_.controllers->DriveController(*helper);
    if (!controller) throw errs::ErrOperationFailed();
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get drive controller: {}", e.what());
    return SendSnapshotError(c, e);
  }
  // The events name both users as the directory knows them.
  model::NosUser admin, user;
  // Both lookups are done before the deletion, so if the directory fails the request ends with
  // nothing deleted, and the callback has the names at hand.
  try {
    admin = Need(deps_.directory_user, "directory")(caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get admin user: {}", e.what());
    return c.InternalError(Error("get admin nos info", frame::ErrInternal()));
  }
  try {
    user = Need(deps_.directory_user, "directory")(target_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get user: {}", e.what());
    return c.InternalError(Error("get user nos info", frame::ErrInternal()));
  }
  // The event identifies the drive by the user's applied policy id. It is turned into text here so
  // that the callback does not need `target`.
  const std::string drive_id = target->applied_policy_id.String();
  ifc::Options options{ifc::WithCallback([this, caller, target_id, admin, user, drive_id](
                                             const std::exception_ptr& err,
                                             const std::vector<model::Snapshot>& deleted) {
    // Nothing is reported if the deletion failed or removed nothing, nor if managers clear their
    // own drive through this route.
    if (err || deleted.empty() || caller == target_id) return;
    // Both event types are passed along, one for several snapshots and one for a single one. The
    // `legacy` function refers to the callback's own copies of `admin` and `user`, so it is valid
    // only while this callback runs.
    events::ReportRemoved<sysevent::SnapshotDeletedV1>(
        deleted,
        {.user = admin.full_name,
         .drive = systemevent::GetPersonalDriveText(user.Name()),
         .performer = caller.String(),
         .drive_id = drive_id,
         .many_type = "personalDriveSnapshotsDeleted",
         .one_type = "personalDriveSnapshotDeleted",
         .legacy = [&](const std::string& type, const std::vector<model::Snapshot>& snapshots) {
           return systemevent::GenPersonalDriveSnapshotSysEvent(type, snapshots, admin, user);
         },
         .time = [](const model::Snapshot& s) { return TimeText(s.basic.created_at); }},
        deps_.report);
  })};
  if (force) options.push_back(ifc::WithForce());
  try {
    controller->DeleteSnapshots(c.Req().context, options);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to delete snapshots of personal drive {}: {}", target->username, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

// Joins two sources: the cleaner lists the subvolume items, and the deletion manager turns them
// into a status for this caller. The order is fixed, since the second call takes the result of the
// first.
void SnapshotAPI::GetDeletion(Context& c) const {
  Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return;
  }
  deps_.log.Infof("get snapshot deletion, userID: {}", caller.String());
  std::vector<std::string> items;
  try {
    items = Need(deps_.subvol_items, "subvolume cleaner")();
  } catch (const std::exception& e) {
    deps_.log.Errorf("getDeletion: failed to get snapshot deletion: {}", e.what());
    return SendSnapshotError(c, e);
  }
  model::SnapshotDeletion deletion;
  try {
    deletion = Need(deps_.deletion_status, "snapshot deletion manager")(caller, items);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get snapshot deletion: {}", e.what());
    return SendSnapshotError(c, e);
  }
  try {
    // Lists without entries are null in this answer.
    auto out = resp::NewSingleResponse(deletion, resp::kDetail, {[&deletion](vask::meta::Any) {
                                         // Starts from the usual detail view and replaces the
                                         // empty lists. With no personal drives and two shared
                                         // ones, "personalDrives" becomes null and "sharedDrives"
                                         // keeps its entries. The lambda refers to `deletion`,
                                         // which lives until the answer has been written.
                                         model::View view = deletion.ToDetail();
                                         if (deletion.personal_drives.empty()) view["personalDrives"] = nullptr;
                                         if (deletion.shared_drives.empty()) view["sharedDrives"] = nullptr;
                                         return vask::meta::Any(std::move(view));
                                       }});
    c.JSON(200, out);
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// The routes differ from their common handlers just in the flag: false for the caller's personal
// drive, true for the shared drive named in the route.
void SnapshotAPI::GetMyDriveSnapshots(Context& c) const { List(c, false); }
void SnapshotAPI::TakeMyDriveSnapshot(Context& c) const { Take(c, false); }
void SnapshotAPI::DeleteMyDriveSnapshots(Context& c) const { DeleteAll(c, false); }
void SnapshotAPI::UpdateMyDriveSnapshot(Context& c) const { Update(c, false); }
void SnapshotAPI::DeleteMyDriveSnapshot(Context& c) const { DeleteOne(c, false); }
void SnapshotAPI::UpdateMyDriveSnapshotLock(Context& c) const { UpdateLock(c, false); }
void SnapshotAPI::GetSharedDriveSnapshots(Context& c) const { List(c, true); }
void SnapshotAPI::TakeSharedDriveSnapshot(Context& c) const { Take(c, true); }
void SnapshotAPI::DeleteSharedDriveSnapshots(Context& c) const { DeleteAll(c, true); }
void SnapshotAPI::UpdateSharedDriveSnapshot(Context& c) const { Update(c, true); }
void SnapshotAPI::DeleteSharedDriveSnapshot(Context& c) const { DeleteOne(c, true); }
void SnapshotAPI::UpdateSharedDriveSnapshotLock(Context& c) const { UpdateLock(c, true); }

}  // namespace sundrel::api::snapshotapi

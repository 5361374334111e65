// The task routes: the common opening, creation, listing, reading, changes,
// deletion, batches, the source folder checks and the derived flags.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/remotebackupapi/errors.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/model/drivepath/path.h"
#include "internal/remotebackup/errors.h"
#include "internal/systemevent/builders.h"
#include "proto/sysevent/settings_backups.pb.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "internal/api/frame/schedule_body.h"
#include "vask/meta/meta.h"
#include "vask/strings/strings.h"

namespace sundrel::api::remotebackupapi {

namespace resp = vask::http::responses;
namespace rb = remotebackup;
using vask::errors::Error;
using vask::http::router::Context;

// --- the task manager ---

model::RemoteBackupTasks TaskManagerService::GetTasks(const Ctx& ctx, const std::vector<rb::GetOption>& options) {
  // The wrapper methods hand their arguments to tm_ unchanged and neither check nor catch
  // anything, so an error keeps its own kind until a route handler turns it into the answer.
  return tm_->GetTasks(ctx, options);
}
model::RemoteBackupTask TaskManagerService::GetTask(const Ctx& ctx, const Uuid& id,
                                                    const std::vector<rb::GetOption>& options) {
  return tm_->GetTask(ctx, id, options);
}
// The task goes by reference, so what tm_ fills in is seen by the create handler, which sends and
// reports that same object.
void TaskManagerService::CreateTask(const Ctx& ctx, model::RemoteBackupTask& task) { tm_->CreateTask(ctx, task); }
model::RemoteBackupTask TaskManagerService::PatchTask(const Ctx& ctx, const Uuid& id,
                                                      const model::RemoteBackupTaskUpdate& update, bool force) {
  return tm_->PatchTask(ctx, id, update, force);
}
void TaskManagerService::DeleteTask(const Ctx& ctx, const Uuid& id) { tm_->DeleteTask(ctx, id); }
void TaskManagerService::OperateBatchTasks(const Ctx& ctx, const std::string& op, const std::vector<Uuid>& ids) {
  tm_->OperateBatchTasks(ctx, op, ids);
}
void TaskManagerService::RunTaskAsync(const Ctx& ctx, const Uuid& id, const std::string& trigger) {
  tm_->RunTaskAsync(ctx, id, trigger);
}
void TaskManagerService::StopTask(const Ctx& ctx, const Uuid& id) { tm_->StopTask(ctx, id); }
void TaskManagerService::CheckTaskHealth(const Ctx& ctx, const model::RemoteBackupTask& task) {
  tm_->CheckTaskHealth(ctx, task);
}
void TaskManagerService::RemoveDstDirRenameRequiredAlert(const Ctx& ctx, const Uuid& id) {
  tm_->RemoveDstDirRenameRequiredAlert(ctx, id);
}
rb::ErrorListInfo TaskManagerService::GetTaskRunErrorList(const Ctx& ctx, const Uuid& run_id, const std::string& name) {
  return tm_->GetTaskRunErrorList(ctx, run_id, name);
}

namespace {

// --- request bodies ---

using frame::ScheduleBody;

// Names a remote either by id or by type; ValidateRemote refuses a body with both or neither.
// EffectiveType then works out the type the source checks go by.
struct RemoteBody {
  std::string id;
  std::string type;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("remoteBackupRemoteReq", F("ID", "", &RemoteBody::id), F("Type", "", &RemoteBody::type));
  }
};

// The schedule is optional so that FieldRules can tell a body without one and refuse it. An absent
// bandwidth limit is allowed and is stored as 0.
struct CreateBody {
  std::string name;
  std::optional<ScheduleBody> schedule;
  RemoteBody remote;
  bool keep_destination_data = false;
  std::vector<std::string> source_dirs;
  std::string destination_dir;
  std::optional<std::int64_t> bw_limit;
  bool verify_checksum = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = CreateBody;
    return vask::meta::Record("createRemoteBackupTaskReq", F("Name", "", &R::name), F("Schedule", "", &R::schedule),
                              F("Remote", "", &R::remote), F("KeepDestinationData", "", &R::keep_destination_data),
                              F("SourceDirs", "", &R::source_dirs), F("DestinationDir", "", &R::destination_dir),
                              F("BwLimit", "bwLimit", &R::bw_limit), F("VerifyChecksum", "verifyChecksum", &R::verify_checksum));
  }
};

// An absent field means "leave as it is", so the rules below and PatchTask test for presence
// before they look at a value.
struct PatchBody final : model::RemoteBackupTaskChange<ScheduleBody, std::optional<RemoteBody>> {
  static constexpr auto Fields() { return FieldsNamed<PatchBody>("patchRemoteBackupTaskReq", true); }
};

// The action is taken as free text: FieldRules refuses a blank one, and an unknown one is left to
// the task service, as with "archive" in the tests.
struct BatchBody {
  std::string action;
  std::vector<Uuid> tasks;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("batchRemoteBackupOpReq", F("Action", "", &BatchBody::action),
                              F("Tasks", "", &BatchBody::tasks));
  }
};

// The field rules; a broken one is the plain "invalid request body".
void FieldRules(const CreateBody& b) {
  // The test for a schedule must come before the calls on it. An interval of 4 fails here and gets
  // the plain error, while 0 passes here and is refused by ValidateSchedule, with a reason.
  if (Blank(b.name) || !b.schedule || b.schedule->IsEmpty() || b.source_dirs.empty() ||
      (b.bw_limit && *b.bw_limit < 0) || !b.schedule->IntervalAllowed()) {
    throw frame::ErrInvalidRequestBody();
  }
  // An empty id passes because the remote may be given by type; an id of nothing but white space
  // is refused.
  if (!b.remote.id.empty() && Blank(b.remote.id)) throw frame::ErrInvalidRequestBody();
}
// Each rule applies to a field that was sent. A blank destination is refused here whatever the
// remote type, while creation leaves that to the handler, which lets one type go without it.
void FieldRules(const PatchBody& b) {
  if ((b.name && Blank(*b.name)) || (b.schedule && b.schedule->IsEmpty()) || (b.source_dirs && b.source_dirs->empty()) ||
      (b.destination_dir && Blank(*b.destination_dir)) || (b.bw_limit && *b.bw_limit < 0) ||
      (b.schedule && !b.schedule->IntervalAllowed()) ||
      (b.remote && !b.remote->id.empty() && Blank(b.remote->id))) {
    throw frame::ErrInvalidRequestBody();
  }
}
void FieldRules(const BatchBody& b) {
  if (Blank(b.action) || b.tasks.empty()) throw frame::ErrInvalidRequestBody();
}

// Reads the body and applies the FieldRules overload for its type. Both kinds of failure are
// logged in detail but answered with the same plain error, so a reason thrown in here never
// reaches the client. On nullopt the answer has been sent and the handler must just return.
template <class Body>
std::optional<Body> Bind(Context& c, const vask::logger::Logger& log) {
  Body body;
  try {
    c.BindBody(body);
    FieldRules(body);
  } catch (const std::exception& e) {
    log.Warnf("bind request body: {}", e.what());
    SendRemoteBackupError(c, frame::ErrInvalidRequestBody());
    return std::nullopt;
  }
  return body;
}

// Puts the reason after the plain text, as in "invalid request body: either id or type must be
// set".
Error InvalidBody(const std::string& reason) { return frame::WrapSuffix(frame::ErrInvalidRequestBody(), reason); }

// Exactly one of id and type must be set. Two types can be named directly; with "s3" the answer
// is: unsupported type "s3".
void ValidateRemote(const RemoteBody& r) {
  if (r.id.empty() && r.type.empty()) throw InvalidBody("either id or type must be set");
  if (!r.id.empty() && !r.type.empty()) throw InvalidBody("only one of id or type can be set");
  if (!r.type.empty() && r.type != model::kRemoteTypeLocal && r.type != model::kRemoteTypeNCS) {
    throw InvalidBody(fmt::format("unsupported type \"{}\"", r.type));
  }
}
// Whatever the schedule check throws becomes an invalid body error that keeps the text, so a bad
// schedule is not answered as a server error.
void ValidateSchedule(const ScheduleBody& s) {
  try {
    s.Validate();
  } catch (const std::exception& e) {
    throw InvalidBody(e.what());
  }
}

// A type that was sent wins. Otherwise the id prefix decides: "rsync-tmp-0b7e" gives the rsync
// type, while "tmp-1-abcdef01" gives an empty string, which the callers treat as not rsync and so
// check the folders on this system.
std::string EffectiveType(const RemoteBody& r) {
  if (!r.type.empty()) return r.type;
  if (r.id.size() > 9 && r.id.starts_with("rsync-tmp-")) return std::string(model::kRemoteTypeRsync);
  return "";
}

// Trims spaces at both ends, so "Ann" and "Lee " give "Ann Lee", and a user with one name gets no
// stray space. Two empty names leave a lone space, which comes back as an empty string.
std::string DisplayName(const model::NosUser& u) {
  std::string name = u.first_name + " " + u.last_name;
  const auto first = name.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

Error NoPermission(std::string_view what) {
  return frame::WrapSuffix(frame::ErrNoPermission(),
                           fmt::format("modification to {} is only allowed for the owner", what));
}

// Matches whole values in these spellings alone: "True" forces, while "yes", "tRue" and an empty
// value do not.
bool TruthyForce(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  return false;
}

}  // namespace

// --- rsync sources ---

std::vector<std::string> NormalizeRsyncSourceDirs(std::vector<std::string> dirs) {
  UErrorCode status = U_ZERO_ERROR;
  // One or more letters, numbers, symbols of class So or the listed punctuation, over the whole
  // string; "a*b" falls out on the star. The pattern text is constant and shared, while the
  // matcher holds state and is made anew for each call.
  static const icu::UnicodeString kPattern = icu::UnicodeString::fromUTF8(R"(^[\p{L}\p{N}\p{So} _.+/\-()']+$)");
  std::unique_ptr<icu::RegexMatcher> matcher(new icu::RegexMatcher(kPattern, 0, status));
  if (U_FAILURE(status)) throw vask::errors::Internal("rsync source pattern");
  for (auto& dir : dirs) {
    // "/Photos/2024" becomes "Photos/2024". A lone "/" becomes empty and is refused by the next
    // test, so the root cannot be a source.
    if (dir.starts_with("/")) dir.erase(0, 1);
    if (dir.empty()) throw InvalidBody("empty source directory");
    // The pattern allows dots and slashes, so climbing needs its own test. It compares whole
    // segments: "a/../b" is refused, while "a..b" is an ordinary name.
    for (const auto& seg : vask::strings::Split(dir, '/')) {
      if (seg == "..") throw InvalidBody(fmt::format("source directory contains path traversal: \"{}\"", dir));
    }
    matcher->reset(icu::UnicodeString::fromUTF8(dir));
    status = U_ZERO_ERROR;
    if (!matcher->matches(status) || U_FAILURE(status)) {
      throw InvalidBody(fmt::format("source directory contains invalid characters: \"{}\"", dir));
    }
  }
  return dirs;
}

// --- the handler ---

RemoteBackupAPI::RemoteBackupAPI(Deps deps) : d_(std::move(deps)) {}

// Finds the user and lets managers through; the handlers call it before they read a body or touch
// a task. On nullopt a handler returns without writing anything more. The id serves the log line
// and is handed back in the result.
std::optional<RemoteBackupAPI::Caller> RemoteBackupAPI::Open(Context& c, const std::optional<Uuid>& id) const {
  Caller out;
  if (id) out.id = *id;
  const auto caller = frame::AuthUserID(c);
  if (!caller) return std::nullopt;
  out.user = *caller;
  d_.log.Infof("remote backup request {} {} task {} by user {}", c.Req().method, c.Req().path,
               out.id.IsNil() ? "-" : out.id.String(), out.user.String());
  try {
    // A check that is not configured, or that throws, refuses the request; no path leads from a
    // failed check to the returned caller.
    if (!d_.check_manager) throw vask::errors::Unavailable("manager check is not available");
    if (!d_.check_manager(out.user)) {
      d_.log.Warnf("user {} is not a manager", out.user.String());
      SendRemoteBackupError(c, frame::ErrManagerOnly());
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    d_.log.Errorf("check manager {}: {}", out.user.String(), e.what());
    SendRemoteBackupError(c, e);
    return std::nullopt;
  }
  return out;
}

// An empty string counts as blank too, because the search finds nothing in it. That is why the
// remote id rules test for empty first.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// A variable that is absent and one that does not parse get the same bad request answer. The
// handlers call this before Open, so a bad id is answered before the user is looked at.
std::optional<Uuid> RouteUUID(Context& c, const char* var) {
  auto it = c.Req().vars.find(var);
  if (it != c.Req().vars.end()) {
    if (auto id = Uuid::Parse(it->second)) return id;
  }
  c.BadRequest(frame::ErrInvalidValue());
  return std::nullopt;
}

namespace {
// Works for both pointers and callbacks, as each converts to false when unset. It throws, so call
// it inside the try block that answers errors; the reference it returns lives as long as the
// dependency passed in.
template <class F>
const F& Need(const F& f, const char* what) {
  if (!f) throw vask::errors::Unavailable(std::string(what) + " is not available");
  return f;
}

// The task `id` as `user` asks for it; none after logging and answering.
std::optional<model::RemoteBackupTask> LoadTask(Context& c, const Deps& d, const Uuid& id, const Uuid& user) {
  // Asks without options, so the task is not read in the brief mode that deletion uses.
  try {
    return Need(d.tasks, "task manager")->GetTask(c.Req().context, id, {});
  } catch (const std::exception& e) {
    d.log.Errorf("get task {} by user {}: {}", id.String(), user.String(), e.what());
    SendRemoteBackupError(c, e);
    return std::nullopt;
  }
}
}  // namespace

// Throws at the first folder that fails, so either the whole list is accepted or the request is
// refused. Each folder passes the owner rule, the location, the isolation check and the existence
// check, in that order.
void RemoteBackupAPI::CheckSrcDirs(const Ctx&, const Uuid& user_id, const std::vector<std::string>& dirs,
                                   bool accept_nfs_isolated) const {
  const model::User user = Need(d_.user_details, "user details")(user_id);
  for (const auto& dir : dirs) {
    // Comes before the path is resolved, so a user who is not the owner gets the same refusal
    // whether or not the personal folder exists.
    if (!user.is_owner && model::drivepath::IsPersonalDriveURLPath(dir)) throw frame::ErrOwnerOnly();
    SourceLocation loc;
    try {
      loc = Need(d_.source_location, "source resolver")(user, dir);
    } catch (const Error& e) {
      // An error that already carries the invalid path code goes out as it is; another Error is
      // replaced by one that names the folder.
      if (e.Has(frame::kErrInvalidPath)) throw;
      throw frame::WrapSuffix(frame::ErrInvalidPath(), dir);
    }
    if (loc.kind == SourceLocation::Kind::kOther) throw frame::WrapSuffix(frame::ErrInvalidPath(), dir);
    if (loc.kind == SourceLocation::Kind::kSharedDrive) {
      bool isolated = false;
      try {
        isolated = Need(d_.nfs_isolated, "NFS isolation check")(loc.shared_drive);
      } catch (const std::exception& e) {
        throw Error("check NFS isolation for source drive", e);
      }
      if (isolated) {
        // A change keeps a source that is isolated now, and goes on with
        // the other folders.
        if (accept_nfs_isolated) continue;
        throw frame::ErrSourceDriveNFSIsolated();
      }
    }
    // A lookup that throws is an internal error, whereas a plain "no" is an invalid path that the
    // client can correct.
    bool exists = false;
    try {
      exists = Need(d_.source_exists, "source lookup")(user, dir);
    } catch (const std::exception& e) {
      throw vask::errors::Internal(fmt::format("check src err: {}", e.what()));
    }
    if (!exists) throw frame::WrapSuffix(frame::ErrInvalidPath(), dir);
  }
}

// Tells whether the stored credentials of a task have to be entered again, by remote type. A
// lookup that fails for another reason than a proven lack counts as false for accounts and SMB,
// and exceptions are caught here, so one task cannot fail a whole listing.
bool RemoteBackupAPI::NeedReauth(const Ctx& ctx, const model::RemoteBackupTask& t) const {
  const std::string& type = t.remote.type;
  for (std::string_view k : {model::kRemoteTypeB2, model::kRemoteTypeS3, model::kRemoteTypeWasabi,
                             model::kRemoteTypeDropbox, model::kRemoteTypeOneDrive, model::kRemoteTypeGoogleDrive,
                             model::kRemoteTypeKelvo}) {
    if (type != k) continue;
    // Without an account or a way to check it there is no proof of a bad credential, so the flag
    // stays off.
    if (t.remote.account_id.IsNil() || !d_.credential_decryptable) return false;
    try {
      return !d_.credential_decryptable(ctx, t.remote.account_id);
    } catch (const std::exception& e) {
      d_.log.Warnf("needReauth: account {} of task {}: {}", t.remote.account_id.String(), t.basic.id.String(), e.what());
      return false;
    }
  }
  if (type == model::kRemoteTypeSMB) {
    if (!d_.smb_config) return false;
    try {
      // The settings are looked up under "task-" and the task id. Settings that exist but hold no
      // password count as needing them again.
      return d_.smb_config(ctx, "task-" + t.basic.id.String()).pass.empty();
    } catch (const std::exception& e) {
      // Settings that are gone are a lasting state and raise the flag. Other failures may pass, so
      // they are logged and do not ask the user for a password.
      if (vask::errors::KindOf(e) == vask::errors::Kind::kNotFound) return true;
      d_.log.Warnf("needReauth: smb GetConfig for task {} failed (transient), defaulting to needReauth=false: {}",
                   t.basic.id.String(), e.what());
      return false;
    }
  }
  if (type == model::kRemoteTypeRsync) {
    // Here the doubt falls the other way: no secret, an empty one or no means to decrypt raises
    // the flag. The pointer-like field is tested before it is read below.
    if (!t.remote.encrypted_secret || t.remote.encrypted_secret->empty() || !d_.decrypt) return true;
    try {
      (void)d_.decrypt(*t.remote.encrypted_secret);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
  if (type == model::kRemoteTypeNCS) return t.ncs_inheritance_pending;
  return false;
}

// Sets the flag for one remote type and leaves it untouched for others, so those answers carry no
// such field. An empty status means no restore is under way and gives true; a failed lookup is
// logged and leaves the flag as it was loaded.
void RemoteBackupAPI::EnrichRestorable(const Ctx& ctx, model::RemoteBackupTask& t) const {
  if (!d_.ncs || t.remote.type != model::kRemoteTypeNCS) return;
  try {
    t.restorable = d_.ncs->ActiveRestoreStatusForTask(ctx, t.basic.id).empty();
  } catch (const std::exception& e) {
    d_.log.Warnf("ncsbackup: active restore lookup task={}: {}", t.basic.id.String(), e.what());
  }
}

// Sends one event per task, in an old and a new form together. It runs after the answer, so a
// failure here is logged and cannot change what the client was told.
void RemoteBackupAPI::ReportTasks(const model::NosUser& user, const model::RemoteBackupTasks& tasks,
                                  bool created) const {
  if (!d_.report || tasks.empty()) return;
  // The work may run after the handler has returned, so it holds copies of all it uses and does
  // not capture this or the request.
  auto work = [report = d_.report, log = d_.log, user, tasks, created] {
    for (const auto& t : tasks) {
      // The try block sits inside the loop, so one task whose event fails does not keep the others
      // from being reported.
      try {
        auto legacy = systemevent::GenRemoteBackupTaskSysEvent(
            created ? "remoteBackupTaskCreated" : "remoteBackupTaskDeleted", user, t);
        // Generic because the created and deleted messages are separate types that are filled in
        // the same way.
        auto fill = [&](auto& m) {
          m->mutable_data()->set_user(DisplayName(user));
          m->mutable_data()->set_task(t.name);
          m->mutable_panel_data()->mutable_performedby()->set_id(user.id.String());
          m->mutable_panel_data()->mutable_backuptask()->set_id(t.basic.id.String());
        };
        if (created) {
          auto m = std::make_unique<sysevent::BackupTaskCreatedV1>();
          fill(m);
          report(std::move(legacy), std::move(m));
        } else {
          auto m = std::make_unique<sysevent::BackupTaskDeletedV1>();
          fill(m);
          report(std::move(legacy), std::move(m));
        }
      } catch (const std::exception& e) {
        log.Errorf("report remote backup task {} event: {}", t.basic.id.String(), e.what());
      }
    }
  };
  // A configured spawn takes the place of the background runner; the tests use it to run the work
  // at once.
  if (d_.spawn) return d_.spawn(std::move(work));
  // The stop token is not looked at, so a report that has started goes through its whole list.
  background_.Start([work = std::move(work)](std::stop_token) { work(); });
}

void RemoteBackupAPI::CreateTask(Context& c) {
  auto caller = Open(c, std::nullopt);
  if (!caller) return;
  auto body = Bind<CreateBody>(c, d_.log);
  if (!body) return;
  const Ctx& ctx = c.Req().context;
  std::string type;
  try {
    ValidateRemote(body->remote);
    // Tests the type as sent, so a remote given by id needs a destination folder as well.
    if (body->remote.type != model::kRemoteTypeNCS && Blank(body->destination_dir)) {
      throw InvalidBody("destinationDir must be set");
    }
    ValidateSchedule(*body->schedule);
    // Rsync sources get text checks alone, since they are not folders of this system; for other
    // types the folders must exist here, and an isolated drive is refused.
    type = EffectiveType(body->remote);
    if (type == model::kRemoteTypeRsync) {
      body->source_dirs = NormalizeRsyncSourceDirs(std::move(body->source_dirs));
    } else {
      CheckSrcDirs(ctx, caller->user, body->source_dirs, false);
    }
  } catch (const std::exception& e) {
    d_.log.Warnf("create task: {}", e.what());
    return SendRemoteBackupError(c, e);
  }
  model::RemoteBackupTask task;
  task.basic.id = Uuid::NewRandom();
  task.name = body->name;
  task.user_id = caller->user;
  // The type goes on as sent and stays empty for a remote given by id; the type worked out above
  // only chose the source check.
  task.remote.type = body->remote.type;
  task.remote.id = body->remote.id;
  task.schedule = body->schedule->To<model::RemoteBackupSchedule>();
  task.keep_destination_data = body->keep_destination_data;
  task.source_dirs = body->source_dirs;
  task.destination_dir = body->destination_dir;
  task.bw_limit = body->bw_limit.value_or(0);
  task.verify_checksum = body->verify_checksum;
  model::NosUser user;
  try {
    // The user is read before the task is stored, so a directory failure cannot leave a new task
    // behind an error answer.
    user = Need(d_.directory_user, "directory")(caller->user);
    Need(d_.tasks, "task manager")->CreateTask(ctx, task);
  } catch (const std::exception& e) {
    d_.log.Errorf("create task {} by user {}: {}", task.name, caller->user.String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  c.JSON(200, resp::NewSingleResponse(task, resp::kDetail));
  ReportTasks(user, {task}, true);
}

void RemoteBackupAPI::GetTasks(Context& c) {
  auto caller = Open(c, std::nullopt);
  if (!caller) return;
  const Ctx& ctx = c.Req().context;
  model::RemoteBackupTasks tasks;
  try {
    tasks = Need(d_.tasks, "task manager")->GetTasks(ctx, {});
  } catch (const std::exception& e) {
    d_.log.Errorf("get tasks by user {}: {}", caller->user.String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  // Both helpers catch lookup errors themselves, so the list is answered even when a flag could
  // not be worked out.
  for (auto& t : tasks) {
    t.need_reauth = NeedReauth(ctx, t);
    EnrichRestorable(ctx, t);
  }
  c.JSON(200, resp::NewCollectionResponse(tasks, resp::kDetail));
}

void RemoteBackupAPI::GetTask(Context& c) {
  auto id = RouteUUID(c, "taskId");
  if (!id) return;
  auto caller = Open(c, id);
  if (!caller) return;
  const Ctx& ctx = c.Req().context;
  auto loaded = LoadTask(c, d_, *id, caller->user);
  if (!loaded) return;
  model::RemoteBackupTask& task = *loaded;
  EnrichRestorable(ctx, task);
  task.need_reauth = NeedReauth(ctx, task);
  c.JSON(200, resp::NewSingleResponse(task, resp::kDetail));
}

// Checks the form of the request first, then loads the task, because the source check may depend
// on the stored type. The owner's state comes next and the owner-only fields last, and nothing is
// changed until all of these have passed.
void RemoteBackupAPI::PatchTask(Context& c) {
  auto id = RouteUUID(c, "taskId");
  if (!id) return;
  const auto params = vask::http::requests::ParseParams(c.Req());
  const auto force_it = params.find("force");
  const bool force = force_it != params.end() && TruthyForce(force_it->second);
  auto caller = Open(c, id);
  if (!caller) return;
  auto body = Bind<PatchBody>(c, d_.log);
  if (!body) return;
  const Ctx& ctx = c.Req().context;
  try {
    if (body->remote) ValidateRemote(*body->remote);
    if (body->schedule) ValidateSchedule(*body->schedule);
  } catch (const std::exception& e) {
    d_.log.Warnf("patch task {}: {}", id->String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  auto loaded = LoadTask(c, d_, *id, caller->user);
  if (!loaded) return;
  model::RemoteBackupTask& task = *loaded;
  // Without a new remote the stored type decides how the sources are checked; with one, the new
  // type does.
  const std::string type = body->remote ? EffectiveType(*body->remote) : task.remote.type;
  try {
    if (body->source_dirs) {
      if (type == model::kRemoteTypeRsync) {
        body->source_dirs = NormalizeRsyncSourceDirs(std::move(*body->source_dirs));
      } else {
        // True keeps a source on an isolated drive, which creation refuses, so a task that already
        // has one can still be changed.
        CheckSrcDirs(ctx, caller->user, *body->source_dirs, true);
      }
    }
    // Precedes the permission test below, so when the owner is gone this is the answer, even to a
    // change that the caller could not make anyway.
    if (!task.DoesUserExist()) {
      d_.log.Warnf("patch task {}: its owner has been deleted", id->String());
      throw frame::ErrTaskOwnerDeleted();
    }
    if (task.IsUserDeactivated()) throw frame::ErrTaskOwnerDeactivated();
  } catch (const std::exception& e) {
    d_.log.Warnf("patch task {}: {}", id->String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  model::RemoteBackupTaskUpdate update;
  update.name = body->name;
  if (body->schedule) update.schedule = body->schedule->To<model::RemoteBackupSchedule>();
  if (body->remote) {
    // Carries the type worked out above, so an id of "rsync-tmp-0b7e" goes on with the rsync type
    // and not an empty one.
    update.remote = vask::meta::Any(nlohmann::json{{"id", body->remote->id}, {"type", type}});
  }
  update.keep_destination_data = body->keep_destination_data;
  update.source_dirs = body->source_dirs;
  update.destination_dir = body->destination_dir;
  update.destination_dir_rename_skipped = body->destination_dir_rename_skipped;
  update.bw_limit = body->bw_limit;
  update.verify_checksum = body->verify_checksum;
  try {
    // These five fields are kept for the owner of the task. Name, schedule, bandwidth limit and
    // checksum setting stay open to other managers.
    if (caller->user != task.user_id) {
      if (body->remote) throw NoPermission("remote");
      if (body->source_dirs) throw NoPermission("sourceDirs");
      if (body->destination_dir) throw NoPermission("destinationDir");
      if (body->keep_destination_data) throw NoPermission("keepDestinationData");
      if (body->destination_dir_rename_skipped) throw NoPermission("destinationDirRenameSkipped");
    }
  } catch (const std::exception& e) {
    d_.log.Warnf("patch task {} by user {}: {}", id->String(), caller->user.String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  try {
    task = d_.tasks->PatchTask(ctx, *id, update, force);
  } catch (const std::exception& e) {
    d_.log.Errorf("patch task {} by user {}: {}", id->String(), caller->user.String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  EnrichRestorable(ctx, task);
  c.JSON(200, resp::NewSingleResponse(task, resp::kDetail));
}

void RemoteBackupAPI::DeleteTask(Context& c) {
  auto id = RouteUUID(c, "taskId");
  if (!id) return;
  auto caller = Open(c, id);
  if (!caller) return;
  const Ctx& ctx = c.Req().context;
  model::NosUser user;
  model::RemoteBackupTask task;
  try {
    // User and task are read before the deletion, since the event needs the task's name and it
    // cannot be read afterwards. Brief mode is enough for that.
    user = Need(d_.directory_user, "directory")(caller->user);
    task = Need(d_.tasks, "task manager")->GetTask(ctx, *id, {rb::WithBriefMode()});
    d_.tasks->DeleteTask(ctx, *id);
  } catch (const std::exception& e) {
    d_.log.Errorf("delete task {} by user {}: {}", id->String(), caller->user.String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  c.Ok();
  ReportTasks(user, {task}, false);
}

void RemoteBackupAPI::OperateBatchTasks(Context& c) {
  auto caller = Open(c, std::nullopt);
  if (!caller) return;
  auto body = Bind<BatchBody>(c, d_.log);
  if (!body) return;
  const Ctx& ctx = c.Req().context;
  model::NosUser user;
  model::RemoteBackupTasks before;
  try {
    user = Need(d_.directory_user, "directory")(caller->user);
    // This picture from before the operation is what the deletion events are built from; ids that
    // match no task are not in it and get no event.
    before = Need(d_.tasks, "task manager")->GetTasks(ctx, {rb::WithBriefMode(), rb::WithTaskIDs(body->tasks)});
  } catch (const std::exception& e) {
    d_.log.Errorf("batch tasks by user {}: {}", caller->user.String(), e.what());
    return SendRemoteBackupError(c, e);
  }
  const bool deleting = body->action == model::kRemoteBackupBatchDelete;
  try {
    d_.tasks->OperateBatchTasks(ctx, body->action, body->tasks);
  } catch (const std::exception& e) {
    std::string ids;
    for (const auto& t : body->tasks) ids += (ids.empty() ? "" : " ") + t.String();
    d_.log.Errorf("failed to {} batch tasks ([{}]) by user {}: {}", body->action, ids, caller->user.String(), e.what());
    // The answer goes out first, and what follows only finds out which events are due. A batch can
    // fail halfway, with some tasks already deleted.
    SendRemoteBackupError(c, e);
    if (!deleting) return;
    // The tasks that went still leave their trace: those no longer listed,
    // or listed as removed.
    model::RemoteBackupTasks gone;
    // Has its own try block because the answer has been sent. If this read fails, the list stays
    // empty and ReportTasks does nothing.
    try {
      auto after = d_.tasks->GetTasks(ctx, {rb::WithBriefMode(), rb::WithTaskIDs(body->tasks)});
      for (const auto& t : before) {
        auto it = std::find_if(after.begin(), after.end(), [&](const auto& a) { return a.basic.id == t.basic.id; });
        if (it == after.end() || it->IsDeleted()) gone.push_back(t);
      }
    } catch (const std::exception& re) {
      d_.log.Errorf("read tasks after a failed batch deletion: {}", re.what());
    }
    ReportTasks(user, gone, false);
    return;
  }
  c.Ok();
  if (deleting) {
    d_.log.Infof("in delete sys");
    ReportTasks(user, before, false);
  }
}

}  // namespace sundrel::api::remotebackupapi

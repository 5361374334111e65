// The personal drives as storage objects: the list, one drive, activation,
// size and property changes, and batches; each change is reported to the
// event center as a legacy event with its system event, after the answer.
#include <fmt/format.h>

#include <thread>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shareddrivemgmt/answers.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/storagev1/errors.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/model/driveprop/drive_prop.h"
#include "internal/systemevent/builders.h"
#include "internal/userservice/errors.h"
#include "internal/storage/model.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/validate.h"

namespace sundrel::api::storagev1 {
namespace {

namespace resp = vask::http::responses;
using shareddrivemgmt::AnswerWithMessage;
using shareddrivemgmt::RequireNotBlank;
using shareddrivemgmt::StorageSizeText;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

// The storage profile of a create or update body.
struct StorageProfileReq {
  // Being present is not enough: BindProfile also refuses the nil UUID, so later steps can take
  // this id as naming a profile.
  Uuid id;
  // ValidateProfile lets -1 and anything above it through. In an update, 0 means that the size
  // stays as it is and only the properties change.
  std::int64_t quota = 0;
  // This and the next two texts make up the drive properties that Prop() gathers. If all three are
  // left empty, the body asks for no property change.
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  // Needed by a create only. The rule is not in Fields(), since updates share this type and may
  // leave the pool out; BindProfile checks it when its create flag is set.
  std::string storage_pool_id;

  // The record name is the prefix of field errors. BindProfile builds errors by hand with the same
  // text, so a rename here has to be made there too, or one body would report its fields under two
  // names.
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = StorageProfileReq;
    return vask::meta::Record("updateStorageProfile", F("ID", "id", &R::id, "required"),
                              F("Quota", "quota", &R::quota), F("DataSync", "dataSync", &R::data_sync),
                              F("RecordSize", "recordSize", &R::record_size),
                              F("CompressionLevel", "compressionLevel", &R::compression_level),
                              F("StoragePoolID", "storagePoolId", &R::storage_pool_id));
  }
  // The values go in by position, so their order has to follow the members of model::DriveProp.
  // The fourth has no counterpart in the body and is left empty.
  model::DriveProp Prop() const { return {data_sync, record_size, compression_level, ""}; }
};

struct PersonalDriveReq {
  // BindProfile dereferences this without testing it and relies on the "required" rule to have
  // refused a body that lacks it. Keep the two together.
  std::optional<StorageProfileReq> storage_profile;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("personalDriveReq",
                              F("StorageProfile", "storageProfile", &PersonalDriveReq::storage_profile, "required"));
  }
};

struct OperateBatchPersonalDrivesReq {
  std::string action;
  // Kept as text, not as Uuid, so that one malformed entry doesn't fail the binding of the whole
  // body; the handler parses the entries one by one. The min=1 rule refuses an empty list.
  std::vector<std::string> storage_profile_ids;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = OperateBatchPersonalDrivesReq;
    return vask::meta::Record("operateBatchPersonalDrivesReq", F("Action", "Action", &R::action, "required"),
                              F("StorageProfileIDs", "StorageProfileIDs", &R::storage_profile_ids, "required,min=1"));
  }
};

// The body of a create (with the pool) or an update.
StorageProfileReq BindProfile(Context& c, bool create) {
  // Failures leave as exceptions, from the binding as well as from the checks below;
  // ProfileRequest turns them into a bad request answer.
  PersonalDriveReq req;
  c.BindBody(req);
  auto& p = *req.storage_profile;
  // An id can be given and still be nil, which the "required" rule doesn't express. The error is
  // put together by hand in the form of a field rule's failure, so that both kinds reach the
  // caller alike.
  if (p.id.IsNil()) {
    vask::meta::FieldError fe;
    fe.ns = "updateStorageProfile.ID";
    fe.field = "ID";
    fe.tag = "notnil";
    throw vask::meta::ValidationError({fe});
  }
  if (create) RequireNotBlank("updateStorageProfile", "StoragePoolID", p.storage_pool_id);
  return p;
}

// The rules both bodies share, in their order.
void ValidateProfile(const StorageProfileReq& p) {
  // A named local is needed because the model functions take a pointer to the properties.
  const auto prop = p.Prop();
  try {
    model::Validate(&prop);
  } catch (const std::exception& e) {
    // The reason given by the model is appended to the common invalid property error, so the
    // client sees which value was refused.
    throw frame::WrapSuffix(frame::ErrInvalidProperty(), e.what());
  }
  // A body with neither a size nor a property asks for nothing. With quota 0 and a compression
  // level set it passes here; with quota -5 and no properties it also passes here, as the quota
  // isn't 0, and is refused by the limit check below.
  if (p.quota == 0 && model::IsZero(&prop)) throw Error(Kind::kInvalid, std::string(kErrEmptyStorageProfileQuota));
  if (p.quota < -1) throw Error(Kind::kInvalid, std::string(kErrInvalidLimit));
}

// Create and update both answer with this when properties are given and the storage isn't ZFS.
Error UnsupportedProperties() { return Error(Kind::kInvalid, std::string(kErrUnsupportedPropertiesUpdate)); }

// Turns "no property set" into an absent value, so that the create call can tell it from real
// settings. On storage other than ZFS a create gets here with empty properties only, as others
// were refused before.
std::optional<client::Prop> DaemonProp(const model::DriveProp& prop) {
  if (model::IsZero(&prop)) return std::nullopt;
  return shareddrivemgmt::ToClientProp(prop);
}

// The lookup is an optional hook. Its absence is thrown like a failed lookup, so callers handle
// both in one catch.
model::NosUser Directory(const Deps& deps, const std::string& id) {
  if (!deps.directory_user) throw Error(Kind::kUnavailable, "no directory");
  return deps.directory_user(id);
}

// NewUserServiceDrives gives null when there is no user service, and this is where that null
// becomes an exception. Call it inside a try block, as the handlers do, rather than using
// deps.personal_drives directly.
PersonalDriveManager& Drives(const Deps& deps) {
  if (!deps.personal_drives) throw Error(Kind::kUnavailable, "no user service");
  return *deps.personal_drives;
}

// A template because the messages are distinct generated types that offer the same accessors. M is
// the owning pointer, not the message, hence the arrows. The admin is the one who acted, the user
// the one whose drive is concerned.
template <class M>
void FillPanel(M& m, const model::NosUser& admin, const model::NosUser& user) {
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_user(user.Name());
  m->mutable_panel_data()->mutable_performedby()->set_id(admin.id.String());
  m->mutable_panel_data()->mutable_targetuser()->set_id(user.id.String());
}

// The last case takes every action that isn't activate or deactivate, so the action has to be
// checked beforehand; OperateBatchPersonalDrives does that. The messages differ in content: only
// the activated one carries a size, and the deleted one names no drive.
std::unique_ptr<google::protobuf::Message> DriveMessage(std::string_view action, const model::NosUser& admin,
                                                        const model::NosUser& user, const model::Policy& profile) {
  if (action == userservice::kBatchActivate) {
    auto m = std::make_unique<sysevent::PersonalDriveActivatedV1>();
    FillPanel(m, admin, user);
    m->mutable_data()->set_storagesize(StorageSizeText(profile.quota));
    m->mutable_panel_data()->mutable_personaldrive()->set_id(profile.basic.id.String());
    return m;
  }
  if (action == userservice::kBatchDeactivate) {
    auto m = std::make_unique<sysevent::PersonalDriveDeactivatedV1>();
    FillPanel(m, admin, user);
    m->mutable_panel_data()->mutable_personaldrive()->set_id(profile.basic.id.String());
    return m;
  }
  auto m = std::make_unique<sysevent::PersonalDriveDeletedV1>();
  FillPanel(m, admin, user);
  return m;
}

// Has the same fallback to deletion as DriveMessage. A new action needs a branch in both, or the
// legacy event and the system event would disagree.
std::string LegacyType(std::string_view action) {
  if (action == userservice::kBatchActivate) return "myDriveActivated";
  if (action == userservice::kBatchDeactivate) return "myDriveDeactivated";
  return "myDriveDeleted";
}

// Keeps order and duplicates, so the result matches the input entry by entry.
std::vector<std::string> Texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.String());
  return out;
}

// Holds a batch's drives in the transferring set while it runs.
class Reservation {
 public:
  // The ids are moved into the member first and Reserve then reads the member; the parameter is
  // empty-handed by that time. Construction doesn't throw on a refusal, so the owner has to ask
  // Held() before going on.
  Reservation(TransferringDrives& set, std::vector<std::string> ids) : set_(set), ids_(std::move(ids)) {
    held_ = set_.Reserve(ids_);
  }
  // Releases only what this object reserved. Without the test, a refused batch would drop the ids
  // from the set while another holder still counts on them.
  ~Reservation() {
    if (held_) set_.Release(ids_);
  }
  // A copy would release the same ids a second time, possibly after someone else had reserved
  // them.
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  bool Held() const { return held_; }

 private:
  // Only referred to, so the set has to outlive the reservation.
  TransferringDrives& set_;
  std::vector<std::string> ids_;
  bool held_ = false;
};

}  // namespace

// The storage profile of a create or update body, as the handler's own
// steps name it.
struct StorageAPIHandler::ProfileBody : StorageProfileReq {};

// --- personal drives over the user service ---

namespace {
// Passes the calls on to the user service unchanged, apart from GetPersonalDrive, which adds a
// check on what comes back. The shared pointer keeps the service alive as long as this object.
class UserServiceDrives final : public PersonalDriveManager {
 public:
  explicit UserServiceDrives(std::shared_ptr<userservice::UserService> users) : users_(std::move(users)) {}
  std::vector<model::PersonalDrive> GetPersonalDrives(
      const std::vector<userservice::GetPersonalDriveOption>& options) override {
    return users_->GetPersonalDrives(options);
  }
  model::PersonalDrive GetPersonalDrive(const std::string& profile_id) override {
    auto drive = users_->GetPersonalDrive(profile_id);
    // A result with a nil profile id is read as "no such drive" and thrown, so callers can use the
    // returned drive without testing it.
    if (drive.storage_profile.basic.id.IsNil()) {
      throw vask::errors::NotFound(fmt::format("personal drive {} not found", profile_id));
    }
    return drive;
  }
  void CreatePersonalDrive(const model::Policy& profile, const std::optional<client::Prop>& prop) override {
    users_->CreatePersonalDrive(profile, prop);
  }
  void UpdatePersonalDriveQuota(const model::Policy& profile) override { users_->UpdatePersonalDriveQuota(profile); }
  void UpdatePersonalDriveProp(const model::Policy& profile, const client::Prop& prop) override {
    users_->UpdatePersonalDriveProp(profile, prop);
  }
  userservice::BatchResult OperatePersonalDrives(std::string_view op,
                                                 const std::vector<model::PersonalDrive>& drives) override {
    return users_->OperatePersonalDrives(op, drives);
  }

 private:
  std::shared_ptr<userservice::UserService> users_;
};
}  // namespace

// Without a service the result is null rather than an object that would fail on its first call;
// Drives() tests for exactly this.
std::shared_ptr<PersonalDriveManager> NewUserServiceDrives(std::shared_ptr<userservice::UserService> users) {
  if (!users) return nullptr;
  return std::make_shared<UserServiceDrives>(std::move(users));
}

// --- shared steps ---

std::optional<Uuid> StorageAPIHandler::Caller(Context& c) const {
  // An empty result means that the request has been answered already. Callers must return at once,
  // without writing a second answer.
  try {
    return frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
}

// Returns true only for a manager; in the other cases the answer has been written and the caller
// just returns. The text in refused goes to the log only. With fixed_internal set, a failed check
// shows the client the fixed internal error, otherwise the error itself.
bool StorageAPIHandler::CheckManagerOr(Context& c, const Uuid& caller, const char* refused, bool fixed_internal) const {
  bool manager = false;
  try {
    // Thrown into the catch just below, so a missing database is answered the same way as a failed
    // query.
    if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
    manager = access::CheckManager(*deps_.db_service, caller);
  } catch (const std::exception& e) {
    if (fixed_internal) {
      deps_.log.Errorf("check manager in db err: {}", e.what());
      c.InternalError(InternalErr());
    } else {
      deps_.log.Errorf("check manager err: {}", e.what());
      c.InternalError(e);
    }
    return false;
  }
  if (!manager) {
    deps_.log.Errorf("{}: access {}", refused, kErrProhibited);
    c.Forbidden();
    return false;
  }
  return true;
}

// Without a report hook both events are dropped silently, and the routes work as usual.
void StorageAPIHandler::Report(model::SysEvent event, std::unique_ptr<google::protobuf::Message> message) const {
  if (deps_.report) deps_.report(std::move(event), std::move(message));
}

// Runs work apart from the request. It has to own whatever it uses, since it may still be running
// when the handler and its locals are gone.
void StorageAPIHandler::Spawn(std::function<void()> work) const {
  // The guard is needed because an exception that leaves a thread's function ends the process. The
  // logger is copied into the closure, so logging doesn't reach back into the handler.
  auto guarded = [w = std::move(work), log = deps_.log] {
    try {
      w();
    } catch (const std::exception& e) {
      log.Errorf("storage notification err: {}", e.what());
    }
  };
  // A given spawn hook takes the work over completely. Otherwise it goes to the background runner,
  // where the stop token is ignored: work that has begun runs to its end.
  if (deps_.spawn) return deps_.spawn(std::move(guarded));
  background_.Start([guarded = std::move(guarded)](std::stop_token) { guarded(); });
}

// The manager check, the body and its rules of a create or an update; none
// after answering.
std::optional<StorageAPIHandler::ProfileBody> StorageAPIHandler::ProfileRequest(Context& c, const Uuid& who,
                                                                                const char* what, bool create) const {
  // The manager check comes before the body is read, so someone who isn't a manager is refused
  // whatever the body holds.
  if (!CheckManagerOr(c, who, what, false)) return std::nullopt;
  StorageProfileReq req;
  try {
    req = BindProfile(c, create);
  } catch (const std::exception& e) {
    deps_.log.Warnf("bind request body err: {}", e.what());
    c.BadRequest(e);
    return std::nullopt;
  }
  // Kept apart from the binding above so that the log tells a body that couldn't be bound from one
  // that broke a rule; the client gets a bad request either way.
  try {
    ValidateProfile(req);
  } catch (const std::exception& e) {
    deps_.log.Warnf("validate request body err: {}", e.what());
    c.BadRequest(e);
    return std::nullopt;
  }
  return ProfileBody{req};
}

// --- the routes ---

void StorageAPIHandler::GetPersonalDrives(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  log.Infof("get personal drives: {}", who->String());
  const auto params = vask::http::requests::ParseParams(c.Req());
  bool with_empty = false;
  // An absent parameter counts as false, and so does any text not in the set: "True" switches it
  // on, "yes" doesn't.
  if (auto it = params.find("noPersonalDrive"); it != params.end()) {
    static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
    with_empty = kTrue.contains(it->second);
  }
  if (!CheckManagerOr(c, *who, "get personal drives", false)) return;

  std::vector<model::PersonalDrive> drives;
  try {
    std::vector<userservice::GetPersonalDriveOption> options = {userservice::WithUsage(), userservice::WithSnapshot(),
                                                                userservice::WithRemoteBackup(),
                                                                userservice::WithEncryption()};
    // The filter is the default; noPersonalDrive=true leaves it out of the options.
    if (!with_empty) options.push_back(userservice::WithoutNoQuota());
    drives = Drives(deps_).GetPersonalDrives(options);
  } catch (const std::exception& e) {
    log.Errorf("get personal drives err: {}", e.what());
    return c.InternalError(e);
  }

  // Directory data only enriches the list. If the directory is missing or fails, that is logged
  // and the drives are answered with the user data they already have. The single drive route is
  // stricter and fails instead.
  try {
    if (!deps_.directory_users) throw Error(Kind::kUnavailable, "no directory");
    // One fetch of the whole map serves all the drives, instead of one lookup per drive.
    const auto users = deps_.directory_users(true);
    for (auto& d : drives) {
      // A drive without a user has nothing to merge. One whose user isn't in the directory is kept
      // in the list too, with a warning.
      if (d.user.basic.id.IsNil()) continue;
      auto it = users.find(d.user.basic.id);
      if (it == users.end()) {
        log.Warnf("user {} is missing in nlpgo", d.user.basic.id.String());
        continue;
      }
      d.user.MergeNosUser(it->second);
    }
  } catch (const std::exception& e) {
    log.Warnf("get nlp users err: {}", e.what());
  }

  std::vector<model::View> out;
  out.reserve(drives.size());
  // All views are built before anything is written, so a drive that can't be converted still leads
  // to one plain error answer and not to a partial list.
  try {
    for (const auto& d : drives) {
      auto view = d.ToDetailMap();
      // The key is present only while a transfer target is known for the drive; clients can't
      // count on it being there.
      if (auto to = transferring_->GetTransferTo(d.storage_profile.basic.id.String())) view["transferTo"] = *to;
      out.push_back(std::move(view));
    }
  } catch (const std::exception& e) {
    log.Errorf("transform detail personal drive failed: {}", e.what());
    return c.InternalError(InternalErr());
  }
  resp::Collection body;
  body.type = std::string(resp::kCollection);
  std::vector<vask::meta::Any> data;
  data.reserve(out.size());
  for (auto& v : out) data.emplace_back(std::move(v));
  body.data = std::move(data);
  // The list isn't cut into pages: offset and limit are 0 and the total is the number of views, so
  // three drives give (0, 0, 3).
  body.SetPaging(0, 0, static_cast<std::uint32_t>(out.size()));
  c.JSON(200, std::move(body));
}

void StorageAPIHandler::GetPersonalDrive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  const std::string id = c.Req().vars["storageProfileId"];
  log.Infof("get personal drive({}): {}", id, who->String());

  // Here the right is checked for this one drive, not the manager role as in the list route. It is
  // settled before the user service is asked for anything.
  bool allowed = false;
  try {
    if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
    allowed = access::CheckPersonalDrivePermission(*deps_.db_service, model::Uuid::MustParse(id), *who);
  } catch (const std::exception& e) {
    log.Errorf("check personal drive permission err: {}", e.what());
    return c.InternalError(InternalErr());
  }
  if (!allowed) {
    log.Warnf("get personal drive: access {}", kErrProhibited);
    return c.Forbidden();
  }

  std::vector<model::PersonalDrive> drives;
  try {
    // Uses the list call with a single id because it accepts the options for usage, snapshots,
    // backup and encryption. An unknown drive therefore shows as an empty list and not as an
    // exception.
    drives = Drives(deps_).GetPersonalDrives(
        {userservice::WithStorageProfileIDs({model::Uuid::MustParse(id)}), userservice::WithUsage(),
         userservice::WithSnapshot(), userservice::WithRemoteBackup(), userservice::WithEncryption()});
  } catch (const std::exception& e) {
    log.Errorf("get personal drives err: {}", e.what());
    return c.InternalError(InternalErr());
  }
  if (drives.empty()) {
    log.Warnf("personal drive {} not found", id);
    return c.NotFound(kErrNotFound);
  }
  auto drive = drives.front();
  // A drive without a user is answered as it is; asking the directory for a nil id would only fail
  // the request.
  if (!drive.user.basic.id.IsNil()) {
    try {
      drive.user.MergeNosUser(Directory(deps_, drive.user.basic.id.String()));
    } catch (const std::exception& e) {
      log.Errorf("get user from nlp-go err: {}", e.what());
      return c.InternalError(InternalErr());
    }
  }
  // Turning the drive into its detail form can throw too, hence the try around the answer.
  try {
    c.JSON(200, resp::NewSingleResponse(drive, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void StorageAPIHandler::CreatePersonalDrive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  log.Infof("create personal drive by {}", who->String());
  auto found = ProfileRequest(c, *who, "create personal drive", true);
  if (!found) return;
  const StorageProfileReq req = *found;
  auto prop = req.Prop();
  // On ZFS a create without properties gets the defaults, and given ones are used as they are. On
  // other storage a create without properties goes on, and one that sets, say, a record size is
  // refused.
  if (IsZFS()) {
    if (model::IsZero(&prop)) prop = model::DefaultPersonalDriveProp();
  } else if (!model::IsZero(&prop)) {
    return c.BadRequest(UnsupportedProperties());
  }

  model::User user;
  model::NosUser admin, nos_user;
  model::Policy profile;
  // Everything the create and its events need is looked up before the drive is touched, so a
  // failure here leaves nothing changed. The inner catches add the name of the step; the outer one
  // logs that text and answers with the fixed internal error.
  try {
    if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
    auto db = vask::database::postgres::RawDB(*deps_.db_service);
    try {
      // The body names only the profile; its user is found through it.
      user = access::GetUserByID(*db, access::GetUserIDByStorageProfileID(*db, req.id));
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get user");
    }
    try {
      admin = Directory(deps_, who->String());
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get nlpgo user [{}]", who->String());
    }
    try {
      nos_user = Directory(deps_, user.basic.id.String());
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get nlpgo user [{}]", user.basic.id.String());
    }
    try {
      profile = access::GetStorageProfileByID(*db, req.id);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "get storage profile");
    }
  } catch (const std::exception& e) {
    log.Errorf("{}", e.what());
    return c.InternalError(InternalErr());
  }

  // The stored profile is the base and only these three fields are taken from the request; the
  // others go on to the user service as they were read.
  profile.enable = true;
  profile.quota = req.quota;
  profile.storage_pool_id = req.storage_pool_id;
  try {
    Drives(deps_).CreatePersonalDrive(profile, DaemonProp(prop));
  } catch (const std::exception& e) {
    // Pool errors are something the manager can act on, so their text reaches the client: an
    // unknown pool as a bad request, one that isn't ready as a 403. Other failures stay in the
    // log.
    if (vask::errors::HasCode(e, userservice::kErrStoragePoolNotFound)) {
      log.Warnf("failed to create personal drive, user {}, storage pool id {}: {}", user.basic.id.String(),
                req.storage_pool_id, e.what());
      return c.BadRequest(e);
    }
    if (vask::errors::HasCode(e, userservice::kErrStoragePoolNotReady)) {
      log.Warnf("failed to create personal drive, user {}, storage pool id {}: {}", user.basic.id.String(),
                req.storage_pool_id, e.what());
      return AnswerWithMessage(c, 403, e.what());
    }
    log.Errorf("create personal drive [{}] err: {}", req.id.String(), e.what());
    return c.InternalError(InternalErr());
  }
  c.Ok();

  Report(systemevent::GenMyDriveSysEvent("myDriveActivated", profile.quota, admin, nos_user),
         DriveMessage(userservice::kBatchActivate, admin, nos_user, profile));
  if (deps_.personal_drive_updated) {
    // The hook and the user name are captured by value, as the work may run after this method has
    // returned.
    Spawn([f = deps_.personal_drive_updated, name = user.username] { f(name); });
  }
}

void StorageAPIHandler::UpdatePersonalDrive(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  log.Infof("update personal drive quota by {}", who->String());
  auto found = ProfileRequest(c, *who, "update personal drive quota", false);
  if (!found) return;
  const StorageProfileReq req = *found;
  const auto prop = req.Prop();
  // Unlike in a create, missing properties aren't replaced by defaults here; they are simply left
  // alone.
  if (!model::IsZero(&prop) && !IsZFS()) return c.BadRequest(UnsupportedProperties());

  model::PersonalDrive drive;
  try {
    // The present state is needed further down: the owner, the enable flag and the old quota that
    // the size event reports.
    drive = Drives(deps_).GetPersonalDrive(req.id.String());
  } catch (const std::exception& e) {
    log.Errorf("get personal drive info err: {}", e.what());
    return c.InternalError(InternalErr());
  }
  model::NosUser admin;
  try {
    // Fetched before the change and not after it, so that a directory failure can't leave a
    // changed drive without the data for its event.
    admin = Directory(deps_, who->String());
  } catch (const std::exception& e) {
    log.Errorf("nlpgo get user [{}] err: {}", who->String(), e.what());
    return c.InternalError(InternalErr());
  }
  model::User user;
  try {
    if (drive.user.basic.id.IsNil()) throw Error(Kind::kNotFound, "no user");
    if (!deps_.user_details) throw Error(Kind::kUnavailable, "no user details");
    user = deps_.user_details(drive.user.basic.id);
  } catch (const std::exception& e) {
    log.Errorf("get user [{}] details err: {}", drive.user.basic.id.String(), e.what());
    return c.InternalError(InternalErr());
  }
  // A drive that is off, or whose user is deactivated, keeps its size and its properties; the
  // refusal covers both.
  if (user.status == "deactivated" || !drive.storage_profile.enable) {
    log.Errorf("personal drive quota cannot be changed: user status: {}, personal drive enable: {}", user.status,
               drive.storage_profile.enable);
    return c.Forbidden();
  }

  // A size change is reported as the handler returns, whatever follows it.
  struct Finally {
    // Empty until the size has really changed, so earlier returns report nothing. Say the quota
    // goes from 100 to 200 and the property update then fails: the client gets an error, yet the
    // destructor still sends the size event, because that part took effect.
    std::function<void()> run;
    ~Finally() {
      if (run) run();
    }
  } size_report;

  model::Policy profile;
  // Only the id and the quota are filled in; the update calls get no other profile data.
  profile.basic.id = req.id;
  profile.quota = req.quota;
  if (req.quota != 0) {
    try {
      Drives(deps_).UpdatePersonalDriveQuota(profile);
    } catch (const std::exception& e) {
      log.Errorf("update personal drive quota err: {}", e.what());
      return c.InternalError(InternalErr());
    }
    // The target of the event is built from the user details already at hand, which saves a
    // directory lookup.
    model::NosUser target;
    target.id = user.basic.id;
    target.first_name = user.first_name;
    target.last_name = user.last_name;
    // The old quota is the one read before the update. Capturing this is fine because the closure
    // runs no later than the return from this method.
    size_report.run = [this, old_quota = drive.storage_profile.quota, new_quota = req.quota, admin, target,
                       id = req.id] {
      auto m = std::make_unique<sysevent::PersonalDriveStorageSizeChangedV1>();
      FillPanel(m, admin, target);
      m->mutable_data()->set_storagesize(StorageSizeText(new_quota));
      m->mutable_panel_data()->mutable_personaldrive()->set_id(id.String());
      Report(systemevent::GenMyDriveLimitChangedSysEvent(old_quota, new_quota, admin, target), std::move(m));
    };
  }
  // Comes after the size change and is independent of it: a body may ask for one or both, and a
  // failure here doesn't take the new size back.
  if (!model::IsZero(&prop)) {
    try {
      Drives(deps_).UpdatePersonalDriveProp(profile, shareddrivemgmt::ToClientProp(prop));
    } catch (const std::exception& e) {
      log.Errorf("update personal drive properties err: {}", e.what());
      return c.InternalError(InternalErr());
    }
  }
  c.Ok();
}

void StorageAPIHandler::OperateBatchPersonalDrives(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  log.Infof("operate batch personal drives, userID: {}", who->String());

  OperateBatchPersonalDrivesReq req;
  try {
    c.BindBody(req);
    RequireNotBlank("operateBatchPersonalDrivesReq", "Action", req.action);
  } catch (const std::exception& e) {
    log.Warnf("bind request body err: {}", e.what());
    return c.BadRequest(e);
  }

  std::vector<Uuid> ids;
  for (const auto& text : req.storage_profile_ids) {
    // An id that is no UUID names no personal drive.
    if (auto id = model::Uuid::Parse(text)) ids.push_back(*id);
  }
  std::vector<model::PersonalDrive> drives;
  // If no text was a valid id, there is nothing to query and drives stays empty.
  if (!ids.empty()) {
    try {
      drives = Drives(deps_).GetPersonalDrives({userservice::WithStorageProfileIDs(ids)});
    } catch (const std::exception& e) {
      log.Errorf("query personal drives err: {}", e.what());
      return c.InternalError(InternalErr());
    }
  }

  std::vector<Uuid> users;
  users.reserve(drives.size());
  // The permission depends on whose drives are touched, so the users of the drives found are
  // passed on, one entry per drive.
  for (const auto& d : drives) users.push_back(d.user.basic.id);
  try {
    // The reason for a refusal is logged only; the client gets a plain forbidden.
    auto p = CheckUnusedPersonalDriveOperationPermission(deps_, users, *who);
    if (!p.allowed) {
      log.Errorf("operate batch personal drives: {}", p.refusal);
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    log.Errorf("check permission failed: {}", e.what());
    return c.InternalError(InternalErr());
  }

  // The drives stay held against transfers until the batch ends.
  Reservation held(*transferring_, Texts(ids));
  // The reservation covers every parsed id, also those for which no drive was found. Being a
  // local, it is released on each way out of this method, including the early returns below.
  if (!held.Held()) {
    log.Warnf("{}", kErrPersonalDriveTransferring);
    return c.BadRequest(Error(Kind::kConflict, std::string(kErrPersonalDriveTransferring)));
  }
  const std::string action = req.action;
  // Past this check the action is one of three, which LegacyType and DriveMessage rely on, as both
  // treat anything unknown as a deletion.
  if (action != userservice::kBatchActivate && action != userservice::kBatchDeactivate &&
      action != userservice::kBatchDelete) {
    Error err(Kind::kInvalid, fmt::format("{}: {}", kErrInvalidDriveOperation, action));
    log.Warnf("{}", err.what());
    return c.BadRequest(err);
  }

  // The admin and the directory are read before the operation, so that a failure here stops the
  // batch while the drives are still untouched.
  model::NosUser admin;
  try {
    admin = Directory(deps_, who->String());
  } catch (const std::exception& e) {
    log.Errorf("get admin from nlp-go err: {}", e.what());
    return c.InternalError(e);
  }
  std::map<Uuid, model::NosUser> directory;
  try {
    if (!deps_.directory_users) throw Error(Kind::kUnavailable, "no directory");
    directory = deps_.directory_users(false);
  } catch (const std::exception& e) {
    log.Errorf("get users from nlp-go err: {}", e.what());
    return c.InternalError(e);
  }

  userservice::BatchResult result;
  // With no drives found the result stays empty and without an error, so the request is answered
  // as a success and no event is sent.
  if (!drives.empty()) {
    try {
      result = Drives(deps_).OperatePersonalDrives(action, drives);
    } catch (const std::exception& e) {
      // When the call throws, no outcome per drive is known, so all the parsed ids are listed as
      // failed and done stays empty.
      result.failed = ids;
      result.error = Error("operate personal drives", e);
    }
  }

  // An error doesn't mean that nothing was done: a batch can fail for some drives and succeed for
  // others. The answer lists the failed ids, and the loop below still handles those in
  // result.done.
  if (result.error) {
    log.Errorf("operate personal drives err: {}", result.error->what());
    resp::Single out;
    out.type = std::string(resp::kSingle);
    std::vector<vask::meta::Any> failed;
    for (auto& t : Texts(result.failed)) failed.emplace_back(std::move(t));
    out.err = resp::Error{.message = result.error->what(),
                          .data = {},
                          .metadata = std::map<std::string, vask::meta::Any>{{"failedStorageProfileIds", failed}}};
    c.JSON(500, std::move(out));
  } else {
    c.Ok();
  }

  // The drives that were done are reported, also after a partial failure:
  // what happened to them must reach the system log.
  for (const auto& d : result.done) {
    model::NosUser user;
    // The nil test keeps a drive without a user from matching a directory entry by accident. If no
    // user is found, the name of the storage profile stands in, so that the event still says what
    // it was about.
    if (auto it = directory.find(d.user.basic.id); it != directory.end() && !d.user.basic.id.IsNil()) {
      user = it->second;
    } else {
      user.first_name = d.storage_profile.name;
    }
    Report(systemevent::GenMyDriveSysEvent(LegacyType(action), d.storage_profile.quota, admin, user),
           DriveMessage(action, admin, user, d.storage_profile));
  }
  if (result.done.empty()) return;
  // The list and the hooks are copied, since result ends with this method. One piece of work
  // covers the whole batch.
  Spawn([done = result.done, action, updated = deps_.personal_drive_updated, deleted = deps_.personal_drive_deleted] {
    for (const auto& d : done) {
      // The two hooks take different arguments: a deletion passes the ids of the user and the
      // drive, while activation and deactivation pass the user name. A hook that isn't set is
      // skipped.
      if (action == userservice::kBatchDelete) {
        if (deleted) deleted(d.user.basic.id.String(), d.storage_profile.basic.id.String());
      } else if (updated) {
        updated(d.user.username);
      }
    }
  });
}

}  // namespace sundrel::api::storagev1

// The shared drives as storage objects: the list of every shared drive and
// the batches that activate, deactivate or delete them by name.
#include <fmt/format.h>

#include "internal/api/shareddrivemgmt/answers.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/storagev1/errors.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/shareddrive/manager.h"
#include "internal/systemevent/builders.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::storagev1 {
namespace {

namespace resp = vask::http::responses;
using shareddrivemgmt::RequireNotBlank;
using shareddrivemgmt::StorageSizeText;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

// The binding checks that an action is present and that there is at least one name. Which actions
// exist is not known here; the handler compares the value afterwards.
struct OperateBatchSharedDrivesReq {
  std::string action;
  std::vector<std::string> names;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = OperateBatchSharedDrivesReq;
    return vask::meta::Record("operateBatchSharedDrivesReq", F("Action", "Action", &R::action, "required"),
                              F("Names", "Names", &R::names, "required,min=1"));
  }
};

// Lets the storage routes work against SharedDriveOps while the manager does the work. It shares
// ownership of the manager and catches nothing, so the manager's errors reach the handlers
// unchanged.
class ManagerSharedDrives final : public SharedDriveOps {
 public:
  explicit ManagerSharedDrives(std::shared_ptr<shareddrive::Manager> m) : m_(std::move(m)) {}
  std::vector<model::SharedDrive> GetSharedDrives() override {
    // The list asks the manager for the extra details named here, which the lookup of a single
    // drive by name below does without.
    return m_->GetSharedDrives({shareddrive::WithUsage(), shareddrive::WithSnapshot(), shareddrive::WithRemoteBackup(),
                                shareddrive::WithEncryption(), shareddrive::WithNFSIsolated(true)});
  }
  model::SharedDrive GetSharedDrive(const std::string& name) override { return m_->GetSharedDrive(name); }
  shareddrive::OperateResult OperateSharedDrives(std::string_view op, const std::vector<std::string>& names) override {
    return m_->OperateSharedDrives(op, names);
  }

 private:
  std::shared_ptr<shareddrive::Manager> m_;
};

// Turns a missing manager into an error, so the handlers need no check of their own: it is called
// inside their try blocks and ends as an ordinary failure answer.
SharedDriveOps& Shared(const Deps& deps) {
  if (!deps.shared_drives) throw Error(Kind::kUnavailable, "no shared drive manager");
  return *deps.shared_drives;
}

// Builds the event for one drive. Any action other than activate and deactivate is taken as a
// deletion, so the action must have been checked before. Only the reactivation carries the storage
// size, made from the drive's quota.
std::unique_ptr<google::protobuf::Message> SharedDriveMessage(std::string_view action, const model::NosUser& admin,
                                                              const model::SharedDrive& drive) {
  if (action == model::kDriveBatchOpActivate) {
    auto m = std::make_unique<sysevent::SharedDriveReactivatedV1>();
    m->mutable_data()->set_admin(admin.Name());
    m->mutable_data()->set_shareddrive(drive.name);
    m->mutable_data()->set_storagesize(StorageSizeText(drive.settings.quota));
    m->mutable_panel_data()->mutable_performedby()->set_id(admin.id.String());
    m->mutable_panel_data()->mutable_shareddrive()->set_id(drive.basic.id.String());
    return m;
  }
  if (action == model::kDriveBatchOpDeactivate) {
    auto m = std::make_unique<sysevent::SharedDriveDeactivatedV1>();
    m->mutable_data()->set_admin(admin.Name());
    m->mutable_data()->set_shareddrive(drive.name);
    m->mutable_panel_data()->mutable_performedby()->set_id(admin.id.String());
    m->mutable_panel_data()->mutable_shareddrive()->set_id(drive.basic.id.String());
    return m;
  }
  // The deletion names the drive in its data, but its panel data refers to the admin alone, with
  // no drive id as in the two cases above.
  auto m = std::make_unique<sysevent::SharedDriveDeletedV1>();
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_shareddrive(drive.name);
  m->mutable_panel_data()->mutable_performedby()->set_id(admin.id.String());
  return m;
}

// Has the same fallback as SharedDriveMessage: an unknown action would be named a deletion. The
// two must be extended together when an action is added.
std::string SharedLegacyType(std::string_view action) {
  if (action == model::kDriveBatchOpActivate) return "sharedDriveActivated";
  if (action == model::kDriveBatchOpDeactivate) return "sharedDriveDeactivated";
  return "sharedDriveDeleted";
}

}  // namespace

// Without a manager there is no adapter either; the null result is what Shared later reports as
// unavailable.
std::shared_ptr<SharedDriveOps> NewSharedDriveOps(std::shared_ptr<shareddrive::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerSharedDrives>(std::move(manager));
}

void StorageAPIHandler::GetSharedDrives(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  log.Infof("get shared drives: {}", who->String());
  if (!CheckManagerOr(c, *who, "get shared drives", false)) return;
  std::vector<model::SharedDrive> drives;
  try {
    drives = Shared(deps_).GetSharedDrives();
    // Without a source for the recycle bins the drives keep the status the manager gave them. With
    // one, a failure for a single drive fails the whole list, since the loop stands in the same
    // try block.
    if (deps_.recycle_bins) {
      for (auto& d : drives) d.samba_recycle_status = deps_.recycle_bins->SharedDriveStatus(d.basic.id);
    }
  } catch (const std::exception& e) {
    log.Errorf("get shared drives err: {}", e.what());
    return c.InternalError(e);
  }
  // Rendering has its own try block, so the log tells a list that could not be read from one that
  // could not be written out.
  try {
    c.JSON(200, resp::NewCollectionResponse(drives, resp::kDetail));
  } catch (const std::exception& e) {
    log.Errorf("render shared drives err: {}", e.what());
    c.InternalError(e);
  }
}

// Checks the caller, the role, the body and the action in turn, and looks up the admin, before a
// drive is touched. The answer is sent first and the events for the finished drives follow.
void StorageAPIHandler::OperateBatchSharedDrives(Context& c) const {
  const auto who = Caller(c);
  if (!who) return;
  const auto& log = deps_.log;
  log.Infof("operate batch shared drives, userID: {}", who->String());
  if (!CheckManagerOr(c, *who, "operate batch shared drives", false)) return;

  OperateBatchSharedDrivesReq req;
  try {
    c.BindBody(req);
    RequireNotBlank("operateBatchSharedDrivesReq", "Action", req.action);
  } catch (const std::exception& e) {
    log.Warnf("bind request body err: {}", e.what());
    return c.BadRequest(e);
  }
  const std::string action = req.action;
  // This check also protects the event helpers, which would report an unknown action as a
  // deletion.
  if (action != model::kDriveBatchOpActivate && action != model::kDriveBatchOpDeactivate &&
      action != model::kDriveBatchOpDelete) {
    Error err(Kind::kInvalid, fmt::format("{}: {}", kErrInvalidDriveOperation, action));
    log.Warnf("{}", err.what());
    return c.BadRequest(err);
  }

  // Looked up before the operation because the events need the admin's name and id. If the lookup
  // fails, the request ends here with the drives unchanged.
  model::NosUser admin;
  try {
    if (!deps_.directory_user) throw Error(Kind::kUnavailable, "no directory");
    admin = deps_.directory_user(who->String());
  } catch (const std::exception& e) {
    log.Errorf("get admin from nlp-go err: {}", e.what());
    return c.InternalError(e);
  }

  shareddrive::OperateResult result;
  try {
    result = Shared(deps_).OperateSharedDrives(action, req.names);
  } catch (const std::exception& e) {
    // A throw leaves no result for the single drives, so the requested names all count as failed.
    // The list of succeeded drives stays empty, and no event is sent.
    result.failed = req.names;
    result.error = Error("operate shared drives", e);
  }
  // One failed drive is enough for a 500. If of a, b and c the manager reports b as failed and the
  // others as done, the answer has "failedNames" with b alone, and events still go out for a and
  // c.
  if (result.error) {
    log.Errorf("operate shared drives err: {}", result.error->what());
    resp::Single out;
    out.type = std::string(resp::kSingle);
    std::vector<vask::meta::Any> failed(result.failed.begin(), result.failed.end());
    out.err = resp::Error{.message = result.error->what(),
                          .data = {},
                          .metadata = std::map<std::string, vask::meta::Any>{{"failedNames", failed}}};
    c.JSON(500, std::move(out));
  } else {
    c.Ok();
  }
  // The drives that were done are reported, also after a partial failure.
  for (const auto& d : result.succeeded) {
    // Works on the drives as the manager returned them, so a deleted drive can still be reported
    // with its name and quota without a new lookup.
    Report(systemevent::GenSharedDriveSysEvent(SharedLegacyType(action), d.settings.quota, admin, d),
           SharedDriveMessage(action, admin, d));
  }
}

}  // namespace sundrel::api::storagev1

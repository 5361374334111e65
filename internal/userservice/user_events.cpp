#include "internal/userservice/user_events.h"

#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"

namespace sundrel::userservice {

namespace {

namespace pb = ::sundrel::sysevent;

constexpr std::int64_t kBytesPerGB = 1'000'000'000;

// Values every event of one change shares.
struct Parties {
  std::string admin_name, target_name, performer_id, target_id, drive_id, storage_size;
  std::optional<std::int64_t> quota;  // set when the target has a personal drive
  model::NosUser performer_nos, target_nos;
};

Parties PartiesOf(const vask::logger::Logger& log, const std::optional<model::User>& performer,
                  const model::User& target) {
  model::User by = performer.value_or(model::User{});
  Parties p;
  p.admin_name = by.Name();
  if (p.admin_name.empty()) p.admin_name = "Host Admin";
  p.target_name = target.Name();
  p.performer_id = by.basic.id.String();
  p.target_id = target.basic.id.String();
  p.drive_id = target.applied_policy_id.String();
  try {
    if (target.HasPersonalDrive()) p.quota = target.applied_policy->quota;
  } catch (const std::exception& e) {
    log.Errorf("check user ({}) drive err: {}", p.target_id, e.what());
  }
  p.storage_size = p.quota && *p.quota > 0 ? systemevent::GetHumanReadableSizeForLimit(*p.quota * kBytesPerGB)
                                           : std::string("the same size as the console");
  p.performer_nos = by.ToNosUser();
  p.target_nos = target.ToNosUser();
  return p;
}

// Fills the panel entries every message has, and the drive where it has one.
template <typename M>
void SetPanels(M& m, const Parties& p) {
  auto* panel = m.mutable_panel_data();
  panel->mutable_performedby()->set_id(p.performer_id);
  panel->mutable_targetuser()->set_id(p.target_id);
}
template <typename M>
void SetDrivePanel(M& m, const Parties& p) {
  m.mutable_panel_data()->mutable_personaldrive()->set_id(p.drive_id);
}

// admin = admin name, <target key> = target name.
template <typename M, typename SetTarget>
std::unique_ptr<google::protobuf::Message> Message(const Parties& p, SetTarget set_target, bool drive_panel,
                                                   bool storage_size = false) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_admin(p.admin_name);
  set_target(*m->mutable_data(), p.target_name);
  if constexpr (requires { m->mutable_data()->set_storagesize(std::string()); }) {
    if (storage_size) m->mutable_data()->set_storagesize(p.storage_size);
  }
  SetPanels(*m, p);
  if constexpr (requires { m->mutable_panel_data()->mutable_personaldrive(); }) {
    if (drive_panel) SetDrivePanel(*m, p);
  }
  return m;
}

constexpr auto kUser = [](auto& d, const std::string& v) { d.set_user(v); };
constexpr auto kDeletedAdmin = [](auto& d, const std::string& v) { d.set_deletedadmin(v); };
constexpr auto kDeactivatedAdmin = [](auto& d, const std::string& v) { d.set_deactivatedadmin(v); };

void Send(eventcenter::EventCenter& center, UserSysEvents events) {
  if (events.legacy) {
    center.ProcessAndReportNewEvent(std::move(*events.legacy), std::move(events.message));
  } else {
    center.ReportNewEventOnly(std::move(events.message));
  }
}

}  // namespace

UserSysEvents DeleteUserSysEvents(const vask::logger::Logger& log, const std::optional<model::User>& performer,
                                  const model::User& target, bool admin) {
  Parties p = PartiesOf(log, performer, target);
  UserSysEvents out;
  bool drive = p.quota.has_value();
  if (admin) {
    out.legacy = systemevent::GenAdminSysEvent("adminDeleted", p.quota, p.target_nos);
    out.message = drive ? Message<pb::AdminRemovedWithDriveV1>(p, kDeletedAdmin, true)
                        : Message<pb::AdminRemovedV1>(p, kDeletedAdmin, false);
  } else {
    out.legacy = systemevent::GenUserSysEvent("userDeleted", p.quota, p.performer_nos, p.target_nos);
    out.message = drive ? Message<pb::UserDeletedWithDriveV1>(p, kUser, false) : Message<pb::UserDeletedV1>(p, kUser, false);
  }
  return out;
}

UserSysEvents UserStatusUpdateSysEvents(const vask::logger::Logger& log, const std::optional<model::User>& performer,
                                        const model::User& target, bool admin) {
  Parties p = PartiesOf(log, performer, target);
  UserSysEvents out;
  bool drive = p.quota.has_value();
  bool deactivated = target.status == model::kUserStatusDeactivated;
  if (admin && drive) {
    if (deactivated) {
      out.legacy = systemevent::GenAdminSysEvent("adminDeactivatedWithPersonalDrive", p.quota, p.target_nos);
      out.message = Message<pb::AdminDeactivatedWithDriveV1>(p, kDeactivatedAdmin, true);
    } else {
      out.legacy = systemevent::GenAdminSysEvent("adminActivatedWithPersonalDrive", p.quota, p.target_nos);
      out.message = Message<pb::AdminReactivatedWithDriveV1>(p, kDeactivatedAdmin, true, true);
    }
  } else if (admin) {
    out.message = deactivated ? Message<pb::AdminDeactivatedV1>(p, kDeactivatedAdmin, false)
                              : Message<pb::AdminReactivatedV1>(p, kDeactivatedAdmin, false);
  } else {
    out.legacy = systemevent::GenUserSysEvent(deactivated ? "userDeactivated" : "userActivated", p.quota,
                                              p.performer_nos, p.target_nos);
    if (drive) {
      out.message = deactivated ? Message<pb::UserDeactivatedWithDriveV1>(p, kUser, true)
                                : Message<pb::UserReactivatedWithDriveV1>(p, kUser, true, true);
    } else {
      out.message = deactivated ? Message<pb::UserDeactivatedV1>(p, kUser, false)
                                : Message<pb::UserReactivatedV1>(p, kUser, false);
    }
  }
  return out;
}

void ProcessDeleteUserSysEvents(const vask::logger::Logger& log, eventcenter::EventCenter& center,
                                const std::optional<model::User>& performer, const model::User& target, bool admin) {
  Send(center, DeleteUserSysEvents(log, performer, target, admin));
}

void ProcessUserStatusUpdateSysEvents(const vask::logger::Logger& log, eventcenter::EventCenter& center,
                                      const std::optional<model::User>& performer, const model::User& target,
                                      bool admin) {
  Send(center, UserStatusUpdateSysEvents(log, performer, target, admin));
}

}  // namespace sundrel::userservice

/*
 * Turns finished iSCSI changes into events for the event center. Each report first returns if
 * there is no center, then fills a protobuf message whose data holds display texts and whose panel
 * data holds ids. Most reports also build a legacy record from the same arguments and pass both to
 * ProcessAndReportNewEvent; enabling a host group and mapping a LUN send the protobuf message
 * alone through ReportNewEventOnly.
 */
#include "internal/iscsi/events.h"

#include <fmt/format.h>

#include "internal/eventcenter/center.h"
#include "proto/sysevent/activity_iscsi.pb.h"

namespace sundrel::iscsi {

namespace pb = sundrel::sysevent;
using model::SysEventDataParam;

std::string FormatLunSize(std::int64_t quota_gb) {
  if (quota_gb < 1000) return fmt::format("{} GB", quota_gb);
  std::string tb = fmt::format("{:.2f}", static_cast<double>(quota_gb) / 1000.0);
  // Only a whole ".00" goes, three characters with the point. A single trailing zero stays, so
  // "1.10" is not cut to "1.1".
  if (tb.ends_with(".00")) tb.resize(tb.size() - 3);
  return tb + " TB";
}

namespace {

SysEventDataParam Param(std::string id, std::string text) {
  SysEventDataParam p;
  p.id = std::move(id);
  p.text = std::move(text);
  return p;
}

SysEventDataParam Admin(const PerformedBy& user) { return Param(user.user_id, user.username); }

// Data and panel data of the host-group events, which all share one shape.
template <typename Message>
std::unique_ptr<Message> HostGroupMessage(const PerformedBy& user, const HostGroup& group) {
  // Message must have all the setters used below; a generated type that lacks one fails to compile
  // when a report asks for it.
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_user(user.username);
  m->mutable_data()->set_hostgroup(group.name);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.user_id);
  m->mutable_panel_data()->mutable_hostgroup()->set_id(group.id.String());
  return m;
}

// Serves both the mapped and the unmapped event, so a field set here must exist in both message
// types.
template <typename Message>
std::unique_ptr<Message> LunHostGroupMessage(const PerformedBy& user, const LUN& lun, const HostGroup& group) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_lun(lun.name);
  m->mutable_data()->set_hostgroup(group.name);
  m->mutable_data()->set_user(user.username);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.user_id);
  m->mutable_panel_data()->mutable_hostgroup()->set_id(group.id.String());
  return m;
}

// The legacy counterpart of HostGroupMessage. Id and name travel together in one parameter here,
// whereas the protobuf message splits them between panel data and data.
model::SysEventDataISCSIHostGroup HostGroupData(const PerformedBy& user, const HostGroup& group) {
  model::SysEventDataISCSIHostGroup d;
  d.admin = Admin(user);
  d.host_group = Param(group.id.String(), group.name);
  return d;
}

}  // namespace

// The string names the legacy event and the template argument picks the protobuf type. Nothing
// ties the two together, so they must be kept in step by hand.
void EventReporter::HostGroupCreated(const PerformedBy& user, const HostGroup& group) const {
  if (!center_) return;
  center_->ProcessAndReportNewEvent(eventcenter::NewSysEvent("iscsiHostGroupCreated", HostGroupData(user, group)),
                                    HostGroupMessage<pb::HostGroupCreatedV1>(user, group));
}

void EventReporter::HostGroupDeleted(const PerformedBy& user, const HostGroup& group) const {
  if (!center_) return;
  center_->ProcessAndReportNewEvent(eventcenter::NewSysEvent("iscsiHostGroupDeleted", HostGroupData(user, group)),
                                    HostGroupMessage<pb::HostGroupDeletedV1>(user, group));
}

// Unlike HostGroupDisabled this builds no legacy record, so the legacy events show a group being
// disabled but not enabled.
void EventReporter::HostGroupEnabled(const PerformedBy& user, const HostGroup& group) const {
  if (!center_) return;
  center_->ReportNewEventOnly(HostGroupMessage<pb::HostGroupEnabledV1>(user, group));
}

void EventReporter::HostGroupDisabled(const PerformedBy& user, const HostGroup& group) const {
  if (!center_) return;
  center_->ProcessAndReportNewEvent(eventcenter::NewSysEvent("iscsiHostGroupDisabled", HostGroupData(user, group)),
                                    HostGroupMessage<pb::HostGroupDisabledV1>(user, group));
}

void EventReporter::LunMappedToHostGroup(const PerformedBy& user, const LUN& lun, const HostGroup& group) const {
  if (!center_) return;
  center_->ReportNewEventOnly(LunHostGroupMessage<pb::LunMappedToHostGroupV1>(user, lun, group));
}

// Sends both forms, unlike LunMappedToHostGroup. The legacy record is the one LUN record that
// names a host group as well.
void EventReporter::LunUnmappedFromHostGroup(const PerformedBy& user, const LUN& lun, const HostGroup& group) const {
  if (!center_) return;
  model::SysEventDataISCSILUN d;
  d.admin = Admin(user);
  d.lun = Param(lun.id.String(), lun.name);
  d.host_group = Param(group.id.String(), group.name);
  center_->ProcessAndReportNewEvent(eventcenter::NewSysEvent("iscsiLunUnmappedFromHostGroup", d),
                                    LunHostGroupMessage<pb::LunUnmappedFromHostGroupV1>(user, lun, group));
}

void EventReporter::LunCreated(const PerformedBy& user, const LUN& lun, int pool_number,
                               const std::vector<HostGroup>& groups) const {
  if (!center_) return;
  // Pool 2 reads "Storage Pool 2". This text and the size are built once and put into both forms,
  // so the two cannot differ.
  const std::string pool = fmt::format("Storage Pool {}", pool_number);
  const std::string size = FormatLunSize(lun.quota_gb);
  model::SysEventDataISCSILUN d;
  d.admin = Admin(user);
  d.lun = Param(lun.id.String(), lun.name);
  d.storage_pool = Param("", pool);
  d.lun_size = Param("", size);
  auto m = std::make_unique<pb::LunCreatedV1>();
  m->mutable_data()->set_user(user.username);
  m->mutable_data()->set_lun(lun.name);
  m->mutable_data()->set_storagepool(pool);
  m->mutable_data()->set_lunsize(size);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.user_id);
  m->mutable_panel_data()->mutable_lun()->set_id(lun.id.String());
  center_->ProcessAndReportNewEvent(eventcenter::NewSysEvent("iscsiLunCreated", d), std::move(m));
  // Follows the created event, so the LUN is announced before its mappings. With no groups nothing
  // more is sent, and the mappings add no legacy events.
  for (const auto& g : groups) LunMappedToHostGroup(user, lun, g);
}

void EventReporter::LunRemoved(const PerformedBy& user, const LUN& lun) const {
  if (!center_) return;
  model::SysEventDataISCSILUN d;
  d.admin = Admin(user);
  d.lun = Param(lun.id.String(), lun.name);
  auto m = std::make_unique<pb::LunRemovedV1>();
  m->mutable_data()->set_user(user.username);
  m->mutable_data()->set_lun(lun.name);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.user_id);
  m->mutable_panel_data()->mutable_lun()->set_id(lun.id.String());
  center_->ProcessAndReportNewEvent(eventcenter::NewSysEvent("iscsiLunRemoved", d), std::move(m));
}

void EventReporter::LunSizeChanged(const PerformedBy& user, const LUN& lun) const {
  if (!center_) return;
  // The size comes from the LUN passed in, so the caller must hand over the LUN with its new quota
  // already set. The former size is not reported.
  const std::string size = FormatLunSize(lun.quota_gb);
  model::SysEventDataISCSILUN d;
  d.admin = Admin(user);
  d.lun = Param(lun.id.String(), lun.name);
  d.lun_size = Param("", size);
  auto m = std::make_unique<pb::LunSizeChangedV1>();
  m->mutable_data()->set_user(user.username);
  m->mutable_data()->set_lun(lun.name);
  m->mutable_data()->set_lunsize(size);
  m->mutable_panel_data()->mutable_performedby()->set_id(user.user_id);
  m->mutable_panel_data()->mutable_lun()->set_id(lun.id.String());
  center_->ProcessAndReportNewEvent(eventcenter::NewSysEvent("iscsiLunSizeChanged", d), std::move(m));
}

}  // namespace sundrel::iscsi

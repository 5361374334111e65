/*
 * Fills the protobuf message that stands for a whole batch of removed snapshots: it carries their
 * count instead of the per-snapshot time and id that ReportRemoved sets when it reports them
 * singly.
 */
#include "internal/api/snapshotapi/events.h"

#include <cstdint>

#include "proto/sysevent/settings_snapshots.pb.h"

namespace sundrel::api::snapshotapi::events {

std::unique_ptr<google::protobuf::Message> MultipleRemovalMessage(std::size_t count, const Removal& r) {
  auto m = std::make_unique<sysevent::SnapshotDeletedMultipleV1>();
  m->mutable_data()->set_user(r.user);
  m->mutable_data()->set_count(static_cast<std::int32_t>(count));
  m->mutable_data()->set_drive(r.drive);
  m->mutable_panel_data()->mutable_performedby()->set_id(r.performer);
  m->mutable_panel_data()->mutable_drive()->set_id(r.drive_id);
  return m;
}

}  // namespace sundrel::api::snapshotapi::events

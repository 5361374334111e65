#pragma once

// The system events of removed snapshots, shared by the deletion routes and
// the settings routes whose lowered maximum removes snapshots: more than two
// give one multiple-deletion event, one or two one event each.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/model/sys_event.h"
#include "internal/systemevent/builders.h"

namespace sundrel::api::snapshotapi::events {

using Reporter = std::function<void(model::SysEvent, std::unique_ptr<google::protobuf::Message>)>;

// The console's file-system type as the events label snapshots by it;
// empty when it cannot be read.
inline std::string FileSystemTypeOf(const Deps& deps) {
  try {
    return deps.file_system_type ? deps.file_system_type() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

struct Removal {
  std::string user;         // the performer's name in the events' data
  std::string drive;        // the drive's text in the data
  std::string performer;    // the performer's id
  std::string drive_id;     // the drive's id in the panel data
  std::string many_type;    // the legacy types
  std::string one_type;
  // The legacy event of a type and its snapshots.
  std::function<model::SysEvent(const std::string& type, const std::vector<model::Snapshot>&)> legacy;
  // The text of one snapshot's time.
  std::function<std::string(const model::Snapshot&)> time;
};

// The one message (SnapshotDeletedMultipleV1) of `count` removed snapshots.
std::unique_ptr<google::protobuf::Message> MultipleRemovalMessage(std::size_t count, const Removal& r);

// `One` is the single-deletion message (SnapshotDeletedV1 or V2); callers
// include proto/sysevent/settings_snapshots.pb.h.
template <class One>
void ReportRemoved(const std::vector<model::Snapshot>& removed, const Removal& r, const Reporter& report) {
  if (!report || removed.empty()) return;
  if (removed.size() > 2) {
    auto m = MultipleRemovalMessage(removed.size(), r);
    return report(r.legacy(r.many_type, removed), std::move(m));
  }
  for (const auto& s : removed) {
    auto m = std::make_unique<One>();
    m->mutable_data()->set_user(r.user);
    m->mutable_data()->set_drive(r.drive);
    m->mutable_data()->set_time(r.time(s));
    m->mutable_panel_data()->mutable_performedby()->set_id(r.performer);
    m->mutable_panel_data()->mutable_drive()->set_id(r.drive_id);
    m->mutable_panel_data()->mutable_snapshotversion()->set_driveid(r.drive_id);
    m->mutable_panel_data()->mutable_snapshotversion()->set_id(s.basic.id.String());
    report(r.legacy(r.one_type, {s}), std::move(m));
  }
}

// The completion that reports a shared drive's removed snapshots as done by
// `caller`: the caller is read from the directory and the drive's row by
// name; a failed read only logs. `deps` must outlive the callback.
template <class One>
snapshot::interfaces::Callback SharedDriveRemovals(const Deps& deps, const model::Uuid& caller,
                                                   const std::string& drive_name,
                                                   std::function<std::string(const model::Snapshot&)> time) {
  return [&deps, caller, drive_name, time](const std::exception_ptr& err, const std::vector<model::Snapshot>& removed) {
    if (err || removed.empty()) return;
    model::NosUser user;
    model::SharedDrive drive;
    try {
      if (!deps.directory_user || !deps.shared_drive_by_name) throw std::runtime_error("lookups are not available");
      user = deps.directory_user(caller);
      drive = deps.shared_drive_by_name(drive_name);
    } catch (const std::exception& e) {
      deps.log.Errorf("read shared drive {} for snapshot removal events failed: {}", drive_name, e.what());
      return;
    }
    ReportRemoved<One>(removed,
                       {.user = user.Name(),
                        .drive = drive.name,
                        .performer = caller.String(),
                        .drive_id = drive.basic.id.String(),
                        .many_type = "sharedDriveSnapshotsDeleted",
                        .one_type = "sharedDriveSnapshotDeleted",
                        .legacy = [&](const std::string& type, const std::vector<model::Snapshot>& snapshots) {
                          return systemevent::GenSharedDriveSnapshotSysEvent(type, snapshots, user, drive,
                                                                             FileSystemTypeOf(deps));
                        },
                        .time = time},
                       deps.report);
  };
}

}  // namespace sundrel::api::snapshotapi::events

/*
 * Resolves groups to the drives they hold roles on, and drive ids to their name and type, with one
 * SELECT per call. Both lookups pass the whole id list as a single uuid[] parameter. The first
 * keeps repeated drives, while the second returns a map keyed by id, so feeding one into the other
 * collapses the repeats.
 */
#include "internal/group/drive_db_helper.h"

#include <fmt/format.h>

#include "internal/drives/params.h"
#include "vask/database/postgres/postgres.h"

namespace sundrel::group {
namespace {

class DriveDB final : public DriveDBHelper {
 public:
  DriveDB(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}

  std::vector<model::Uuid> GetDriveIDsByGroupIDs(const std::vector<std::string>& group_ids) override {
    std::vector<model::Uuid> ids;
    // An empty list is answered without a query.
    if (group_ids.empty()) return ids;
    auto raw = vask::database::postgres::RawDB(*db_);
    for (const auto& row : raw->Query("SELECT drive_id FROM groups_drives_roles WHERE group_id = ANY($1::uuid[])",
                                      {drives::UuidArrayParam(group_ids)})) {
      ids.push_back(row.Get<model::Uuid>("drive_id"));
    }
    return ids;
  }

  std::map<model::Uuid, DriveInfo> GetDrivesByIDs(const std::vector<model::Uuid>& drive_ids) override {
    std::map<model::Uuid, DriveInfo> drives;
    if (drive_ids.empty()) return drives;
    std::vector<std::string> texts;
    texts.reserve(drive_ids.size());
    for (const auto& id : drive_ids) texts.push_back(id.String());
    auto raw = vask::database::postgres::RawDB(*db_);
    // The id is read as text and parsed below, so a value that does not parse costs one log line
    // and one entry, not the whole lookup. An id without a row is simply absent from the map.
    for (const auto& row : raw->Query("SELECT id::text AS id, name, type FROM shared_drives WHERE id = ANY($1::uuid[])",
                                      {drives::UuidArrayParam(texts)})) {
      const std::string text = row.Get<std::string>("id");
      auto id = model::Uuid::Parse(text);
      if (!id) {
        logger_.Warnf("invalid drive ID {}: not a UUID", text);
        continue;
      }
      drives[*id] = DriveInfo{*id, row.Get<std::string>("name"), row.Get<std::string>("type")};
    }
    return drives;
  }

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::Service> db_;
};

}  // namespace

std::shared_ptr<DriveDBHelper> NewDriveDBHelper(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db) {
  return std::make_shared<DriveDB>(std::move(logger), std::move(db));
}

}  // namespace sundrel::group

// The data-scrubbing notifications: a pool's scrubbing state changed, and a
// scheduled scrub was skipped. Both go to the drive administrators as they
// are read, one event each; a failed read sends nothing.
#include <nlohmann/json.hpp>

#include "internal/notification/manager.h"
#include "vask/errors/error.h"

namespace sundrel::notification {
namespace {

// The closure shares ownership of the database, so the handle stays valid until the recipients are
// read. Name and body are fixed when the notice is built; only the administrators are looked up
// later.
NotificationPtr ToAdmins(const vask::logger::Logger& logger, std::shared_ptr<vask::database::DB> db, std::string name,
                         std::string body) {
  return std::make_unique<FnNotification>(
      logger, [db = std::move(db), name = std::move(name), body = std::move(body)](FnNotification& n) {
        std::vector<std::string> ids;
        try {
          // Thrown inside the try, so a null handle ends like a failed query: logged, and no event
          // appended.
          if (!db) throw vask::errors::Unavailable("no database");
          ids = drive::AdminUserIDs(*db);
        } catch (const std::exception& e) {
          n.Logger().Errorf("failed to get drive admin IDs: {}", e.what());
          return;
        }
        // The ids are local and can be moved. Name and body are captures of a lambda that is not
        // mutable, hence const, and are copied, so they stay intact if it runs again.
        n.Append({name, false, std::move(ids), body});
      });
}

}  // namespace

NotificationPtr Manager::NewDataScrubbingStatusChangedNotification(int pool_number, std::string pool_id,
                                                                   std::string old_status, std::string new_status) {
  // ordered_json keeps the keys in the order written here, where plain json would sort them.
  return ToAdmins(deps_.logger, deps_.db, "DATA_SCRUBBING_STATUS_CHANGED",
                  nlohmann::ordered_json{{"poolNumber", pool_number},
                                         {"poolId", pool_id},
                                         {"oldStatus", old_status},
                                         {"newStatus", new_status}}
                      .dump());
}

NotificationPtr Manager::NewDataScrubbingScheduleSkippedNotification(int pool_number, std::string pool_id) {
  return ToAdmins(deps_.logger, deps_.db, "DATA_SCRUBBING_SCHEDULE_SKIPPED",
                  nlohmann::ordered_json{{"poolNumber", pool_number}, {"poolId", pool_id}}.dump());
}

}  // namespace sundrel::notification

/*
 * Turns each published deduplication estimate into an event for the console owner: the subscriber
 * unpacks the value, builds the notice and passes its events straight to NotifyClients. The owner
 * is looked up when the notice runs, and a failed lookup is logged and adds no event.
 */
#include "internal/notification/deduplication.h"

#include <nlohmann/json.hpp>

#include "internal/deduplication/zfs/manager.h"
#include "internal/notification/manager.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::notification {

NotificationPtr Manager::NewDeduplicationRatioEstimationUpdatedNotification(
    const deduplication::zfs::Estimation& estimate) {
  // The estimate is serialised right away, so the caller's reference need not outlive this call;
  // the manager must, as the closure keeps this.
  return std::make_unique<FnNotification>(
      deps_.logger, [this, body = deduplication::zfs::ToJSON(estimate).dump()](FnNotification& n) {
        std::vector<std::string> ids;
        try {
          ids = ConsoleOwnerIDList();
        } catch (const std::exception& e) {
          n.Logger().Errorf("failed to get console owner ID: {}", e.what());
          return;
        }
        n.AddEvent("DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED", false, std::move(ids), body);
      });
}

void OnDeduplicationRatioEstimationUpdated(Manager& manager, vask::observer::subject::Observable& estimates) {
  // The manager is held by reference and has to outlive the subscription.
  estimates.Register(vask::observer::subscriber::New([&manager](const std::any& value) {
    // Given a pointer, any_cast answers null for another type where the reference form would
    // throw.
    const auto* e = std::any_cast<deduplication::zfs::Estimation>(&value);
    if (!e) return;
    manager.NotifyClients(manager.NewDeduplicationRatioEstimationUpdatedNotification(*e)->Events());
  }));
}

}  // namespace sundrel::notification

// The restorations of the Microsoft 365 backup in the start-up: every
// status and progress change of a OneDrive restoration goes to the drive
// administrators as a client notification. One that cannot be sent is
// logged at debug level; the state stays in the database.
#include <memory>

#include "cmd/sundrel/m365_family.h"
#include "internal/model/m365_restoration.h"
#include "internal/notification/backup.h"
#include "internal/notification/manager.h"
#include "internal/protect/m365backup/service/service.h"

namespace sundrel::cmd {

void M365Family::WireRestorations(const std::shared_ptr<sundrel::notification::Manager>& manager) {
  if (!manager) return;
  backup_->AddOnRestorationStatusChangedCallback(
      [manager, notify = sundrel::notification::OnRestorationStatusChanged(*manager), logger = backup_->Logger()](
          const vask::ctx::Context& ctx, const sundrel::protect::m365backup::model::Restoration& r,
          const sundrel::protect::m365backup::restore::RestorationScope& scope) {
        sundrel::model::Restoration record;
        record.id = r.id;
        record.task_id = r.task_id;
        record.status = static_cast<sundrel::model::RestorationStatus>(static_cast<int>(r.status));
        record.progress.total_items = r.progress.total_items;
        record.progress.processed_items = r.progress.processed_items;
        const sundrel::model::RestorationScope told{scope.type, scope.user_name, scope.file_name};
        try {
          notify(ctx, record, told);
        } catch (const std::exception& e) {
          logger.Debugf("failed to send restoration notification for {}: {}", r.id, e.what());
        }
      });
}

}  // namespace sundrel::cmd

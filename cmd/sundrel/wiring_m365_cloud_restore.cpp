// The whole-task cloud restores of the Microsoft 365 backup: once the
// running service has its cloud storage, the user restores a stop cut
// short go on.
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/protect/m365backup/service/service.h"

namespace sundrel::cmd {

void WireM365CloudRestore(const M365Family* m365) {
  if (!m365) return;
  auto& backup = m365->Backup();
  if (!backup.CloudService() || !backup.IsRunning()) return;
  backup.ResumeCloudRestores();
}

}  // namespace sundrel::cmd

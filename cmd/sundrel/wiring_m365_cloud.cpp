// The cloud copy of the Microsoft 365 backup: the service gets the family
// cloud storage once the start-up has made it (after the service itself, so
// the cloud copy starts at registration).
#include <memory>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/ncs_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/m365cloud/m365cloud.h"
#include "orvane/internal/application/application.h"
#include "internal/ncs/storage.h"
#include "internal/protect/m365backup/cloud/objects.h"
#include "internal/protect/m365backup/service/service.h"

namespace sundrel::cmd {

void WireM365Cloud(orvane::application::Application& app, const M365Family* m365, const NCSFamily* ncs) {
  if (!m365) return;
  if (!ncs) {
    app.Logger("m365backup").Info("no cloud copy of the Microsoft 365 backup: no family cloud storage");
    return;
  }
  m365->Backup().RegisterCloudStorage(m365cloud::StorageOf(ncs->SharedStorage()), m365cloud::Formats());
}

}  // namespace sundrel::cmd

// The zip archives of the Microsoft 365 backup in the start-up: their one
// manager (made on the first archive request) with its staging folder, and
// the service's hooks into the jobs, so that deleting a task waits for its
// jobs and a pool going not-ready removes its encrypted tasks' archives.
#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "orvane/internal/application/application.h"
#include "internal/protect/m365backup/archive/archive_manager.h"
#include "internal/protect/m365backup/service/service.h"

namespace sundrel::cmd {

void M365Family::WireArchives(orvane::application::Application& app) {
  namespace archive = sundrel::protect::m365backup::archive;
  archive::ArchiveManagerOptions options;
  options.dir = Section(app, "m365backup")
                    .Text(std::string(archive::kArchiveDirSetting), std::string(archive::kDefaultArchiveDir));
  options.logger = app.Logger("m365backup");
  archives_ = std::make_unique<archive::Archives>(std::move(options));
  // Taken back when the family goes, before the archives do.
  backup_->RegisterArchiveHooks(
      {.cancel_task = [archives = archives_.get()](const std::string& task_id) {
         archives->CancelArchivesOfTask(task_id);
       },
       .remove_tasks = [archives = archives_.get()](const std::vector<std::string>& task_ids) {
         archives->RemoveArchivesOfTasks(task_ids);
       }});
}

}  // namespace sundrel::cmd

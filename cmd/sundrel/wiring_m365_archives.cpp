// The zip archives of the Microsoft 365 backup in the start-up: their one
// manager (made on the first archive request) with its staging folder, and
// the service's hooks into the jobs, so that deleting a task waits for its
// jobs and a pool going not-ready removes its encrypted tasks' archives.
#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/wiring_families.h"
#include "orvane/internal/application/application.h"
#include "internal/protect/m365backup/archive/archive_manager.h"
#include "internal/protect/m365backup/service/service.h"

namespace sundrel::cmd {

void WireM365Archives(orvane::application::Application& app, Sundrel& s) {
  namespace archive = sundrel::protect::m365backup::archive;
  if (!s.m365backup) return;
  archive::ArchiveManagerOptions options;
  options.dir = Section(app, "m365backup")
                    .Text(std::string(archive::kArchiveDirSetting), std::string(archive::kDefaultArchiveDir));
  options.logger = app.Logger("m365backup");
  auto archives = std::make_shared<archive::Archives>(std::move(options));
  s.m365_archives = archives;
  s.m365backup->RegisterArchiveHooks(
      {.cancel_task = [archives](const std::string& task_id) { archives->CancelArchivesOfTask(task_id); },
       .remove_tasks = [archives](const std::vector<std::string>& task_ids) {
         archives->RemoveArchivesOfTasks(task_ids);
       }});
}

}  // namespace sundrel::cmd

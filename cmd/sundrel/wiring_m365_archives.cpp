// The zip archives of the Microsoft 365 backup in the start-up: the staging
// folder of their one manager (made on the first archive request), and the
// service's hooks into the jobs, so that deleting a task waits for its jobs
// and a pool going not-ready removes its encrypted tasks' archives.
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
  archive::ConfigureArchiveManager(std::move(options));
  s.m365backup->RegisterArchiveHooks(
      {.cancel_task = [](const std::string& task_id) { archive::CancelArchivesOfTask(task_id); },
       .remove_tasks = [](const std::vector<std::string>& task_ids) { archive::RemoveArchivesOfTasks(task_ids); }});
}

}  // namespace sundrel::cmd

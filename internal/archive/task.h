#pragma once

// One stored archive written in the background: the writer into the open
// archive file, and the progress tracker reporting to the requester.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/archive/archive_path.h"
#include "internal/archive/jobs/staged_file.h"
#include "internal/archive/writer.h"
#include "internal/model/uuid/uuid.h"
#include "vask/files/fd.h"
#include "vask/logger/logger.h"

namespace sundrel::archive {

using OnProgressCallback = std::function<void(const model::Uuid& id, const Progress& progress)>;
// `err` is null on success.
using OnCompleteCallback = std::function<void(const model::Uuid& id, const ArchivePath& path, const std::exception* err)>;

struct CreateArchiveParam {
  WriteArchiveParam write;
  model::Uuid id;  // nil: the manager picks a random one
  // Who the archive belongs to: the console user id, or "link:" and the id of
  // the share link. Only this creator sees, fetches or deletes it.
  std::string creator;
  OnProgressCallback on_progress;  // may be empty
  OnCompleteCallback on_complete;  // may be empty
};

// The waits of the progress tracker and the speed spy's sampling window.
struct TaskTiming {
  std::chrono::milliseconds first_report{5000};
  std::chrono::milliseconds retry{1000};        // before the first value
  std::chrono::milliseconds report_every{2000};  // after it
  std::chrono::milliseconds speed_sample{1000};
};

class ArchiveCreateTask {
 public:
  // `file` is staged in the archive's directory `dir`.
  ArchiveCreateTask(vask::logger::Logger logger, CreateArchiveParam param, ArchivePath path, vask::files::UniqueFd dir,
                    std::unique_ptr<jobs::StagedFile> file, TaskTiming timing = {});

  // Writes the archive and gives its result (null on success). On success
  // the file is synced, closed and given the archive's name; on failure the
  // partial archive is removed and nothing has the archive's name, so it is
  // never served; when `stop` ends the task the archive's directory is
  // removed and the result is of kind canceled.
  std::exception_ptr Run(std::stop_token stop);

  // Throws "not yet start" before the writer exists, else GetProgress.
  Progress CurrentProgress();

  const CreateArchiveParam& param() const { return param_; }
  const ArchivePath& path() const { return path_; }

 private:
  void Track(std::stop_token stop);

  vask::logger::Logger logger_;
  CreateArchiveParam param_;
  ArchivePath path_;
  vask::files::UniqueFd dir_;
  std::unique_ptr<jobs::StagedFile> file_;  // goes before dir_
  TaskTiming timing_;
  std::mutex writer_mu_;
  std::shared_ptr<ArchiveWriter> writer_;
};

}  // namespace sundrel::archive

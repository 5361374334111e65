#pragma once

// What a run tells the console's clients (started, progress, its end) and
// the system events of its outcome: a legacy event for the event center's
// handlers together with the catalog message, or the message alone for the
// NFS-isolation outcomes. Everything is sent from background tasks; Wait
// returns once every finish task has handed on its outcome.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/model/schedule/remote_backup.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter

namespace sundrel::remotebackup {

// The notification manager's side of a run's client notifications.
class RunNotifier {
 public:
  virtual ~RunNotifier() = default;
  virtual void Started(const std::string& task_id, const std::string& task_name) = 0;
  virtual void Progress(const std::string& task_id, const std::string& task_name, std::chrono::nanoseconds eta,
                        double speed, double progress) = 0;
  virtual void Succeeded(const std::string& task_id, const std::string& task_name) = 0;
  virtual void PartiallySuccessful(const std::string& task_id, const std::string& task_name,
                                   const model::RemoteBackupTaskRun& run) = 0;
  virtual void Failed(const std::string& task_id, const std::string& task_name,
                      const model::RemoteBackupTaskRun& run) = 0;
};

// The outcome's event type: the run error's, or the partially successful
// one when the run ended so.
std::string RunEventType(const std::exception* run_error, const model::RemoteBackupTask& task,
                         const model::RemoteBackupTaskRun& run);
// The catalog message of an event type, or null for a type without one.
// Callers that hold the result include <google/protobuf/message.h>.
std::unique_ptr<google::protobuf::Message> MapBackupTaskRunEventToProtobuf(const std::string& event_type,
                                                                           const model::RemoteBackupTask& task);

class RunReporter {
 public:
  // A null notifier or center (not built yet) skips that half with one
  // debug line.
  RunReporter(vask::logger::Logger log, std::shared_ptr<RunNotifier> notifier,
              std::shared_ptr<eventcenter::EventCenter> center);
  ~RunReporter();

  void SendStartNotif(const model::RemoteBackupTask& task);
  void SendProgressNotif(std::chrono::nanoseconds eta, std::int64_t bytes, double speed, double progress,
                         const model::RemoteBackupTask& task);
  void SendFinishNotifAndEvents(const std::exception* run_error, const model::RemoteBackupTask& task,
                                const model::RemoteBackupTaskRun& run);
  // Until every finish task has ended.
  void Wait();

 private:
  template <typename F>
  void Spawn(bool counted, F&& f);

  vask::logger::Logger log_;
  std::shared_ptr<RunNotifier> notifier_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::mutex mu_;
  std::condition_variable cv_;
  int counted_ = 0;  // the finish tasks
  // Every task, so that the reporter outlives them.
  vask::workers::TaskGroup tasks_;
};

}  // namespace sundrel::remotebackup

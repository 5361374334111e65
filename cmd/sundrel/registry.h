#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cron/scheduler.h"
#include "vask/logger/logger.h"

namespace sundrel::cmd {

// Named steps run in the order they were added: the pre-setup, post-setup
// and after-setup phases, and the teardowns.
class Steps {
 public:
  // With announce, Run logs each step's name at info before running it.
  explicit Steps(bool announce = false) : announce_(announce) {}
  void Add(std::string name, std::function<void()> fn);
  // Runs every step once, in order. A step that throws is logged
  // "<name> err: <error>" and the rest still run.
  void Run(const vask::logger::Logger& log);
  std::vector<std::string> Names() const;

 private:
  const bool announce_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

// The teardowns of the managers, one per manager in construction order; the
// name is what the teardown logs at info before it runs ("stopping file
// activity service...").
class Teardowns : public Steps {
 public:
  Teardowns() : Steps(true) {}
};

// The application's cron jobs: added during construction, started once the
// console is set up.
class CronJobs {
 public:
  explicit CronJobs(vask::logger::Logger log);
  ~CronJobs();

  // Adds a job on a cron expression (seconds field or descriptor). A
  // refused expression is logged at error with `refusal`, whose "{}" takes
  // the error ("add snapshot cronjob err: {}"), and start-up goes on without
  // the job. Returns whether the job was added.
  bool Add(std::string_view schedule, std::function<void()> fn, std::string_view refusal);
  // Starts running the jobs; later calls do nothing.
  void Start();
  // Stops the schedule and waits for running jobs.
  void Stop();
  bool Started() const;
  std::vector<cron::EntryInfo> Entries() const { return scheduler_.Entries(); }

 private:
  vask::logger::Logger log_;
  mutable std::mutex mu_;
  bool started_ = false;
  cron::Scheduler scheduler_;
};

}  // namespace sundrel::cmd

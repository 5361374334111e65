/*
 * Runs named callbacks in the order they were added, going on past one that throws a standard
 * exception, and wraps a cron scheduler so that jobs can be added early and started once. A
 * refused schedule becomes a log line and a false result.
 */
#include "cmd/sundrel/registry.h"

#include <fmt/format.h>

namespace sundrel::cmd {

void Steps::Add(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  steps_.emplace_back(std::move(name), std::move(fn));
}

void Steps::Run(const vask::logger::Logger& log) {
  std::vector<std::pair<std::string, std::function<void()>>> copy;
  {
    // The steps run from a copy, outside the lock, so a step may call Add or Names without
    // deadlock; one added meanwhile waits for the next Run.
    std::lock_guard lock(mu_);
    copy = steps_;
  }
  for (const auto& [name, fn] : copy) {
    if (announce_) log.Info(name);
    try {
      fn();
    } catch (const std::exception& e) {
      log.Errorf("{} err: {}", name, e.what());
    }
  }
}

std::vector<std::string> Steps::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& step : steps_) out.push_back(step.first);
  return out;
}

CronJobs::CronJobs(vask::logger::Logger log) : log_(log), scheduler_(cron::SchedulerOptions{nullptr, nullptr, log}) {}

CronJobs::~CronJobs() { Stop(); }

bool CronJobs::Add(std::string_view schedule, std::function<void()> fn, std::string_view refusal) {
  try {
    scheduler_.AddCron(schedule, std::move(fn));
    return true;
  } catch (const std::exception& e) {
    log_.Error(fmt::format(fmt::runtime(refusal), e.what()));
    return false;
  }
}

void CronJobs::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  scheduler_.Start();
}

void CronJobs::Stop() { scheduler_.Stop(); }

bool CronJobs::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace sundrel::cmd

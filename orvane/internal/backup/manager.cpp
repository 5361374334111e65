/*
 * Runs console backups and restores through a replaceable service and mirrors a restore's progress
 * in the application status. Each operation takes its own shared pointer to the service under a
 * short lock, so replacing the service meanwhile does not destroy the one in use. Restores run one
 * at a time, from busy at 0 percent through the service's two steps to 100 and ready. An error
 * other than a partial restore leaves that path early, with the status still busy.
 */
#include "orvane/internal/backup/manager.h"

namespace orvane::internal::backup {

using vask::errors::Error;

namespace {

Error NoBackupService() {
  return Error(vask::errors::Kind::kUnavailable, std::string(kErrNoBackupService), std::string(kErrNoBackupService));
}

// Accepts only percentages within 0..100 that exceed every earlier one.
class Progress : public ProgressReporter {
 public:
  explicit Progress(orvane::status::Manager& status) : status_(status) {}
  void Update(int percentage) override {
    {
      std::lock_guard lock(mu_);
      // After 10, a report of 10 or 5 is dropped and 50 passes. A report of 0 is dropped too, but
      // Restore has already set that itself.
      if (percentage < 0 || percentage > 100 || percentage <= val_) return;
      val_ = percentage;
    }
    status_.SetRestorePercentage(percentage);
  }

 private:
  std::mutex mu_;
  orvane::status::Manager& status_;
  int val_ = 0;
};

}  // namespace

Manager::Manager(vask::logger::Logger logger, orvane::status::Manager& status)
    : logger_(std::move(logger)), status_(status) {}

void Manager::SetBackupService(std::shared_ptr<Service> service) {
  std::lock_guard lock(service_mu_);
  service_ = std::move(service);
}

std::shared_ptr<Service> Manager::ServiceOrNull() {
  std::lock_guard lock(service_mu_);
  return service_;
}

void Manager::Backup(const BackupRequest& request) {
  logger_.Info("start to backup");
  auto service = ServiceOrNull();
  if (!service) {
    logger_.Errorf("failed to create backup: {}", kErrNoBackupService);
    throw NoBackupService();
  }
  try {
    service->Backup({request.with_full_data, request.dir, std::chrono::system_clock::now()});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create backup: {}", e.what());
    throw;
  }
  logger_.Info("backup exported successfully");
}

void Manager::CheckRestoreDir(const std::string& dir) {
  auto service = ServiceOrNull();
  if (!service) throw NoBackupService();
  service->CheckRestoreDir(dir);
}

void Manager::Restore(const RestoreRequest& request) {
  logger_.Info("start to restore");
  auto service = ServiceOrNull();
  if (!service) {
    logger_.Errorf("failed to restore: {}", kErrNoBackupService);
    throw NoBackupService();
  }
  std::lock_guard lock(mu_);
  status_.SetRestoreBusy();
  status_.SetRestorePercentage(0);
  Progress progress(status_);
  RestoreOption option{request.dir, &progress};
  std::exception_ptr partial;
  try {
    service->Restore(option);
  } catch (const std::exception& e) {
    if (!vask::errors::HasCode(e, kErrPartialRestore)) {
      logger_.Errorf("failed to restore: {}", e.what());
      throw;
    }
    // Kept instead of thrown here, so that a partial restore still gets its final step and a ready
    // status before the caller sees the error.
    partial = std::current_exception();
  }
  service->PostRestore(option);
  status_.SetRestorePercentage(100);
  status_.SetRestoreReady();
  logger_.Info("backup imported successfully");
  if (partial) std::rethrow_exception(partial);
}

}  // namespace orvane::internal::backup

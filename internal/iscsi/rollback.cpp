/*
 * Keeps undo actions under a mutex and replays them in reverse, catching each failure so that the
 * remaining ones still run. One lock spans the whole replay, post-rollback functions included, so
 * none of these functions may call back into the same object.
 */
#include "internal/iscsi/rollback.h"

#include <exception>

namespace sundrel::iscsi {

void RollbackManager::AddStep(std::string description, std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  // Logged before the push, which moves the text out of description.
  logger_.Debugf("added rollback step: {}", description);
  steps_.push_back({std::move(description), std::move(fn)});
}

void RollbackManager::Rollback() {
  std::lock_guard lock(mu_);
  if (steps_.empty()) {
    logger_.Debugf("no rollback steps to execute");
    return;
  }
  logger_.Infof("executing rollback with {} steps", steps_.size());
  const Context ctx = vask::ctx::Background().WithTimeout(std::chrono::seconds(60));
  std::exception_ptr first;
  std::size_t errors = 0;
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    logger_.Infof("executing rollback step: {}", it->description);
    try {
      it->rollback_func(ctx);
      logger_.Infof("rollback step completed: {}", it->description);
    } catch (const std::exception& e) {
      logger_.Errorf("rollback step failed: {}, error: {}", it->description, e.what());
      ++errors;
      // With steps A, B, C where C and A fail, C is met first and kept, while A just raises errors
      // to 2.
      if (!first) first = std::current_exception();
    }
  }
  if (!post_rollback_fns_.empty()) {
    logger_.Infof("executing post rollback functions...");
    for (const auto& fn : post_rollback_fns_) fn(ctx);
  }
  if (first) {
    logger_.Errorf("rollback completed with {} errors", errors);
    std::rethrow_exception(first);
  }
  logger_.Infof("rollback completed successfully");
}

void RollbackManager::RollbackForFailure() noexcept {
  try {
    Rollback();
  } catch (const std::exception&) {
    // Logged step by step above.
  }
}

}  // namespace sundrel::iscsi

#pragma once

// The undo list a multi-step change carries: steps run last-added first on
// a fresh 60-second context (the failed operation's may have ended), every
// step runs even when one fails, then the post-rollback functions in the
// order given; the error of the most recently added failing step is thrown.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/iscsi/exec_helper.h"

namespace sundrel::iscsi {

struct RollbackStep {
  std::string description;
  std::function<void(const Context&)> rollback_func;  // throws on failure
};

class RollbackManager {
 public:
  explicit RollbackManager(vask::logger::Logger logger, std::vector<std::function<void(const Context&)>> post = {})
      : logger_(std::move(logger)), post_rollback_fns_(std::move(post)) {}
  void AddStep(std::string description, std::function<void(const Context&)> fn);
  // Without steps: success, and the post-rollback functions do not run.
  void Rollback();
  // Rollback for a failed operation, which returns its own error: the
  // failures of undo steps are logged and go no further.
  void RollbackForFailure() noexcept;

 private:
  std::vector<RollbackStep> steps_;
  vask::logger::Logger logger_;
  std::mutex mu_;
  std::vector<std::function<void(const Context&)>> post_rollback_fns_;
};

}  // namespace sundrel::iscsi

/*
 * Supplies the factories for the two task helpers: a result holding a value and an exception
 * pointer, and a wrapper adding a priority. The result type stays private to this code, so callers
 * reach it only through the interface.
 */
#include "internal/taskqueue/task.h"

namespace sundrel::taskqueue {
namespace {

class ResultImpl final : public Result {
 public:
  ResultImpl(std::any body, std::exception_ptr err) : body_(std::move(body)), err_(std::move(err)) {}
  const std::any& Body() const override { return body_; }
  std::exception_ptr Error() const override { return err_; }

 private:
  std::any body_;
  std::exception_ptr err_;
};

}  // namespace

std::shared_ptr<Result> NewResult(std::any body, std::exception_ptr err) {
  return std::make_shared<ResultImpl>(std::move(body), std::move(err));
}

std::shared_ptr<PriorityTask> NewTaskWithPriority(std::shared_ptr<Task> task, std::int64_t priority) {
  return std::make_shared<TaskWithPriority>(std::move(task), priority);
}

}  // namespace sundrel::taskqueue

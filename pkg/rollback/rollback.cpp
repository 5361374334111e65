/*
 * Keeps undo steps and runs them last to first, turning whatever they throw into one error. The
 * options write the private fields during construction; after that Append and Rollback share the
 * list under mu_, which Rollback holds through the whole walk and the logging.
 */
#include "pkg/rollback/rollback.h"

namespace sundrel::rollback {

using vask::errors::Error;

Collection::Collection(const std::vector<Option>& options) {
  for (const auto& option : options) {
    if (option) option(*this);
  }
}

Collection::Option WithName(std::string name) {
  return [name = std::move(name)](Collection& c) { c.name_ = name; };
}

Collection::Option WithLogger(vask::logger::Logger logger) {
  return [logger = std::move(logger)](Collection& c) { c.logger_ = logger; };
}

Collection::Option WithAbortOnError(bool abort) {
  return [abort](Collection& c) { c.abort_on_error_ = abort; };
}

void Collection::Append(Fn fn) {
  if (!fn) return;
  std::lock_guard lock(mu_);
  rollbacks_.push_back(std::move(fn));
}

std::optional<Error> Collection::Rollback() {
  std::lock_guard lock(mu_);
  std::vector<Error> failures;
  for (auto it = rollbacks_.rbegin(); it != rollbacks_.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // The catch-all also takes values that are not exceptions, so one failing step cannot keep
      // the earlier ones from being undone unless abort_on_error_ is set.
      failures.push_back(vask::errors::FromCurrent());
      if (abort_on_error_) break;
    }
  }

  std::optional<Error> combined;
  if (failures.size() == 1) {
    combined = std::move(failures.front());
  } else if (failures.size() > 1) {
    std::string text;
    for (const auto& f : failures) {
      if (!text.empty()) text += "; ";
      text += f.what();
    }
    // Kind and code come from the failure that happened first, which is the failing step appended
    // last; the others survive only in the text.
    combined = Error(failures.front().kind(), std::move(text), failures.front().code());
  }

  if (logger_) {
    if (combined) {
      if (name_.empty()) {
        logger_->Errorf("rollback err: {}", combined->what());
      } else {
        logger_->Errorf("{}: rollback err: {}", name_, combined->what());
      }
    } else if (!name_.empty()) {
      logger_->Infof("{}: rollback successfully", name_);
    }
  }
  return combined;
}

}  // namespace sundrel::rollback

#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::rollback {

// One undo step; throws on failure.
using Fn = std::function<void()>;

// The undo list of a multi-step operation: each step that changed something
// appends its undo, and on a later failure the list runs backwards.
class Collection {
 public:
  using Option = std::function<void(Collection&)>;

  explicit Collection(const std::vector<Option>& options = {});
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // An empty function is ignored.
  void Append(Fn fn);

  // Runs the steps from the last appended to the first and gives the
  // combined error, or none when all succeeded. With abort-on-error the walk
  // stops at the first failure. One failure gives that error itself; several
  // give one error whose text joins theirs with "; " in the order they
  // happened. The list is kept: a second Rollback runs the same steps again.
  // A step must not append to its own collection.
  std::optional<vask::errors::Error> Rollback();

 private:
  friend Option WithName(std::string name);
  friend Option WithLogger(vask::logger::Logger logger);
  friend Option WithAbortOnError(bool abort);

  std::mutex mu_;
  std::vector<Fn> rollbacks_;
  bool abort_on_error_ = false;
  std::optional<vask::logger::Logger> logger_;
  std::string name_;
};

// Names the operation in the log lines.
Collection::Option WithName(std::string name);
Collection::Option WithLogger(vask::logger::Logger logger);
Collection::Option WithAbortOnError(bool abort);

template <typename... Options>
Collection NewCollection(Options&&... options) {
  return Collection(std::vector<Collection::Option>{std::forward<Options>(options)...});
}

}  // namespace sundrel::rollback

#pragma once

#include <string>
#include <vector>

#include "vask/errors/error.h"

namespace sundrel::model {

// Several failures of one call gathered into one error. Its text is the
// single messages joined by "; ". It carries the kind and code of its parts
// when they all agree (so a test for that code tells that only such failures
// occurred); otherwise the kind of the first part and no code.
class CombinedError : public vask::errors::Error {
 public:
  explicit CombinedError(std::vector<vask::errors::Error> errors);
  const std::vector<vask::errors::Error>& Errors() const { return errors_; }

 private:
  std::vector<vask::errors::Error> errors_;
};

// Collects failures; Throw raises the combined error when there was any.
class ErrorList {
 public:
  void Add(const std::exception& e);
  void Add(vask::errors::Error e) { errors_.push_back(std::move(e)); }
  bool Empty() const { return errors_.empty(); }
  const std::vector<vask::errors::Error>& Errors() const { return errors_; }
  void ThrowIfAny() const;

 private:
  std::vector<vask::errors::Error> errors_;
};

}  // namespace sundrel::model

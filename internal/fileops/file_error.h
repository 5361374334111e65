#pragma once

#include "internal/fileops/file.h"
#include "vask/errors/error.h"

namespace sundrel::fileops {

// The birth time is missing; the other times are valid.
class FileTimeError : public vask::errors::Error {
 public:
  FileTimeError(std::string message, FileTimes times)
      : vask::errors::Error(vask::errors::Kind::kUnsupported, std::move(message)), times_(times) {}
  const FileTimes& times() const noexcept { return times_; }

 private:
  FileTimes times_;
};

}  // namespace sundrel::fileops

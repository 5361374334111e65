#pragma once

#include <cstdint>

#include "vask/errors/error.h"

namespace sundrel::filesize {

// The failure of Size with the partial total.
class SizeError : public vask::errors::Error {
 public:
  SizeError(const vask::errors::Error& cause, std::int64_t partial)
      : vask::errors::Error(cause.kind(), cause.what(), cause.code()), partial_(partial) {}
  std::int64_t partial() const noexcept { return partial_; }

 private:
  std::int64_t partial_;
};

}  // namespace sundrel::filesize

#pragma once

// Runs one step of a user operation, wrapping its failure in the step's
// context ("<context>: <cause>") and passing its result through.

#include <exception>
#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::userservice {

template <typename Fn>
auto WrapStep(std::string_view context, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw vask::errors::Error(std::string(context), e);
  }
}

}  // namespace sundrel::userservice

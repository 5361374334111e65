#include "internal/group/grouptypes/errors.h"

#include <fmt/format.h>

namespace sundrel::group::grouptypes {

using vask::errors::Error;
using vask::errors::Kind;

const Error& ErrNotFound() {
  static const Error err(Kind::kNotFound, "not found", std::string(kCodeNotFound));
  return err;
}

const Error& ErrGroupNotFound() {
  // The inner link is ErrNotFound's code under the text "group not found";
  // an empty context keeps that text as it is.
  static const Error err(Kind::kNotFound, "", Error(Kind::kNotFound, "group not found", std::string(kCodeNotFound)),
                         std::string(kCodeGroupNotFound));
  return err;
}

const Error& ErrPartiallySucceeded() {
  static const Error err(Kind::kConflict, "partially succeeded", std::string(kCodePartiallySucceeded));
  return err;
}

Error GroupNotFound(const model::Uuid& id) { return Error(fmt::format("group {}", id.String()), ErrGroupNotFound()); }

bool IsNotFound(const std::exception& e) noexcept { return vask::errors::HasCode(e, kCodeNotFound); }

bool IsGroupNotFound(const std::exception& e) noexcept { return vask::errors::HasCode(e, kCodeGroupNotFound); }

}  // namespace sundrel::group::grouptypes

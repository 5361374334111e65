#pragma once

#include <string>

#include "vask/meta/meta.h"

namespace vask::http::responses::helper::payload {

// The fixed payload "OK": both forms are the text.
struct OK {
  meta::Any ToBrief() const { return std::string("OK"); }
  meta::Any ToDetail() const { return std::string("OK"); }
  static constexpr auto Fields() { return meta::Record<OK>("OK"); }
};

// The fixed payload "Accepted": both forms are the text.
struct Accepted {
  meta::Any ToBrief() const { return std::string("Accepted"); }
  meta::Any ToDetail() const { return std::string("Accepted"); }
  static constexpr auto Fields() { return meta::Record<Accepted>("Accepted"); }
};

}  // namespace vask::http::responses::helper::payload

#include "internal/model/duration_sec.h"

#include "vask/errors/error.h"

namespace sundrel::model {

double DurationSec::Seconds() const {
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace sundrel::model

void vask::meta::Codec<sundrel::model::DurationSec>::Encode(const sundrel::model::DurationSec& v, JsonOut& out) {
  out.Double(v.Seconds());
}

void vask::meta::Codec<sundrel::model::DurationSec>::Decode(const JsonView& in, sundrel::model::DurationSec& v) {
  if (in.Kind() != JsonKind::kNumber) throw vask::errors::Invalid("DurationSec: a number of seconds expected");
  v.ns = static_cast<std::int64_t>(in.Double() * 1e9);
}

/*
 * Rejects a record form by exact comparison, so "Brief" throws just as "full" does.
 */
#include "vask/http/responses/responses.h"

namespace vask::http::responses {

void CheckForm(std::string_view form) {
  if (form != kBrief && form != kDetail) {
    throw errors::Invalid(fmt::format("dataType {} not supported", form));
  }
}

}  // namespace vask::http::responses

#include "cmd/sundrel/wiring_families.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

void WireInstantSupport(orvane::application::Application&, Sundrel&) {}

}  // namespace sundrel::cmd

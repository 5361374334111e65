#include "cmd/sundrel/wiring_families.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

void WireFrameworkRoutes(orvane::application::Application&, Sundrel&) {}

}  // namespace sundrel::cmd

// Fan control through the console's hardware tool, the speed test and the
// testing routes of the system event catalog.
#include <chrono>
#include <memory>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/frame/api.h"
#include "internal/api/systemhw/systemhw.h"
#include "internal/syseventservice/service.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

std::shared_ptr<const sundrel::api::systemhw::SystemHardwareAPI> SystemHardwareV2API(
    orvane::application::Application& app, Sundrel& s) {
  namespace hw = sundrel::api::systemhw;
  const auto section = Section(app, "hardware");
  return hw::New(
      {.base = APIBaseOf(s),
       .fan = hw::NewToolFanControl(
           {.tool = section.Text("tool", hw::kDefaultHardwareTool),
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                section.Duration("toolTimeout", hw::kDefaultHardwareToolTimeout))}),
       .directory = s.directory ? NewDirectoryUsers(s.directory) : nullptr,
       .events = s.events->EventService(),
       .log = app.Logger("api")});
}

}  // namespace sundrel::cmd

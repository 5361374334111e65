// Fan control through the console's hardware tool, the speed test and the
// testing routes of the system event catalog.
#include <chrono>
#include <memory>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/frame/api.h"
#include "internal/api/systemhw/systemhw.h"
#include "internal/syseventservice/service.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

std::shared_ptr<const sundrel::api::systemhw::SystemHardwareAPI> SystemHardwareV2API(
    orvane::application::Application& app, const HTTPAPIFamily* http_api,
    std::shared_ptr<sundrel::nlpgo::Client> directory, const EventsFamily& events) {
  namespace hw = sundrel::api::systemhw;
  const auto section = Section(app, "hardware");
  return hw::New(
      {.base = http_api && http_api->API() ? http_api->API()->Base() : nullptr,
       .fan = hw::NewToolFanControl(
           {.tool = section.Text("tool", hw::kDefaultHardwareTool),
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                section.Duration("toolTimeout", hw::kDefaultHardwareToolTimeout))}),
       .directory = directory ? NewDirectoryUsers(directory) : nullptr,
       .events = events.EventService(),
       .log = app.Logger("api")});
}

}  // namespace sundrel::cmd

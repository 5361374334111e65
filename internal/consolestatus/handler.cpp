#include "internal/consolestatus/handler.h"

#include <utility>

#include "proto/norvi/core/console/v1/api.pb.h"

namespace sundrel::consolestatus {

Handler::Handler(vask::logger::Logger log) : log_(log.WithField("topic", "consoleStatusEventHandler")) {
  hook_.on_change = [this](const ConsoleStatus& status) { OnChangedHandler(status); };
}

std::unique_ptr<Handler> NewHandler(vask::logger::Logger log) { return std::make_unique<Handler>(std::move(log)); }

vask::observer::hooks::Handle Handler::AddOnChangedCallback(OnChangedCallback cb) {
  return on_changed_callbacks_.Add(std::move(cb));
}

void Handler::OnChangedHandler(const ConsoleStatus& status) {
  log_.Debug("onChangedHandler is invoked.");
  on_changed_callbacks_.Call(status);
}

}  // namespace sundrel::consolestatus

#include "internal/consolestatus/handler.h"

#include <utility>

#include "proto/norvi/core/console/v1/api.pb.h"

namespace sundrel::consolestatus {

Handler::Handler(vask::logger::Logger log) : log_(log.WithField("topic", "consoleStatusEventHandler")) {
  hook_.on_change = [this](const ConsoleStatus& status) { OnChangedHandler(status); };
}

std::unique_ptr<Handler> NewHandler(vask::logger::Logger log) { return std::make_unique<Handler>(std::move(log)); }

void Handler::AddOnChangedCallback(OnChangedCallback cb) {
  std::lock_guard lock(mu_);
  on_changed_callbacks_.push_back(std::move(cb));
}

void Handler::OnChangedHandler(const ConsoleStatus& status) {
  log_.Debug("onChangedHandler is invoked.");
  std::vector<OnChangedCallback> cbs;
  {
    std::lock_guard lock(mu_);
    cbs = on_changed_callbacks_;
  }
  for (const auto& cb : cbs) cb(status);
}

}  // namespace sundrel::consolestatus

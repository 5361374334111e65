#include "internal/system/handler.h"

#include <utility>

namespace sundrel::system {

Handler::Handler(vask::logger::Logger log) : log_(log.WithField("topic", "systemEventHandler")) {
  hook_.on_timezone_changed = [this] { OnTimezoneChangedHandler(); };
  hook_.on_console_name_changed = [this](const std::string& o, const std::string& n) {
    OnConsoleNameChangedHandler(o, n);
  };
  hook_.on_remote_access_changed = [this] { OnRemoteAccessChangedHandler(); };
}

std::unique_ptr<Handler> NewHandler(vask::logger::Logger log) { return std::make_unique<Handler>(std::move(log)); }

void Handler::AddOnTimezoneChangedCallback(OnTimezoneChangedCallback cb) {
  std::lock_guard lock(mu_);
  on_timezone_changed_cbs_.push_back(std::move(cb));
}
void Handler::AddOnConsoleNameChangedCallback(OnConsoleNameChangedCallback cb) {
  std::lock_guard lock(mu_);
  on_console_name_changed_cbs_.push_back(std::move(cb));
}
void Handler::AddOnRemoteAccessChangedCallback(OnRemoteAccessChangedCallback cb) {
  std::lock_guard lock(mu_);
  on_remote_access_changed_cbs_.push_back(std::move(cb));
}

void Handler::OnTimezoneChangedHandler() {
  log_.Debug("onTimezoneChangedHandler is invoked.");
  for (const auto& cb : Snapshot(on_timezone_changed_cbs_)) cb();
}

void Handler::OnConsoleNameChangedHandler(const std::string& old_name, const std::string& new_name) {
  log_.Debug("onConsoleNameChangedHandler is invoked.");
  for (const auto& cb : Snapshot(on_console_name_changed_cbs_)) cb(old_name, new_name);
}

void Handler::OnRemoteAccessChangedHandler() {
  log_.Debug("onRemoteAccessChangedHandler is invoked.");
  for (const auto& cb : Snapshot(on_remote_access_changed_cbs_)) cb();
}

}  // namespace sundrel::system

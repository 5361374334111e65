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

vask::observer::hooks::Handle Handler::AddOnTimezoneChangedCallback(OnTimezoneChangedCallback cb) {
  return on_timezone_changed_cbs_.Add(std::move(cb));
}
vask::observer::hooks::Handle Handler::AddOnConsoleNameChangedCallback(OnConsoleNameChangedCallback cb) {
  return on_console_name_changed_cbs_.Add(std::move(cb));
}
vask::observer::hooks::Handle Handler::AddOnRemoteAccessChangedCallback(OnRemoteAccessChangedCallback cb) {
  return on_remote_access_changed_cbs_.Add(std::move(cb));
}

void Handler::OnTimezoneChangedHandler() {
  log_.Debug("onTimezoneChangedHandler is invoked.");
  on_timezone_changed_cbs_.Call();
}

void Handler::OnConsoleNameChangedHandler(const std::string& old_name, const std::string& new_name) {
  log_.Debug("onConsoleNameChangedHandler is invoked.");
  on_console_name_changed_cbs_.Call(old_name, new_name);
}

void Handler::OnRemoteAccessChangedHandler() {
  log_.Debug("onRemoteAccessChangedHandler is invoked.");
  on_remote_access_changed_cbs_.Call();
}

}  // namespace sundrel::system

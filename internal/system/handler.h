#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::system {

using OnTimezoneChangedCallback = std::function<void()>;
using OnConsoleNameChangedCallback = std::function<void(const std::string& old_name, const std::string& new_name)>;
using OnRemoteAccessChangedCallback = std::function<void()>;

// The system hook that start-up installs in the framework's system manager;
// the manager calls the matching member when the console's time zone, name
// or remote-access setting changes.
struct Hook {
  std::function<void()> on_timezone_changed;
  std::function<void(const std::string& old_name, const std::string& new_name)> on_console_name_changed;
  std::function<void()> on_remote_access_changed;
};

// Fans the console's system changes out to the registered callbacks, each
// list in the order of registration.
class Handler {
 public:
  explicit Handler(vask::logger::Logger log);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Its members call the handler operations below; the handler must outlive
  // every copy of the hook.
  const Hook& GetHook() const { return hook_; }

  // Each returns the handle that unregisters the callback when it goes.
  vask::observer::hooks::Handle AddOnTimezoneChangedCallback(OnTimezoneChangedCallback cb);
  vask::observer::hooks::Handle AddOnConsoleNameChangedCallback(OnConsoleNameChangedCallback cb);
  vask::observer::hooks::Handle AddOnRemoteAccessChangedCallback(OnRemoteAccessChangedCallback cb);

  void OnTimezoneChangedHandler();
  void OnConsoleNameChangedHandler(const std::string& old_name, const std::string& new_name);
  void OnRemoteAccessChangedHandler();

 private:
  Hook hook_;
  vask::logger::Logger log_;
  vask::observer::hooks::List<void()> on_timezone_changed_cbs_;
  vask::observer::hooks::List<void(const std::string& old_name, const std::string& new_name)>
      on_console_name_changed_cbs_;
  vask::observer::hooks::List<void()> on_remote_access_changed_cbs_;
};

std::unique_ptr<Handler> NewHandler(vask::logger::Logger log);

}  // namespace sundrel::system

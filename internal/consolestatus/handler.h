#pragma once

#include <functional>
#include <memory>

#include "vask/logger/logger.h"
#include "vask/observer/hooks/hooks.h"

namespace norvi::core::console::v1 {
class ConsoleStatusResponse;
}

namespace sundrel::consolestatus {

using ConsoleStatus = norvi::core::console::v1::ConsoleStatusResponse;
using OnChangedCallback = std::function<void(const ConsoleStatus&)>;

// The console-status hook that start-up installs in the framework's
// console-status manager; the manager calls `on_change` with every status
// message from the console core.
struct Hook {
  std::function<void(const ConsoleStatus&)> on_change;
};

// Fans every console-status message out to the registered callbacks, in the
// order of registration. The message is passed on unread.
class Handler {
 public:
  explicit Handler(vask::logger::Logger log);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Its on_change calls OnChangedHandler of this handler, which must outlive
  // every copy of the hook.
  const Hook& GetHook() const { return hook_; }

  // The handle unregisters the callback when it goes.
  vask::observer::hooks::Handle AddOnChangedCallback(OnChangedCallback cb);
  void OnChangedHandler(const ConsoleStatus& status);

 private:
  Hook hook_;
  vask::logger::Logger log_;
  vask::observer::hooks::List<void(const ConsoleStatus&)> on_changed_callbacks_;
};

std::unique_ptr<Handler> NewHandler(vask::logger::Logger log);

}  // namespace sundrel::consolestatus

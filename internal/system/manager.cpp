#include "internal/system/manager.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace sundrel::system {

Manager::Manager(Source source, vask::logger::Logger log)
    : source_(std::move(source)), log_(log.WithField("topic", "systemManager")) {}

Manager::~Manager() { Stop(); }

void Manager::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

namespace {

// Takes the new value of one setting; true when it changed from a known one.
template <typename T>
bool Take(std::optional<T>& last, const std::optional<T>& now) {
  if (!now) return false;
  const bool changed = last && *last != *now;
  last = now;
  return changed;
}

}  // namespace

void Manager::Poll() {
  std::lock_guard polling(poll_mu_);
  Status now;
  try {
    now = source_();
  } catch (const std::exception& e) {
    log_.Warnf("read console status failed: {}", e.what());
    return;
  }
  Hook hook;
  bool timezone = false, name = false, remote_access = false;
  std::string old_name, new_name;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
    if (last_.name) old_name = *last_.name;
    timezone = Take(last_.timezone, now.timezone);
    name = Take(last_.name, now.name);
    remote_access = Take(last_.remote_access, now.remote_access);
    if (last_.name) new_name = *last_.name;
  }
  if (timezone) {
    log_.Infof("console time zone changed to {}", *now.timezone);
    if (hook.on_timezone_changed) hook.on_timezone_changed();
  }
  if (name) {
    log_.Infof("console name changed from {} to {}", old_name, new_name);
    if (hook.on_console_name_changed) hook.on_console_name_changed(old_name, new_name);
  }
  if (remote_access) {
    log_.Infof("console remote access turned {}", *now.remote_access ? "on" : "off");
    if (hook.on_remote_access_changed) hook.on_remote_access_changed();
  }
}

void Manager::Start(std::chrono::milliseconds interval, std::chrono::milliseconds first_retry) {
  if (poller_.joinable()) return;
  poller_ = std::jthread([this, interval, first_retry](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto retry = std::min(first_retry, interval);
    while (!stop.stop_requested()) {
      Poll();
      bool read = false;
      {
        std::lock_guard lock(mu_);
        read = last_.remote_access.has_value();
      }
      const auto wait = read ? interval : retry;
      if (!read) retry = std::min(retry * 2, interval);
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, wait, [] { return false; });
    }
  });
}

void Manager::Stop() {
  if (!poller_.joinable()) return;
  poller_.request_stop();
  poller_.join();
}

bool Manager::IsRemoteAccessEnabled() const {
  std::lock_guard lock(mu_);
  return last_.remote_access.value_or(false);
}

}  // namespace sundrel::system

#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/system/handler.h"
#include "vask/logger/logger.h"

namespace sundrel::system {

// What the console core reports of the settings the hook follows. A field
// it could not read this time is empty and keeps its last value.
struct Status {
  std::optional<bool> remote_access;
  std::optional<std::string> timezone;
  std::optional<std::string> name;
};

// The framework's system manager: it reads the console's status, compares
// each reading with the last one and calls the installed hook for every
// setting that changed. The first value read of a setting is where it
// starts, not a change. A hook member that is empty is skipped.
class Manager {
 public:
  using Source = std::function<Status()>;

  Manager(Source source, vask::logger::Logger log);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetHook(Hook hook);

  // Reads the status once and reports its changes; a source that throws is
  // logged and changes nothing. The hook is called outside the lock, in the
  // order time zone, name, remote access.
  void Poll();
  // Polls every `interval` on a thread of its own until Stop. Until remote
  // access has been read once (the console core and the cloud account come
  // up after the start), it polls sooner: first after `first_retry`, then
  // twice as long each time, up to the interval.
  void Start(std::chrono::milliseconds interval,
             std::chrono::milliseconds first_retry = std::chrono::milliseconds(250));
  void Stop();

  // Remote access as last read; off before the first reading.
  bool IsRemoteAccessEnabled() const;

 private:
  Source source_;
  vask::logger::Logger log_;
  mutable std::mutex mu_;
  Hook hook_;
  Status last_;
  // Polls run one at a time, so two readings never report one change twice.
  std::mutex poll_mu_;
  std::jthread poller_;
};

}  // namespace sundrel::system

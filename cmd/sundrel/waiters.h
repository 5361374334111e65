#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "cmd/sundrel/registry.h"
#include "vask/logger/logger.h"

namespace sundrel::cmd {

// What the set-up waiters ask of the console core.
class ConsoleState {
 public:
  virtual ~ConsoleState() = default;
  virtual bool Connected() const = 0;
  virtual bool IsSetup() const = 0;
};

// A console state that its owner switches, for tests.
class SwitchableConsoleState : public ConsoleState {
 public:
  bool Connected() const override { return connected_.load(); }
  bool IsSetup() const override { return setup_.load(); }
  void SetConnected(bool connected) { connected_.store(connected); }
  void SetSetup(bool setup) { setup_.store(setup); }

 private:
  std::atomic<bool> connected_{false};
  std::atomic<bool> setup_{false};
};

inline constexpr std::chrono::milliseconds kSetupPollInterval{10};

// The two background waiters of start-up, polling every 10 ms:
// (a) once the console core is connected, the pre-setup steps when the
//     console is not yet set up, then the post-setup steps once it is;
// (b) once the console is set up, the after-setup steps (the cron jobs
//     first).
// Each list runs at most once.
class SetupWaiters {
 public:
  SetupWaiters(const ConsoleState& console, Steps& pre_setup, Steps& post_setup, Steps& after_setup,
               vask::logger::Logger log, std::chrono::milliseconds interval = kSetupPollInterval);
  ~SetupWaiters();
  SetupWaiters(const SetupWaiters&) = delete;
  SetupWaiters& operator=(const SetupWaiters&) = delete;

  void Start();
  // Ends the waiting (a step already running finishes first).
  void Stop();

 private:
  bool Wait(std::stop_token stop, const std::function<bool()>& ready) const;
  void SetupSteps(std::stop_token stop);
  void AfterSetup(std::stop_token stop);

  const ConsoleState& console_;
  Steps& pre_setup_;
  Steps& post_setup_;
  Steps& after_setup_;
  vask::logger::Logger log_;
  std::chrono::milliseconds interval_;
  std::jthread setup_;
  std::jthread after_setup_thread_;
};

}  // namespace sundrel::cmd

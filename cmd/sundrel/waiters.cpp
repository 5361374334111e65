#include "cmd/sundrel/waiters.h"

#include <condition_variable>
#include <mutex>

namespace sundrel::cmd {

SetupWaiters::SetupWaiters(const ConsoleState& console, Steps& pre_setup, Steps& post_setup, Steps& after_setup,
                           vask::logger::Logger log, std::chrono::milliseconds interval)
    : console_(console),
      pre_setup_(pre_setup),
      post_setup_(post_setup),
      after_setup_(after_setup),
      log_(std::move(log)),
      interval_(interval) {}

SetupWaiters::~SetupWaiters() { Stop(); }

void SetupWaiters::Start() {
  if (setup_.joinable()) return;
  setup_ = std::jthread([this](std::stop_token stop) { SetupSteps(stop); });
  after_setup_thread_ = std::jthread([this](std::stop_token stop) { AfterSetup(stop); });
}

void SetupWaiters::Stop() {
  setup_.request_stop();
  after_setup_thread_.request_stop();
  if (setup_.joinable()) setup_.join();
  if (after_setup_thread_.joinable()) after_setup_thread_.join();
}

// Polls until `ready` holds (true) or a stop is requested (false).
bool SetupWaiters::Wait(std::stop_token stop, const std::function<bool()>& ready) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (ready()) return true;
    cv.wait_for(lock, stop, interval_, [] { return false; });
  }
  return false;
}

void SetupWaiters::SetupSteps(std::stop_token stop) {
  if (!Wait(stop, [this] { return console_.Connected(); })) return;
  if (!console_.IsSetup()) {
    log_.Info("console is not set up, running pre-setup steps");
    pre_setup_.Run(log_);
  }
  if (!Wait(stop, [this] { return console_.IsSetup(); })) return;
  log_.Info("console is set up, running post-setup steps");
  post_setup_.Run(log_);
}

void SetupWaiters::AfterSetup(std::stop_token stop) {
  if (!Wait(stop, [this] { return console_.IsSetup(); })) return;
  after_setup_.Run(log_);
}

}  // namespace sundrel::cmd

#pragma once

// Device-code onboardings in the background: Start returns as soon as the
// identity platform has issued the code, so the administrator can enter
// it, while the flow polls and onboards on its own thread. At most four
// run at once; a flow is seen only by the console user who started it.
//
//   DeviceCodeFlows flows(onboarding);
//   auto started = flows.Start(user_id, client_id);   // code to show
//   auto status = flows.Get(user_id, started.flow_id); // "pending", ...

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/onboarding/errors.h"
#include "internal/protect/m365backup/onboarding/onboarding.h"

namespace sundrel::protect::m365backup::onboarding {

struct StartedFlow {
  std::string flow_id;
  DeviceCode code;
};

struct FlowStatus {
  std::string status;  // "pending", "succeeded", "failed"
  std::optional<model::M365Application> application;
  std::string error;  // of a failed flow
};

class DeviceCodeFlows {
 public:
  static constexpr std::size_t kMaxRunning = 4;
  static constexpr std::size_t kMaxFinished = 32;

  explicit DeviceCodeFlows(Onboarding& onboarding);
  // Stops the running flows and waits for them.
  ~DeviceCodeFlows();
  DeviceCodeFlows(const DeviceCodeFlows&) = delete;
  DeviceCodeFlows& operator=(const DeviceCodeFlows&) = delete;

  // Throws kind conflict (code kErrTooManyDeviceCodeFlows) while four run,
  // or the failure that came before a code was issued.
  StartedFlow Start(const std::string& user_id, const std::string& client_id);
  // None for an unknown flow or another user's.
  std::optional<FlowStatus> Get(const std::string& user_id, const std::string& flow_id) const;
  std::size_t Running() const;

 private:
  struct Flow {
    std::string user_id;
    FlowStatus status;
    std::optional<DeviceCode> code;
    bool finished = false;
    std::exception_ptr error;  // the failure itself, for Start
  };

  Onboarding& onboarding_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Flow>> flows_;
  std::map<std::string, std::jthread> threads_;
  std::deque<std::string> finished_order_;
  bool stopping_ = false;
};

}  // namespace sundrel::protect::m365backup::onboarding

#pragma once

// For tests: an event service that is up at once and an event handler, both
// keeping what reached the event center (message type names with their
// content, legacy event types).
//
//   auto recorder = std::make_shared<eventcenter::testing::Recorder>();
//   auto center = std::make_shared<eventcenter::EventCenter>(recorder);
//   recorder_handle = center->Attach(recorder);  // declared after the recorder

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/eventcenter/center.h"

namespace sundrel::eventcenter::testing {

class Recorder final : public EventService, public EventHandler {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> message) override {
    if (!message) return;
    std::lock_guard lock(mu_);
    messages_.push_back(message->GetTypeName() + " " + message->ShortDebugString());
  }
  void HandleEvents(const std::vector<SysEvent>& events) override {
    std::lock_guard lock(mu_);
    for (const auto& e : events) legacy_.push_back(e.type);
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> Legacy() const {
    std::lock_guard lock(mu_);
    return legacy_;
  }
  // The messages of one type ("NFSConnectivityEnabledV1").
  std::size_t Count(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& m : Messages()) n += m.rfind("sundrel.sysevent." + type + " ", 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::string> legacy_;
};

}  // namespace sundrel::eventcenter::testing

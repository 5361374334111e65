#pragma once

// Hand-over of catalog event messages to the system event service.
//
//   auto event = std::make_unique<sundrel::sysevent::SMBConnectivityEnabledV1>();
//   event->mutable_data()->set_user("Ada Lovelace");
//   sundrel::sysevent::Report(std::move(event));
//
// The caller never learns whether the event was stored: an absent message,
// and every message reported while no service is installed, is dropped
// silently. The service installs itself once it is initialised; reporting
// is safe from any thread.

#include <chrono>
#include <memory>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::sysevent {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // `event` is never null.
  virtual void ReportWithTime(std::unique_ptr<google::protobuf::Message> event,
                              std::chrono::system_clock::time_point at) = 0;
};

// Installs the receiver of every later report; null uninstalls it.
void SetReporter(std::shared_ptr<Reporter> reporter);

// Reports an event stamped with the current time.
void Report(std::unique_ptr<google::protobuf::Message> event);
// Reports an event with the time of the happening.
void ReportWithTime(std::unique_ptr<google::protobuf::Message> event, std::chrono::system_clock::time_point at);

}  // namespace sundrel::sysevent

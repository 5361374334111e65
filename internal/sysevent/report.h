#pragma once

// Hand-over of catalog event messages to the system event service, which
// the program builds once and hands to every part that reports.
//
//   auto event = std::make_unique<sundrel::sysevent::SMBConnectivityEnabledV1>();
//   event->mutable_data()->set_user("Ada Lovelace");
//   sundrel::sysevent::Report(reporter.get(), std::move(event));
//
// The caller never learns whether the event was stored: an absent message,
// and every message reported while there is no receiver, is dropped
// silently. Reporting is safe from any thread.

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

// Reports an event stamped with the current time to `reporter` (none: the
// event is dropped).
void Report(Reporter* reporter, std::unique_ptr<google::protobuf::Message> event);
// Reports an event with the time of the happening.
void ReportWithTime(Reporter* reporter, std::unique_ptr<google::protobuf::Message> event,
                    std::chrono::system_clock::time_point at);

}  // namespace sundrel::sysevent

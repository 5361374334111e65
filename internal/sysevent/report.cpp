#include "internal/sysevent/report.h"

#include <atomic>
#include <utility>

#include <google/protobuf/message.h>

namespace sundrel::sysevent {
namespace {

// The system event service is process-wide: reporters all over the program
// reach it through this one handle.
std::atomic<std::shared_ptr<Reporter>>& Installed() {
  static std::atomic<std::shared_ptr<Reporter>> reporter;
  return reporter;
}

}  // namespace

void SetReporter(std::shared_ptr<Reporter> reporter) { Installed().store(std::move(reporter)); }

void Report(std::unique_ptr<google::protobuf::Message> event) {
  ReportWithTime(std::move(event), std::chrono::system_clock::now());
}

void ReportWithTime(std::unique_ptr<google::protobuf::Message> event, std::chrono::system_clock::time_point at) {
  if (event == nullptr) {
    return;
  }
  if (auto reporter = Installed().load()) {
    reporter->ReportWithTime(std::move(event), at);
  }
}

}  // namespace sundrel::sysevent

/*
 * Stamps and forwards events: Report reads the clock and goes through ReportWithTime, which alone
 * drops a null event or null reporter before the receiver is called.
 */
#include "internal/sysevent/report.h"

#include <utility>

#include <google/protobuf/message.h>

namespace sundrel::sysevent {

void Report(Reporter* reporter, std::unique_ptr<google::protobuf::Message> event) {
  ReportWithTime(reporter, std::move(event), std::chrono::system_clock::now());
}

void ReportWithTime(Reporter* reporter, std::unique_ptr<google::protobuf::Message> event,
                    std::chrono::system_clock::time_point at) {
  if (event == nullptr || reporter == nullptr) return;
  reporter->ReportWithTime(std::move(event), at);
}

}  // namespace sundrel::sysevent

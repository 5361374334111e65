/*
 * Records log output in memory through one Sink that both formats entries and stores them. The
 * pointers handed to the logger share ownership of it, and its mutex guards the stored lines.
 */
#include "vask/logger/testing/log_capture.h"

namespace vask::logger::testing {

struct LogCapture::Sink : vask::logger::Writer, vask::logger::Formatter {
  mutable std::mutex mu;
  std::vector<std::string> lines;

  std::string Format(vask::logger::Entry& e) override {
    return std::string(vask::logger::PrintedName(e.level)) + ": " + e.message;
  }
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    lines.emplace_back(bytes);
  }
};

LogCapture::LogCapture(vask::logger::Level level)
    : sink_(std::make_shared<Sink>()),
      logger_(level, std::shared_ptr<vask::logger::Writer>(sink_, sink_.get()),
              std::shared_ptr<vask::logger::Formatter>(sink_, sink_.get())) {}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

int LogCapture::Count(std::string_view text) const {
  int n = 0;
  // Lines() returns a copy, so the lock is not held during the search. A line with two matches
  // counts once.
  for (const auto& l : Lines()) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace vask::logger::testing

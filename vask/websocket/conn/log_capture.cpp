/*
 * Keeps log output in memory for tests: the formatter turns an entry into one line of text and the
 * sink appends it under its mutex. Lines and Count take the same mutex, so they may run while
 * other threads log.
 */
#include "vask/websocket/conn/log_capture.h"

#include <fmt/format.h>

namespace vask::websocket::conn::testing {

namespace {

class LineFormatter : public vask::logger::Formatter {
 public:
  std::string Format(vask::logger::Entry& entry) override {
    return fmt::format("{}: {}\n", vask::logger::PrintedName(entry.level), entry.message);
  }
};

}  // namespace

struct LogCapture::Sink : vask::logger::Writer {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    std::string line(bytes);
    // Drops the newline the formatter added, so stored lines compare as plain text.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
};

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()),
      logger_(vask::logger::Level::kTrace, sink_, std::make_shared<LineFormatter>()) {}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

int LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(sink_->mu);
  int n = 0;
  for (const auto& line : sink_->lines) {
    // A line counts once however often it holds the text; an empty text matches every line.
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace vask::websocket::conn::testing

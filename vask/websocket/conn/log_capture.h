#pragma once

// Test support: a logger whose lines ("<level>: <message>") are kept in memory.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vask/logger/logger.h"

namespace vask::websocket::conn::testing {

class LogCapture {
 public:
  LogCapture();
  vask::logger::Logger Logger() const { return logger_; }
  std::vector<std::string> Lines() const;
  // Number of lines containing `text`.
  int Count(std::string_view text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  vask::logger::Logger logger_;
};

}  // namespace vask::websocket::conn::testing

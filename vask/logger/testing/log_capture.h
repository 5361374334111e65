#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vask/logger/logger.h"

namespace vask::logger::testing {

// A logger whose entries are kept as "<level>: <message>" lines, for tests
// that check what was logged.
class LogCapture {
 public:
  explicit LogCapture(vask::logger::Level level = vask::logger::Level::kTrace);

  const vask::logger::Logger& Logger() const { return logger_; }
  std::vector<std::string> Lines() const;
  // Number of lines that contain `text`.
  int Count(std::string_view text) const;
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  void Clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  vask::logger::Logger logger_;
};

}  // namespace vask::logger::testing

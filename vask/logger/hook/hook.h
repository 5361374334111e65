#pragma once

#include <memory>
#include <vector>

#include "vask/logger/logger.h"

namespace vask::logger::hook {

// Copies every entry of level error, fatal or panic, formatted by the logger it
// was written through, to one shared writer (in practice the error log's
// rotating file). The writer serialises writes from all loggers.
class ErrorHook : public vask::logger::Hook {
 public:
  explicit ErrorHook(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

  // Error, fatal and panic, in that order.
  std::vector<Level> Levels() const override;
  // Throws the formatter's or the writer's error.
  void Fire(Entry& entry, Formatter& formatter) override;

  const std::shared_ptr<Writer>& GetWriter() const { return writer_; }

 private:
  std::shared_ptr<Writer> writer_;
};

}  // namespace vask::logger::hook

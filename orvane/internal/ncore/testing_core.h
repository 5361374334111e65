#pragma once

// Test support: a framework core over a configuration in memory whose topic
// loggers all write into one capture.

#include <nlohmann/json.hpp>

#include "orvane/internal/core/core.h"
#include "vask/logger/testing/log_capture.h"

namespace orvane::ncore::testing {

class TestCore : public orvane::core::Core {
 public:
  explicit TestCore(nlohmann::json config) : config_(std::move(config)) {}
  nlohmann::json ConfigOf(const std::vector<std::string_view>& names) const override {
    if (names.empty()) return config_;
    auto it = config_.find(std::string(names.front()));
    return it == config_.end() ? nlohmann::json() : *it;
  }
  vask::logger::Logger Logger(std::string_view, std::optional<bool> = std::nullopt) override {
    return capture.Logger();
  }
  vask::logger::testing::LogCapture capture;

 private:
  nlohmann::json config_;
};

}  // namespace orvane::ncore::testing

#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/ncore/core_client.h"

namespace orvane::alarm {

// Hands the application's alarm manifest, default alarms and alarm events to
// the console's alarm manager unchanged.
class Manager {
 public:
  explicit Manager(orvane::ncore::CoreClient& ncore) : ncore_(ncore) {}

  void UpdateManifest(const vask::ctx::Context& ctx, const std::string& manifest) {
    ncore_.UpdateAlarmManagerManifest(ctx, manifest);
  }
  void ResetAlarms(const vask::ctx::Context& ctx, const nlohmann::json& payload) {
    ncore_.ResetAlarmManagerAlarms(ctx, payload);
  }
  void SendEvent(const vask::ctx::Context& ctx, const nlohmann::json& payload) {
    ncore_.SendAlarmManagerEvent(ctx, payload);
  }

 private:
  orvane::ncore::CoreClient& ncore_;
};

}  // namespace orvane::alarm

#include "internal/api/systemhw/systemhw.h"

#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/eventcenter/center.h"
#include "internal/model/user.h"
#include "proto/sysevent/settings_fanMode.pb.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::systemhw {

using vask::http::router::GroupContext;

std::shared_ptr<const SystemHardwareAPI> New(Deps deps) { return std::make_shared<const SystemHardwareAPI>(std::move(deps)); }

const vask::logger::Logger& SystemHardwareAPI::Log() const { return deps_.base ? deps_.base->logger : deps_.log; }

void SystemHardwareAPI::Fail(GroupContext& c, int status, std::string_view msg, const std::exception* err) const {
  if (deps_.base) return deps_.base->AbortWithError(c, status, msg, err);
  Log().WithContext(c.Context()).Errorf("API aborted ({})'[{}] {}': {}: {}", status, c.Req().method, c.Req().target,
                                        msg, err ? err->what() : "<nil>");
  frame::RespondError(c, status, msg);
}

namespace {

bool IsOffered(const FanProfiles& fan, const std::string& profile) {
  return std::find(fan.profiles.begin(), fan.profiles.end(), profile) != fan.profiles.end();
}

}  // namespace

void SystemHardwareAPI::GetFanControl(GroupContext& c) const {
  if (!deps_.fan) return Fail(c, 503, "fan control not available", nullptr);
  FanProfiles fan;
  try {
    fan = deps_.fan->Get(c.Context());
  } catch (const std::exception& e) {
    return Fail(c, 500, "failed to read the fan profiles", &e);
  }
  c.JSON(200, nlohmann::json{{"supported", fan.supported}, {"profile", fan.profile}, {"profiles", fan.profiles}});
}

void SystemHardwareAPI::UpdateFanControl(GroupContext& c) const {
  if (!deps_.fan) return Fail(c, 503, "fan control not available", nullptr);
  if (!deps_.directory) return Fail(c, 503, "user directory not available", nullptr);
  if (!deps_.events) return Fail(c, 503, "system event service not available", nullptr);

  const auto body = nlohmann::json::parse(c.Req().body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Fail(c, 400, "invalid request body", nullptr);
  auto field = body.find("profile");
  if (field == body.end() || !field->is_string() || field->get<std::string>().empty()) {
    return Fail(c, 400, "profile is required", nullptr);
  }
  const std::string profile = field->get<std::string>();

  // The acting user as the event names them.
  const auto login = frame::GetLoginUser(c.Context());
  const auto user_id = login ? model::Uuid::Parse(login->unique_id) : std::nullopt;
  if (!user_id) return Fail(c, 400, "invalid user ID", nullptr);
  std::string user_name;
  try {
    user_name = deps_.directory->GetUser(user_id->String()).Name();
  } catch (const vask::errors::Error& e) {
    if (e.kind() == vask::errors::Kind::kNotFound) return Fail(c, 404, "user not found", &e);
    return Fail(c, 500, "failed to look up the signed-in user", &e);
  } catch (const std::exception& e) {
    return Fail(c, 500, "failed to look up the signed-in user", &e);
  }

  FanProfiles fan;
  try {
    fan = deps_.fan->Get(c.Context());
  } catch (const std::exception& e) {
    return Fail(c, 500, "failed to read the fan profiles", &e);
  }
  if (!fan.supported) return Fail(c, 400, "fan profiles are not supported on this console", nullptr);
  if (!IsOffered(fan, profile)) {
    return Fail(c, 400,
                "unknown fan profile: " + profile + " (offered: " + vask::strings::Join(fan.profiles, ", ") + ")",
                nullptr);
  }

  FanSetAnswer answer;
  try {
    answer = deps_.fan->Set(c.Context(), profile);
  } catch (const std::exception& e) {
    return Fail(c, 500, "failed to set the fan profile", &e);
  }
  if (answer.status != "success") {
    const vask::errors::Error why(vask::errors::Kind::kInternal,
                                  "hardware tool answered " + answer.status + ": " + answer.message);
    if (answer.status == "invalid") return Fail(c, 400, "unknown fan profile: " + profile, &why);
    if (answer.status == "unsupported") return Fail(c, 400, "fan profiles are not supported on this console", &why);
    return Fail(c, 500, "failed to set the fan profile", &why);
  }

  c.JSON(200, nlohmann::json{{"profile", profile}});
  // The event follows the answer the client was sent.
  try {
    c.Writer().Flush();
  } catch (const std::exception&) {
  }
  ReportFanModeEvent(profile, user_id->String(), user_name);
}

void SystemHardwareAPI::ReportFanModeEvent(const std::string& profile, const std::string& user_id,
                                           const std::string& user_name) const {
  if (profile == "quiet") {
    auto event = std::make_unique<sysevent::FanModeUpdatedToQuiedModeV1>();
    event->mutable_data()->set_user(user_name);
    event->mutable_panel_data()->mutable_performedby()->set_id(user_id);
    deps_.events->Report(std::move(event));
    return;
  }
  std::string mode;
  if (profile == "cooling") mode = "Cooling Mode";
  if (profile == "default") mode = "Balanced Mode";
  if (mode.empty()) {
    Log().Warnf("Unknown updated fan mode: {}", profile);
    return;
  }
  auto event = std::make_unique<sysevent::FanModeUpdatedV1>();
  event->mutable_data()->set_user(user_name);
  event->mutable_data()->set_mode(mode);
  event->mutable_panel_data()->mutable_performedby()->set_id(user_id);
  deps_.events->Report(std::move(event));
}

}  // namespace sundrel::api::systemhw

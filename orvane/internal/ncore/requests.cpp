#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/message/trace.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/util/json_decode.h"
#include "vask/jsonx/jsonx.h"
#include "vask/logger/redact/redact.h"

namespace orvane::ncore {

using vask::errors::Error;
using vask::errors::Kind;
namespace request = ncpv4::message::request;
namespace segment = vodor::segment;

namespace {

// The user record as the console core sends it.
struct UserRecord {
  bool is_owner = false;
  bool is_super_admin = false;
  std::map<std::string, std::vector<std::string>> permissions;
  std::vector<std::string> scopes;
  std::string sso_uuid;
  std::string unique_id;

  static constexpr auto Fields() {
    using vask::meta::F;
    using U = UserRecord;
    return vask::meta::Record("User", F("IsOwner", "isOwner", &U::is_owner),
                              F("IsSuperAdmin", "isSuperAdmin", &U::is_super_admin),
                              F("Permissions", "permissions", &U::permissions), F("Scopes", "scopes", &U::scopes),
                              F("SsoUUID", "sso_uuid", &U::sso_uuid), F("UniqueID", "unique_id", &U::unique_id));
  }
};

struct DeviceList {
  std::string application;
  std::vector<Device> devices;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("DeviceList", F("Application", "application", &DeviceList::application),
                              F("Devices", "devices", &DeviceList::devices));
  }
};

struct RemoveDeviceReq {
  std::string application;
  std::string device_mac;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("RemoveDevice", F("Application", "application", &RemoveDeviceReq::application),
                              F("DeviceMac", "deviceMac", &RemoveDeviceReq::device_mac));
  }
};

bool IsJSON(const segment::Content& c) {
  return c.kind() == segment::Content::Kind::kJSON || c.kind() == segment::Content::Kind::kEncodedJSON;
}

// What a result holds, for errors: its JSON type, or the kind of content.
std::string ResultType(const segment::Content& c) {
  switch (c.kind()) {
    case segment::Content::Kind::kNull:
      return "null";
    case segment::Content::Kind::kText:
      return "text";
    case segment::Content::Kind::kBytes:
      return "bytes";
    case segment::Content::Kind::kMalformed:
      return "malformed JSON";
    default:
      return c.JSON().type_name();
  }
}

}  // namespace

orvane::auth::User NCore::GetUserById(const std::string& id) {
  auto req = request::New("getUserById");
  req.SetPayload(segment::Content(id));
  auto resp = Call(std::move(req));
  const auto& result = resp.Result();
  logger_.Debugf("GetUserById() result: {}", message::ContentText(result));
  // Every request's authentication rests on this record: anything but a user
  // object, or one with fields of the wrong type, fails rather than giving an
  // empty (or half-read) user.
  if (!IsJSON(result) || !result.JSON().is_object()) {
    throw Error(Kind::kInvalid, fmt::format("GetUserById() result is not a user record: {}", ResultType(result)));
  }
  UserRecord record;
  try {
    util::JSONDecode(result.JSON(), record);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("GetUserById() result is not a user record: {}", e.what()));
  }
  return {record.is_owner, record.is_super_admin, record.permissions, record.scopes, record.sso_uuid,
          record.unique_id};
}

void NCore::SendEmail(std::string_view template_name, const nlohmann::json& payload) {
  std::string text;
  try {
    text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, e.what());
  }
  logger_.Debugf("Sending email through ncore, payload: {}", vask::logger::redact::Run(text));
  auto req = request::New(fmt::format("send{}Email", template_name));
  req.SetPayload(segment::Content::FromJSON(payload));
  Call(std::move(req), options_.email_timeout);
}

std::string NCore::CreateSharedToken(const sharedtoken::Config& payload) {
  logger_.Debugf("Creating shared token through ncore, payload: {}", vask::logger::redact::Run(payload.String()));
  auto req = request::New("createSharedToken");
  req.SetPayload(segment::Content::EncodedJSON(payload.String()));
  auto resp = Call(std::move(req));
  const auto& result = resp.Result();
  std::string token;
  if (result.IsText()) {
    token = result.Text();
  } else if (IsJSON(result) && result.JSON().is_string()) {
    token = result.JSON().get<std::string>();
  } else {
    throw Error(Kind::kInvalid, "createSharedToken result is not a string");
  }
  logger_.Debug("shared token created through ncore");
  return token;
}

void NCore::RevokeSharedToken(const std::string& token) {
  logger_.Debug("revoking shared token through ncore");
  auto req = request::New("revokeSharedToken");
  req.SetPayload(segment::Content::FromJSON(nlohmann::json{{"token", token}}));
  Call(std::move(req));
}

void NCore::UpdateDevices(const std::string& application, const std::vector<Device>& devices) {
  logger_.Debugf("Updating [{}] devices in Ncore device list", devices.size());
  auto req = request::New("updateApplicationDeviceList");
  req.SetPayload(segment::Content::EncodedJSON(vask::meta::Marshal(DeviceList{application, devices})));
  Call(std::move(req));
}

void NCore::RemoveDevice(const std::string& application, const std::string& mac) {
  logger_.Debugf("Removing device with mac[{}] from Ncore device list", mac);
  auto req = request::New("removeApplicationDevice");
  req.SetPayload(segment::Content::EncodedJSON(vask::meta::Marshal(RemoveDeviceReq{application, mac})));
  Call(std::move(req));
}

}  // namespace orvane::ncore

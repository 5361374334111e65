/*
 * Routes incoming direct messages to handlers by type and sends outgoing ones through the cloud
 * API. OnCloudDM decodes the body, looks the type up in a mutex-guarded map and returns the
 * handler's Reply, turning decoding errors and handler exceptions into 400 and 500 replies. In the
 * other direction, a client bound to one CloudAPI wraps type and data into a payload and returns
 * the result text.
 */
#include "internal/clouddm/clouddm.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/strings/strings.h"

namespace sundrel::clouddm {

namespace errors = vask::errors;
using ordered_json = nlohmann::ordered_json;

namespace {

// JSON null counts as an absent field and gives "", so {"Type": null} decodes and is then refused
// for its empty type, while {"Type": 5} fails here.
std::string TextField(const ordered_json& v, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    throw errors::Invalid(fmt::format("cannot unmarshal {} into field {} of type string", v.type_name(), field));
  }
  return v.get<std::string>();
}

class CloudDMClient : public Client {
 public:
  CloudDMClient(vask::logger::Logger log, CloudAPI& cloudapi) : log_(std::move(log)), cloudapi_(cloudapi) {}

  std::string Send(const vask::ctx::Context& ctx, const CloudDMRequest& request) override {
    if (request.type.empty()) throw errors::Invalid("request type can not be empty");
    return cloudapi_.SendDM(ctx, request.device_id, request.user_sso_id, request.RequestPayload()).result;
  }

 private:
  vask::logger::Logger log_;
  CloudAPI& cloudapi_;
};

class ManagerImpl : public Manager {
 public:
  explicit ManagerImpl(vask::logger::Logger log) : log_(log.WithField("topic", "cloudDMManager")) {}

  std::unique_ptr<Client> NewClient(CloudAPI& cloudapi) override {
    return std::make_unique<CloudDMClient>(log_, cloudapi);
  }

  void RegisterHandler(const std::string& type, Handler handler) override {
    std::lock_guard lock(mu_);
    handlers_[type] = std::move(handler);
  }

  void RemoveHandler(const std::string& type) override {
    std::lock_guard lock(mu_);
    handlers_.erase(type);
  }

  Reply OnCloudDM(const vask::ctx::Context& ctx, std::string_view body) override {
    CloudDMEventPayload payload;
    try {
      payload = DecodePayload(body);
    } catch (const errors::Error& e) {
      log_.Errorf("failed to decode body: {}", e.what());
      return Reply{400, "", e};
    }
    // The handler is copied under the lock and called after its release. It may therefore register
    // or remove handlers itself without deadlocking on `mu_`, and a slow one does not hold up
    // other messages. A handler removed in the meantime can still finish, or even start, through
    // this copy.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(payload.type);
      if (it != handlers_.end()) handler = it->second;
    }
    // Also true for a type registered with an empty function, which would throw if called.
    if (!handler) {
      log_.Errorf("unrecognized type {}", payload.type);
      return Reply{400, "", errors::Invalid("unrecognized or missing type")};
    }
    try {
      return handler(ctx, payload);
    } catch (...) {
      // A handler that throws instead of answering must not take the
      // listener down; the sender gets a server error.
      errors::Error e = errors::FromCurrent();
      log_.Errorf("handle cloud dm {} err: {}", payload.type, e.what());
      return Reply{500, "", e};
    }
  }

 private:
  vask::logger::Logger log_;
  std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace

CloudDMEventPayload DecodePayload(std::string_view body) {
  // The ordered variant keeps document order, so of two keys equal but for case the later one
  // wins: {"type":"a","TYPE":"b"} gives "b". Sorted keys would put "TYPE" first and give "a".
  ordered_json doc;
  try {
    doc = ordered_json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    // Rewrapped because OnCloudDM catches only errors::Error around the decoding.
    throw errors::Invalid(e.what());
  }
  CloudDMEventPayload out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) throw errors::Invalid(fmt::format("cannot unmarshal {} into a direct message", doc.type_name()));
  for (const auto& [key, value] : doc.items()) {
    if (vask::strings::EqualFoldAscii(key, "UserSsoID")) {
      out.user_sso_id = TextField(value, "UserSsoID");
    } else if (vask::strings::EqualFoldAscii(key, "Type")) {
      out.type = TextField(value, "Type");
    } else if (vask::strings::EqualFoldAscii(key, "Data")) {
      out.data = value.dump();
    }
  }
  return out;
}

// Each inner pair starts with a string, so the braces build an object, not an array.
nlohmann::json CloudDMRequest::RequestPayload() const {
  return nlohmann::json{{"Type", type}, {"Data", data ? *data : nlohmann::json(nullptr)}};
}

std::unique_ptr<Manager> New(vask::logger::Logger log) { return std::make_unique<ManagerImpl>(std::move(log)); }

}  // namespace sundrel::clouddm

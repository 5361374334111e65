#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::clouddm {

// An incoming direct message: a JSON object whose keys match the field
// names without regard to case ("UserSsoID", "Type", "Data").
struct CloudDMEventPayload {
  std::string user_sso_id;
  std::string type;  // selects the handler
  // The "Data" value as compact JSON text, for the handler to decode;
  // "null" when absent.
  std::string data = "null";
};

// Throws kind invalid when the body is not such an object.
CloudDMEventPayload DecodePayload(std::string_view body);

// The answer to a direct message: an HTTP-style status, a text and, when it
// failed, the error.
struct Reply {
  int status = 0;
  std::string text;
  std::optional<vask::errors::Error> error;
};

using Handler = std::function<Reply(const vask::ctx::Context&, const CloudDMEventPayload&)>;

// An outgoing direct message to another console.
struct CloudDMRequest {
  std::string device_id;  // the target console
  std::string user_sso_id;
  std::string type;
  std::shared_ptr<const nlohmann::json> data;  // null: JSON null

  // {"Type": type, "Data": data}.
  nlohmann::json RequestPayload() const;
};

struct DMResponse {
  std::string result;
};

// What this package needs of the framework's cloud API manager.
class CloudAPI {
 public:
  virtual ~CloudAPI() = default;
  // Sends `payload` to the console `device_id` through the console core;
  // throws on failure.
  virtual DMResponse SendDM(const vask::ctx::Context& ctx, const std::string& device_id,
                            const std::string& user_sso_id, const nlohmann::json& payload) = 0;
};

// What a component that offers request types receives.
class Registrator {
 public:
  virtual ~Registrator() = default;
  // Replaces an earlier handler of the type.
  virtual void RegisterHandler(const std::string& type, Handler handler) = 0;
  virtual void RemoveHandler(const std::string& type) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The `Result` text of the answer. An empty type fails (kind invalid)
  // without sending; the cloud API's error is thrown unchanged.
  virtual std::string Send(const vask::ctx::Context& ctx, const CloudDMRequest& request) = 0;
};

// Dispatches direct messages by type. Start-up registers it as the cloud
// API manager's direct-message listener, which calls OnCloudDM per message.
class Manager : public Registrator {
 public:
  // `cloudapi` must outlive the client.
  virtual std::unique_ptr<Client> NewClient(CloudAPI& cloudapi) = 0;
  // 400 with the decoding error for a body that is not a message, 400 with
  // "unrecognized or missing type" for a type without handler, else the
  // handler's answer unchanged.
  virtual Reply OnCloudDM(const vask::ctx::Context& ctx, std::string_view body) = 0;
};

std::unique_ptr<Manager> New(vask::logger::Logger log);

}  // namespace sundrel::clouddm

#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "orvane/internal/ncore/core_client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/logger/logger.h"

namespace orvane::internal::cloudapi {

using namespace orvane::cloudapi;

// Turns the console core's cloud HTTP operations into typed results and
// CloudErrors, and holds the listener of incoming direct messages.
class Manager : public orvane::cloudapi::Manager {
 public:
  Manager(vask::logger::Logger logger, orvane::ncore::CoreClient& ncore);

  CloudStatus GetCloudStatus(const vask::ctx::Context& ctx) override;
  std::vector<ConsoleApplication> GetConsoleApplications(const vask::ctx::Context& ctx) override;
  std::vector<ConsoleInfo> GetConsoleList(const vask::ctx::Context& ctx, const std::string& sso_id) override;
  void RegisterDM(std::shared_ptr<DMListener> listener) override;
  EventResponse SendAppEvent(const vask::ctx::Context& ctx, const std::string& event_name,
                             const nlohmann::json& payload, bool use_http) override;
  Response SendDM(const vask::ctx::Context& ctx, const std::string& device_id, const std::string& user_sso_id,
                  const nlohmann::json& payload) override;
  // (404, "", "no DM listener registered") without a listener.
  std::tuple<int, std::string, std::optional<vask::errors::Error>> RequestDM(const vask::ctx::Context& ctx,
                                                                            const std::string& body);

 private:
  vask::logger::Logger logger_;
  orvane::ncore::CoreClient& ncore_;
  std::mutex mu_;
  std::shared_ptr<DMListener> dm_listener_;
};

// The longest error body written to the log, in bytes; a longer one is cut.
inline constexpr std::size_t kMaxLoggedErrorBody = 1024;

// An error answer's body as it may be logged: every sensitive value, in JSON
// or in "name=value" parameters anywhere in the text, becomes "REDACTED", and
// the result is cut to kMaxLoggedErrorBody bytes.
std::string RedactErrorBody(std::string_view body);

// The message and status of a console core error answer, or nothing for any
// other failure.
std::optional<std::pair<std::string, int>> DecodeNCoreHTTPAPIError(const std::exception& e,
                                                                   const vask::logger::Logger& logger);

}  // namespace orvane::internal::cloudapi

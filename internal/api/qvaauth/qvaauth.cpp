#include "internal/api/qvaauth/qvaauth.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/model/uuid/uuid.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::qvaauth {

namespace {

// The only text a failed creation shows; the cause is logged.
void AnswerInternal(vask::http::router::Context& c) { c.InternalError(vask::errors::Internal("internal error")); }

std::string RandomTokenID() { return model::Uuid::NewRandom().String(); }

constexpr std::string_view kConsoleNotInCloudAccount = "console not found in the user's cloud account";

}  // namespace

QVAAuthAPIHandler::QVAAuthAPIHandler(Deps deps)
    : deps_(std::move(deps)), cached_tokens_(kCacheCapacity, kTokenLifetime, deps_.clock) {
  if (!deps_.new_token_id) deps_.new_token_id = RandomTokenID;
}

void QVAAuthAPIHandler::CreateQVALoginToken(vask::http::router::Context& c) {
  orvane::auth::User user;
  boost::uuids::uuid user_uuid;
  try {
    std::tie(user, user_uuid) = frame::ParseAuthUser(c);
  } catch (const vask::errors::Error&) {
    return;  // answered 403
  }
  const auto& log = deps_.log;
  const std::string& user_id = user.unique_id;
  log.Infof("starting QVA login token creation for user {}", user_id);

  bool manager = false;
  try {
    if (!deps_.db_service) throw vask::errors::Unavailable("no database service");
    manager = access::CheckManager(*deps_.db_service, frame::ToModelUuid(user_uuid));
  } catch (const std::exception& e) {
    log.Errorf("failed to check manager status for user {}: {}", user_id, e.what());
    return AnswerInternal(c);
  }
  if (!manager) {
    log.Warnf("security audit: user {} attempted QVA login token creation but is not a manager, access denied",
              user_id);
    return c.Forbidden();
  }

  model::NosUser record;
  try {
    if (!deps_.get_user) throw vask::errors::Unavailable("no identity directory client");
    record = deps_.get_user(user_id);
  } catch (const std::exception& e) {
    log.Errorf("failed to get user from nlpgo: {}", e.what());
    return AnswerInternal(c);
  }

  std::vector<orvane::cloudapi::ConsoleInfo> consoles;
  try {
    if (!deps_.cloud_api) throw vask::errors::Unavailable("no cloud api manager");
    consoles = deps_.cloud_api->GetConsoleList(c.Req().context, record.sso_id);
  } catch (const std::exception& e) {
    log.Errorf("failed to get console list for user {}: {}", record.sso_id, e.what());
    return AnswerInternal(c);
  }

  std::string device_id;
  try {
    if (deps_.device_id) device_id = deps_.device_id();
  } catch (const std::exception&) {
    device_id.clear();
  }
  const orvane::cloudapi::ConsoleInfo* console = nullptr;
  // An unknown device id matches nothing: an empty id must not pick a
  // console whose id is also missing.
  if (!device_id.empty()) {
    for (const auto& candidate : consoles) {
      if (candidate.device_id == device_id) {
        console = &candidate;
        break;
      }
    }
  }
  if (!console) {
    log.Errorf("failed to get console by device id {}: {}", device_id, "not found");
    // This console missing from the caller's cloud account is the account's
    // state, not a failure of the program; a console that does not know its
    // own device id is.
    if (!device_id.empty()) return c.NotFound(kConsoleNotInCloudAccount);
    return AnswerInternal(c);
  }

  std::string token_id;
  try {
    token_id = deps_.new_token_id();
  } catch (const std::exception& e) {
    log.Errorf("failed to generate token id: {}", e.what());
    return AnswerInternal(c);
  }

  cached_tokens_.Add(token_id, QVAAuthToken{record.sso_id, console->auth_token});
  log.Infof("security audit: QVA login token created successfully for user {}", user_id);
  c.JSON(200, vask::http::responses::NewSingleResponse(QVALoginToken{token_id}, vask::http::responses::kBrief));
}

void QVAAuthAPIHandler::GetQVAAuthToken(vask::http::router::Context& c) {
  auto params = vask::http::requests::ParseParams(c.Req());
  std::string id;
  if (auto it = params.find("id"); it != params.end()) id = it->second;
  // None of these lines carries the id: it is all a caller needs.
  deps_.log.Info("starting QVA auth token retrieval");
  auto token = cached_tokens_.Take(id);
  if (!token) {
    deps_.log.Warn("security audit: QVA login token not found or already used");
    return c.NotFound("not found");
  }
  deps_.log.Info("security audit: QVA auth token retrieved successfully");
  c.JSON(200, vask::http::responses::NewSingleResponse(*token, vask::http::responses::kBrief));
}

std::shared_ptr<QVAAuthAPIHandler> Register(vask::http::router::DocRouter& public_v1,
                                            vask::http::router::DocRouter& internal_v1, Deps deps) {
  auto handler = std::make_shared<QVAAuthAPIHandler>(std::move(deps));
  internal_v1.POST(kLoginTokenPath, [handler](vask::http::router::Context& c) { handler->CreateQVALoginToken(c); });
  public_v1.GET(kLoginTokenPath, [handler](vask::http::router::Context& c) { handler->GetQVAAuthToken(c); });
  return handler;
}

}  // namespace sundrel::api::qvaauth

#pragma once

// Helpers the users sources share; not part of the family's interface.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/frame/base.h"
#include "internal/model/uuid/uuid.h"
#include "vask/http/router/context.h"

namespace sundrel::api::usersapi {

// Whether the error is a vask error carrying the code in its chain.
bool Carries(const std::exception& e, std::string_view code);
// The users routes' answer of an error: 400 for the request refusals, 403
// for what is prohibited, 500 "internal error" for anything else.
void SendUserError(vask::http::router::Context& c, const std::exception& e);
// The signed-in caller; none when the frame has answered.
std::optional<model::Uuid> Caller(vask::http::router::Context& c);
// A JSON object with its keys lower-cased (keys match in any letter case).
nlohmann::json LowerKeys(const nlohmann::json& object);
// The body as such an object; throws kind invalid otherwise.
nlohmann::json ParseObject(const std::string& body);
// A text field of a lowered object: none when absent or null; throws for a
// value that is no text, or blank when `not_blank`.
std::optional<std::string> TextField(const nlohmann::json& lowered, std::string_view key, bool not_blank);
bool IsBlank(std::string_view s);

}  // namespace sundrel::api::usersapi

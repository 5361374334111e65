#pragma once

// The directory's JSON form of its users and groups. Every key is left out
// when its value is empty; reading accepts absent and null keys and refuses
// a key of the wrong type (kind invalid).

#include <nlohmann/json_fwd.hpp>

#include "internal/model/user.h"

namespace sundrel::nlpgo {

nlohmann::json UserToJSON(const model::NosUser& user);
model::NosUser UserFromJSON(const nlohmann::json& j);

nlohmann::json GroupToJSON(const model::NosGroup& group);
model::NosGroup GroupFromJSON(const nlohmann::json& j);

}  // namespace sundrel::nlpgo

#pragma once

// Helpers shared by the sources of this package.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/model/basic.h"
#include "internal/model/user.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/http/router/group.h"
#include "vask/meta/meta.h"

namespace sundrel::api::filesharingapi::detail {

// Every answer of these routes: the JSON library's text, or a record's text
// marshalled by vask::meta; nothing once the status went out, and the chain
// stops after an answer.
void Answer(vask::http::router::GroupContext& c, int status, const nlohmann::json& value);
void AnswerText(vask::http::router::GroupContext& c, int status, std::string text);
// {"err": {"msg", "code"}} with the code of the status.
void ErrorBody(vask::http::router::GroupContext& c, int status, std::string_view msg);
// The v1 single envelope with an error.
void Envelope(vask::http::router::GroupContext& c, int status, std::string_view msg, const nlohmann::json& metadata);
void Null(vask::http::router::GroupContext& c, int status);
// The v1 single envelope around the brief view of `record`.
template <class T>
void Single(vask::http::router::GroupContext& c, int status, const T& record) {
  namespace responses = vask::http::responses;
  AnswerText(c, status, vask::meta::Marshal(responses::NewSingleResponse(record, responses::kBrief)));
}

nlohmann::json ParseObject(std::string_view body);
std::string TextField(const nlohmann::json& obj, std::string_view name);
std::optional<std::int64_t> IntField(const nlohmann::json& obj, std::string_view name);
bool Blank(std::string_view s);
// Throws for a body that is not JSON or has a blank "Algo".
CreateArchiveReq ParseArchiveReq(std::string_view body);
// The request body of an archive; none after logging and answering 400.
std::optional<CreateArchiveReq> BindArchiveReq(vask::http::router::GroupContext& c, const vask::logger::Logger& log);

}  // namespace sundrel::api::filesharingapi::detail

namespace sundrel::api::filesharingapi {

// The names the sources of this package share.
using vask::errors::Error;
using vask::errors::HasCode;
using vask::errors::Kind;
using vask::http::router::GroupContext;
namespace responses = vask::http::responses;

// The signed-in caller and its groups.
struct FileSharingAPI::Signed {
  model::User user;
  std::vector<std::string> groups;
};

// Who an archive made through a link belongs to: the link alone for a
// guest; the user and the link for a signed-in user.
std::string ArchiveCreator(const model::FileSharing& link);
std::string ArchiveCreator(const model::FileSharing& link, const model::User& user);

}  // namespace sundrel::api::filesharingapi

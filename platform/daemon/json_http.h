#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/errors/error.h"
#include "vask/http/server/server.h"
#include "vask/logger/logger.h"

// The JSON request and answer forms every platformd route shares.
namespace sundrel::platform::daemon {

void ReplyJSON(vask::http::server::ResponseWriter& w, int status, const nlohmann::json& body);
void ReplyError(vask::http::server::ResponseWriter& w, int status, const std::string& message);
int StatusOf(vask::errors::Kind kind);

// The first value of query parameter `name`, if any; a malformed escape is kind invalid.
std::optional<std::string> QueryParam(const vask::http::server::Request& r, std::string_view name);

// The JSON body (kind invalid when absent or malformed), and the same when it must be an object.
nlohmann::json Body(const vask::http::server::Request& r);
nlohmann::json BodyObject(const vask::http::server::Request& r);
// The body as an object, or an empty object when there is none.
nlohmann::json OptionalBodyObject(const vask::http::server::Request& r);

// Refuses keys of `j` outside `known` (kind invalid).
void OnlyKeys(const nlohmann::json& j, std::initializer_list<std::string_view> known);

// A tool run a stand-in tool hands to the daemon: the body
// {"argv": [strings, at least one], "as_root": b} (kind invalid otherwise).
struct ToolRun {
  std::vector<std::string> argv;
  bool as_root = false;
};
ToolRun ToolRunBody(const vask::http::server::Request& r);

// Runs `fn`, turning every failure into a JSON error answer.
vask::http::server::Handler Guard(vask::logger::Logger logger,
                                  std::function<void(vask::http::server::ResponseWriter&, vask::http::server::Request&)> fn);

}  // namespace sundrel::platform::daemon

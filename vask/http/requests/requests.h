#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vask/http/server/http.h"

namespace vask::http::requests {

// The route's path variables merged with the query parameters (first value
// of each; a query parameter overrides a variable of the same name). The
// merge is written back into the request's variables. A query that does not
// parse (a malformed percent escape, a semicolon separator) adds nothing.
std::map<std::string, std::string> ParseParams(vask::http::server::Request& req);

// Parses a raw query string into names and their first values; nullopt when
// any part is malformed.
std::optional<std::map<std::string, std::string>> ParseQueryFirst(std::string_view raw_query);

}  // namespace vask::http::requests

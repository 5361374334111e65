#pragma once

#include <string>

#include "vask/http/server/http.h"

namespace sundrel::api::middleware {

// Gives every request a fresh id, 8 lower-case hexadecimal digits of 4
// random bytes, stored in the request context under
// sundrel::log::kRequestIDKey (a std::string), then calls the next handler.
vask::http::server::Handler RequestIDMiddleware(vask::http::server::Handler next);

// One new id as the middleware makes it.
std::string NewRequestID();

}  // namespace sundrel::api::middleware

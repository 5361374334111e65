#include <string>
#include <string_view>
#include <utility>

#include "vask/http/server/http.h"

namespace vask::http::server {

void WriteWhole(ResponseWriter& w, int status, std::string_view content_type, std::string body) {
  w.Header().Set("Content-Type", std::string(content_type));
  w.WriteHeader(status);
  try {
    w.WriteOwned(std::move(body));
  } catch (const std::exception&) {
    // The client is gone; nobody is left to answer.
  }
}

}  // namespace vask::http::server

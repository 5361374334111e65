#include "internal/api/middleware/request_id.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

#include "internal/log/keys.h"

namespace sundrel::api::middleware {

std::string NewRequestID() {
  std::array<std::uint8_t, 4> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // The id only correlates log lines; a weaker source is good enough.
    thread_local std::mt19937 gen{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

vask::http::server::Handler RequestIDMiddleware(vask::http::server::Handler next) {
  return [next = std::move(next)](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
    r.context = r.context.WithValue(std::string(sundrel::log::kRequestIDKey), NewRequestID());
    next(w, r);
  };
}

}  // namespace sundrel::api::middleware

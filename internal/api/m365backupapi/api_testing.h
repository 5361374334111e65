#pragma once

// Test support of the handler tests: a request with a JSON body to a test
// server, and the message of an error answer.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi::testing {

inline vask::http::server::testing::ClientResponse DoJSON(std::uint16_t port, std::string_view method,
                                                          std::string_view target, std::string_view body = {}) {
  vask::http::server::Headers h;
  if (!body.empty()) h.Set("Content-Type", "application/json");
  return vask::http::server::testing::Do(port, method, target, h, body);
}

// The envelope's `err`.`msg`, else the whole body.
inline std::string ErrMsg(const vask::http::server::testing::ClientResponse& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("err") ? j["err"].value("msg", "") : r.body;
}

}  // namespace sundrel::api::m365backupapi::testing

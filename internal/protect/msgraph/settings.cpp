/*
 * Turns the JSON text of one settings section into a Settings value whose two URLs have been
 * checked, then copies its fields into the options that the client and the authentication code
 * take. A bad value throws in ParseSettings, before either options object can be built.
 */
#include "internal/protect/msgraph/settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::protect::msgraph {

using vask::errors::Error;
using vask::errors::Kind;

Settings ParseSettings(std::string_view section_json) {
  Settings s;
  // Parsing with exceptions off marks malformed text as discarded, so it gets the same error as an
  // array. Empty text counts as {} and leaves the defaults in place.
  auto j = section_json.empty() ? nlohmann::json::object() : nlohmann::json::parse(section_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Error(Kind::kInvalid, "m365backup settings: not a JSON object");
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Error(Kind::kInvalid, fmt::format("m365backup settings: {} must be a text", key));
    // An empty string keeps the default, just as an absent key or null does.
    if (!it->get<std::string>().empty()) out = it->get<std::string>();
  };
  text("graphBaseUrl", s.graph_base_url);
  text("loginBaseUrl", s.login_base_url);
  if (auto it = j.find("allowPlainHttp"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error(Kind::kInvalid, "m365backup settings: allowPlainHttp must be true or false");
    s.allow_plain_http = it->get<bool>();
  }
  // Runs after allowPlainHttp is read, since the http check depends on it. Trailing slashes go
  // because request paths start with their own: "/v1.0/" becomes "/v1.0".
  for (std::string* url : {&s.graph_base_url, &s.login_base_url}) {
    while (url->size() > 1 && url->back() == '/') url->pop_back();
    bool https = url->starts_with("https://");
    bool http = url->starts_with("http://");
    if (!IsFullURL(*url) || (!https && !http)) {
      throw Error(Kind::kInvalid, fmt::format("m365backup settings: {} is not an http(s) URL", WithoutQuery(*url)));
    }
    if (http && !s.allow_plain_http) {
      throw Error(Kind::kInvalid,
                  fmt::format("m365backup settings: {} is plain http and allowPlainHttp is off", WithoutQuery(*url)));
    }
  }
  return s;
}

ClientOptions ClientOptionsFor(const Settings& s, std::shared_ptr<Clock> clock) {
  return {.base_url = s.graph_base_url, .allow_plain_http = s.allow_plain_http, .clock = std::move(clock)};
}

AuthSettings AuthSettingsFor(const Settings& s, std::shared_ptr<Clock> clock) {
  return {.login_base_url = s.login_base_url,
          .graph_base_url = s.graph_base_url,
          .allow_plain_http = s.allow_plain_http,
          .clock = std::move(clock)};
}

}  // namespace sundrel::protect::msgraph

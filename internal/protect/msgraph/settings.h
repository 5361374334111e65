#pragma once

// The client's settings in the "m365backup" section: "graphBaseUrl" and
// "loginBaseUrl" (the public endpoints when absent) and "allowPlainHttp"
// (false when absent; only the stand-ins serve plain HTTP).
//
//   auto s = msgraph::ParseSettings(config.Section("m365backup"));
//   auto client = msgraph::NewClient(msgraph::ClientOptionsFor(s));

#include <memory>
#include <string>
#include <string_view>

#include "internal/protect/msgraph/auth.h"
#include "internal/protect/msgraph/transport.h"

namespace sundrel::protect::msgraph {

struct Settings {
  std::string graph_base_url = std::string(kDefaultGraphBaseURL);
  std::string login_base_url = std::string(kDefaultLoginBaseURL);
  bool allow_plain_http = false;
};

// From the section's JSON text. Throws vask::errors::Error (kind invalid)
// for a value of the wrong type, a URL that is not http(s), or an http URL
// without "allowPlainHttp".
Settings ParseSettings(std::string_view section_json);

ClientOptions ClientOptionsFor(const Settings& s, std::shared_ptr<Clock> clock = nullptr);
AuthSettings AuthSettingsFor(const Settings& s, std::shared_ptr<Clock> clock = nullptr);

}  // namespace sundrel::protect::msgraph

// The providers' HTTPS front inside the sandbox: which stand-in answers each
// fixed host, its log, and held answers, with curl as the client (it trusts
// the sandbox's authority through the sandbox's own system store).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/platformd_env.h"

namespace sundrel::platform::testing {
namespace {

using nlohmann::json;

class ProvidersFrontTest : public PlatformdTest {};

// (status, body) of one HTTPS request; extra curl arguments first.
std::pair<int, std::string> Https(const std::string& method, const std::string& url, const std::string& body = "",
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-X", method, "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back(url);
  const auto r = RunProgram(argv);
  const auto nl = r.out.rfind('\n');
  if (r.exit_code != 0 || nl == std::string::npos) return {-1, r.err};
  return {std::stoi(r.out.substr(nl + 1)), r.out.substr(0, nl)};
}

TEST_F(ProvidersFrontTest, EachHostReachesItsStandInAndTheLogKeepsNoToken) {
  struct Case {
    std::string method, url, body;
    std::vector<std::string> extra;
    int status;
    std::string says;  // a part of the answer that only that stand-in gives
  };
  const std::vector<Case> cases = {
      // The Dropbox file API: no token.
      {"POST", "https://api.dropboxapi.com/2/files/list_folder", R"({"path":""})", {"-H", "Content-Type: application/json"},
       401, "invalid_access_token"},
      // The OAuth2 providers' token endpoints, at both of Dropbox's paths and Google's host.
      {"POST", "https://api.dropboxapi.com/oauth2/token", "grant_type=refresh_token&refresh_token=x&client_id=nobody", {}, 401,
       "invalid_client"},
      {"POST", "https://api.dropboxapi.com/1/oauth2/token", "grant_type=refresh_token&refresh_token=x&client_id=nobody", {}, 401,
       "invalid_client"},
      {"POST", "https://oauth2.googleapis.com/token", "grant_type=refresh_token&refresh_token=x&client_id=nobody", {}, 401,
       "invalid_client"},
      // Google's user info goes to the OAuth2 stand-in, its files to the Drive stand-in.
      {"GET", "https://www.googleapis.com/drive/v3/about?fields=user", "", {"-H", "Authorization: Bearer nope"}, 401,
       "Invalid Credentials"},
      // Graph and its identity origin.
      {"GET", "https://graph.microsoft.com/v1.0/me/drive", "", {"-H", "Authorization: Bearer nope"}, 401,
       "InvalidAuthenticationToken"},
      {"POST", "https://login.microsoftonline.com/common/oauth2/v2.0/token", "grant_type=refresh_token&refresh_token=x&client_id=c",
       {}, 400, "invalid_grant"},
      // A host the front does not serve, reached by address.
      {"GET", "https://api.dropboxapi.com/", "", {"-H", "Host: elsewhere.example"}, 421, "elsewhere.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    const auto [status, body] = Https(c.method, c.url, c.body, c.extra);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_NE(body.find(c.says), std::string::npos) << body;
  }
  const json log = control().Call("GET", "/providers/requests");
  ASSERT_EQ(log.size(), cases.size()) << log.dump();
  EXPECT_EQ(log[0]["host"], "api.dropboxapi.com");
  EXPECT_EQ(log[0]["path"], "/2/files/list_folder");
  EXPECT_EQ(log[0]["status"], 401);
  EXPECT_EQ(log[4]["token"].get<std::string>().size(), 8u) << "a bearer's fingerprint is 8 hex";
  EXPECT_EQ(log.dump().find("nope"), std::string::npos) << "a token in the log: " << log.dump();
  // The token endpoints' requests reached the OAuth2 stand-in under their hosts.
  int forwarded = 0;
  for (const auto& r : control().Call("GET", "/oauthprov/requests")) forwarded += r.value("host", "").empty() ? 0 : 1;
  EXPECT_EQ(forwarded, 3);
}

TEST_F(ProvidersFrontTest, HeldAnswersGoOneAfterAnotherAndRulesAreChecked) {
  const json bad = {{"host", "graph.microsoft.com"}, {"path", "/v1.0/"}, {"delayMs", 0}};
  EXPECT_THROW(control().Call("POST", "/providers/delays", &bad), std::exception);
  const json rule = {{"host", "graph.microsoft.com"}, {"path", "/me"}, {"delayMs", 400}, {"times", 2}};
  control().Call("POST", "/providers/delays", &rule);
  const auto start = std::chrono::steady_clock::now();
  std::thread other([] { (void)Https("GET", "https://graph.microsoft.com/v1.0/me"); });
  (void)Https("GET", "https://graph.microsoft.com/v1.0/me");
  other.join();
  // Sent side by side, the two held answers still took their delays one
  // after another.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  const json log = control().Call("GET", "/providers/requests");
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["path"], "/v1.0/me");
}

}  // namespace
}  // namespace sundrel::platform::testing

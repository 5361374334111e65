// Invitations and activation over real sockets: the shared-drive routes'
// fixture gives a real PostgreSQL, the daemon stand-in and the directory
// stand-in; the token service is the real RS256 one over fresh key files.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/shareddrivemgmt/routes_testing.h"
#include "internal/api/usersapi/adapters.h"
#include "internal/api/usersapi/routes.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/email/email.h"
#include "pkg/auth/key_files.h"
#include "pkg/auth/service.h"

namespace sundrel::api::usersapi {
namespace {

using shareddrivemgmt::testing::json;
namespace srv = vask::http::server;
namespace pb = ::sundrel::zdc;

class FixedConsole : public Console {
 public:
  bool IsRemoteAccessEnabled() override { return true; }
  bool HasInternet() override { return true; }
  std::vector<Interface> NetworkInterfaces() override { return interfaces; }
  // The last value of an entry tells whether the interface is connected. Two of the three are, so
  // an invitation built from this list carries two addresses and leaves out 172.16.0.5.
  std::vector<Interface> interfaces = {
      {"ethernet", "192.168.1.5", true}, {"sfp+", "10.0.0.5", true}, {"ethernet", "172.16.0.5", false}};
};

// Keeps each mail's topic and payload in sending order instead of delivering it. The lock covers
// handlers that run on a server thread while the test body reads on its own.
class RecordingMailer : public email::Sender {
 public:
  void SendEmail(const std::string& topic, const json& payload) override {
    std::lock_guard lock(mu);
    sent.push_back({topic, payload});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> sent;
};

// Puts two routers behind one test server: the token routes under /public/api, and the signed-in
// user's routes under /api. Amy is left pending, so each test starts from an account that still
// has to be activated.
class ActivationTest : public shareddrivemgmt::testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the code below would go on with a fixture that was never fully built.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tests mint tokens with this same service, so a refused token has a good signature and
    // fails on its claims.
    tokens_ = auth::NewRS256AuthServiceWithKeyFiles("sundrel", (dir_ / "keys" / "pub.pem").string(),
                                                    (dir_ / "keys" / "priv.pem").string());
    Deps d;
    d.log = log_.Logger();
    d.base = std::make_shared<frame::ApiBase>();
    d.db = [h = handle_] { return h; };
    d.directory = DirectoryOf(directory_);
    d.str_checkers = strchecker::NewCheckerFactory(nullptr);
    d.zdc = zdc_.get();
    d.console = console_;
    d.tokens = tokens_;
    d.mailer = mailer_;
    // Runs the task on the calling thread before returning. A mail sent through it is recorded by
    // the time the call ends, so the tests need no waiting.
    d.spawn = [](std::function<void()> f) { f(); };
    // The dependencies move into the API, but the fixture keeps its own shared pointers to the
    // console, mailer and token service, and both sides see the same objects.
    users_ = std::make_shared<UsersAPI>(std::move(d));
    router_v1_ = vask::http::router::New("/public/api");
    // Each route captures its own copy of the shared pointer, so the API stays alive as long as a
    // router can call it.
    router_v1_->POST("/v1/user-activation", [u = users_](vask::http::router::Context& c) { u->ActivateUser(c); });
    router_v1_->POST("/v1/user-activation-token-validation",
                     [u = users_](vask::http::router::Context& c) { u->ValidateUserActivationToken(c); });
    own_ = vask::http::router::New("/api");
    own_->PATCH("/v1/users/me", [u = users_](vask::http::router::Context& c) { u->UpdatePersonalInfo(c); });
    own_->POST("/v1/users/{userId}/invitation",
               [u = users_](vask::http::router::Context& c) { u->SendUserInvitation(c); });
    own_->PUT("/v1/users/me/quickstart",
              [u = users_](vask::http::router::Context& c) { u->UpdatePersonalQuickStart(c); });
    // The X-UserId header stands in for a session. When present, a user with that id goes into the
    // request context under kUserKey and the request takes the /api router; without it, the public
    // router serves the request with no user.
    public_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
        return own_->Router().ServeHTTP(w, r);
      }
      router_v1_->Router().ServeHTTP(w, r);
    });
    // A user created without a password waits for activation.
    amy_ = NewUser("amy", "Amy", "Adams", false, false);
    json entry = {{"username", "amy"}, {"email", "amy@example.com"}, {"first_name", "Amy"}};
    control().Call("PUT", "/directory/users/" + amy_.String(), &entry);
    // This is the state activation has to leave behind; the link test reads must_change_password
    // back as false after a successful call.
    handle_->Exec("UPDATE users SET must_change_password = true, status = 'pending' WHERE id = $1", {amy_.String()});
    // The OS account made with the generated password.
    zdc_->CreateLocalUser("amy", "Generated-Passw0rd-Unknown", true);
  }
  void TearDown() override {
    public_.reset();
    users_.reset();
    RoutesTest::TearDown();
  }

  // Sends no X-UserId, so the request reaches the public router. An empty token leaves out the
  // Authorization header altogether, and a null body is sent as an empty string, since dumping it
  // would send the text "null".
  srv::testing::ClientResponse Public(const std::string& target, const std::string& token, const json& body) {
    srv::Headers h;
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    h.Set("Content-Type", "application/json");
    return srv::testing::Do(public_->Port(), "POST", target, h, body.is_null() ? "" : body.dump());
  }
  // Cuts out what lies between "token=" (six characters) and the next '&'. In
  // "?token=abc&username=amy" the match is at 1 and the '&' at 10, so three characters from 7 give
  // "abc". With no '&' after it, the token runs to the end of the link.
  static std::string TokenOf(const std::string& link) {
    const auto at = link.find("token=");
    const auto end = link.find('&', at);
    return link.substr(at + 6, end - at - 6);
  }
  // Reads err.metadata.code from an error reply; metadata without a code gives an empty string,
  // which matches none of the expected codes.
  static std::string Code(const srv::testing::ClientResponse& r) {
    auto body = json::parse(r.body, nullptr, false);
    return body["err"]["metadata"].value("code", "");
  }

  // gtest builds a new fixture object for each test, so changed interfaces and recorded mails do
  // not carry over to the next one.
  std::shared_ptr<FixedConsole> console_ = std::make_shared<FixedConsole>();
  std::shared_ptr<auth::Service> tokens_;
  std::shared_ptr<RecordingMailer> mailer_ = std::make_shared<RecordingMailer>();
  std::shared_ptr<UsersAPI> users_;
  std::shared_ptr<vask::http::router::DocRouter> router_v1_, own_;
  std::unique_ptr<srv::testing::TestServer> public_;
  model::Uuid amy_;
};

TEST_F(ActivationTest, InvitationLinkActivatesOnce) {
  users_->SendInvitation(amy_);
  // Fatal on purpose: the next line indexes the first mail and would read past the end of an empty
  // vector.
  ASSERT_EQ(mailer_->sent.size(), 1u);
  const json& mail = mailer_->sent[0].second;
  EXPECT_EQ(mail["type"], "drive-app-access-granted-v2");
  EXPECT_EQ(mail["recipientEmails"], json::array({"amy@example.com"}));
  const json& vars = mail["vars"];
  ASSERT_EQ(vars["local_network_addresses"].size(), 2u) << vars;  // the connected interfaces
  EXPECT_TRUE(vars["is_multiple_addresses"].get<bool>());
  const json& first = vars["local_network_addresses"][0];
  EXPECT_EQ(first["address"], "192.168.1.5/sundrel");
  const std::string link = first["link"];
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(link.rfind("https://192.168.1.5/sundrel/active-account?token=", 0), 0u) << link;
  EXPECT_NE(link.find("&username=amy"), std::string::npos) << link;
  const std::string token = TokenOf(link);

  // Validation does not use the token up: the same one activates the account below.
  EXPECT_EQ(Public("/public/api/v1/user-activation-token-validation", token, nullptr).status, 200);
  // Eleven characters are too few; nothing changes.
  auto short_password = Public("/public/api/v1/user-activation", token, {{"password", "Abcdefgh1jk"}});
  EXPECT_EQ(short_password.status, 400) << short_password.body;
  // The refusal has to come before the daemon is called, or the OS password would change while the
  // account stays pending.
  EXPECT_TRUE(Calls(pb::OP_USER_PASSWD).empty());
  // Twelve characters, one more than the refused password, so the two calls together pin the
  // minimum length.
  auto ok = Public("/public/api/v1/user-activation", token, {{"password", "Abcdefgh1jkl"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto passwd = Calls(pb::OP_USER_PASSWD);  // the daemon holds only the hash
  ASSERT_EQ(passwd.size(), 1u);
  EXPECT_EQ(passwd[0].user_passwd().username(), "amy");
  EXPECT_EQ(handle_->MustQueryRow("SELECT must_change_password::text FROM users WHERE id = $1", {amy_.String()})
                .Get<std::string>(0),
            "false");
  // The same link does not work twice.
  auto again = Public("/public/api/v1/user-activation", token, {{"password", "Abcdefgh1jkl"}});
  EXPECT_NE(again.status, 200) << again.body;
  // The token has not expired and names the right user; this code shows that the refusal comes
  // from the account's state, unlike the token errors in the next test.
  EXPECT_EQ(Code(again), "E_USER_ACTIVATED_ALREADY") << again.body;
  EXPECT_EQ(Calls(pb::OP_USER_PASSWD).size(), 1u);
  // The password never reaches a log line.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("Abcdefgh1jkl"), std::string::npos) << line;
}

TEST_F(ActivationTest, ForeignAndMissingTokensAreRefused) {
  // A token whose resource names another user.
  const std::string foreign = tokens_->CreateToken(
      "UserInvitation", std::chrono::hours(1),
      json{{"userId", amy_.String()}, {"rsrc", "/users/" + ed_.String() + "/activation"}});
  // The userId claim is Amy while the resource path holds Ed's id. Both are real users, so only
  // the mismatch can cause the refusal.
  auto a = Public("/public/api/v1/user-activation", foreign, {{"password", "Abcdefgh1jkl"}});
  EXPECT_EQ(a.status, 401) << a.body;
  EXPECT_EQ(Code(a), "E_INVALID_TOKEN") << a.body;
  auto none = Public("/public/api/v1/user-activation-token-validation", "", nullptr);
  EXPECT_EQ(none.status, 401) << none.body;
  // An expired one.
  const std::string expired = tokens_->CreateToken(
      "UserInvitation", std::chrono::hours(1),
      json{{"userId", amy_.String()},
           {"rsrc", "/users/" + amy_.String() + "/activation"},
           {"exp", std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                       .count()}});
  // The exp claim lies an hour in the past, while the lifetime argument asks for an hour ahead.
  // The expected code holds only if the claim wins over the argument.
  auto old = Public("/public/api/v1/user-activation", expired, {{"password", "Abcdefgh1jkl"}});
  EXPECT_EQ(old.status, 401) << old.body;
  EXPECT_EQ(Code(old), "E_TOKEN_EXPIRED") << old.body;
  EXPECT_TRUE(Calls(pb::OP_USER_PASSWD).empty());
}

// A member changes own names and password: the OS account's password
// first, then the directory; and the quick-start flag.
TEST_F(ActivationTest, MemberChangesOwnNamesPasswordAndQuickStart) {
  srv::Headers h;
  h.Set("X-UserId", amy_.String());
  h.Set("Content-Type", "application/json");
  auto weak = srv::testing::Do(public_->Port(), "PATCH", "/api/v1/users/me", h, json{{"password", "short"}}.dump());
  EXPECT_EQ(weak.status, 400) << weak.body;
  EXPECT_TRUE(Calls(pb::OP_USER_PASSWD).empty());
  // One request carries both changes. The daemon call and the directory's first name are checked
  // separately, since either could succeed without the other.
  auto r = srv::testing::Do(public_->Port(), "PATCH", "/api/v1/users/me", h,
                            json{{"firstName", "Amelia"}, {"password", "Abcdefgh1jkl"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body << log_.Lines().size();
  auto passwd = Calls(pb::OP_USER_PASSWD);
  ASSERT_EQ(passwd.size(), 1u);
  EXPECT_EQ(passwd[0].user_passwd().username(), "amy");
  EXPECT_EQ(directory_->GetUser(amy_.String()).first_name, "Amelia");
  auto q = srv::testing::Do(public_->Port(), "PUT", "/api/v1/users/me/quickstart", h, json{{"quickStart", true}}.dump());
  ASSERT_EQ(q.status, 200) << q.body;
  // The cast to text lets the boolean be compared as the string "true".
  EXPECT_EQ(handle_->MustQueryRow("SELECT quick_start::text FROM users WHERE id = $1", {amy_.String()}).Get<std::string>(0),
            "true");
}

// A console with no address to put in the link refuses the invitation with
// its reason; it is not a failure of the program.
TEST_F(ActivationTest, InvitationWithoutAnAddressIsRefusedWithItsReason) {
  srv::Headers h;
  h.Set("X-UserId", amy_.String());
  for (const auto& interfaces : {std::vector<Console::Interface>{},
                                 std::vector<Console::Interface>{{"ethernet", "172.16.0.5", false}}}) {
    // Set before the request goes out, so the handler sees the new list: first no interface at
    // all, then one that exists but is not connected. Both must end in the same refusal.
    console_->interfaces = interfaces;
    auto r = srv::testing::Do(public_->Port(), "POST", "/api/v1/users/" + amy_.String() + "/invitation", h, "");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find("missing network interfaces"), std::string::npos) << r.body;
  }
  std::lock_guard lock(mailer_->mu);
  EXPECT_TRUE(mailer_->sent.empty());
}

// The directory takes a manager's change only with the password of the
// local credential: a change without one is refused by name.
TEST_F(ActivationTest, ManagerChangeWithoutAPasswordIsRefusedByName) {
  const model::Uuid max = NewUser("max", "Max", "Moss", true, false);
  srv::Headers h;
  h.Set("X-UserId", max.String());
  h.Set("Content-Type", "application/json");
  auto r = srv::testing::Do(public_->Port(), "PATCH", "/api/v1/users/me", h, json{{"firstName", "Maxi"}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("password is required"), std::string::npos) << r.body;
  // The refused request must leave the directory untouched, so the old name is still there.
  EXPECT_EQ(directory_->GetUser(max.String()).first_name, "Max");
  // The same change with a password added goes through, which shows that the missing password was
  // the only reason for the refusal.
  auto ok = srv::testing::Do(public_->Port(), "PATCH", "/api/v1/users/me", h,
                             json{{"firstName", "Maxi"}, {"password", "Abcdefgh1jkl"}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
}

}  // namespace
}  // namespace sundrel::api::usersapi

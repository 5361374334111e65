#include "internal/protect/msgraph/transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/chrono.h>

#include "internal/protect/msgraph/errors.h"
#include "internal/protect/msgraph/graph_error.h"
#include "internal/protect/msgraph/msgraph_testing.h"
#include "internal/protect/msgraph/requests.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::msgraph {
namespace {

using namespace std::chrono_literals;
using testing::GraphFixture;

constexpr const char* kUsers = "/v1.0/users";

class TransportTest : public ::testing::Test, public GraphFixture {
 protected:
  // An HTTP error status comes back in the Response and is not thrown, so tests can read 503 or
  // 429 from it. Only the request layer, such as CollectionRequest, turns it into an exception.
  Response GetUsers(const std::shared_ptr<Client>& c) { return c->R("GET", {"/users"}).Execute({}); }
};

TEST_F(TransportTest, FiveServiceUnavailableThenOKReturnsTheOK) {
  Fault(kUsers, 5, 503);
  auto resp = GetUsers(TenantClient());
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(Count("graph", kUsers), 6);
  auto waits = clock->Waits();
  ASSERT_EQ(waits.size(), 5u);
  // The bounds double from one second: 1s, 2s, 4s, 8s, 16s. The 30s cap is not reached within five
  // waits. Only the upper limit is checked, so a shorter wait passes too.
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_LT(waits[i], std::min(1s * (1 << i), 30s * 1)) << i;
}

TEST_F(TransportTest, NineServiceUnavailableFailWithTheNinth) {
  // Nine faults use up all attempts: nine requests with eight waits between them, and no wait
  // after the last answer.
  Fault(kUsers, 9, 503);
  auto resp = GetUsers(TenantClient());
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(Count("graph", kUsers), 9);
  EXPECT_EQ(clock->Waits().size(), 8u);

  // Through the request layer the ninth answer becomes the typed error.
  Fault(kUsers, 9, 503);
  CollectionRequest<User> req(TenantClient()->R("GET", {"/users"}));
  try {
    req.Next({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(HasStatusCode(e, {503}));
    EXPECT_TRUE(HasErrorCode(e, {"standInFault"}));
  }
}

TEST_F(TransportTest, TooManyRequestsHonoursRetryAfter) {
  // An HTTP date carries whole seconds, so the fraction is cut off before the dates are formatted.
  auto in20 = std::chrono::floor<std::chrono::seconds>(clock->Now()) + 20s;
  auto past = std::chrono::floor<std::chrono::seconds>(clock->Now()) - 60s;
  // The upper bounds leave room for a quarter on top of the requested wait: 7s becomes 8.75s and
  // 20s becomes 25s. Zero, negative, unreadable, past and empty values share the range from 0s to
  // 2s, so none of them may cause a long wait or an error.
  struct Case {
    std::string retry_after;
    std::chrono::nanoseconds at_least, below;
  } cases[] = {
      {"7", 7s, 8750ms},
      {fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", in20), 19s, 25s},
      {"0", 0s, 2s},
      {"-3", 0s, 2s},
      {"soon", 0s, 2s},
      {fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", past), 0s, 2s},
      {"", 0s, 2s},
  };
  for (const auto& c : cases) {
    // A new clock for each case keeps its list of waits to one entry. It has to be in place before
    // TenantClient() builds the client.
    auto fresh = std::make_shared<testing::FakeClock>();
    clock = fresh;
    // The date cases are relative to the fixture's first clock; keep the same now.
    fresh->Advance(in20 - 20s - fresh->Now());
    Fault(kUsers, 1, 429, c.retry_after);
    auto resp = GetUsers(TenantClient());
    EXPECT_EQ(resp.status, 200) << c.retry_after;
    auto waits = fresh->Waits();
    ASSERT_EQ(waits.size(), 1u) << c.retry_after;
    EXPECT_GE(waits[0], c.at_least) << c.retry_after;
    EXPECT_LT(waits[0], c.below) << c.retry_after;
  }
}

TEST_F(TransportTest, TooManyRequestsRetriesPastTheAttemptLimitsUntilTenHours) {
  Fault(kUsers, 20, 429, "3600");
  auto resp = GetUsers(TenantClient());
  EXPECT_EQ(resp.status, 429);
  auto waits = clock->Waits();
  ASSERT_GE(waits.size(), 8u);
  std::chrono::nanoseconds before_last{0};
  for (std::size_t i = 0; i + 1 < waits.size(); ++i) before_last += waits[i];
  // The time limit is tested before a wait begins, not after: the waits before the last add up to
  // less than ten hours, and the last one reaches or passes the limit. Ten waits of exactly one
  // hour would do so.
  EXPECT_LT(before_last, 10h);
  EXPECT_GE(before_last + waits.back(), 10h);
  // One request starts the call and one follows each wait.
  EXPECT_EQ(Count("graph", kUsers), static_cast<int>(waits.size()) + 1);
}

TEST_F(TransportTest, LockedIsRetriedFiveTimesWithCappedBackoff) {
  // Six faults cover the first attempt and its five retries, so the last answer is still 423.
  Fault(kUsers, 6, 423);
  auto resp = GetUsers(TenantClient());
  EXPECT_EQ(resp.status, 423);
  auto waits = clock->Waits();
  ASSERT_EQ(waits.size(), 5u);
  // The limit doubles from 5s and stays at 20s from the third wait on.
  const std::chrono::nanoseconds below[] = {5s, 10s, 20s, 20s, 20s};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_LT(waits[i], below[i]) << i;
}

TEST_F(TransportTest, ClientErrorsAndNotImplementedAreNeverRetried) {
  for (int status : {400, 404, 409, 501}) {
    // The request count has to start from zero for each status, or the second pass would already
    // count two.
    standin.ClearRequests();
    Fault(kUsers, 3, status);
    auto resp = GetUsers(TenantClient());
    EXPECT_EQ(resp.status, status);
    EXPECT_EQ(Count("graph", kUsers), 1) << status;
    // Two of the three faults are left over when nothing is retried, and they would otherwise
    // answer the next status's request.
    standin.ClearFaults();
  }
  // The clock is shared by the whole loop, so this covers all four statuses.
  EXPECT_TRUE(clock->Waits().empty());
}

TEST_F(TransportTest, InvalidClientTokenAnswerIsNotRetriedAndIsTyped) {
  // Ten faults are on offer, so a count of one token request proves that the client gave up by
  // itself.
  Fault("/tenant-1/oauth2/v2.0/token", 10, 400, "", R"({"error":"invalid_client","error_description":"bad client"})");
  try {
    GetUsers(TenantClient());
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(),
                 "apply auth failed: get access token failed: LoginError(400): invalid_client - bad client");
    EXPECT_TRUE(HasLoginError(e, {"invalid_client"}));
    EXPECT_TRUE(HasStatusCode(e, {400}));
    // The OAuth error code is visible to HasLoginError only; HasErrorCode looks at Graph error
    // codes.
    EXPECT_FALSE(HasErrorCode(e, {"invalid_client"}));
  }
  EXPECT_EQ(standin.TokenRequests(), 1);
  // Without a token the request itself is never sent.
  EXPECT_EQ(Count("graph", kUsers), 0);
}

TEST_F(TransportTest, TokenEndpointOutageIsRetriedFiveTimes) {
  Fault("/tenant-1/oauth2/v2.0/token", 10, 503, "", R"({"error":"temporarily_unavailable"})");
  EXPECT_THROW(GetUsers(TenantClient()), vask::errors::Error);
  // The first attempt and five retries make six, fewer than the ten faults.
  EXPECT_EQ(standin.TokenRequests(), 6);
}

TEST_F(TransportTest, CancelEndsAWaitAtOnce) {
  Fault(kUsers, 1, 429, "3600");
  // Built by hand and not given the fixture's clock, so the hour asked for by Retry-After is a
  // real wait that the stop has to break.
  auto c = NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true});
  c->SetAuthProvider(NewClientSecretAuthProvider(
                         {.login_base_url = standin.IdentityURL(), .graph_base_url = standin.GraphURL(),
                          .allow_plain_http = true},
                         testing::kTenant, testing::kAppID, testing::kSecret))
      .WithDefaultRetryPolicy();
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    try {
      c->R("GET", {"/users"}).Execute(vask::ctx::Background().WithStopToken(stop.get_token()));
      return std::string("no error");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  while (Count("graph", kUsers) == 0) std::this_thread::sleep_for(10ms);
  // Give the client the 429 before the stop, so that it waits out its backoff
  // of an hour; a stop that still lands while the answer is on its way ends
  // the request itself, which ends the call as promptly.
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  const std::string what = done.get();
  EXPECT_TRUE(what == "request cancelled during retry backoff: context canceled" || what == "context canceled") << what;
}

TEST_F(TransportTest, BrokenAnswersAreRetried) {
  // Each kind spoils an answer whose status is 200, so the retry cannot depend on the status
  // alone.
  for (std::string kind : {"drop", "short_body", "stall"}) {
    Fault(kUsers, 1, 200, "", "", kind);
    auto resp = GetUsers(TenantClient());
    EXPECT_EQ(resp.status, 200) << kind;
    // The body is checked as well, since a cut-off answer could also carry status 200.
    EXPECT_NE(resp.body.find("\"value\""), std::string::npos) << kind;
  }
  EXPECT_EQ(clock->Waits().size(), 3u);
}

TEST_F(TransportTest, ErrorBodiesAreBoundedAndStillTyped) {
  // The body is 3 MiB, which is over the limit, so exactly kMaxErrorBody bytes are kept and the
  // flag is set. It is not JSON either, so the error can be typed by its status alone.
  Fault(kUsers, 1, 400, "", std::string(3u << 20, 'x'));
  auto resp = GetUsers(TenantClient());
  EXPECT_EQ(resp.status, 400);
  EXPECT_TRUE(resp.truncated);
  EXPECT_EQ(resp.body.size(), kMaxErrorBody);
  auto err = ParseGraphAPIErrorResponse(resp.status, resp.body);
  EXPECT_TRUE(HasStatusCode(err, {400}));
}

TEST_F(TransportTest, PlainHTTPIsRefusedUnlessAllowed) {
  // allow_plain_http is left unset, and the refusal has to come before anything is sent.
  auto c = NewClient({.base_url = standin.GraphURL()});
  try {
    c->R("GET", {"/users"}).Execute({});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrPlainHTTPRefused));
  }
  EXPECT_EQ(Count("graph", kUsers), 0);
}

TEST_F(TransportTest, BearerGoesOnlyToTheBaseOrigin) {
  auto c = TenantClient();
  c->R("GET", {"/users"}).Execute({});
  // An absolute URL replaces the base URL, which takes this request to another origin.
  c->R("GET", {standin.FilesURL() + "/content/x?tempauth=secret"}).Execute({});
  auto reqs = standin.Requests();
  int graph = 0, files = 0;
  for (const auto& r : reqs) {
    if (r.origin == "graph") {
      ++graph;
      EXPECT_TRUE(r.authorization);
      EXPECT_EQ(r.tid, testing::kTenant);
      EXPECT_EQ(r.appid, testing::kAppID);
    }
    if (r.origin == "files") {
      ++files;
      EXPECT_FALSE(r.authorization);
    }
  }
  // Without these counts the loop would also pass on an empty request list.
  EXPECT_EQ(graph, 1);
  EXPECT_EQ(files, 1);
}

TEST_F(TransportTest, RetryWarningsCarryNoQueryString) {
  vask::logger::testing::LogCapture capture;
  auto c = TenantClient();
  c->SetLogger(capture.Logger());
  Fault(kUsers, 1, 503);
  c->R("GET", {"/users?tempauth=secret-value"}).Execute({});
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_NE(capture.Lines()[0].find("request failed with status 503"), std::string::npos);
  EXPECT_EQ(capture.Lines()[0].find("secret-value"), std::string::npos);
  // Not even the parameter's name may reach the log, only the request without its query.
  EXPECT_FALSE(capture.Contains("tempauth"));
}

TEST(JoinURLsTest, ResolvesLikePaths) {
  // Doubled and trailing slashes disappear and ".." is resolved, so "a/../b" ends as "b". A single
  // URL keeps its query.
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"https://graph.example/v1.0"}, "https://graph.example/v1.0"},
      {{"https://graph.example/v1.0", "users"}, "https://graph.example/v1.0/users"},
      {{"https://graph.example/v1.0", "/users//x/"}, "https://graph.example/v1.0/users/x"},
      {{"https://graph.example/v1.0", "a/../b"}, "https://graph.example/v1.0/b"},
      {{"/drives", "drive-1"}, "/drives/drive-1"},
      {{"https://files.example/x?tempauth=a"}, "https://files.example/x?tempauth=a"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURLs(c.parts), c.want);

  auto client = NewClient({.base_url = "https://graph.example/v1.0"});
  EXPECT_EQ(client->ResolveURL("users"), "https://graph.example/v1.0/users");
  // A leading slash does not jump to the root of the host; the path is still appended below
  // "/v1.0".
  EXPECT_EQ(client->ResolveURL("/users"), "https://graph.example/v1.0/users");
  EXPECT_EQ(client->ResolveURL(""), "https://graph.example/v1.0");
  EXPECT_EQ(client->Clone({"/drives", "d1"})->BaseURL(), "https://graph.example/v1.0/drives/d1");
  // The host is lowercased and the default port written out, so two spellings of one origin
  // compare equal.
  EXPECT_EQ(OriginOf("https://Graph.example/v1.0?x"), "https://graph.example:443");
  EXPECT_EQ(OriginOf("http://127.0.0.1:81/a"), "http://127.0.0.1:81");
}

TEST(GraphErrorTest, PredicatesReadTheTypedAnswerThroughWrapping) {
  // Codes sit at three depths here: the top level, the details list and the nested innererror
  // chain. HasErrorCode has to search all of them.
  auto details = ParseGraphAPIErrorResponse(
      400, R"({"error":{"code":"BadRequest","message":"m","details":[{"code":"CredentialInvalidLifetimeAsPerAppPolicy","message":"d"}],"innererror":{"code":"inner1","innererror":{"code":"inner2"}}}})");
  EXPECT_STREQ(details.what(),
               "GraphAPIError(400): [BadRequest] m, details: [[CredentialInvalidLifetimeAsPerAppPolicy] d], inner: "
               "inner1 -> inner2");
  auto wrapped = vask::errors::Wrapf(details, "create application");
  EXPECT_TRUE(HasErrorCode(wrapped, {"CredentialInvalidLifetimeAsPerAppPolicy"}));
  EXPECT_TRUE(HasErrorCode(wrapped, {"inner2"}));
  EXPECT_FALSE(HasErrorCode(wrapped, {"other"}));
  // One match in the list is enough: 404 fails, 400 fits.
  EXPECT_TRUE(HasStatusCode(wrapped, {404, 400}));

  auto not_json = ParseGraphAPIErrorResponse(502, "<html>bad gateway</html>");
  EXPECT_STREQ(not_json.what(), "UnexpectedAPIError(502): <html>bad gateway</html>");
  EXPECT_FALSE(HasErrorCode(not_json, {"BadRequest"}));
  EXPECT_TRUE(HasStatusCode(not_json, {502}));
  // Valid JSON without an "error" member counts as an unexpected answer, just as HTML does.
  auto no_error = ParseGraphAPIErrorResponse(500, R"({"message":"x"})");
  EXPECT_TRUE(vask::errors::HasCode(no_error, kErrUnexpectedAPI));

  auto login = ParseLoginErrorResponse(400, R"({"error":"invalid_client"})");
  EXPECT_STREQ(login.what(), "LoginError(400): invalid_client");
  EXPECT_TRUE(HasLoginError(login, {"invalid_client"}));
  EXPECT_FALSE(HasErrorCode(login, {"invalid_client"}));
  EXPECT_TRUE(IsConflictError(ParseGraphAPIErrorResponse(409, R"({"error":{"code":"nameAlreadyExists"}})")));
  // An error that never had an HTTP answer carries no status, even when its kind is kUnavailable.
  EXPECT_FALSE(HasStatusCode(vask::errors::Error(vask::errors::Kind::kUnavailable, "connection refused"), {503}));
}

}  // namespace
}  // namespace sundrel::protect::msgraph

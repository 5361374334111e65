#include "internal/api/ncsapi/ncsapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "orvane/auth/user.h"
#include "internal/ncs/ncs.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::ncsapi {
namespace {

using json = nlohmann::json;
namespace srv = vask::http::server;
using namespace std::chrono_literals;

TEST(NCSAccessStateRenderTest, RecognisesTheAccessFailuresThroughWrapping) {
  using vask::errors::Error;
  auto dated = NCSAccessStateRender(Error("run", SubscriptionExpiredError("2025-01-01T00:00:00Z", std::nullopt)));
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->status, 402);
  EXPECT_EQ(dated->code, "ErrNCSSubscriptionExpired");
  EXPECT_EQ(dated->metadata, (std::map<std::string, std::string>{{"expiredAt", "2025-01-01T00:00:00Z"}}));
  EXPECT_TRUE(vask::errors::HasCode(SubscriptionExpiredError("a", "b"), ncs::kSubscriptionExpired));
  auto bare = NCSAccessStateRender(SubscriptionExpiredError(std::nullopt, std::nullopt));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->metadata.empty());
  EXPECT_EQ(NCSAccessStateRender(Error("x", ncs::ErrQuotaExceeded()))->status, 507);
  EXPECT_EQ(NCSAccessStateRender(ncs::ErrNoSubscription())->code, "ErrNCSNoSubscription");
  EXPECT_EQ(NCSAccessStateRender(ncs::ErrDeviceSuspended())->status, 403);
  EXPECT_FALSE(NCSAccessStateRender(ncs::ErrUnreachable()));
  EXPECT_FALSE(NCSAccessStateRender(std::runtime_error("ncs: quota exceeded")));
}

TEST(MigrationStoreTest, StateTable) {
  MigrationStore s;
  const auto t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(s.Effective(t0), "none");
  EXPECT_EQ(s.Set("started", std::nullopt), std::make_pair(std::string("none"), true));
  EXPECT_EQ(s.Effective(t0), "started");
  EXPECT_TRUE(s.Set("migrated", t0 + 60s).second);
  EXPECT_EQ(s.Effective(t0 + 59s), "started");
  EXPECT_EQ(s.Effective(t0 + 60s), "migrated");
  // Repeating the stored status does not move the hold.
  EXPECT_EQ(s.Set("migrated", t0 + 120s), std::make_pair(std::string("migrated"), false));
  EXPECT_EQ(s.Effective(t0 + 61s), "migrated");
  EXPECT_TRUE(s.Set("failed", std::nullopt).second);
  EXPECT_EQ(s.Effective(t0 + 1s), "failed");
  s.Reset("none", t0 + 60s);
  EXPECT_EQ(s.Effective(t0 + 30s), "started");
  EXPECT_EQ(s.Effective(t0 + 60s), "none");
}

// A non-loopback address of this host, or "" when there is none.
std::string OtherAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (auto* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    out = inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  }
  freeifaddrs(list);
  return out;
}

// The status of a request sent from `source` to the loopback server.
int StatusFrom(const std::string& source, std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  (void)!::write(fd, request.data(), request.size());
  char buf[64] = {};
  const auto n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 12) return -1;
  return std::atoi(buf + 9);
}

class NCSAPITest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    api_ = std::make_shared<NCSAPIHandler>(Deps{.log = {}, .db = handle(), .now = [this] { return now_.load(); }});
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/ncs/status", [api = api_](vask::http::router::Context& c) { api->GetStatus(c); });
    router_->PUT("/v1/ncs/adopt", [api = api_](vask::http::router::Context& c) { api->Adopt(c); });
    router_->PUT("/v1/ncs/unadopt", [api = api_](vask::http::router::Context& c) { api->Unadopt(c); });
    router_->PUT("/v1/ncs/migration", [api = api_](vask::http::router::Context& c) { api->SetMigration(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // "X-Unresolved": the console could not resolve the header's user.
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty() && !r.headers.Has("X-Unresolved")) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }
  srv::testing::ClientResponse Do(std::string_view method, const std::string& path, std::string body = {},
                                  srv::Headers h = {}) {
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, "/api" + path, h, body);
  }
  json Status() {
    auto r = Do("GET", "/v1/ncs/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"];
  }
  bool Adopted() {
    auto row = db().QueryRow("SELECT is_ncs_adopted FROM ncs_state");
    return row && row->Get<bool>(0);
  }

  std::atomic<Clock::time_point> now_{Clock::time_point(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<NCSAPIHandler> api_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(NCSAPITest, AdoptionAndMigrationOverHTTP) {
  EXPECT_EQ(Status(), json({{"enable", false}, {"migration", {{"status", "none"}}}}));
  EXPECT_EQ(Do("PUT", "/v1/ncs/adopt").status, 200);
  EXPECT_TRUE(Adopted());
  EXPECT_EQ(Status()["enable"], true);

  EXPECT_EQ(Do("PUT", "/v1/ncs/migration", R"({"status":"migrated"})").status, 200);
  EXPECT_EQ(Status()["migration"]["status"], "started");
  now_ = now_.load() + 61s;
  EXPECT_EQ(Status()["migration"]["status"], "migrated");
  for (const char* bad : {R"({"status":"none"})", R"({"status":"done"})", R"({})", "nope"}) {
    EXPECT_EQ(Do("PUT", "/v1/ncs/migration", bad).status, 400) << bad;
  }
  EXPECT_EQ(Status()["migration"]["status"], "migrated");

  EXPECT_EQ(Do("PUT", "/v1/ncs/unadopt").status, 200);
  EXPECT_FALSE(Adopted());
  EXPECT_EQ(Status()["migration"]["status"], "started");
  now_ = now_.load() + 60s;
  EXPECT_EQ(Status(), json({{"enable", false}, {"migration", {{"status", "none"}}}}));
}

TEST_F(NCSAPITest, OnlyDirectLocalCallersWithoutAUserChangeAnything) {
  srv::Headers relayed;
  relayed.Set("X-Forwarded-For", "198.51.100.9");
  EXPECT_EQ(Do("PUT", "/v1/ncs/adopt", "", relayed).status, 403);
  srv::Headers user;
  user.Set("X-UserId", "6f1c2a4e-2b8d-4c1e-9a57-3d2f1e0b9c88");
  EXPECT_EQ(Do("PUT", "/v1/ncs/adopt", "", user).status, 403);
  EXPECT_EQ(Do("PUT", "/v1/ncs/migration", R"({"status":"started"})", user).status, 403);
  srv::Headers unresolved;
  unresolved.Set("X-UserId", "someone");
  unresolved.Set("X-Unresolved", "1");
  EXPECT_EQ(Do("PUT", "/v1/ncs/unadopt", "", unresolved).status, 403);
  // The status stays readable by anyone.
  EXPECT_EQ(Do("GET", "/v1/ncs/status", "", user).status, 200);

  const std::string other = OtherAddress();
  if (!other.empty()) {
    const int status = StatusFrom(other, server_->Port(), "PUT /api/v1/ncs/adopt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status, 403) << "from " << other;
    EXPECT_EQ(StatusFrom(other, server_->Port(), "GET /api/v1/ncs/status HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  }
  EXPECT_FALSE(Adopted());
  EXPECT_EQ(Status()["migration"]["status"], "none");
}

}  // namespace
}  // namespace sundrel::api::ncsapi

#include "orvane/internal/ncore/ncore.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/internal/ncore/message/trace.h"
#include "orvane/internal/ncore/testing_core.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/vodor/vodor.h"
#include "platform/ncore/standin.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/websocket/conn/testing.h"

namespace orvane::ncore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::ncore::IpcReply;
using sundrel::platform::ncore::IpcRequest;
using vask::websocket::conn::testing::WaitFor;

Options FastOptions() {
  Options o;
  o.request_timeout = 300ms;
  o.email_timeout = 600ms;
  o.info_interval = 50ms;
  o.reconnect_delay = 50ms;
  o.ping_interval = 200ms;
  o.pong_wait = 1s;
  return o;
}

class NCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sundrel::platform::ncore::Options so;
    so.grpc = false;
    stand_in_ = std::make_unique<sundrel::platform::ncore::StandIn>(so);
    stand_in_->Start();
    core_ = std::make_unique<testing::TestCore>(
        json{{"ncore", {{"host", stand_in_->Host()}, {"grpcAddress", "127.0.0.1:1"}, {"retryInterval", "50ms"}}},
             {"manifest", {{"name", "sundrel"}, {"version", "1.0.0"}}}});
    events_ = std::make_shared<orvane::event::Manager>();
    client_ = New(*core_, events_, FastOptions());
  }
  void TearDown() override {
    client_.reset();
    stand_in_.reset();
  }
  void ConnectAndWait() {
    client_->Connect();
    ASSERT_TRUE(stand_in_->WaitClients(1, 5s));
  }

  std::unique_ptr<sundrel::platform::ncore::StandIn> stand_in_;
  std::unique_ptr<testing::TestCore> core_;
  std::shared_ptr<orvane::event::Manager> events_;
  std::unique_ptr<NCore> client_;
};

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(NCoreTest, RequestBeforeConnectAndAfterDisconnectFailsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { client_->GetUserById("u1"); }), "websocket is not connected");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  ConnectAndWait();
  client_->Disconnect();
  try {
    client_->RevokeSharedToken("t");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrWebsocketNotConnected));
  }
}

TEST_F(NCoreTest, GetUserByIdRoundTrip) {
  stand_in_->SetUser("u1", json{{"unique_id", "u1"}, {"isOwner", true}, {"scopes", {"admin"}},
                                {"permissions", {{"drive", {"read", "write"}}}}, {"sso_uuid", "s-1"}});
  ConnectAndWait();
  auto user = client_->GetUserById("u1");
  EXPECT_EQ(user.unique_id, "u1");
  EXPECT_TRUE(user.is_owner);
  EXPECT_FALSE(user.is_super_admin);
  EXPECT_EQ(user.scopes, std::vector<std::string>{"admin"});
  EXPECT_EQ(user.permissions["drive"], (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(user.sso_uuid, "s-1");
  auto seen = stand_in_->Requests("getUserById");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, "u1");  // sent as text

  std::string err = ErrorOf([&] { client_->GetUserById("nobody"); });
  auto second = stand_in_->Requests("getUserById");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(err, "NCPv4 Request " + second[1].id + " failed, user not found");
}

// A refused or unknown user is told apart from a console core that fails:
// the codes it sends for them become their kinds, any other code stays
// unavailable, and the console's text is kept.
TEST_F(NCoreTest, ErrorCodesOfTheConsoleCoreBecomeKinds) {
  struct Case {
    std::int64_t code;
    vask::errors::Kind kind;
  };
  const Case cases[] = {
      {403, vask::errors::Kind::kForbidden},   {404, vask::errors::Kind::kNotFound},
      {500, vask::errors::Kind::kUnavailable}, {1, vask::errors::Kind::kUnavailable},
      {-1, vask::errors::Kind::kUnavailable},  {401, vask::errors::Kind::kUnavailable},
  };
  ConnectAndWait();
  for (const auto& c : cases) {
    stand_in_->SetHandler("getUserById", [&](const IpcRequest&) { return IpcReply{c.code, "refused here", nullptr}; });
    try {
      client_->GetUserById("u1");
      ADD_FAILURE() << c.code << ": accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.code << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("refused here"), std::string::npos) << c.code;
    }
  }
}

// The authentication of every route rests on this record: what is not a
// user record (no result, a text, a list, a number, fields of the wrong
// type) fails the call instead of giving an empty user.
TEST_F(NCoreTest, GetUserByIdRefusesWhatIsNotAUserRecord) {
  struct Case {
    const char* name;
    json result;
  };
  const Case cases[] = {
      {"no result", nullptr},
      {"text", "x"},
      {"list", json::array({1})},
      {"list of objects", json::array({json{{"unique_id", "u1"}}})},
      {"number", 5},
      {"flag of the wrong type", json{{"unique_id", "u1"}, {"isOwner", "yes"}}},
      {"permissions of the wrong type", json{{"unique_id", "u1"}, {"permissions", json::array({"drive"})}}},
  };
  ConnectAndWait();
  for (const auto& c : cases) {
    stand_in_->SetHandler("getUserById", [&](const IpcRequest&) { return IpcReply{0, "", c.result}; });
    try {
      auto user = client_->GetUserById("u1");
      ADD_FAILURE() << c.name << ": accepted, unique_id " << user.unique_id;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << c.name << ": " << e.what();
    }
  }
  // An object with only some of the fields is a user record.
  stand_in_->SetHandler("getUserById", [](const IpcRequest&) { return IpcReply{0, "", json{{"unique_id", "u2"}}}; });
  EXPECT_EQ(client_->GetUserById("u2").unique_id, "u2");
}

// A reply whose body is not JSON fails the request that waits on it, at
// once, instead of resolving it with an empty value.
TEST_F(NCoreTest, ReplyWithABodyThatIsNotJSONFailsItsRequest) {
  stand_in_->SetHandler("revokeSharedToken", [](const IpcRequest&) { return IpcReply{0, "", nullptr, true}; });
  ConnectAndWait();
  std::string err = "not finished";
  std::jthread caller([&] { err = ErrorOf([&] { client_->RevokeSharedToken("t"); }); });
  ASSERT_TRUE(stand_in_->WaitRequests("revokeSharedToken", 1, 2s));
  auto id = stand_in_->Requests("revokeSharedToken")[0].id;
  vodor::Message garbage;
  garbage.SetHeader(vodor::segment::Content(json{{"id", id}, {"type", "response"}, {"errorCode", 0}, {"error", ""}}))
      .SetBody(vodor::segment::Content::EncodedJSON("{\"ok\":tru"));
  stand_in_->PushRaw(garbage.Build());
  caller.join();
  EXPECT_EQ(err, "NCPv4 Request " + id + " failed, malformed result");
}

TEST_F(NCoreTest, UnansweredRequestTimesOutAndLateReplyIsDropped) {
  stand_in_->SetHandler("revokeSharedToken", [](const IpcRequest&) { return IpcReply{0, "", nullptr, true}; });
  ConnectAndWait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { client_->RevokeSharedToken("t"); }), "Request timeout");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(core_->capture.Contains("Reject: "));
  // The reply arriving now finds nobody waiting; the connection stays usable.
  auto id = stand_in_->Requests("revokeSharedToken")[0].id;
  stand_in_->PushRaw(ncpv4::message::response::New(id, 0, "").Build());
  stand_in_->ClearHandler("revokeSharedToken");
  EXPECT_NO_THROW(client_->RevokeSharedToken("t"));
}

TEST_F(NCoreTest, EmailUsesItsActionAndTheLongerTimeout) {
  stand_in_->SetHandler("sendArbitraryRecipientEmail", [](const IpcRequest&) { return IpcReply{0, "", nullptr, true}; });
  ConnectAndWait();
  json payload = {{"senderNamePrefix", "Sundrel"}, {"recipientEmails", {"a@b.c"}}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { client_->SendEmail("ArbitraryRecipient", payload); }), "Request timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  auto seen = stand_in_->Requests("sendArbitraryRecipientEmail");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, payload);
  stand_in_->ClearHandler("sendArbitraryRecipientEmail");
  EXPECT_NO_THROW(client_->SendEmail("", {{"message", {{"to", "u1"}}}}));
  EXPECT_EQ(stand_in_->Requests("sendEmail").size(), 1u);
}

TEST_F(NCoreTest, RepliesMatchByIdInAnyOrderAndErrorListsAreBracketed) {
  stand_in_->SetHandler("revokeSharedToken", [](const IpcRequest&) { return IpcReply{0, "", nullptr, true}; });
  ConnectAndWait();
  std::string first_err, second_err;
  std::jthread a([&] { first_err = ErrorOf([&] { client_->RevokeSharedToken("one"); }); });
  ASSERT_TRUE(stand_in_->WaitRequests("revokeSharedToken", 1, 2s));
  std::jthread b([&] { second_err = ErrorOf([&] { client_->RevokeSharedToken("two"); }); });
  ASSERT_TRUE(stand_in_->WaitRequests("revokeSharedToken", 2, 2s));
  auto seen = stand_in_->Requests("revokeSharedToken");
  // Answer the second first: it succeeds; the first fails with a list.
  stand_in_->PushRaw(ncpv4::message::response::New(seen[1].id, 0, "").Build());
  auto failed = ncpv4::message::response::New(seen[0].id, 5, "");
  failed.SetHeader("error", json::array({"busy", "later"}));
  stand_in_->PushRaw(failed.Build());
  a.join();
  b.join();
  EXPECT_EQ(first_err, "NCPv4 Request " + seen[0].id + " failed, [busy later]");
  EXPECT_EQ(second_err, "");
}

TEST_F(NCoreTest, SharedTokensAndDeviceList) {
  ConnectAndWait();
  std::string token = client_->CreateSharedToken({std::nullopt, 3});
  ASSERT_EQ(stand_in_->SharedTokens().size(), 1u);
  EXPECT_EQ(token, stand_in_->SharedTokens()[0].token);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(stand_in_->Requests("createSharedToken")[0].payload, (json{{"ttl", nullptr}, {"maxConnections", 3}}));
  // No log line carries it, not even the traces of the raw frames.
  for (const auto& line : core_->capture.Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }

  stand_in_->SetHandler("createSharedToken", [](const IpcRequest&) { return IpcReply{0, "", json{{"x", 1}}}; });
  EXPECT_EQ(ErrorOf([&] { client_->CreateSharedToken({}); }), "createSharedToken result is not a string");

  Device cam;
  cam.mac = "aa";
  cam.name = "cam";
  Device door;
  door.mac = "bb";
  client_->UpdateDevices("sundrel", {cam, door});
  EXPECT_EQ(stand_in_->Devices()["sundrel"], json::parse(R"([{"mac":"aa","name":"cam"},{"mac":"bb"}])"));
  client_->RemoveDevice("sundrel", "aa");
  EXPECT_EQ(stand_in_->Devices()["sundrel"], json::parse(R"([{"mac":"bb"}])"));
}

TEST_F(NCoreTest, EventsReachTheirSubjectOnlyWhenChanged) {
  std::mutex mu;
  std::vector<json> got;
  events_->Subscribe("userChanged", vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard lock(mu);
    got.push_back(*std::any_cast<json>(&v));
  }));
  ConnectAndWait();
  json body = {{"action", "add"}, {"user", {{"id", "u1"}}}};
  stand_in_->PushEvent("nobodyListens", body);
  stand_in_->PushEvent("userChanged", body);
  stand_in_->PushEvent("userChanged", body);  // unchanged: no call
  json second = {{"action", "delete"}, {"user", {{"id", "u1"}}}};
  stand_in_->PushEvent("userChanged", second);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() >= 2;
  }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], body);
  EXPECT_EQ(got[1], second);
}

TEST_F(NCoreTest, MalformedFramesAndRequestsAreSkipped) {
  std::atomic<int> calls = 0;
  events_->Subscribe("userChanged", vask::observer::subscriber::New([&](const std::any&) { ++calls; }));
  ConnectAndWait();
  vodor::Message event;
  event.SetHeader(vodor::segment::Content(json{{"id", "e1"}, {"type", "event"}, {"name", "userChanged"}}))
      .SetBody(vodor::segment::Content::EncodedJSON("{garbage"));
  stand_in_->PushRaw(event.Build());
  ASSERT_TRUE(
      WaitFor([&] { return core_->capture.Contains("ncore event userChanged with a malformed body, skip it"); }));
  EXPECT_EQ(calls, 0);
  stand_in_->PushRaw("not a binme frame");
  stand_in_->PushRaw(ncpv4::New(std::string(ncpv4::kTypeRequest)).Build());
  ASSERT_TRUE(WaitFor([&] { return core_->capture.Contains("Unsupported message type: request"); }));
  EXPECT_TRUE(core_->capture.Contains("unrecognizable payload, skip it"));
  EXPECT_NO_THROW(client_->RevokeSharedToken("t"));
}

TEST_F(NCoreTest, PayloadsAreLoggedWithoutTheirSecrets) {
  stand_in_->SetUser("u1", json{{"unique_id", "u1"}, {"sso_uuid", "s-1"}, {"accessToken", "user-secret-1"}});
  ConnectAndWait();
  EXPECT_EQ(client_->GetUserById("u1").unique_id, "u1");
  json mail = {{"recipientEmails", {"a@b.c"}},
               {"smtpPassword", "mail-secret-2"},
               {"message", R"({"resetLink":"https://n.example/r?token=mail-secret-3"})"}};
  client_->SendEmail("", mail);
  EXPECT_EQ(stand_in_->Requests("sendEmail").at(0).payload, mail);
  (void)client_->CreateSharedToken({60, 2});

  EXPECT_TRUE(core_->capture.Contains("GetUserById() result: "));
  EXPECT_TRUE(core_->capture.Contains("s-1"));
  EXPECT_TRUE(core_->capture.Contains("Sending email through ncore, payload: "));
  EXPECT_TRUE(core_->capture.Contains("a@b.c"));
  EXPECT_TRUE(core_->capture.Contains("Creating shared token through ncore, payload: "));
  for (const auto& line : core_->capture.Lines()) {
    EXPECT_EQ(line.find("-secret-"), std::string::npos) << line;
  }
}

TEST_F(NCoreTest, ReconnectsAfterTheStandInRestarts) {
  ConnectAndWait();
  EXPECT_NO_THROW(client_->RevokeSharedToken("t"));
  stand_in_->StopIpc();
  EXPECT_NE(ErrorOf([&] { client_->RevokeSharedToken("t"); }), "");
  stand_in_->StartIpc();
  ASSERT_TRUE(stand_in_->WaitClients(1, 5s));
  ASSERT_TRUE(WaitFor([&] { return ErrorOf([&] { client_->RevokeSharedToken("t"); }).empty(); }));
}

// A request has one outcome: the first put, which Wait gives back as the
// response itself or throws; a context that ends first ends the wait.
TEST(RequestResultTest, WaitGivesTheFirstOutcome) {
  RequestResult answered;
  EXPECT_TRUE(answered.Put(ncpv4::message::response::New("r1", 0, "")));
  EXPECT_FALSE(answered.Put(vask::errors::Error(vask::errors::Kind::kUnavailable, "late")));
  EXPECT_EQ(answered.Wait().ID(), "r1");

  RequestResult failed;
  EXPECT_TRUE(failed.Put(vask::errors::Error(vask::errors::Kind::kUnavailable, "down")));
  EXPECT_FALSE(failed.Put(ncpv4::message::response::New("r2", 0, "")));
  EXPECT_EQ(ErrorOf([&] { failed.Wait(); }), "down");

  RequestResult pending;
  try {
    pending.Wait(vask::ctx::Background().WithTimeout(20ms));
    ADD_FAILURE() << "no outcome, yet Wait returned";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
}

}  // namespace
}  // namespace orvane::ncore

namespace orvane::ncore::message {
namespace {

TEST(NCoreTraceTest, FramesAreTracedWithoutTheirSecrets) {
  std::string frame = ncpv4::message::request::New("createSharedToken")
                          .SetPayload(nlohmann::json{{"token", "s3cr3t"}, {"ttl", 60}})
                          .Build();
  std::string text = TraceText(frame);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("REDACTED"), std::string::npos) << text;
  EXPECT_NE(text.find("createSharedToken"), std::string::npos) << text;
  EXPECT_NE(text.find("60"), std::string::npos) << text;

  std::string bare = ncpv4::message::request::New("getUserById").SetPayload(std::string("user-1234")).Build();
  EXPECT_EQ(TraceText(bare).find("user-1234"), std::string::npos);
  EXPECT_EQ(TraceText("garbage"), "7 bytes, not an ncp v4 message");
}

}  // namespace
}  // namespace orvane::ncore::message

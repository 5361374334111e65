// The file-service watcher against the file-service daemon stand-in, the
// access events through a recording event center over a throwaway database,
// and the NFS peers of real connections to the sandbox's port 2049.

#include "internal/fileservice/manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fileservice/event_handler.h"
#include "internal/fileservice/testing_support.h"
#include "platform/contracts/server.h"
#include "platform/testing/eventually.h"
#include "proto/norvi/firmware/file_service/v1/api.pb.h"
#include "platform/testing/sandbox_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::fileservice {
namespace {

namespace fsv1 = norvi::firmware::file_service::v1;
namespace contracts = sundrel::platform::contracts;
using sundrel::platform::testing::Eventually;

// The timestamp is fixed, so two events built from the same arguments are equal and the second
// counts as a repeat.
fsv1::ProtocolEvent Connect(const std::string& user, const std::string& ip, const std::string& share,
                            bool ok = true, fsv1::VFSOperation op = fsv1::VFS_OPERATION_CONNECT) {
  fsv1::ProtocolEvent e;
  e.set_protocol(fsv1::PROTOCOL_SMB);
  auto* s = e.mutable_samba();
  s->set_user(user);
  s->set_ip(ip);
  s->set_path(share);
  s->set_operation(op);
  s->set_succeeded(ok);
  s->mutable_timestamp()->set_seconds(1700000000);
  return e;
}

// The samba part is filled in for any protocol, so a session of another protocol can be dropped
// only by its protocol field.
fsv1::ProtocolSession Session(const std::string& user, fsv1::Protocol p = fsv1::PROTOCOL_SMB) {
  fsv1::ProtocolSession s;
  s.set_protocol(p);
  s.mutable_samba()->set_user(user);
  s.mutable_samba()->set_machine("10.0.0.9");
  s.mutable_samba()->set_protocol_version("SMB3_11");
  return s;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<contracts::Server>(state_, "127.0.0.1:0", contracts::kFileServiceAPI);
    server_->Start();
  }
  void TearDown() override {
    // The manager goes first: its destructor joins the loops and waits for the tasks, so no
    // handler touches the fixture afterwards and no loop retries against a stopped server.
    manager_.reset();
    server_->Stop();
  }
  void Start(const std::string& retry = "200ms") {
    manager_ = std::make_unique<Manager>(
        log_.Logger(), vask::config::Section("fileservice", {{"address", server_->Address()}, {"retryInterval", retry}}));
    // Subscribed before connecting, so that even the first event of the stream reaches the
    // handler.
    manager_->SubscribeSambaEvent([this](const model::SambaEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
    manager_->Connect();
  }
  std::vector<model::SambaEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  vask::logger::testing::LogCapture log_;
  contracts::StandIns state_;
  std::unique_ptr<contracts::Server> server_;
  std::unique_ptr<Manager> manager_;
  // Guards events_, which the manager's tasks append to while the test thread reads it.
  std::mutex mu_;
  std::vector<model::SambaEvent> events_;
};

TEST_F(WatcherTest, EventsAndSessionListsArePublished) {
  Start();
  fsv1::FileServiceEventResponse ev;
  *ev.add_protocol_events() = Connect("ada", "10.0.0.9", "team");
  fsv1::ProtocolEvent nfs;
  nfs.set_protocol(fsv1::PROTOCOL_NFS);
  *ev.add_protocol_events() = nfs;
  state_.file_service_event.Push(ev);
  // Two events were pushed but only the SMB one is published. Each is handled in its own task, so
  // the warning about the other is waited for separately below.
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  EXPECT_EQ(Events()[0].user, "ada");
  EXPECT_EQ(Events()[0].path, "team");
  EXPECT_EQ(Events()[0].operation, model::kSambaOperationConnect);
  EXPECT_EQ(Events()[0].timestamp.time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_TRUE(Eventually([&] { return log_.Contains("protocol not supported: PROTOCOL_NFS"); }));

  // The same event again is not announced again.
  state_.file_service_event.Push(ev);
  // That nothing happens cannot be polled for, so the test allows a fixed time for a wrong second
  // event to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Events().size(), 1u);

  EXPECT_TRUE(manager_->SambaSessionList().sessions.empty());
  fsv1::FileServiceSessionResponse sr;
  *sr.add_protocol_sessions() = Session("ada");
  *sr.add_protocol_sessions() = Session("bob");
  *sr.add_protocol_sessions() = Session("nfs-client", fsv1::PROTOCOL_NFS);
  state_.file_service_session.Push(sr);
  // Three sessions went in and the NFS one is dropped; the other two keep the order of the
  // response.
  ASSERT_TRUE(Eventually([&] { return manager_->SambaSessionList().sessions.size() == 2; }));
  EXPECT_EQ(manager_->SambaSessionList().sessions[1].user, "bob");
  EXPECT_EQ(manager_->SambaSessionList().sessions[0].protocol_version, "SMB3_11");
  // A response without sessions is still published: it replaces the list with an empty one.
  state_.file_service_session.Push(fsv1::FileServiceSessionResponse{});
  EXPECT_TRUE(Eventually([&] { return manager_->SambaSessionList().sessions.empty(); }));
}

TEST_F(WatcherTest, AStreamEndedCleanlyIsReopenedAfterThePauseWithoutAnError) {
  Start("300ms");
  // The stream must be open before it is ended, otherwise there would be nothing to reopen and
  // time.
  ASSERT_TRUE(state_.file_service_event.WaitOpened(1, std::chrono::seconds(5)));
  const auto ended = std::chrono::steady_clock::now();
  state_.file_service_event.End();
  ASSERT_TRUE(state_.file_service_event.WaitOpened(2, std::chrono::seconds(5)));
  // The pause is 300 ms; the bound of 250 ms leaves some slack for timing while still ruling out
  // an immediate reopen.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(250));
  EXPECT_FALSE(log_.Contains("watch file service event error"));

  // INTERNAL is not the cancelled status, so ReadAll throws and Loop logs it. The second opening
  // below shows that the loop goes on after an error.
  state_.file_service_session.Fail(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  EXPECT_TRUE(Eventually([&] { return log_.Contains("watch file service session error: error reading stream"); }));
  EXPECT_TRUE(state_.file_service_session.WaitOpened(2, std::chrono::seconds(5)));
}

TEST_F(WatcherTest, DisconnectWhileTheDaemonIsDownDoesNotWaitOutThePause) {
  server_->Stop();
  Start("60s");
  // Gives both loops time to fail their first attempt and enter the 60 s pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  manager_->Disconnect();
  // Far below the 60 s pause, so it holds only if Disconnect wakes the waiting loops. TearDown
  // disconnects a second time, with no threads left to join.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(manager_->SambaSessionList().sessions.empty());
}

TEST(WatcherPartsTest, PeersOfTheSocketTableAreTheHostsOfTheFifthField) {
  EXPECT_EQ(Manager::NormalizeAddress("10.0.0.1:2049"), "10.0.0.1:2049");
  EXPECT_EQ(Manager::NormalizeAddress("[::1]:900"), "[::1]:900");
  EXPECT_EQ(Manager::NormalizeAddress("fe80::1:900"), "[fe80::1]:900");
  // Besides the bracketed and IPv4 forms, the sample has a bare IPv6 peer, a heading that must be
  // skipped and a line with too few fields.
  const std::string out =
      "State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process\n"
      "ESTAB  0      0      127.0.0.1:2049      127.0.0.1:50120\n"
      "ESTAB  0      0      [::1]:2049          [::1]:41000\n"
      "ESTAB  0      0      ::1:2049            fe80::2:41001\n"
      "short line\n";
  EXPECT_EQ(Manager::ParseSSOutput(out), (std::vector<std::string>{"127.0.0.1", "::1", "fe80::2"}));
}

// Two connections from 127.0.0.1 and one from ::1 to the sandbox's port 2049.
TEST(NFSConnectionsTest, EveryConnectionToTheNFSPortGivesItsPeerHost) {
  if (!sundrel::platform::sandbox::Inside()) GTEST_SKIP() << "needs the sandbox's own network";
  vask::logger::testing::LogCapture log;
  // An empty section leaves the defaults in place. Connect is not called, as the NFS query needs
  // no daemon.
  Manager m(log.Logger(), vask::config::Section("fileservice", nlohmann::json::object()));
  // Nothing uses the port yet, so every peer found later comes from the connections made here.
  EXPECT_TRUE(m.NFSConnections().empty());
  int l4 = ::socket(AF_INET, SOCK_STREAM, 0), l6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(2049);
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(2049);
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(l4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  ASSERT_EQ(::bind(l6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  // The test never calls accept: the kernel completes the handshakes for connections in the
  // backlog, so they are established and visible to ss. A backlog of 8 is ample for the two IPv4
  // connections and the one IPv6 connection.
  ASSERT_EQ(::listen(l4, 8), 0);
  ASSERT_EQ(::listen(l6, 8), 0);
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
    fds.push_back(c);
  }
  int c6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  fds.push_back(c6);
  // Runs while all the sockets are open. Both ends of the three connections are on this machine,
  // but only the server ends have 2049 as source port, so three rows remain.
  std::vector<std::string> peers = m.NFSConnections();
  // The order of rows from ss is not relied on. The repeated address must survive, since there is
  // one entry per connection.
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "::1"}));
  for (int fd : fds) ::close(fd);
  ::close(l4);
  ::close(l6);
}

// --- Access events -----------------------------------------------------------

class AccessEventTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base class may have skipped or failed, and then there may be no database to migrate.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    ada_ = model::Uuid::NewRandom();
    db().Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'ada')", {ada_.String()});
    recorder_ = std::make_shared<testing::Recorder>();
    // The limiter reads now_ through this lambda, so a test moves time by changing the field and
    // need not sleep.
    handler_ = std::make_unique<EventHandler>(
        testing::HandlerDeps(log_.Logger(), handle(), recorder_, "Ada", [this] { return now_; }));
  }
  model::SambaEvent Event(std::string user, std::string ip, std::string share, bool ok = true,
                          int op = model::kSambaOperationConnect) {
    return model::SambaEvent{.user = std::move(user), .ip = std::move(ip), .operation = op, .succeeded = ok,
                             .path = std::move(share)};
  }
  std::size_t Traces() { return recorder_->Traces().size(); }

  vask::logger::testing::LogCapture log_;
  model::Uuid ada_;
  std::shared_ptr<testing::Recorder> recorder_;
  std::unique_ptr<EventHandler> handler_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(AccessEventTest, AConnectToAShareReportsOneEventPairAndOneTrace) {
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "team"));
  // The event center's output is waited for, while the trace can be checked directly, as the
  // handler calls send_trace before it returns.
  ASSERT_TRUE(Eventually([&] { return recorder_->Messages().size() == 1; }));
  const std::string m = recorder_->Messages()[0];
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(m.rfind("sundrel.sysevent.SundrelAccessedFileServiceV1 ", 0), 0u);
  EXPECT_NE(m.find("protocol: \"SMB\""), std::string::npos) << m;
  EXPECT_NE(m.find("address: \"10.0.0.9\""), std::string::npos);
  EXPECT_NE(m.find(ada_.String()), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return recorder_->Legacy() == std::vector<std::string>{"smbAccessSucceeded"}; }));
  ASSERT_EQ(Traces(), 1u);
  const std::string t = recorder_->Traces()[0];
  // A recorded trace is the namespace, a space and the JSON; "events " takes up the first 7
  // characters.
  auto trace = nlohmann::json::parse(t.substr(7));
  EXPECT_EQ(t.substr(0, 7), "events ");
  EXPECT_EQ(trace["event_name"], "samba_login_success");
  EXPECT_EQ(trace["event_type"], "login");
  EXPECT_EQ(trace["anonymous_user_id"], ada_.String());
}

TEST_F(AccessEventTest, OnlySuccessfulConnectsToSharesCountAndRepeatsWithinThreeSecondsAreSkipped) {
  // These four are rejected before the limiter and take no token, which is why the first real
  // connect below still passes with the same user and address.
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "IPC$"));
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "team", /*ok=*/false));
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "team", true, model::kSambaOperationDisconnect));
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "team", true, model::kSambaOperationUnlink));
  EXPECT_EQ(Traces(), 0u);
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "team"));  // t = 0
  now_ += std::chrono::seconds(1);
  // The share is not part of the limiter's key, so another share does not get around the wait.
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "media"));  // 1 s later: skipped
  EXPECT_EQ(Traces(), 1u);
  handler_->SambaEventHandler(Event("ada", "10.0.0.10", "team"));  // another address: at once
  EXPECT_EQ(Traces(), 2u);
  // The clock is now at 3 s. The skipped attempt at 1 s did not move the stored time of 0 s, so
  // the full interval has passed and the key starts anew.
  now_ += std::chrono::seconds(2);
  handler_->SambaEventHandler(Event("ada", "10.0.0.9", "team"));  // 3 s after the first
  EXPECT_EQ(Traces(), 3u);
}

TEST_F(AccessEventTest, UnknownAndUndecodableUsersReportNothing) {
  handler_->SambaEventHandler(Event("nobody", "10.0.0.9", "team"));
  EXPECT_TRUE(log_.Contains("username nobody does not exist"));
  // 6 + 26 = 32 characters, the length of a shadow name, so this goes to the decoder and not to
  // the username query.
  const std::string bad = "qxshd-" + std::string(26, 'z');  // not base32hex
  handler_->SambaEventHandler(Event(bad, "10.0.0.9", "team"));
  EXPECT_TRUE(log_.Contains("invalid shadow username: " + bad));
  EXPECT_EQ(Traces(), 0u);
  // Messages may arrive after the handler returns, so the test waits a little before it concludes
  // that there are none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(recorder_->Messages().empty());

  // A shadow account name finds its user by id.
  const std::string shadow = model::GenShadowUsername(ada_);
  // The limiter's key uses the name as received, so this name has its own token.
  handler_->SambaEventHandler(Event(shadow, "10.0.0.9", "team"));
  EXPECT_EQ(Traces(), 1u);
}

}  // namespace
}  // namespace sundrel::fileservice

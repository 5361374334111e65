// The watcher against the real SMB server: the stand-in daemon's smbd, its
// status read every 250 ms by the file-service daemon stand-in, served over
// gRPC to the watcher, whose event handler reports the access.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/fileservice/event_handler.h"
#include "internal/fileservice/manager.h"
#include "internal/fileservice/testing_support.h"
#include "platform/contracts/server.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/eventually.h"
#include "platform/testing/sandbox_env.h"
#include "platform/zdcd/accounts.h"
#include "platform/zdcd/daemon.h"
#include "platform/zdcd/smb_server.h"
#include "platform/zdcd/smb_status_feed.h"
#include "proto/norvi/firmware/file_service/v1/api.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::fileservice {
namespace {

namespace fs = std::filesystem;
namespace fsv1 = norvi::firmware::file_service::v1;
namespace contracts = sundrel::platform::contracts;
namespace zdcd = sundrel::platform::zdcd;
using json = nlohmann::json;
using sundrel::platform::testing::Eventually;

// Names the volume directory that holds the share root. TearDown removes /volume/ plus this id as
// a whole, so the test keeps nothing there that must outlive it.
constexpr const char* kPool = "8c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kTeam = "6e2d9f1b-44c5-4a7f-9a5f-1d3b0c8e2f53";

class SmbdWatcherTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // GoogleTest runs TearDown even after a skip or a failure here, so TearDown has to cope with
    // members that were not built yet.
    if (!sundrel::platform::sandbox::Inside()) GTEST_SKIP() << "needs the sandbox";
    DatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function. Without this
    // check the set-up would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    const auto& layout = sundrel::platform::testing::State().layout;
    // The daemon below works on /etc itself. This assertion ends the set-up before it starts,
    // unless the account files there are copies.
    ASSERT_TRUE(zdcd::AccountFilesAreCopies("/etc", layout.fs_dir + "/etc"));
    zdcd::Options o;
    o.socket_path = layout.run_dir + "/zdcd-fs.sock";
    o.root = "/";
    for (const auto& fixed : sundrel::platform::sandbox::FixedPaths()) o.allowed.push_back(fixed.path);
    o.samba_config_dir = "/etc/samba/config.d";
    o.account_dir = "/etc";
    o.real_smb_dir = layout.state_dir + "/smb-fs";
    // Both the status feed and smbclient are given this configuration file, so they speak about
    // the same smbd.
    conf_ = o.real_smb_dir + "/smb.conf";
    state_dir_ = layout.state_dir;
    daemon_ = std::make_unique<zdcd::Daemon>(o);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(o.socket_path);
    root_ = std::string("/volume/") + kPool + "/.srv/.sundrel";
    fs::create_directories(root_ + "/team/.data");
    // The account has to exist before the share document names it in its write list. ReadBig logs
    // in with the same password.
    zdc_->CreateLocalUser("ed", "Ed-pass-2024", false);
    const json doc = {{"share_drive", {{"write_list", {"ed"}}, {"read_list", nullptr}, {"comment", ""}, {"quota", -1},
                                       {"name", "team"}, {"root_path", root_}, {"uuid", kTeam}}},
                      {"timestamp", 1}};
    const std::string payload = std::string("/srv/.sundrel/share-") + kTeam + ".json";
    // The temporary stream closes at the end of this statement, so the document is completely on
    // disk before its path is passed on.
    std::ofstream(payload, std::ios::trunc) << doc.dump();
    zdc_->SambaShareUpdate(kTeam, payload);
    // A large sparse file: reading it keeps a session open for a while.
    {
      std::ofstream(root_ + "/team/.data/big");
    }
    // resize_file needs an existing file, hence the empty one made above. The new length is 2 <<
    // 30 = 2147483648 bytes, 2 GiB, without writing any data.
    fs::resize_file(root_ + "/team/.data/big", 2ull << 30);

    ed_ = model::Uuid::NewRandom();
    // The row carries the same name as the SMB account, under a random id.
    db().Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'ed')", {ed_.String()});

    // The file-service daemon stand-in: smbd's status onto the two streams.
    server_ = std::make_unique<contracts::Server>(streams_, "127.0.0.1:0", contracts::kFileServiceAPI);
    // Port 0 lets the system choose a free port, so the watcher's configuration further down takes
    // the address from the started server.
    server_->Start();
    feed_ = std::make_unique<zdcd::SmbStatusFeed>(
        conf_,
        zdcd::SmbStatusSinks{
            .sessions =
                [this](const std::vector<fsv1::SambaSession>& list) {
                  // Each call builds the response from nothing, so a session that has ended is
                  // missing from the next one, and an empty list still replaces the previous
                  // state.
                  fsv1::FileServiceSessionResponse r;
                  for (const auto& s : list) {
                    auto* p = r.add_protocol_sessions();
                    p->set_protocol(fsv1::PROTOCOL_SMB);
                    *p->mutable_samba() = s;
                  }
                  streams_.file_service_session.Set(r);
                },
            .connect =
                [this](const fsv1::SambaEvent& e) {
                  // Connects are pushed one event per response, whereas the session list above is
                  // set as a whole.
                  fsv1::FileServiceEventResponse r;
                  auto* p = r.add_protocol_events();
                  p->set_protocol(fsv1::PROTOCOL_SMB);
                  *p->mutable_samba() = e;
                  streams_.file_service_event.Push(r);
                }},
        log_.Logger());
    feed_->Start();

    // Shared by the handler, which writes to it, and the test, which reads messages and traces
    // from it.
    recorder_ = std::make_shared<testing::Recorder>();
    // The clock is frozen: every later connect comes "within 3 s".
    handler_ = std::make_shared<EventHandler>(testing::HandlerDeps(
        log_.Logger(), handle(), recorder_, "Ed", [t = std::chrono::steady_clock::now()] { return t; }));
    watcher_ = std::make_unique<Manager>(
        log_.Logger(),
        vask::config::Section("fileservice", {{"address", server_->Address()}, {"retryInterval", "200ms"}}));
    // Subscribing comes before Connect, so an event that arrives right after connecting already
    // finds its handler. The lambda holds its own reference to the handler.
    watcher_->SubscribeSambaEvent([h = handler_](const model::SambaEvent& e) { h->SambaEventHandler(e); });
    watcher_->Connect();
  }

  // Takes things down from the consumer back to the source: the watcher, the feed whose callbacks
  // use streams_, the server, the client, and last the daemon. The pointers that are dereferenced
  // are tested first because SetUp may have stopped early.
  void TearDown() override {
    watcher_.reset();
    feed_.reset();
    if (server_) server_->Stop();
    zdc_.reset();
    if (daemon_) daemon_->Reset();
    daemon_.reset();
    // With an error code, remove_all reports a failure without throwing, so the base TearDown
    // still runs.
    std::error_code ec;
    fs::remove_all(std::string("/volume/") + kPool, ec);
    DatabaseTest::TearDown();
  }

  // smbclient as ed reading the big file; its exit status and output.
  zdcd::ToolResult ReadBig() {
    const std::string auth = state_dir_ + "/smb-auth-ed";
    {
      // The inner block closes the file before smbclient reads it. Passing the login through a
      // file keeps the password off the command line.
      std::ofstream out(auth, std::ios::trunc);
      out << "username = ed\npassword = Ed-pass-2024\n";
    }
    // Replaces the mode with 0600, whatever the umask gave the new file.
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return zdcd::RunWithInput({"smbclient", "//127.0.0.1/team", "-s", conf_, "-A", auth, "-c", "get big /dev/null"}, "",
                              120000);
  }
  std::size_t Traces() { return recorder_->Traces().size(); }

  vask::logger::testing::LogCapture log_;
  std::string conf_, state_dir_, root_;
  std::unique_ptr<zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  model::Uuid ed_;
  // Declared before the server and the feed that use it, so it is destroyed after them.
  contracts::StandIns streams_;
  std::unique_ptr<contracts::Server> server_;
  std::unique_ptr<zdcd::SmbStatusFeed> feed_;
  std::shared_ptr<testing::Recorder> recorder_;
  std::shared_ptr<EventHandler> handler_;
  std::unique_ptr<Manager> watcher_;
};

TEST_F(SmbdWatcherTest, AnSMBSessionToAShareIsListedAndReportedOnce) {
  // ReadBig blocks until the transfer ends, so it runs on its own thread while the session list is
  // polled here.
  auto first = std::async(std::launch::async, [&] { return ReadBig(); });
  // The result is kept and judged only after smbclient's exit status, so a failed login shows its
  // own output and not just a missing session.
  bool listed = Eventually(
      [&] {
        for (const auto& s : watcher_->SambaSessionList().sessions) {
          if (s.user == "ed") return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  auto r = first.get();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(listed) << "the session list never held ed's session";
  // The event passes through the status feed, gRPC and the handler on its own time, so the test
  // waits for the trace before reading the messages.
  ASSERT_TRUE(Eventually([&] { return Traces() == 1; }, std::chrono::seconds(10)));
  auto messages = recorder_->Messages();
  // Has to be fatal, since the lines below index the first element.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("SundrelAccessedFileServiceV1"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("protocol: \"SMB\""), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("address: \"127.0.0.1\""), std::string::npos) << messages[0];
  EXPECT_NE(recorder_->Traces()[0].find("samba_login_success"), std::string::npos);

  // A second session within the 3 s of the first reports nothing more.
  auto again = ReadBig();
  ASSERT_EQ(again.exit_code, 0) << again.output;
  // That nothing happens cannot be waited for, so a fixed pause of two 250 ms status reads gives a
  // second report time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The handler's clock stands still, so the second session counts as within 3 s however long the
  // two reads took.
  EXPECT_EQ(Traces(), 1u);
  EXPECT_EQ(recorder_->Messages().size(), 1u);
}

}  // namespace
}  // namespace sundrel::fileservice

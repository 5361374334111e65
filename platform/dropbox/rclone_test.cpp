// rclone's own "dropbox" backend against the stand-in, on the provider's
// host names inside the sandbox (HTTPS with the sandbox's test authority).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/dropbox/standin.h"
#include "platform/msgraph/listener.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/sandbox_env.h"

namespace sundrel::platform::dropbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file reads as an empty string, so a comparison with expected content fails instead of
// throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole seconds, since the provider keeps modification times to the second.
constexpr std::time_t kModified = 1709287200;  // 2024-03-01T10:00:00Z

// The times are set after the stream has closed, since writing would move them again. A fixed
// default makes the listed modification time predictable.
void WriteFile(const fs::path& p, const std::string& data, std::time_t modified = kModified) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

class DropboxRcloneTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The base fixture may have skipped or failed. Returning here leaves `listener_` null, which
    // TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    // rclone hanging up in the middle of an answer fails that request, not the test process.
    std::signal(SIGPIPE, SIG_IGN);
    base_ = fs::path(layout().state_dir) / "dropbox-rclone";
    fs::remove_all(base_);
    fs::create_directories(base_);
    store_ = base_ / "store";
    Options o;
    o.root = store_.string();
    o.account_of = [](const std::string& token) { return token == "tok-ann" ? std::string("ann@example.com") : ""; };
    standin_ = std::make_unique<StandIn>(std::move(o));
    const sandbox::ProviderTls tls = sandbox::ProviderTlsFiles();
    listener_ = std::make_unique<msgraph::Listener>("127.0.0.1", 443, [this](const msgraph::HttpRequest& req) {
      std::string host = req.Header("host");
      if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
      // rclone renews at "/1/oauth2/token"; platformd's front sends that to the OAuth2 provider stand-in.
      if (req.path == "/1/oauth2/token") {
        // Kept so that the renewal test can look at the form rclone sent.
        token_requests_.push_back(req.body);
        msgraph::HttpAnswer a;
        a.headers.emplace_back("Content-Type", "application/json");
        a.body = R"({"access_token":"tok-ann","token_type":"bearer","expires_in":14400})";
        return a;
      }
      return standin_->Handle(host, req);
    });
    listener_->EnableTls(tls.cert_file, tls.key_file);
    listener_->Start();
    config_ = (base_ / "rclone.conf").string();
    // The far expiry keeps rclone from renewing the token, so the calls go out with "tok-ann" as
    // written.
    std::ofstream(config_) << "[d]\ntype = dropbox\n"
                              "token = {\"access_token\":\"tok-ann\",\"token_type\":\"bearer\","
                              "\"expiry\":\"2099-01-01T00:00:00Z\"}\n";
  }
  void TearDown() override {
    // The handler uses `standin_` and `token_requests_`, and the latter is destroyed before
    // `listener_`. Stopping here ends serving while both still exist.
    if (listener_) listener_->Stop();
  }

  // One attempt per run makes a failure show in the exit code; rclone's low-level retries of a
  // single call still apply. `args` come last, so a test can add flags of its own.
  testing::RunResult Rclone(std::vector<std::string> args) {
    std::vector<std::string> argv = {"rclone", "--config", config_, "--retries", "1", "--contimeout", "10s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv);
  }
  // Counts the logged calls to one path since the last "/reset", including those answered with an
  // injected fault.
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : standin_->Control("GET", "/requests", "").second) n += r["path"] == path ? 1 : 0;
    return n;
  }
  fs::path Account() const { return store_ / "ann@example.com"; }

  fs::path base_, store_;
  std::string config_;
  std::unique_ptr<StandIn> standin_;
  std::unique_ptr<msgraph::Listener> listener_;
  std::vector<std::string> token_requests_;
};

TEST_F(DropboxRcloneTest, SyncRoundTripsAFolderAndASecondSyncSendsOnlyTheChangedFile) {
  const fs::path src = base_ / "src";
  // The fixed seed gives the same bytes on each run. 5 MiB is 5242880 bytes, hashed as one full
  // block of 4194304 and a rest of 1048576.
  std::mt19937 rng(7);
  std::string big(5 << 20, '\0');  // more than one 4 MiB hash block
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(src / "a.txt", "alpha\n");
  WriteFile(src / "sub" / "b.txt", "bravo\n");
  WriteFile(src / "sub" / "deep" / "big.bin", big);

  auto r = Rclone({"sync", src.string(), "d:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Account() / "backup" / "a.txt"), "alpha\n");
  EXPECT_EQ(ReadFile(Account() / "backup" / "sub" / "deep" / "big.bin"), big);
  // rclone compares its own content hashes and sizes with the listing's.
  r = Rclone({"check", src.string(), "d:backup"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  r = Rclone({"lsjson", "-R", "--files-only", "d:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json listing = json::parse(r.out);
  ASSERT_EQ(listing.size(), 3u) << r.out;
  for (const auto& f : listing) {
    EXPECT_EQ(f["ModTime"], "2024-03-01T10:00:00Z") << f.dump();  // the upload's client_modified
    EXPECT_EQ(f["Size"], fs::file_size(src / f["Path"].get<std::string>()));
  }

  // Only the changed file goes again.
  ASSERT_EQ(standin_->Control("POST", "/reset", "").first, 200);
  // Size and time both differ from the first version (15 bytes instead of 6, one hour later), so
  // rclone can tell the change by either.
  WriteFile(src / "a.txt", "alpha, changed\n", kModified + 3600);
  r = Rclone({"sync", src.string(), "d:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The sum allows for either way of sending a small file, as a session or as a single upload. The
  // log was cleared above, so the first sync does not count.
  EXPECT_EQ(Count("/2/files/upload_session/start") + Count("/2/files/upload"), 1);
  EXPECT_EQ(ReadFile(Account() / "backup" / "a.txt"), "alpha, changed\n");

  // Back down again.
  const fs::path restore = base_ / "restore";
  r = Rclone({"copy", "d:backup", restore.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(restore / "sub" / "deep" / "big.bin"), big);
  EXPECT_EQ(ReadFile(restore / "a.txt"), "alpha, changed\n");

  // Move, delete, make and measure.
  r = Rclone({"moveto", "d:backup/sub/b.txt", "d:backup/moved.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Account() / "backup" / "moved.txt"), "bravo\n");
  EXPECT_FALSE(fs::exists(Account() / "backup" / "sub" / "b.txt"));
  // The filter limits the deletion to the moved file; the rest of the folder is needed by the
  // checks below.
  r = Rclone({"delete", "d:backup", "--include", "moved.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(Account() / "backup" / "moved.txt"));
  r = Rclone({"mkdir", "d:empty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(Account() / "empty"));
  r = Rclone({"about", "--json", "d:"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // What remains is big.bin and a.txt: 5242880 + 15 = 5242895 bytes. The moved file is deleted and
  // the empty folder adds nothing.
  EXPECT_EQ(json::parse(r.out)["used"], static_cast<std::int64_t>(big.size() + 15));
  // A whole folder moves on the server, in one call.
  ASSERT_EQ(standin_->Control("POST", "/reset", "").first, 200);
  // "sub-moved" starts with the text "sub" but is another name, so this does not count as moving a
  // folder into itself.
  r = Rclone({"move", "d:backup/sub", "d:backup/sub-moved"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Account() / "backup" / "sub-moved" / "deep" / "big.bin"), big);
  EXPECT_FALSE(fs::exists(Account() / "backup" / "sub"));
  // No download shows that the data did not travel through rclone.
  EXPECT_EQ(Count("/2/files/download"), 0);
  // An unknown function or a malformed argument is answered with 400, so such an entry points at a
  // call rclone makes that is not served.
  for (const auto& e : standin_->Control("GET", "/requests", "").second) {
    EXPECT_NE(e["status"], 400) << "a call the stand-in does not serve: " << e.dump();
  }
  r = Rclone({"purge", "d:backup/sub-moved"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(Account() / "backup" / "sub-moved"));
  // A folder that is not there is told apart from other failures.
  r = Rclone({"lsjson", "d:nothing-here"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, ::testing::HasSubstr("directory not found"));
}

TEST_F(DropboxRcloneTest, TooManyRequestsIsRetriedAndTheCopySucceeds) {
  const fs::path src = base_ / "src";
  WriteFile(src / "one.txt", "one\n");
  // With "times" at 1 the rule is used up by the first session start, and the second one is served
  // normally.
  ASSERT_EQ(
      standin_
          ->Control("POST", "/faults",
                    R"([{"path": "/2/files/upload_session/start", "status": 429, "times": 1, "retryAfter": "1"}])")
          .first,
      200);
  auto r = Rclone({"copy", src.string(), "d:limited"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Account() / "limited" / "one.txt"), "one\n");
  std::vector<int> statuses;
  for (const auto& e : standin_->Control("GET", "/requests", "").second) {
    if (e["path"] == "/2/files/upload_session/start") statuses.push_back(e["status"]);
  }
  // The log keeps the order of arrival: one refusal, then one success, and no further try.
  EXPECT_EQ(statuses, (std::vector<int>{429, 200}));
}

// rclone renews a token whose expiry has passed before it calls (a 401 alone
// does not make it renew), and the new bearer is the account's.
TEST_F(DropboxRcloneTest, AnExpiredAccessTokenIsRenewedAndTheNewOneAccepted) {
  // Replaces the configuration SetUp wrote. "tok-expired" belongs to no account, so the mkdir can
  // succeed only with the "tok-ann" that the token answer hands out.
  std::ofstream(config_) << "[d]\ntype = dropbox\nclient_id = app-id\nclient_secret = app-secret\n"
                            "token = {\"access_token\":\"tok-expired\",\"token_type\":\"bearer\","
                            "\"refresh_token\":\"refresh-1\",\"expiry\":\"2001-01-01T00:00:00Z\"}\n";
  auto r = Rclone({"mkdir", "d:after-refresh"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(Account() / "after-refresh"));
  ASSERT_FALSE(token_requests_.empty());
  EXPECT_THAT(token_requests_[0], ::testing::HasSubstr("refresh_token=refresh-1"));
}

TEST_F(DropboxRcloneTest, AnUnknownTokenIsRefusedAsInvalid) {
  std::ofstream(config_) << "[d]\ntype = dropbox\n"
                            "token = {\"access_token\":\"tok-other\",\"token_type\":\"bearer\","
                            "\"expiry\":\"2099-01-01T00:00:00Z\"}\n";
  // A single low-level try keeps rclone from repeating the refused call.
  auto r = Rclone({"lsjson", "d:", "--low-level-retries", "1"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, ::testing::HasSubstr("invalid_access_token"));
}

}  // namespace
}  // namespace sundrel::platform::dropbox

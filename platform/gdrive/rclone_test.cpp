// The stand-in against the real sync client: rclone's "drive" remote talks
// HTTPS to www.googleapis.com, which the sandbox routes to a listener of this
// test that trusts the sandbox's own test authority.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/gdrive/standin.h"
#include "platform/msgraph/listener.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/sandbox_env.h"

namespace sundrel::platform::gdrive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RunProgram;
using testing::RunResult;

// Also the name of the account's directory below the store, which Store() builds on.
constexpr const char* kAccount = "backup@example.com";
constexpr const char* kToken = "ya29.rclone-test";

// Reads in binary so that bytes compare exactly. A file that cannot be opened reads as empty, so a
// missing copy fails the comparison with any non-empty source.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, const std::string& data) {
  // An ofstream does not create directories, so the parents come first. The temporary stream
  // closes at the end of its statement, which puts the data in the file before rclone starts.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The modification time to the millisecond, the precision the provider keeps.
std::int64_t MtimeMs(const fs::path& p) {
  // Nanoseconds are cut, not rounded: 1 s and 234567890 ns give 1234. A failed stat gives -1.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The same size and seed give the same bytes on every run, because the output of mt19937 is fixed
// by the standard.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class GdriveRcloneTest : public testing::SandboxTest {
 protected:
  static void SetUpTestSuite() {
    // Without the sandbox nothing is started, and standin_ stays null, which SetUp checks.
    if (!testing::State().active) return;
    // As in platformd: a client that hangs up mid-answer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    const auto tls = sandbox::ProviderTlsFiles();
    work_ = fs::path(testing::State().layout.state_dir) / "gdrive-rclone-test";
    // Files of an earlier run would otherwise still be in the store and disturb the upload counts.
    fs::remove_all(work_);
    fs::create_directories(work_);
    Options o;
    o.root = (work_ / "store").string();
    // Only kToken leads to an account; the test with an unknown token expects a 401 for the
    // others.
    o.account_of = [](const std::string& t) { return t == kToken ? std::string(kAccount) : std::string(); };
    standin_ = new StandIn(o);
    // Port 443 is where rclone connects for HTTPS. The handler captures nothing, as the members it
    // uses are static.
    listener_ = new msgraph::Listener("127.0.0.1", 443, [](const msgraph::HttpRequest& r) {
      std::string host = r.Header("host");
      // A Host header may carry a port, so "oauth2.googleapis.com:443" is cut to the bare name
      // before the comparison.
      if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
      if (host == "oauth2.googleapis.com" && r.path == "/token") {
        // The token endpoint, as far as a refresh needs it.
        ++refreshes_;
        msgraph::HttpAnswer a;
        a.headers.emplace_back("Content-Type", "application/json");
        a.body = json{{"access_token", kToken}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump();
        return a;
      }
      return standin_->Handle(host, r);
    });
    listener_->EnableTls(tls.cert_file, tls.key_file);
    listener_->Start();
  }
  static void TearDownTestSuite() {
    // The handler calls standin_, so the listener is stopped and deleted first. If setup returned
    // early both pointers are null, and deleting null does nothing.
    if (listener_) listener_->Stop();
    delete listener_;
    delete standin_;
    listener_ = nullptr;
    standin_ = nullptr;
  }

  void SetUp() override {
    SandboxTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so this one has to look at
    // IsSkipped() itself before going on.
    if (IsSkipped() || !standin_) return;
    if (RunProgram({"rclone", "version"}).exit_code != 0) GTEST_SKIP() << "rclone is not installed";
    // Clears the request log that the tests count. Stored files survive it: the first test resets
    // midway and then expects a sync to upload nothing.
    ASSERT_EQ(standin_->Control("POST", "/reset", "").first, 200);
    dir_ = work_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The expiry lies far ahead, so rclone uses the token without asking for a new one.
    const json token = {{"access_token", kToken}, {"token_type", "Bearer"}, {"expiry", "2099-01-01T00:00:00Z"}};
    std::ofstream(dir_ / "rclone.conf") << "[gd]\ntype = drive\nclient_id = x\nclient_secret = y\nscope = drive\n"
                                        << "token = " << token.dump() << "\n";
  }

  RunResult Rclone(std::vector<std::string> args) {
    // One attempt for the whole command keeps failures from being hidden by a full rerun; rclone
    // still repeats single API calls by itself. The short pacer sleep speeds up the many small
    // calls.
    std::vector<std::string> argv = {"rclone", "--config", (dir_ / "rclone.conf").string(), "--retries", "1",
                                     "--drive-pacer-min-sleep", "10ms", "--contimeout", "10s", "--timeout", "30s",
                                     "-vv", "--log-file", (dir_ / "rclone.log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    // The log of a failed command, for the failure message.
    if (r.exit_code != 0) r.err += ReadAll(dir_ / "rclone.log");
    // Removed after each run, so a later failure shows only its own log.
    fs::remove(dir_ / "rclone.log");
    return r;
  }
  fs::path Store() const { return work_ / "store" / kAccount; }
  json Requests() { return standin_->Control("GET", "/requests", "").second; }
  // Counts started uploads, not requests: the chunks of a resumable upload carry upload_id in the
  // query and are left out.
  int Uploads() {
    int n = 0;
    for (const auto& r : Requests()) {
      const std::string path = r["path"];
      // A resumable upload counts once, at its start.
      if (path.starts_with("/upload/") && r["query"].get<std::string>().find("upload_id=") == std::string::npos) ++n;
    }
    return n;
  }

  static inline fs::path work_;
  static inline StandIn* standin_ = nullptr;
  static inline msgraph::Listener* listener_ = nullptr;
  // Atomic because the listener's handler increments it while the test reads and resets it.
  static inline std::atomic<int> refreshes_{0};
  fs::path dir_;
};

TEST_F(GdriveRcloneTest, RoundTripsAFolderAndSendsOnlyWhatChanged) {
  const fs::path src = dir_ / "src";
  WriteAll(src / "a.txt", "alpha\n");
  WriteAll(src / "sub" / "b.bin", RandomBytes(200 * 1024, 1));
  WriteAll(src / "sub" / "deeper" / "c.txt", "gamma");
  // That is 9437307 bytes, above rclone's default 8 MiB cutoff. With the default 8 MiB chunks it
  // goes up as one full chunk and a rest of 1 MiB + 123 bytes, hence at least two chunks below.
  WriteAll(src / "big.bin", RandomBytes(9 * 1024 * 1024 + 123, 2));  // above the upload cutoff: resumable, in chunks

  auto r = Rclone({"copy", src.string(), "gd:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* f : {"a.txt", "sub/b.bin", "sub/deeper/c.txt", "big.bin"}) {
    EXPECT_EQ(ReadAll(Store() / "backup" / f), ReadAll(src / f)) << f;
  }
  int multipart = 0;
  int chunks = 0;
  for (const auto& e : Requests()) {
    const std::string q = e["query"];
    multipart += q.find("uploadType=multipart") != std::string::npos ? 1 : 0;
    chunks += q.find("upload_id=") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(multipart, 3);  // the small files in one request each
  EXPECT_GE(chunks, 2);     // the big one in pieces
  r = Rclone({"check", src.string(), "gd:backup"});  // sizes and MD5 sums
  EXPECT_EQ(r.exit_code, 0) << r.err;

  r = Rclone({"lsjson", "-R", "--hash", "gd:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto listing = json::parse(r.out);
  // Four files plus the directories sub and sub/deeper.
  EXPECT_EQ(listing.size(), 6u);
  for (const auto& e : listing) {
    if (e["Path"] == "a.txt") {
      // Five letters and the newline.
      EXPECT_EQ(e["Size"], 6);
      EXPECT_EQ(e["Hashes"]["md5"], "9f9f90dbe3e5ee1218c86b8839db1995");
    }
    if (e["Path"] == "sub") EXPECT_TRUE(e["IsDir"].get<bool>());
  }

  // The whole tree in a few listings of several folders at once.
  r = Rclone({"lsjson", "-R", "--fast-list", "gd:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), listing.size());

  // Nothing changed: nothing is sent. One file changed: only it is sent.
  standin_->Control("POST", "/reset", "");
  r = Rclone({"sync", src.string(), "gd:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Uploads(), 0) << Requests().dump();
  // The new text has 14 bytes instead of 5, so rclone sees a change by size alone, whatever the
  // timestamps say.
  WriteAll(src / "sub" / "deeper" / "c.txt", "gamma, changed");
  fs::remove(src / "a.txt");
  // Starts the log afresh after the local edits. Removing a.txt leads to a deletion on the remote,
  // not an upload, so the count stays at one.
  standin_->Control("POST", "/reset", "");
  r = Rclone({"sync", src.string(), "gd:backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Uploads(), 1) << Requests().dump();
  EXPECT_EQ(ReadAll(Store() / "backup" / "sub" / "deeper" / "c.txt"), "gamma, changed");
  EXPECT_FALSE(fs::exists(Store() / "backup" / "a.txt"));  // trashed

  // Back again, with the times rclone set.
  const fs::path dst = dir_ / "restored";
  r = Rclone({"copy", "gd:backup", dst.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // a.txt is left out because the sync above removed it from the remote.
  for (const char* f : {"sub/b.bin", "sub/deeper/c.txt", "big.bin"}) {
    EXPECT_EQ(ReadAll(dst / f), ReadAll(src / f)) << f;
    // The times travel through the remote: rclone sets them on upload and restores them here, so
    // they equal those of the source files.
    EXPECT_EQ(MtimeMs(dst / f), MtimeMs(src / f)) << f;
  }
}

TEST_F(GdriveRcloneTest, MakesMovesDeletesAndReportsSpace) {
  WriteAll(dir_ / "one.txt", "one");
  // The parent "work" does not exist yet and is created along with "empty".
  ASSERT_EQ(Rclone({"mkdir", "gd:work/empty"}).exit_code, 0);
  EXPECT_TRUE(fs::is_directory(Store() / "work" / "empty"));
  auto r = Rclone({"copyto", (dir_ / "one.txt").string(), "gd:work/one.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = Rclone({"moveto", "gd:work/one.txt", "gd:work/empty/renamed.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(Store() / "work" / "empty" / "renamed.txt"), "one");
  EXPECT_FALSE(fs::exists(Store() / "work" / "one.txt"));
  // Moves a whole directory to the top level, and the file renamed a step earlier has to come
  // along.
  r = Rclone({"move", "gd:work/empty", "gd:moved"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(Store() / "moved" / "renamed.txt"), "one");

  r = Rclone({"about", "--json", "gd:"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto about = json::parse(r.out);
  // 15 GiB, or 16106127360 bytes. The shift is done in 64 bits because the result does not fit an
  // int.
  EXPECT_EQ(about["total"], std::int64_t{15} << 30);
  EXPECT_GE(about["used"].get<std::int64_t>(), 3);

  // rclone's delete removes files and leaves directories standing, while purge takes the directory
  // too. The checks after each command rest on that difference.
  r = Rclone({"delete", "gd:moved"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(Store() / "moved" / "renamed.txt"));
  EXPECT_TRUE(fs::is_directory(Store() / "moved"));
  r = Rclone({"purge", "gd:work"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(Store() / "work"));
  // Listing a directory that is gone must fail rather than print an empty list.
  r = Rclone({"lsjson", "gd:work"});
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(GdriveRcloneTest, RetriesARateLimitedUploadUntilItSucceeds) {
  WriteAll(dir_ / "src" / "f.txt", "rate limited");
  // Plans two 403 answers for uploads and one 429 for listings. Because Rclone() allows one
  // attempt per command, success depends on rclone repeating the single calls.
  auto [status, body] = standin_->Control(
      "POST", "/faults",
      R"([{"path": "/upload/drive/v3/files", "method": "POST", "status": 403, "reason": "userRateLimitExceeded", "times": 2},
          {"path": "/drive/v3/files", "method": "GET", "status": 429, "reason": "rateLimitExceeded", "times": 1, "after": 1}])");
  ASSERT_EQ(status, 200) << body;
  auto r = Rclone({"copy", (dir_ / "src").string(), "gd:limited"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(Store() / "limited" / "f.txt"), "rate limited");
  int faults = 0;
  for (const auto& e : Requests()) faults += e.contains("fault") ? 1 : 0;
  // 2 + 1 planned faults. Fewer would mean that one was never hit, and the test would prove less
  // than it claims.
  EXPECT_EQ(faults, 3) << Requests().dump();
}

// A short-lived token: rclone gets a new one at the token endpoint and goes
// on with it; the stale one never reaches the file API.
TEST_F(GdriveRcloneTest, AnExpiredTokenIsRefreshedBeforeTheCalls) {
  // Replaces the configuration from SetUp with a token that has already expired, plus a refresh
  // token to renew it with.
  const json token = {{"access_token", "ya29.expired"}, {"refresh_token", "refresh-1"}, {"token_type", "Bearer"},
                      {"expiry", "2001-01-01T00:00:00Z"}};
  std::ofstream(dir_ / "rclone.conf") << "[gd]\ntype = drive\nclient_id = x\nclient_secret = y\nscope = drive\n"
                                      << "token = " << token.dump() << "\n";
  // The counter belongs to the suite and /reset does not touch it, so it is cleared by hand.
  refreshes_ = 0;
  auto r = Rclone({"lsjson", "gd:"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(refreshes_.load(), 1);
  // Had the stale token been sent to the file API, the log would hold an answer other than 200.
  for (const auto& e : Requests()) EXPECT_EQ(e["status"], 200) << e.dump();
}

TEST_F(GdriveRcloneTest, AnUnknownTokenIsRefused) {
  // The expiry is far ahead and there is no refresh token, so rclone sends this token as it is
  // instead of renewing it.
  const json token = {{"access_token", "revoked"}, {"token_type", "Bearer"}, {"expiry", "2099-01-01T00:00:00Z"}};
  std::ofstream(dir_ / "rclone.conf") << "[gd]\ntype = drive\nclient_id = x\nclient_secret = y\nscope = drive\n"
                                      << "token = " << token.dump() << "\n";
  // A single low-level try keeps the expected failure short.
  auto r = Rclone({"lsjson", "gd:", "--low-level-retries", "1"});
  EXPECT_NE(r.exit_code, 0);
  bool refused = false;
  // One 401 in the log is enough, and it shows that the command failed over the token and not for
  // some other reason.
  for (const auto& e : Requests()) refused = refused || e["status"] == 401;
  EXPECT_TRUE(refused) << Requests().dump();
}

}  // namespace
}  // namespace sundrel::platform::gdrive

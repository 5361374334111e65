// rclone's "onedrive" backend against the Graph stand-in, served over HTTPS
// on the real host names inside the sandbox, with a delegated user token as
// the program's OneDrive sign-in stores it.

#include <fnmatch.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/msgraph/listener.h"
#include "platform/msgraph/standin.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/sandbox_env.h"
#include "vask/encoding/base64.h"

namespace sundrel::platform::msgraph {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kClient = "onedrive-client-1";
constexpr const char* kTenant = "t1";
// The fault rules below spell this id out in their paths, so both must change together.
constexpr const char* kDrive = "d1";

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text, std::time_t mtime) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, before the time is set. A later
  // write would replace the chosen time with the current one.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  utimbuf t{mtime, mtime};
  ::utime(p.c_str(), &t);
}

// The same seed gives the same bytes on each run, so a test can build the expected content again
// and a failure can be repeated.
std::string Bytes(std::size_t n, int seed) {
  std::mt19937 gen(static_cast<unsigned>(seed));
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class RcloneOneDriveTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skipped test leaves both pointers null, which is why TearDown checks them.
    if (IsSkipped()) return;
    const sandbox::ProviderTls tls = sandbox::ProviderTlsFiles();
    standin_ = std::make_unique<StandIn>();
    standin_->Start();
    standin_->AddTenant(kTenant, "Tenant");
    standin_->AddUser(kTenant, {{"id", "u1"}, {"displayName", "Ann"}});
    auto [status, out] = standin_->Control("PUT", fmt::format("/tenants/{}/drives/{}", kTenant, kDrive),
                                           json{{"user", "u1"}, {"driveType", "business"}}.dump());
    ASSERT_EQ(status, 200) << out.dump();
    StandIn* s = standin_.get();
    // Port 443 is where rclone connects for an https URL without a port. One listener serves both
    // origins and tells them apart by the Host header alone.
    front_ = std::make_unique<Listener>("127.0.0.1", 443, [s](const HttpRequest& req) {
      std::string host = req.Header("host");
      // Clients may send the port along, so "graph.microsoft.com:443" is cut to the bare name
      // before comparing.
      if (auto c = host.find(':'); c != std::string::npos) host.resize(c);
      if (host == "graph.microsoft.com") return s->Handle("graph", req);
      if (host == "login.microsoftonline.com") return s->Handle("identity", req);
      HttpAnswer a;
      // A request for another host fails visibly instead of being answered as one of the two known
      // origins.
      a.status = 421;
      return a;
    });
    // Comes before Start because the first connection may arrive as soon as the socket listens.
    front_->EnableTls(tls.cert_file, tls.key_file);
    front_->Start();
    dir_ = fs::path(layout().root) / "rclone-onedrive";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // An empty configuration file keeps remotes and settings from elsewhere out of the run;
    // everything rclone needs comes from its arguments.
    std::ofstream(dir_ / "rclone.conf") << "";
  }
  void TearDown() override {
    if (front_) front_->Stop();
    if (standin_) standin_->Stop();
  }

  HttpAnswer Identity(const std::string& path, const std::string& form) {
    HttpRequest req;
    req.method = "POST";
    req.target = req.path = path;
    req.headers["host"] = "login.microsoftonline.com";
    req.body = form;
    return standin_->Handle("identity", req);
  }

  // The token JSON the sign-in stores: a device code approved for Ann.
  json SignIn() {
    // Device code sign-in in three steps: ask for a code, approve it as the user, then trade the
    // device code for tokens. The approval has to come before the trade, which is made only once
    // and not polled.
    auto start = Identity("/common/oauth2/v2.0/devicecode",
                          fmt::format("client_id={}&scope=Files.ReadWrite%20offline_access%20User.Read", kClient));
    json code = json::parse(start.body);
    standin_->ApproveDeviceCode(code["user_code"], kTenant, "Ann");
    auto done = Identity("/common/oauth2/v2.0/token",
                         fmt::format("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id={}"
                                     "&device_code={}",
                                     kClient, code["device_code"].get<std::string>()));
    EXPECT_EQ(done.status, 200) << done.body;
    json t = json::parse(done.body);
    // The token answer gives a lifetime in seconds, while rclone stores a point in time and
    // compares it with the clock to decide when to refresh.
    const auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(t["expires_in"].get<int>());
    return {{"access_token", t["access_token"]}, {"token_type", "Bearer"}, {"refresh_token", t["refresh_token"]},
            {"expiry", Rfc3339(expiry)}};
  }

  // Formats in UTC with whole seconds, so 1700000000 becomes "2023-11-14T22:13:20Z".
  static std::string Rfc3339(std::chrono::system_clock::time_point tp) {
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  // Builds an rclone connection string, which defines the remote in the argument itself, such as
  // ":onedrive,token='{...}',drive_id=d1,drive_type=business,client_id=onedrive-client-1:backup".
  // The single quotes are needed because the JSON holds commas, colons and double quotes that
  // would otherwise end the value early.
  std::string Remote(const json& token, const std::string& path, const std::string& drive_type = "business") const {
    return fmt::format(":onedrive,token='{}',drive_id={},drive_type={},client_id={}:{}", token.dump(), kDrive,
                       drive_type, kClient, path);
  }

  // Runs rclone with a single pass over the whole job, so a failed file is not hidden by a second
  // full run; single requests may still be tried up to three times. The time limits keep a stalled
  // connection from hanging the test.
  testing::RunResult Rclone(std::vector<std::string> args) {
    std::vector<std::string> argv = {"rclone", "--config", (dir_ / "rclone.conf").string(), "-v",
                                     "--low-level-retries", "3", "--retries", "1", "--contimeout", "10s",
                                     "--timeout", "30s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv);
  }

  // The drive's files by path (below the root), from the control API.
  std::map<std::string, json> DriveFiles() {
    auto [status, out] = standin_->Control("GET", fmt::format("/tenants/{}/drives/{}/files", kTenant, kDrive), "");
    EXPECT_EQ(status, 200);
    std::map<std::string, json> m;
    // Folders are listed too, with their own "folder" flag. Looking up a missing path with [] adds
    // a null entry, so tests check contains first where absence is possible.
    for (const auto& f : out["items"]) m[f["path"]] = f;
    return m;
  }
  // The path starts with "/" and is appended as it is. A failure comes back as text, for example
  // "<404>" for status 404, so that a failed comparison shows the reason.
  std::string DriveContent(const std::string& path) {
    auto [status, out] =
        standin_->Control("GET", fmt::format("/tenants/{}/drives/{}/content{}", kTenant, kDrive, path), "");
    if (status != 200) return "<" + std::to_string(status) + ">";
    return vask::encoding::Base64Decode(out["contentBase64"].get<std::string>()).value_or("<not base64>");
  }

  // The uploads in the log: the file path of each session or small upload.
  std::vector<std::string> Uploads() {
    std::vector<std::string> out;
    for (const auto& r : standin_->Requests()) {
      if (r.origin != "graph") continue;
      // Counts the request that opens an upload, not the fragments that follow, so a large file
      // sent in several pieces still appears once. Server-side copies use another path and do not
      // count.
      if ((r.method == "POST" && r.path.ends_with(":/createUploadSession")) ||
          (r.method == "PUT" && r.path.ends_with(":/content"))) {
        out.push_back(r.path);
      }
    }
    return out;
  }

  // Declared before front_, so it is destroyed after it, in keeping with the handler's pointer to
  // it.
  std::unique_ptr<StandIn> standin_;
  std::unique_ptr<Listener> front_;
  fs::path dir_;
};

TEST_F(RcloneOneDriveTest, SyncRoundTripAndAnIncrementalSyncSendsOnlyTheChange) {
  const json token = SignIn();
  const fs::path src = dir_ / "src";
  const std::time_t t0 = 1700000000;
  const std::map<std::string, std::string> tree = {
      {"/a.txt", "alpha\n"},
      {"/empty.txt", ""},
      {"/sub/big.bin", Bytes(700 * 1024, 1)},  // three fragments of 320 KiB
      {"/sub/deeper/c d.txt", "with a space"},
  };
  for (const auto& [path, content] : tree) WriteFile(src / path.substr(1), content, t0);
  // Kept out of the tree map, which lists files with content. It reaches the drive only because
  // the first sync asks for empty folders as well.
  fs::create_directories(src / "emptydir");

  auto r = Rclone({"sync", src.string(), Remote(token, "backup"), "--onedrive-chunk-size", "320k", "--create-empty-src-dirs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto files = DriveFiles();
  for (const auto& [path, content] : tree) {
    EXPECT_EQ(DriveContent("/backup" + path), content) << path;
  }
  // The contains check guards the lookup, which would otherwise create a null entry and throw on
  // get<bool>.
  EXPECT_TRUE(files.contains("/backup/emptydir") && files["/backup/emptydir"]["folder"].get<bool>());
  // The first 19 characters are the date and time without fraction or zone. The value is t0 in
  // UTC, which shows that the local modification time was carried over and not the upload time.
  EXPECT_EQ(files["/backup/a.txt"]["fileSystemInfo"]["lastModifiedDateTime"].get<std::string>().substr(0, 19),
            "2023-11-14T22:13:20");

  // Sizes, times and quickXor hashes agree with the local files.
  r = Rclone({"check", src.string(), Remote(token, "backup")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Rclone({"lsjson", "-R", "--hash", Remote(token, "backup")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, json> listed;
  // rclone lists paths relative to the remote's root, so the slash is added to match the keys of
  // the tree.
  for (const auto& e : json::parse(r.out)) listed["/" + e["Path"].get<std::string>()] = e;
  for (const auto& [path, content] : tree) {
    ASSERT_TRUE(listed.contains(path)) << path << " in " << r.out;
    EXPECT_EQ(listed[path]["Size"], content.size()) << path;
    EXPECT_TRUE(listed[path]["Hashes"].contains("quickxor")) << listed[path].dump();
    EXPECT_FALSE(listed[path]["Hashes"].contains("sha1")) << "business drives carry no SHA-1";
  }

  // Back again: the same bytes.
  const fs::path back = dir_ / "back";
  // Copies into a new folder, so the bytes compared below come from the drive and not from the
  // source files.
  r = Rclone({"copy", Remote(token, "backup"), back.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& [path, content] : tree) EXPECT_EQ(ReadFile(back / path.substr(1)), content) << path;

  // Change one file (new size and time), add none: only it goes up again.
  WriteFile(src / "sub/deeper/c d.txt", "with a space, changed", t0 + 3600);
  // Clears the first sync's uploads from the log, so the count below covers the next run alone.
  standin_->ClearRequests();
  r = Rclone({"sync", src.string(), Remote(token, "backup"), "--onedrive-chunk-size", "320k"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto uploads = Uploads();
  // The three unchanged files have the same size and time on both sides, so rclone skips them.
  ASSERT_EQ(uploads.size(), 1u) << ::testing::PrintToString(uploads);
  EXPECT_NE(uploads[0].find("c d.txt"), std::string::npos) << uploads[0];
  EXPECT_EQ(DriveContent("/backup/sub/deeper/c d.txt"), "with a space, changed");

  // A time-only change is set on the remote, not uploaded.
  WriteFile(src / "a.txt", "alpha\n", t0 + 7200);
  standin_->ClearRequests();
  r = Rclone({"sync", src.string(), Remote(token, "backup")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Uploads().empty()) << ::testing::PrintToString(Uploads());
  // Two hours after t0, which crosses midnight: 22:13:20 on the 14th becomes 00:13:20 on the 15th.
  EXPECT_EQ(DriveFiles()["/backup/a.txt"]["fileSystemInfo"]["lastModifiedDateTime"].get<std::string>().substr(0, 19),
            "2023-11-15T00:13:20");

  // A local delete is synced as a remote delete.
  fs::remove(src / "empty.txt");
  r = Rclone({"sync", src.string(), Remote(token, "backup")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(DriveFiles().contains("/backup/empty.txt"));
}

TEST_F(RcloneOneDriveTest, MkdirMoveDeletePurgeAndAbout) {
  const json token = SignIn();
  const fs::path src = dir_ / "src";
  // The sizes matter: one byte here and two in the other file are what the quota numbers at the
  // end add up to.
  WriteFile(src / "one.txt", "1", 1700000000);
  WriteFile(src / "dir/two.txt", "22", 1700000000);
  ASSERT_EQ(Rclone({"copy", src.string(), Remote(token, "work")}).exit_code, 0);

  auto r = Rclone({"mkdir", Remote(token, "made/inner")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(DriveFiles().contains("/made/inner"));

  // A copy within the drive is made by the drive, not sent again.
  standin_->ClearRequests();
  r = Rclone({"copyto", Remote(token, "work/one.txt"), Remote(token, "made/inner/copy.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DriveContent("/made/inner/copy.txt"), "1");
  EXPECT_TRUE(Uploads().empty()) << ::testing::PrintToString(Uploads());
  int copies = 0;
  // Each comparison adds 0 or 1. The match is on the end of the request path, so a file called
  // copy.txt is not counted.
  for (const auto& e : standin_->Requests()) copies += e.method == "POST" && e.path.ends_with("/copy");
  EXPECT_EQ(copies, 1);

  r = Rclone({"moveto", Remote(token, "work/one.txt"), Remote(token, "made/inner/uno.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // After this move the made/inner folder holds two one-byte files, the earlier copy and the moved
  // original.
  EXPECT_EQ(DriveContent("/made/inner/uno.txt"), "1");
  EXPECT_FALSE(DriveFiles().contains("/work/one.txt"));

  // A folder moved within the drive keeps its files.
  r = Rclone({"move", Remote(token, "work/dir"), Remote(token, "moved")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The folder itself was moved and renamed, so its file now sits directly under /moved.
  EXPECT_EQ(DriveContent("/moved/two.txt"), "22");
  EXPECT_FALSE(DriveFiles().contains("/work/dir/two.txt"));

  r = Rclone({"delete", Remote(token, "made")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto files = DriveFiles();
  EXPECT_FALSE(files.contains("/made/inner/uno.txt"));
  EXPECT_FALSE(files.contains("/made/inner/copy.txt"));
  EXPECT_TRUE(files.contains("/made/inner")) << "delete leaves the folders";

  // Unlike delete, purge removes the folders as well. The files are already gone, so it adds no
  // bytes to the trash.
  r = Rclone({"purge", Remote(token, "made")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(DriveFiles().contains("/made"));

  r = Rclone({"about", "--json", Remote(token, "")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json about = json::parse(r.out);
  EXPECT_EQ(about["total"], 1LL << 40);
  EXPECT_EQ(about["used"], 2) << r.out;  // moved/two.txt is what is left
  // Only the used bytes are taken off the total; the two bytes in the trash do not reduce the free
  // space.
  EXPECT_EQ(about["free"], (1LL << 40) - 2);
  EXPECT_EQ(about["trashed"], 2) << "uno.txt and copy.txt, deleted";
}

TEST_F(RcloneOneDriveTest, HashesCheckedForEachDriveType) {
  // rclone compares quickXor on business drives and libraries, SHA-1 on
  // personal ones; a wrong or missing hash fails the upload or the check.
  struct Case {
    std::string type, hash, absent;
  } cases[] = {{"business", "quickxor", "sha1"}, {"documentLibrary", "quickxor", "sha1"}, {"personal", "sha1", ""}};
  // Serves as the seed for each case's content: 1, 2 and 3, so the three files share a size but
  // not their bytes.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Repeats the request from SetUp with another type for the same drive id. The same type is
    // passed to Remote below, since rclone picks the hash by the type it is told.
    auto [status, out] = standin_->Control("PUT", fmt::format("/tenants/{}/drives/{}", kTenant, kDrive),
                                           json{{"user", "u1"}, {"driveType", c.type}}.dump());
    ASSERT_EQ(status, 200) << out.dump();
    const json token = SignIn();
    const fs::path src = dir_ / ("src-" + c.type);
    WriteFile(src / "h.bin", Bytes(5000, ++n), 1700000000);
    auto r = Rclone({"copy", src.string(), Remote(token, "h", c.type)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Rclone({"check", src.string(), Remote(token, "h", c.type)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The exit code alone does not prove that contents were compared, because check can fall back
    // to sizes when the two sides share no hash. The two messages settle it.
    EXPECT_NE(r.err.find("0 differences found"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No common hash found"), std::string::npos) << r.err;
    r = Rclone({"lsjson", "--hash", Remote(token, "h", c.type)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json listed = json::parse(r.out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]["Hashes"].contains(c.hash)) << listed[0].dump();
    // A case that names no absent hash skips this check.
    if (!c.absent.empty()) {
      EXPECT_FALSE(listed[0]["Hashes"].contains(c.absent)) << listed[0].dump();
    }
  }
}

TEST_F(RcloneOneDriveTest, AnExpiredTokenIsRefreshedAtTheIdentityOrigin) {
  // Applies to the token SignIn is about to fetch. It is raised again right after, so that the
  // refreshed token lasts for the whole run.
  standin_->SetTokenLifetime(std::chrono::seconds(1));
  json token = SignIn();
  standin_->SetTokenLifetime(std::chrono::seconds(3600));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the access token is now refused by Graph
  // Set explicitly to the past, so rclone sees a stale token at the start and refreshes it before
  // its first Graph request.
  token["expiry"] = Rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(1));
  WriteFile(dir_ / "src/f.txt", "fresh", 1700000000);
  // Also drops the sign-in's own requests, so the first log entry below comes from rclone.
  standin_->ClearRequests();

  auto r = Rclone({"copy", (dir_ / "src").string(), Remote(token, "dest")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DriveContent("/dest/f.txt"), "fresh");
  auto log = standin_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().origin, "identity") << "the refresh comes first";
  EXPECT_EQ(log.front().path, "/common/oauth2/v2.0/token");
  // The tenant recorded with each Graph request must be the user's own, which shows that the
  // refreshed token still belongs to that tenant.
  for (const auto& e : log) {
    if (e.origin == "graph") {
      EXPECT_EQ(e.tid, kTenant) << e.path;
    }
  }
}

TEST_F(RcloneOneDriveTest, AShortLivedTokenIsRefreshedInTheMiddleOfARun) {
  // rclone renews a token 10 s before it ends: one of 12 s is used for about
  // 2 s, and the slowed uploads make the run last longer than that.
  standin_->SetTokenLifetime(std::chrono::seconds(12));
  const json token = SignIn();
  for (int i = 0; i < 3; ++i) WriteFile(dir_ / "src" / fmt::format("f{}.txt", i), fmt::format("file {}", i), 1700000000);
  // Three sessions delayed by 1.5 s each add 4.5 s to the run, well past the 2 s or so for which
  // the token is used.
  FaultRule slow;
  slow.method = "POST";
  slow.path = "/v1.0/drives/d1/items/*:/createUploadSession";
  slow.kind = "delay";
  slow.delay_ms = 1500;
  slow.count = 3;
  standin_->AddFault(slow);
  standin_->ClearRequests();

  // With a single transfer at a time the delays follow one another. Parallel uploads would overlap
  // them and might finish before the token is due for renewal.
  auto r = Rclone({"copy", (dir_ / "src").string(), Remote(token, "slow"), "--transfers", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DriveContent(fmt::format("/slow/f{}.txt", i)), fmt::format("file {}", i));
  auto log = standin_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().origin, "graph") << "the run starts with the stored token";
  int refreshes = 0;
  for (const auto& e : log) refreshes += e.origin == "identity" && e.path == "/common/oauth2/v2.0/token";
  // At least one, not exactly one: the lifetime is still 12 s, so a slow run may need to renew
  // again.
  EXPECT_GE(refreshes, 1);
}

TEST_F(RcloneOneDriveTest, ThrottledUploadsAreRetried) {
  const json token = SignIn();
  struct Case {
    std::string what, method, path;
  } cases[] = {
      {"a fragment", "PUT", "/upload/*"},
      {"the session", "POST", "/v1.0/drives/d1/items/*:/createUploadSession"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name takes the old value of n, while the folder and the seed below take the new one:
    // f0.bin goes into src1, then f1.bin into src2. Each case therefore copies a single file that
    // the drive does not have yet.
    const std::string name = fmt::format("f{}.bin", n++);
    const std::string content = Bytes(1000, n);
    WriteFile(dir_ / ("src" + std::to_string(n)) / name, content, 1700000000);
    FaultRule rule;
    rule.method = c.method;
    rule.path = c.path;
    // Refused with 429 and a wait of one second, which rclone honours before sending the same
    // request again.
    rule.status = 429;
    rule.retry_after = "1";
    standin_->AddFault(rule);
    standin_->ClearRequests();
    auto r = Rclone({"copy", (dir_ / ("src" + std::to_string(n))).string(), Remote(token, "t")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(DriveContent("/t/" + name), content);
    int matching = 0;
    for (const auto& e : standin_->Requests()) {
      // With flags 0 the star also matches slashes, so the pattern covers item paths of any depth.
      if (e.method == c.method && ::fnmatch(c.path.c_str(), e.path.c_str(), 0) == 0) ++matching;
    }
    // A 1000-byte file needs one session and one fragment, so without the fault each pattern would
    // match once.
    EXPECT_EQ(matching, 2) << "the throttled request and its retry";
  }
}

}  // namespace
}  // namespace sundrel::platform::msgraph

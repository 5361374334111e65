// The main road of a drive's files through the program's start-up wiring in
// this process: a pool on platformd's LVM/Btrfs stand-in, a shared drive made
// over the internal server's socket, and a real tus client (tus-js-client
// under Node.js) uploading into it and into a personal drive, through the v1
// upload sessions and the v2 drive-files route, with a resume after the
// client dies mid-upload.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/fileupload/metadata.h"
#include "internal/model/basic.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/auth/user.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::cmd::testing::ReadFile;
using sundrel::platform::testing::Eventually;

constexpr std::size_t kMiB = 1u << 20;

std::string CRC(const std::string& s) {
  return fmt::format("{:08x}", ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

class MainRoadTest : public testing::WiringPlatformdTest {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(SUNDREL_JS_DIR) / "node_modules/tus-js-client")) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
        FAIL() << "the npm packages of scripts/js are missing: run scripts/setup.sh";
      }
      GTEST_SKIP() << "the npm packages of scripts/js are missing: run scripts/setup.sh";
    }
    WiringPlatformdTest::SetUp();
    if (Ready()) std::ofstream(dir_ / "blacklist") << "Thumbs.db\n";
  }
  json ExtraConfig() const override {
    return {{"nameBlacklist", {{"path", (dir_ / "blacklist").string()}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }

  // The wiring and its servers; the console owner's first pool with the
  // owner's personal drive on it.
  void Start() {
    InitApplication(*app_, *s_);
    // The console's authentication runs in front of this program and hands
    // it the caller as "X-UserId"; this stands in for the framework's
    // middleware that puts that user into the request.
    app_->InternalRouter().Use([](srv::Handler next) -> srv::Handler {
      return [next = std::move(next)](srv::ResponseWriter& w, srv::Request& r) {
        if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
          orvane::auth::User u;
          u.unique_id = id;
          r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
        }
        next(w, r);
      };
    });
    StartServers();
    const std::string addr = app_->InternalAddr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    ASSERT_TRUE(Eventually([&] { return s_->storage->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";

    owner_ = AddAccount("olga", true, false);
    pool_ = CreatePool();
    ASSERT_FALSE(pool_.empty());
    auto pool_of_owner = [&] {
      auto row = app_->RawDB()->QueryRow(
          "SELECT COALESCE(storage_pool_id, '') AS pool FROM policies WHERE id = $1", {owner_.applied_policy_id.String()});
      return row ? row->Get<std::string>("pool") : std::string();
    };
    ASSERT_TRUE(Eventually([&] { return pool_of_owner() == pool_; }, 20s)) << Logs();
    ASSERT_TRUE(Eventually([&] { return fs::is_directory(Personal("olga", "/")); }, 10s)) << Logs();
  }

  // A console user with its account; a manager joins the managers group.
  sundrel::model::User AddAccount(const std::string& name, bool owner, bool manager) {
    auto u = AddUser(name, owner);
    // Its account on the console, which owns what it uploads.
    s_->zdc->CreateQXUser(name);
    if (manager) {
      sundrel::model::GroupsUsers row{sundrel::model::ManagerGroupID, u.basic.id};
      sundrel::model::CreateGroupsUsers(*app_->RawDB(), row);
    }
    return u;
  }

  // A request over the internal server's socket as the user.
  srv::testing::ClientResponse Send(const std::string& method, const std::string& target,
                                    const sundrel::model::User& as, srv::Headers h = {}, const std::string& body = "") {
    h.Set("X-UserId", as.basic.id.String());
    return srv::testing::Do(port_, method, target, h, body);
  }

  // A shared drive made by a manager through the route, with the editor as
  // member; its id.
  std::string CreateSharedDrive(const std::string& name, const sundrel::model::User& manager,
                                const sundrel::model::User& editor) {
    json body = {{"name", name},
                 {"quota", -1},
                 {"members", json::array({{{"id", editor.basic.id.String()}, {"role", "editor"}}})},
                 {"storagePoolId", pool_}};
    srv::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Send("POST", "/api/v1/shared", manager, h, body.dump());
    EXPECT_EQ(r.status, 201) << r.body << "\n" << Logs();
    if (r.status != 201) return "";
    const std::string id = json::parse(r.body)["data"].value("id", "");
    EXPECT_TRUE(Eventually([&] { return fs::is_directory(Shared(name, "/")); }, 10s)) << Logs();
    return id;
  }

  // Start, and the shared drive "team" (its id in team_) made by the
  // manager mona with the editor ed.
  void StartWithTeam() {
    Start();
    if (HasFatalFailure()) return;
    manager_ = AddAccount("mona", false, true);
    editor_ = AddAccount("ed", false, false);
    team_ = CreateSharedDrive("team", manager_, editor_);
    ASSERT_FALSE(team_.empty());
  }

  static fs::path Personal(const std::string& user, const std::string& rel) {
    return sundrel::zdpath::NewPersonalDrivePathByName(user)->GetDataPath(rel).String();
  }
  static fs::path Shared(const std::string& name, const std::string& rel) {
    return sundrel::zdpath::NewSharedDrivePathByName(name)->GetDataPath(rel).String();
  }
  // The folder the bytes of uploads into the drive are received in.
  static fs::path Staging(const sundrel::zdpath::DrivePathPtr& drive) { return fs::path(drive->String()) / ".uploads"; }

  // A source file of `size` bytes that differ from block to block.
  fs::path Source(std::size_t size) {
    const fs::path p = dir_ / "source.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < size; i += block.size()) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i / block.size() * 131 + j * 7) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - i)));
    }
    return p;
  }

  // Runs tus-js-client as the user in 5 MiB chunks; the JSON lines it
  // printed.
  std::vector<json> Upload(const sundrel::model::User& as, const fs::path& file, const std::string& endpoint,
                           const json& metadata, json extra = json::object()) {
    json options = {{"endpoint", fmt::format("http://127.0.0.1:{}{}", port_, endpoint)},
                    {"file", file.string()},
                    {"chunkSize", 5 * kMiB},
                    {"metadata", metadata},
                    {"headers", {{"X-UserId", as.basic.id.String()}}}};
    options.update(extra);
    sundrel::osext::RunOptions o;
    o.timeout = std::chrono::minutes(3);
    auto r = sundrel::osext::Run({"node", (fs::path(SUNDREL_JS_DIR) / "tus_upload.mjs").string(), options.dump()}, o);
    EXPECT_TRUE(r.Started()) << r.Failure({"node"});
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
  }
  static json Find(const std::vector<json>& lines, const std::string& event) {
    for (const auto& l : lines) {
      if (l.value("event", "") == event) return l;
    }
    return nullptr;
  }
  static std::string PathOf(const std::string& url) {
    const auto at = url.find("/api/");
    return at == std::string::npos ? url : url.substr(at);
  }

  // The v1 status of the upload as its owner reads it, "404" when gone.
  std::string Status(const sundrel::model::User& as, const std::string& location) {
    auto r = Send("GET", location, as);
    if (r.status != 200) return std::to_string(r.status);
    return json::parse(r.body).value("status", "");
  }
  // Waits for "completed" through at most "processing".
  void ExpectCompleted(const sundrel::model::User& as, const std::string& location) {
    std::string last;
    EXPECT_TRUE(Eventually([&] {
      last = Status(as, location);
      return last != "processing";
    }, 10s));
    EXPECT_EQ(last, "completed") << Logs();
  }

  std::uint16_t port_ = 0;
  std::string pool_, team_;
  sundrel::model::User owner_, manager_, editor_;
};

TEST_F(MainRoadTest, AnEditorUploadsFiftyMebibytesIntoASharedDriveThroughV1) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;

  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  auto lines = Upload(editor_, source, "/api/v1/files",
                      {{"filename", "big.bin"}, {"dir", "../../docs/../in"}, {"shared-drive", "team"},
                       {"checksum", CRC(content)}});
  const json done = Find(lines, "success");
  ASSERT_FALSE(done.is_null()) << json(lines).dump() << "\n" << Logs();
  const std::string location = PathOf(done["url"].get<std::string>());
  EXPECT_EQ(location.rfind("/api/v1/files/", 0), 0u) << location;

  const fs::path arrived = Shared("team", "/in/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  EXPECT_TRUE(fs::is_empty(Staging(sundrel::zdpath::NewSharedDrivePathByName("team")))) << "the bin file moved";
  ExpectCompleted(editor_, location);
  EXPECT_EQ(Status(manager_, location), "404") << "only the upload's owner reads its status";
}

TEST_F(MainRoadTest, WithoutASharedDriveTheFileLandsInThePersonalDrive) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  auto lines = Upload(owner_, source, "/api/v1/files",
                      {{"filename", "big.bin"}, {"dir", "../../../x/../docs"}, {"checksum", CRC(content)}});
  const json done = Find(lines, "success");
  ASSERT_FALSE(done.is_null()) << json(lines).dump() << "\n" << Logs();

  const fs::path arrived = Personal("olga", "/docs/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  struct stat st {};
  ASSERT_EQ(::stat(arrived.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), sundrel::osext::GetUserIDInt("olga")) << "the uploader's account owns it";
  EXPECT_TRUE(fs::is_empty(Staging(sundrel::zdpath::NewPersonalDrivePathByName("olga"))));
  ExpectCompleted(owner_, PathOf(done["url"].get<std::string>()));
}

TEST_F(MainRoadTest, TheV2RouteStartsAnUploadAtAPathWithItsTimeAndSyncID) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  fs::create_directories(Shared("team", "/docs"));

  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  sundrel::fileupload::Metadata meta;
  meta.Set("modify-time", "2021-03-04T05:06:07Z");
  meta.Set("checksum", CRC(content));
  srv::Headers h;
  h.Set("Tus-Resumable", "1.0.0");
  h.Set("Upload-Length", std::to_string(content.size()));
  h.Set("Upload-Metadata", meta.String());
  // The item path is one segment, percent-encoded and then encoded again.
  auto created = Send("POST", "/api/v2/drives/" + team_ + "/files/docs%252Fbig.bin", editor_, h);
  ASSERT_EQ(created.status, 201) << created.body << "\n" << Logs();
  const std::string location = created.headers.Get("Location");
  ASSERT_EQ(location.rfind("/api/v1/files/", 0), 0u) << "a path, not a URL: " << location;

  // The real client goes on from the session the route opened.
  auto lines = Upload(editor_, source, "/api/v1/files", json::object(),
                      {{"uploadUrl", fmt::format("http://127.0.0.1:{}{}", port_, location)}});
  ASSERT_FALSE(Find(lines, "success").is_null()) << json(lines).dump() << "\n" << Logs();

  const fs::path arrived = Shared("team", "/docs/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  struct stat st {};
  ASSERT_EQ(::stat(arrived.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1614834367);
  EXPECT_EQ(created.headers.Get("X-File-Sync-Id"), sundrel::api::drivefiles::FileSyncID(team_, st.st_ino));
  ExpectCompleted(editor_, location);
}

TEST_F(MainRoadTest, AClientKilledAfterTwentyMebibytesResumesFromTheServersOffset) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  const json meta = {{"filename", "big.bin"}, {"checksum", CRC(content)}};

  auto first = Upload(owner_, source, "/api/v1/files", meta, {{"killAfter", 20 * kMiB}});
  ASSERT_TRUE(Find(first, "success").is_null()) << json(first).dump();
  const json url = Find(first, "url");
  ASSERT_FALSE(url.is_null()) << json(first).dump();
  const std::string location = PathOf(url["url"].get<std::string>());
  srv::Headers tus;
  tus.Set("Tus-Resumable", "1.0.0");
  auto head = Send("HEAD", location, owner_, tus);
  ASSERT_EQ(head.status, 200) << head.body;
  const std::int64_t offset = std::stoll(head.headers.Get("Upload-Offset"));
  EXPECT_GE(offset, static_cast<std::int64_t>(20 * kMiB));
  EXPECT_LT(offset, static_cast<std::int64_t>(content.size()));
  EXPECT_FALSE(fs::exists(Personal("olga", "/big.bin"))) << "no partial file carries the final name";

  auto second = Upload(owner_, source, "/api/v1/files", meta, {{"uploadUrl", url["url"]}});
  ASSERT_FALSE(Find(second, "success").is_null()) << json(second).dump() << "\n" << Logs();
  // The second client went on from the server's offset, not from zero.
  const json progress = Find(second, "progress");
  ASSERT_FALSE(progress.is_null()) << json(second).dump();
  EXPECT_GT(progress["bytes"].get<std::int64_t>(), offset);

  const fs::path arrived = Personal("olga", "/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  EXPECT_TRUE(fs::is_empty(Staging(sundrel::zdpath::NewPersonalDrivePathByName("olga"))));
  ExpectCompleted(owner_, location);
}

}  // namespace
}  // namespace sundrel::cmd

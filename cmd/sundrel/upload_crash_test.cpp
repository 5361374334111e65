// Crash safety of resumable uploads in the real program: sundrel killed with
// SIGKILL in the middle of a chunk and in the middle of the finish, then
// started again on the same database and folders. No partly written file
// may ever carry the final name; the upload then goes on from the offset the
// server really stored, or the house-keeping removes it.
//
// The console's pool, users and personal drive are made first through the
// start-up wiring in this process (as main_road_test does); that wiring is
// then shut down and the program binary takes over its configuration.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/store.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "platform/testing/sandbox_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/logger.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
using namespace std::chrono_literals;
using sundrel::cmd::testing::CRC;
using sundrel::cmd::testing::Sha256;
using sundrel::cmd::testing::FindEvent;
using nlohmann::json;
using sundrel::cmd::testing::ReadFile;
using sundrel::platform::testing::Eventually;

constexpr std::size_t kMiB = 1u << 20;
// The program's ports inside the sandbox's own network namespace.
constexpr std::uint16_t kInternalPort = 18800;
constexpr std::uint16_t kPublicPort = 18443;



std::string FileSha256(const fs::path& p) { return Sha256(ReadFile(p)); }

// Names in a folder, for failure messages and for the checks that no file
// carries a name it must not.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UploadCrashTest : public testing::UploadTest<testing::WiringPlatformdTest> {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    if (Ready()) std::ofstream(dir_ / "blacklist") << "Thumbs.db\n";
  }

  void TearDown() override {
    StopProgram();
    if (hold_pid_ > 0) ::kill(hold_pid_, SIGKILL);
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    WiringPlatformdTest::TearDown();
  }

  json ExtraConfig() const override {
    return {{"nameBlacklist", {{"path", (dir_ / "blacklist").string()}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", kInternalPort}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", kPublicPort}}}}}};
  }

  // The console owner "olga" with her personal drive on the first pool,
  // made through the wiring in this process, which is then shut down; its
  // configuration (with the program's own log folder) is written for the
  // binary.
  void Prepare() {
    StartWithOwnerOnFirstPool(owner_);
    if (HasFatalFailure()) return;

    json config = app_->Core().Config();
    config["log"]["folder"] = (dir_ / "program-log").string();
    config["log"]["errorLog"] = (dir_ / "program-log" / "error.log").string();
    fs::create_directories(dir_ / "program-log");
    config_ = dir_ / "program.json";
    std::ofstream(config_) << config.dump(2);

    // Read while this process's database handle is open: after the shutdown
    // it answers "database stopped".
    staging_ = fs::path(sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, "olga")->String()) /
               ".uploads";
    personal_ = OwnerData("/");
    paths_.Exchange(s_->console.service_paths.Helper());

    // As the fixture's TearDown would: the program binary takes over.
    RunTeardown();
  }

  // Starts the program binary and waits until it reports readiness, its
  // internal server answers and it knows the owner.
  void StartProgram() {
    sundrel::platform::testing::NotifySocket notify;
    pid_ = testing::SpawnProgram(SUNDREL_BINARY, config_, dir_ / "program.out");
    ASSERT_GE(pid_, 0);
    ASSERT_TRUE(notify.WaitFor("READY=1", 90s).has_value()) << ProgramLogs();
    ASSERT_TRUE(Eventually([&] {
      try {
        return srv::testing::Do(kInternalPort, "GET", "/api/v2/no/such/route").status == 404;
      } catch (const std::exception&) {
        return false;
      }
    }, 30s)) << ProgramLogs();
    // The user of a request is read from the console core, whose websocket
    // connects in the background after readiness: until then a request as
    // the owner gets 403 "invalid auth user ID".
    ASSERT_TRUE(Eventually([&] {
      try {
        return Offset("/api/v1/files/no-such-upload") != -403;
      } catch (const std::exception&) {
        return false;
      }
    }, 30s)) << ProgramLogs();
  }

  // SIGKILL, as a crash or a power cut does it.
  void KillProgram() {
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  void StopProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string ProgramLogs() const {
    std::string out = "--- program.out\n" + ReadFile(dir_ / "program.out");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "program-log", ec)) {
      if (e.is_regular_file()) out += "--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
    }
    return out;
  }

  // A path in the owner's personal drive (read from the root kept in Prepare).
  fs::path Personal(const std::string& rel) const { return personal_ / fs::path(rel).relative_path(); }
  // The folder the bytes of uploads into the drive are received in.
  const fs::path& Staging() const { return staging_; }
  // The one bin file in the staging folder; empty when there is none.
  fs::path BinFile() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Staging(), ec)) {
      if (e.is_regular_file()) return e.path();
    }
    return {};
  }
  static std::uintmax_t SizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  }

  // Content that differs from block to block.
  static std::string Content(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i / kMiB * 131 + i * 7 + i / 4093) & 0xff);
    return out;
  }

  srv::Headers As() const {
    srv::Headers h;
    h.Set("X-UserId", owner_.basic.id.String());
    h.Set("Tus-Resumable", "1.0.0");
    return h;
  }

  // Opens a v1 upload session of `size` bytes named `name` in the folder
  // `dir`; its path ("/api/v1/files/<id>").
  std::string Create(const std::string& name, const std::string& dir, const std::string& content) {
    sundrel::fileupload::Metadata meta;
    meta.Set("filename", name);
    if (!dir.empty()) meta.Set("dir", dir);
    meta.Set("checksum", CRC(content));
    auto h = As();
    h.Set("Upload-Length", std::to_string(content.size()));
    h.Set("Upload-Metadata", meta.String());
    auto r = srv::testing::Do(kInternalPort, "POST", "/api/v1/files", h);
    EXPECT_EQ(r.status, 201) << r.body << "\n" << ProgramLogs();
    return r.headers.Get("Location");
  }

  // The server's offset of the upload; -1 when it answers no 200.
  std::int64_t Offset(const std::string& location) {
    auto r = srv::testing::Do(kInternalPort, "HEAD", location, As());
    if (r.status != 200) return -r.status;
    return std::stoll(r.headers.Get("Upload-Offset"));
  }

  // A PATCH whose body is `content` from `offset` on, of which only the
  // first `send` bytes are sent; the connection stays open with the rest
  // owed, as a client in the middle of a chunk has it.
  std::unique_ptr<srv::testing::RawConn> OpenChunk(const std::string& location, const std::string& content,
                                                   std::size_t offset, std::size_t send) {
    auto conn = std::make_unique<srv::testing::RawConn>(kInternalPort, 60s);
    std::string head = fmt::format(
        "PATCH {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-UserId: {}\r\nTus-Resumable: 1.0.0\r\n"
        "Content-Type: application/offset+octet-stream\r\nUpload-Offset: {}\r\nContent-Length: {}\r\n\r\n",
        location, kInternalPort, owner_.basic.id.String(), offset, content.size() - offset);
    conn->Send(head);
    conn->Send(std::string_view(content).substr(offset, send));
    return conn;
  }

  // Runs tus-js-client in 5 MiB chunks from the upload at `location` on;
  // the JSON lines it printed.
  std::vector<json> Resume(const fs::path& file, const std::string& location) {
    return testing::UploadAs(SUNDREL_JS_DIR, owner_, kInternalPort, "/api/v1/files", file, 5 * kMiB,
                             {{"uploadUrl", fmt::format("http://127.0.0.1:{}{}", kInternalPort, location)}});
  }

  // The v1 status as the owner reads it; "404" when gone.
  std::string Status(const std::string& location) {
    auto h = As();
    auto r = srv::testing::Do(kInternalPort, "GET", location, h);
    if (r.status != 200) return std::to_string(r.status);
    return json::parse(r.body).value("status", "");
  }

  // A tmpfs on the drive folder `rel`: a finished upload's move into it
  // crosses devices and copies.
  void OtherDevice(const std::string& rel) {
    const fs::path at = Personal(rel);
    fs::create_directories(at);
    ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256m,mode=0777"), 0) << std::strerror(errno);
    mounts_.push_back(at.string());
  }

  // Puts a stand-in over "/bin/cp" for this test process's mount namespace
  // (the program's too): the first copy of a bin file out of a staging
  // folder writes the first `half` bytes to its destination, writes its pid
  // to a file and waits to be killed, as a copy caught by a crash halfway;
  // every other copy is the real cp's. The copy is the only step of the finish that takes long, so
  // this holds the program inside the finish without a hook of its own.
  void HoldCopyHalfway(std::uintmax_t half) {
    const fs::path real_cp = fs::canonical("/bin/cp");
    const fs::path kept = dir_ / "real-cp";
    fs::copy_file(real_cp, kept);
    fs::permissions(kept, fs::perms::owner_all);
    std::ofstream(dir_ / "hold") << "";
    hold_pid_file_ = dir_ / "hold.pid";
    const fs::path script = dir_ / "cp-stand-in";
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\n"
        "src= dst=\n"
        "for a; do src=$dst; dst=$a; done\n"
        "case \"$src\" in\n"
        "  */.uploads/*)\n"
        "    if [ -e '{hold}' ]; then\n"
        "      rm -f '{hold}'\n"
        "      head -c {half} -- \"$src\" > \"$dst\"\n"
        "      echo $$ > '{pid}.tmp' && mv -- '{pid}.tmp' '{pid}'\n"
        "      exec sleep 3600\n"
        "    fi;;\n"
        "esac\n"
        "exec '{cp}' \"$@\"\n",
        fmt::arg("hold", (dir_ / "hold").string()), fmt::arg("half", half), fmt::arg("pid", hold_pid_file_.string()),
        fmt::arg("cp", kept.string()));
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::mount(script.c_str(), real_cp.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounts_.push_back(real_cp.string());
  }

  // Waits until the held copy has written its half; its pid.
  pid_t WaitForHeldCopy() {
    pid_t pid = -1;
    Eventually([&] {
      std::ifstream in(hold_pid_file_);
      return static_cast<bool>(in >> pid) && pid > 0;
    }, 120s);
    hold_pid_ = pid;
    return pid;
  }

  fs::path config_;
  fs::path staging_;   // the personal drive's upload staging folder, read in Prepare
  fs::path personal_;  // the personal drive's data root, read in Prepare
  sundrel::zdpath::ServicePaths paths_;  // the pools' service paths the program used, read in Prepare
  pid_t pid_ = -1;
  pid_t hold_pid_ = -1;
  fs::path hold_pid_file_;
  std::vector<std::string> mounts_;
  sundrel::model::User owner_;
};

TEST_F(UploadCrashTest, KilledInTheMiddleOfAChunkTheUploadResumesFromTheStoredOffset) {
  if (!Ready()) return;
  Prepare();
  if (HasFatalFailure()) return;
  StartProgram();
  if (HasFatalFailure()) return;

  const std::string content = Content(48 * kMiB);
  const fs::path source = dir_ / "source.bin";
  std::ofstream(source, std::ios::binary) << content;
  const std::string location = Create("big.bin", "", content);
  ASSERT_EQ(location.rfind("/api/v1/files/", 0), 0u) << location;

  // One chunk for the whole file, of which 20 MiB arrive; the program dies
  // while it waits for the rest.
  const std::size_t sent = 20 * kMiB;
  auto chunk = OpenChunk(location, content, 0, sent);
  ASSERT_TRUE(Eventually([&] { return SizeOf(BinFile()) == sent; }, 60s))
      << "bin file " << BinFile() << " holds " << SizeOf(BinFile()) << "\n" << ProgramLogs();
  KillProgram();
  chunk.reset();
  EXPECT_EQ(Names(Personal("/")), std::vector<std::string>{}) << "no partial file carries the final name";

  StartProgram();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Names(Personal("/")), std::vector<std::string>{});
  const std::int64_t offset = Offset(location);
  EXPECT_EQ(offset, static_cast<std::int64_t>(sent)) << "the offset is what the bin file really holds";

  auto lines = Resume(source, location);
  ASSERT_FALSE(FindEvent(lines, "success").is_null()) << json(lines).dump() << "\n" << ProgramLogs();
  const json progress = FindEvent(lines, "progress");
  ASSERT_FALSE(progress.is_null()) << json(lines).dump();
  EXPECT_GT(progress["bytes"].get<std::int64_t>(), offset) << "the client went on from the server's offset";
  EXPECT_LE(progress["bytes"].get<std::int64_t>(), offset + static_cast<std::int64_t>(5 * kMiB));

  EXPECT_EQ(Names(Personal("/")), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(FileSha256(Personal("/big.bin")), Sha256(content)) << "the stored bytes equal the source";
  EXPECT_TRUE(fs::is_empty(Staging())) << "the bin file moved";
  std::string status;
  EXPECT_TRUE(Eventually([&] { return (status = Status(location)) == "completed"; }, 15s)) << status;
}

// After a kill in the finish, the client either comes back (its HEAD, as a
// resuming client asks for the offset, runs the finish again before it
// answers; so does a PATCH at the full offset), or never comes back and the
// house-keeping removes what is left. Either way the half-written copy
// does not stay in the user's folder.
enum class AfterFinishCrash { kHeadFinishes, kPatchFinishes, kHouseKeeping };

class UploadFinishCrashTest : public UploadCrashTest, public ::testing::WithParamInterface<AfterFinishCrash> {};

TEST_P(UploadFinishCrashTest, KilledWhileTheFinishedUploadIsCopiedAcrossDevices) {
  if (!Ready()) return;
  Prepare();
  if (HasFatalFailure()) return;
  OtherDevice("/fast");
  if (HasFatalFailure()) return;
  const std::string content = Content(24 * kMiB);
  HoldCopyHalfway(content.size() / 2);
  if (HasFatalFailure()) return;
  StartProgram();
  if (HasFatalFailure()) return;

  const std::string location = Create("big.bin", "fast", content);
  ASSERT_EQ(location.rfind("/api/v1/files/", 0), 0u) << location;
  // The last byte arrives: the finish checks the bin file and copies it to
  // the other device, where the copy is held halfway.
  auto chunk = OpenChunk(location, content, 0, content.size());
  ASSERT_GT(WaitForHeldCopy(), 0) << fmt::format("{}", fmt::join(Names(Personal("/fast")), ", ")) << "\n" << ProgramLogs();
  const std::vector<std::string> during = Names(Personal("/fast"));
  ASSERT_EQ(during.size(), 1u) << fmt::format("{}", fmt::join(during, ", "));
  const std::string temporary = during[0];
  const std::string upload_id = location.substr(location.rfind('/') + 1);
  EXPECT_EQ(temporary, "Unconfirmed " + upload_id + ".upload")
      << "the copy is written under the upload's own temporary name";
  EXPECT_EQ(SizeOf(Personal("/fast/" + temporary)), content.size() / 2);
  KillProgram();
  chunk.reset();
  ::kill(hold_pid_, SIGKILL);

  StartProgram();
  if (HasFatalFailure()) return;
  const fs::path final_path = Personal("/fast/big.bin");
  EXPECT_FALSE(fs::exists(final_path)) << "no partial file carries the final name";
  const fs::path bin = BinFile();
  ASSERT_FALSE(bin.empty()) << "the bin file stays until the upload is finished or cleaned";
  EXPECT_EQ(FileSha256(bin), Sha256(content)) << "every byte is stored";

  if (GetParam() == AfterFinishCrash::kHeadFinishes) {
    // Offset == length tells a resuming client that it is done, so the
    // answer comes only once the file is in place.
    EXPECT_EQ(Offset(location), static_cast<std::int64_t>(content.size())) << ProgramLogs();
    ASSERT_TRUE(fs::exists(final_path)) << ProgramLogs();
    EXPECT_EQ(FileSha256(final_path), Sha256(content)) << "the stored bytes equal the source";
    EXPECT_EQ(Names(Personal("/fast")), std::vector<std::string>{"big.bin"}) << "the half copy is gone";
    EXPECT_TRUE(fs::is_empty(Staging()));
    EXPECT_EQ(Offset(location), static_cast<std::int64_t>(content.size())) << "a finished upload answers its final offset";
  } else if (GetParam() == AfterFinishCrash::kPatchFinishes) {
    auto h = As();
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", std::to_string(content.size()));
    h.Set("Content-Length", "0");
    auto again = srv::testing::Do(kInternalPort, "PATCH", location, h);
    EXPECT_EQ(again.status, 204) << again.body << "\n" << ProgramLogs();
    ASSERT_TRUE(fs::exists(final_path)) << ProgramLogs();
    EXPECT_EQ(FileSha256(final_path), Sha256(content)) << "the stored bytes equal the source";
    EXPECT_EQ(Names(Personal("/fast")), std::vector<std::string>{"big.bin"}) << "the half copy is gone";
    EXPECT_TRUE(fs::is_empty(Staging()));
    EXPECT_EQ(Offset(location), static_cast<std::int64_t>(content.size())) << "a finished upload answers its final offset";
  } else {
    // The house-keeping as the data-retention cleanup runs it, over the
    // program's database, its clock a day and an hour on.
    auto db = temp_->Open();
    auto keeper = sundrel::fileupload::NewFileStoreManager(
        vask::logger::Logger(), db,
        {sundrel::fileupload::WithServicePaths(paths_),
         sundrel::fileupload::WithClock([] { return std::chrono::system_clock::now() + 25h; })});
    keeper->CleanService().Clean();
    EXPECT_FALSE(fs::exists(bin)) << "the bin file is removed";
    EXPECT_EQ(db->Query("SELECT id FROM file_upload_infos", {}).Size(), 0u);
    EXPECT_EQ(Offset(location), -404);
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_EQ(Names(Personal("/fast")), std::vector<std::string>{}) << "the half copy is removed with the upload";
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UploadFinishCrashTest,
                         ::testing::Values(AfterFinishCrash::kHeadFinishes, AfterFinishCrash::kPatchFinishes,
                                           AfterFinishCrash::kHouseKeeping),
                         [](const auto& info) {
                           switch (info.param) {
                             case AfterFinishCrash::kHeadFinishes: return "HeadFinishes";
                             case AfterFinishCrash::kPatchFinishes: return "PatchFinishes";
                             case AfterFinishCrash::kHouseKeeping: break;
                           }
                           return "HouseKeeping";
                         });

}  // namespace
}  // namespace sundrel::cmd

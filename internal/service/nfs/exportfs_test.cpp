// The NFS settings as the system's exportfs sees them: the stand-in daemon in
// its real exports mode writes the sandbox's exports file and runs
// "exportfs -ra"; the tests read "exportfs -v".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "internal/service/nfs/service.h"
#include "internal/service/nfs/testing_support.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "platform/testing/sandbox_env.h"
#include "platform/zdcd/daemon.h"
#include "platform/zdcd/nfs_exports.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::service::nfs {
namespace {

using testing::Conn;
using testing::Share;

namespace fs = std::filesystem;
namespace db = vask::database;
namespace zdcd = sundrel::platform::zdcd;
using sundrel::platform::testing::Eventually;

// exportfs reads the *.exports files in /etc/exports.d, so what the daemon writes here takes
// effect with "exportfs -ra". TearDown deletes the file.
constexpr const char* kExportsFile = "/etc/exports.d/sundrel.exports";
constexpr const char* kSrv = "/srv/.sundrel";

// "exportfs -v" as path -> client(options) items; an entry is printed on one
// line, or with its client on the next, indented line.
std::map<std::string, std::vector<std::string>> ExportfsV() {
  auto r = sundrel::osext::Run({"exportfs", "-v"});
  // A non-fatal check: if the tool cannot be started, the test is marked failed and parsing goes
  // on with whatever output there is.
  EXPECT_EQ(r.start_error, 0);
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(r.out);
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string rest;
    if (line[0] != ' ' && line[0] != '\t') {
      auto gap = line.find_first_of(" \t");
      path = line.substr(0, gap);
      // The path stands alone on its line. It is kept in path, which outlives the iteration, for
      // the client on the next line.
      if (gap == std::string::npos) continue;
      rest = line.substr(gap);
    } else {
      rest = line;
    }
    // If only blanks are left, the search returns npos and erase empties the string, so no item is
    // added.
    rest.erase(0, rest.find_first_not_of(" \t"));
    if (!rest.empty()) out[path].push_back(rest);
  }
  return out;
}

// Gives "" for a file that cannot be opened, so a test comparing two readings has to make sure
// that the first is not empty.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExportfsTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // Returns before anything is created, so TearDown has to cope with null members.
    if (!sundrel::platform::sandbox::Inside() || !zdcd::SandboxExportsBound()) {
      GTEST_SKIP() << "needs the sandbox and the NFS tools (nfs-kernel-server)";
    }
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    run_ = sundrel::platform::testing::State().layout.run_dir;

    zdcd::Options opts;
    opts.socket_path = run_ + "/zdc-nfs.sock";
    opts.root = "/";
    // The drive folders made by Drive lie under /srv, inside this allowed root.
    opts.allowed = {"/srv"};
    opts.exports_file = kExportsFile;
    daemon_ = std::make_unique<zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts.socket_path);
    recorder_ = std::make_shared<testing::Recorder>();
    center_ = std::make_shared<eventcenter::EventCenter>(recorder_);
    recorder_handle_ = center_->Attach(recorder_);
    // Squashed clients get the ids the exports were built with.
    exports_ = std::make_shared<Exports>(handle(), *zdc_, paths_, center_, log_.Logger(),
                                         SquashIDs{.anon_uid = 1977, .anon_gid = 1988});
    service_ = std::make_shared<NFSService>(
        Deps{.db = handle(), .zdc = *zdc_, .center = center_, .exports = exports_, .logger = log_.Logger()});
    ada_.id = model::Uuid::MustParse("5a1e0c2e-3d4b-4f6a-8b9c-0d1e2f3a4b5c");
    ada_.first_name = "Ada";
  }

  void TearDown() override {
    // Users go before what they use: the service holds the exports, and both were given the client
    // by reference.
    service_.reset();
    exports_.reset();
    zdc_.reset();
    // Null when SetUp skipped; the system's exports are then left alone.
    if (daemon_) {
      // Leave no exports behind for the next test.
      std::error_code ec;
      // The error_code overload does not throw if the test never caused the file to be written.
      // The re-export after it makes the system drop the entries that were in the file.
      fs::remove(kExportsFile, ec);
      (void)sundrel::osext::Run({"exportfs", "-ra"});
    }
    daemon_.reset();
    DatabaseTest::TearDown();
  }

  // Creates both halves of a drive, the row and its data folder, and returns the new id. The type
  // column is left to its default, which has to be 'shared' for a save to find the drive.
  model::Uuid Drive(const std::string& name, const std::string& status = "active") {
    model::Uuid id = model::Uuid::NewRandom();
    db().Exec("INSERT INTO shared_drives (id, name, status, storage_pool_id) VALUES ($1::uuid, $2, $3, 'p')",
              {id.String(), name, status});
    // The same path as Data(name), so that the exported folder exists on disk.
    fs::create_directories(fs::path(kSrv) / name / ".data");
    return id;
  }
  static std::string Data(const std::string& name) { return std::string(kSrv) + "/" + name + "/.data"; }


  vask::logger::testing::LogCapture log_;
  std::string run_;
  zdpath::ServicePaths paths_;  // the legacy layout; outlives the exports
  std::unique_ptr<zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  std::shared_ptr<testing::Recorder> recorder_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  // Declared after center_ and therefore destroyed before it.
  vask::observer::hooks::Handle recorder_handle_;
  std::shared_ptr<Exports> exports_;
  std::shared_ptr<NFSService> service_;
  model::NosUser ada_;
};

// Exports media to two clients with different squash settings, so the options must follow the rule
// and not the drive. The isolation flag, in contrast, belongs to the drive and is set because one
// of the two rules asks for no_root_squash.
TEST_F(ExportfsTest, EachDrivesDataFolderIsExportedWithTheSquashItsRuleAsks) {
  model::Uuid team = Drive("team"), media = Drive("media");
  service_->UpdateAdvancedSettings(
      ada_, {{Conn("127.0.0.1", {Share(team, "rw"), Share(media, "ro")}),
              Conn("::1", {Share(media, "rw", /*no_root_squash=*/true)})}});
  auto v = ExportfsV();
  ASSERT_EQ(v.size(), 2u) << ReadFile(kExportsFile);
  ASSERT_EQ(v[Data("team")].size(), 1u);
  const std::string& t = v[Data("team")][0];
  // rfind with position 0 matches only at the start, so this is a prefix test for the client name.
  EXPECT_EQ(t.rfind("127.0.0.1(", 0), 0u) << t;
  // The commas around rw make it match as a whole option and not as part of a longer word.
  for (const char* want : {",rw,", "all_squash", "anonuid=1977", "anongid=1988", "no_subtree_check", "crossmnt"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << " in " << t;
  }
  ASSERT_EQ(v[Data("media")].size(), 2u);
  for (const auto& e : v[Data("media")]) {
    if (e.rfind("127.0.0.1(", 0) == 0) {
      EXPECT_NE(e.find("all_squash"), std::string::npos) << e;
      EXPECT_NE(e.find(",ro,"), std::string::npos) << e;
      EXPECT_EQ(e.find("no_root_squash"), std::string::npos) << e;
    } else {
      EXPECT_EQ(e.rfind("::1(", 0), 0u) << e;
      EXPECT_NE(e.find("no_root_squash"), std::string::npos) << e;
      EXPECT_NE(e.find("no_all_squash"), std::string::npos) << e;
      // The leading comma matters: "no_all_squash" contains "all_squash", but with an underscore
      // before it.
      EXPECT_EQ(e.find(",all_squash"), std::string::npos) << e;
    }
  }
  EXPECT_TRUE(db().MustQueryRow("SELECT nfs_isolated FROM shared_drives WHERE id = $1::uuid", {media.String()}).Get<bool>(0));
  service_->WaitReports();
  // Exactly one event: media changed from not isolated to isolated, while team has no rule with
  // no_root_squash.
  EXPECT_TRUE(Eventually([&] { return recorder_->Count("NFSSharedDriveSquashOptionChangedV1") == 1; }));
}

// The save accepts the deactivated drive, since its row exists, and stores its rule; the drive is
// left out only when the exports are built. Both routes are checked, first the save and then a
// rebuild from the stored rows.
TEST_F(ExportfsTest, ADeactivatedDriveIsNotExported) {
  model::Uuid team = Drive("team"), old = Drive("old", "deactivated");
  service_->UpdateAdvancedSettings(ada_, {{Conn("127.0.0.1", {Share(team, "rw"), Share(old, "rw")})}});
  EXPECT_EQ(ExportfsV().count(Data("old")), 0u);
  exports_->Rebuild();
  auto v = ExportfsV();
  EXPECT_EQ(v.count(Data("old")), 0u);
  EXPECT_EQ(v.count(Data("team")), 1u);
}

// An unresolvable name does not fail the save: the code is stored on that client alone, and the
// other client's stays empty.
TEST_F(ExportfsTest, AClientExportfsCannotResolveIsRecordedAndReported) {
  model::Uuid team = Drive("team");
  service_->UpdateAdvancedSettings(ada_, {{Conn("nosuch.invalid", {Share(team, "rw")}), Conn("127.0.0.1", {Share(team, "ro")})}});
  EXPECT_EQ(db().MustQueryRow("SELECT error_codes FROM nfs_clients WHERE name = 'nosuch.invalid'").Get<std::string>(0),
            "E_RESOLVE_HOSTNAME_FAILED\n");
  EXPECT_EQ(db().MustQueryRow("SELECT error_codes FROM nfs_clients WHERE name = '127.0.0.1'").Get<std::string>(0), "");
  // One failing client must give the single-host event; the count after it checks that the one for
  // multiple hosts was not sent as well.
  ASSERT_TRUE(Eventually([&] { return recorder_->Count("InvalidNFSHostnameV1") == 1; }));
  EXPECT_EQ(recorder_->Count("InvalidNFSHostnameMultipleV1"), 0u);
}

TEST_F(ExportfsTest, RefusedClientsLeaveTheExportsFileAsItWas) {
  model::Uuid team = Drive("team");
  service_->UpdateAdvancedSettings(ada_, {{Conn("127.0.0.1", {Share(team, "rw")})}});
  const std::string before = ReadFile(kExportsFile);
  // Without this, a missing file would read as "" both times and the comparisons below would prove
  // nothing.
  ASSERT_FALSE(before.empty());
  // A wildcard, a name carrying options, a network and a name with a space. Each is refused by
  // validation, before the database or the daemon is touched.
  for (const char* bad : {"*", "host(rw)", "10.0.0.0/8", "a b"}) {
    EXPECT_THROW(service_->UpdateAdvancedSettings(ada_, {{Conn(bad, {Share(team, "rw")})}}), vask::errors::Error) << bad;
  }
  EXPECT_EQ(ReadFile(kExportsFile), before);
  // The stand-in refuses such a name from any caller as well.
  client::NFSExportConfig cfg{.type = client::NFSExportDriveType::kShared, .id = team.String(), .name = "team",
                              .clients = {client::NFSExportClient{.hostname = "*"}}, .root_path = kSrv};
  EXPECT_THROW(zdc_->NFSExportConfigReplaceAll({cfg}), vask::errors::Error);
  EXPECT_EQ(ReadFile(kExportsFile), before);
}

// Ten saves (even i) race with ten rebuilds (odd i). Each save leaves exactly one rule, so
// whichever commits last, one stored row and one export must remain, and they must name the same
// drive.
TEST_F(ExportfsTest, ConcurrentSavesAndRebuildsEndWithTheExportsOfTheLastStoredRows) {
  std::vector<model::Uuid> drives;
  for (int i = 0; i < 4; ++i) drives.push_back(Drive("d" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2) {
        exports_->Rebuild();
      } else {
        // The index walks the four drives: i = 0, 2, 4, 6 pick 0, 1, 2, 3, and i = 8 starts again
        // at 0.
        service_->UpdateAdvancedSettings(ada_, {{Conn("127.0.0.1", {Share(drives[(i / 2) % 4], "rw")})}});
      }
    });
  }
  // All threads must be done before the rows and the listing are read, or the two could come from
  // different saves.
  for (auto& t : threads) t.join();
  auto stored = db().MustQueryRow("SELECT d.name FROM nfs_shared_drive_rules r JOIN shared_drives d ON d.id = r.shared_drive_id");
  auto v = ExportfsV();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v.begin()->first, Data(stored.Get<std::string>(0)));
}

}  // namespace
}  // namespace sundrel::service::nfs

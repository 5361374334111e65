// LUN creation, deletion and unmounting on a real PostgreSQL and the
// configuration daemon stand-in over a temporary folder, with a recording
// target command layer, so that every refusal and every undo path shows
// exactly what ran and what is left.

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/iscsi/errors.h"
#include "internal/iscsi/service_impl.h"
#include "internal/iscsi/service_testing.h"
#include "internal/zdpath/service_path.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::iscsi {
namespace {

namespace fs = std::filesystem;
namespace multipool = storage::multipool;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::testing::Eventually;
using vask::errors::Error;

// Serves both as the pool's id in the database and as its folder name under root/volume.
constexpr char kPool[] = "pool1";

class Pools final : public PoolSource {
 public:
  // The service shares this object, so a test can change a pool's status here between two calls
  // and the next call sees it.
  std::vector<multipool::StoragePool> pools;
  std::map<std::string, multipool::ProvisionState> GetAllProvisionStates() const override { return {}; }
  std::vector<multipool::StoragePool> GetAllStoragePools() const override { return pools; }
};

// The configuration reader over the temporary tree, with the writes that run
// as root recorded instead, and one of them failing on request.
class Tree final : public ConfigFSManager {
 public:
  // The log is the same recorder the service uses as its target command layer. Writes to configfs
  // and target commands thus land in one list, and the tests can check their order against each
  // other.
  Tree(std::shared_ptr<ConfigFSManager> real, std::shared_ptr<testing::RecordingTargetCLI> log)
      : real_(std::move(real)), log_(std::move(log)) {}
  std::vector<std::string> names;  // backstores the kernel target has

  // Answers from the list above and not from the tree. CreateLUN does not add to it, so a new LUN
  // looks as if its backstore were lost until a test puts the id in.
  std::vector<std::string> GetAllLUNNames(const Context&) override { return names; }
  ConfigfsView GetAllTargets(const Context& c) override { return real_->GetAllTargets(c); }
  LUNMetadata GetLUNMetadata(const Context& c, const std::string& f) override { return real_->GetLUNMetadata(c, f); }
  std::string GetSessionInfo(const Context&, const std::string&, const std::string&) override { return ""; }
  std::vector<std::string> GetStaticSessions(const Context&, const std::string&) override { return {}; }
  void MigrateHostGroupPerformanceParams(const Context&) override {}
  void SetLUNMetadata(const Context&, const std::string& f, const LUNMetadata& m) override {
    // Notes only the file's own name, because the folder above it is random. A line reads
    // "SetLUNMetadata lun {...}".
    Write("SetLUNMetadata " + fs::path(f).filename().string() + " " + m.ToJSON());
  }
  void SetProvisioningType(const Context&, const std::string& n, const ProvisionType& t) override {
    Write("SetProvisioningType " + n + " " + t);
  }
  void UpdateLUNSize(const Context&, const std::string& n, std::int64_t s) override {
    Write("UpdateLUNSize " + n + " " + std::to_string(s));
  }

 private:
  // A failure asked for through cli_->fail comes out of Note, which is how a configfs write can be
  // made to fail just like a target command.
  void Write(const std::string& line) { log_->Note(line); }
  std::shared_ptr<ConfigFSManager> real_;
  std::shared_ptr<testing::RecordingTargetCLI> log_;
};

// Joins a real database, a running daemon and a real client with recorded kernel changes, so the
// tests can look at files, rows, commands and events after one call.
class LUNOpsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's own SetUp, so it has to be
    // checked before the database is used here.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/iscsi-luns-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root/volume" / kPool / ".srv/.sundrel");
    fs::create_directories(dir_ / "config/target/iscsi");
    platform::zdcd::Options zo;
    zo.socket_path = (dir_ / "zdc.sock").string();
    zo.root = (dir_ / "root").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(zo);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(zo.socket_path);
    // Points path lookups at the temporary tree, the same root the daemon was given; otherwise the
    // service and the daemon would look for a dataset in different places.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((dir_ / "root/volume").string()),
        [] { return std::string(); }));
    // The number 2 comes back in the event text as "Storage Pool 2".
    db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, 2, 'raid1')", {kPool});
    pools_ = std::make_shared<Pools>();
    multipool::StoragePool p;
    p.id = kPool;
    // A status that neither CreateLUN nor DeleteLUN refuses; tests overwrite it to provoke the
    // refusals.
    p.status = "fullyOperational";
    pools_->pools = {p};
    recorder_ = std::make_shared<testing::Recorder>();
    center_ = std::make_shared<eventcenter::EventCenter>(recorder_);
    // The recorder is both handed to the center and attached to it as a handler, so it sees
    // messages and legacy events alike.
    recorder_handle_ = center_->Attach(recorder_);
    cli_ = std::make_shared<testing::RecordingTargetCLI>();
    tree_ = std::make_shared<Tree>(NewConfigFSManager(log_.Logger(), ConfigFSOptions{.root = (dir_ / "config").string()}),
                                   cli_);
    ServiceDeps d;
    d.logger = log_.Logger();
    d.db = handle();
    // The client, the paths and the interfaces are passed as plain pointers, so these members have
    // to outlive the service.
    d.zdc = zdc_.get();
    d.service_paths = &paths_;
    d.pools = pools_;
    d.network = &interfaces_;
    d.hardware = std::make_shared<testing::Model22>();
    d.events = center_;
    d.target_cli = cli_;
    d.configfs = tree_;
    service_ = std::make_unique<Service>(std::move(d));
    service_->InitISCSIPath(kPool);
  }
  // The service goes first because it points at the client and the paths, then the client before
  // the daemon it talks to, and the files last. If SetUp returned early, dir_ is empty and nothing
  // is removed.
  void TearDown() override {
    service_.reset();
    zdc_.reset();
    daemon_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  // A request that succeeds as it stands: thin, 2 GB, no host groups. Tests change just the field
  // they are about, so a refusal has one cause.
  CreateLunOptions Options() {
    CreateLunOptions o;
    o.name = "lun-a";
    o.storage_pool_id = kPool;
    o.quota_gb = 2;
    o.provision_type = "thin";
    o.drive_prop = {"standard", "16K", "default", ""};
    o.performed_by_user = {"4f8d6a52-1d0e-4b8e-9a53-3c9f0e1b2a77", "Ada Admin"};
    return o;
  }
  // Writes the row directly, without the service, so no command or event is recorded for it. The
  // name ends the IQN: group "a" becomes "iqn.2024-01.com.example:a", which the tests expect in
  // the command lines.
  Uuid AddGroup(const std::string& name) {
    return Uuid::MustParse(db().MustQueryRow("INSERT INTO iscsi_targets (name, iqn, enabled) VALUES ($1, $2, true) "
                                             "RETURNING id::text",
                                             {name, "iqn.2024-01.com.example:" + name})
                               .Get<std::string>(0));
  }
  fs::path LunDir() const { return dir_ / "root/volume" / kPool / ".srv/.sundrel/.iSCSI/.lun"; }
  std::vector<std::string> Datasets() {
    std::vector<std::string> out;
    // The daemon's own folders of a new dataset start with a dot.
    for (const auto& e : fs::directory_iterator(LunDir())) {
      if (e.path().filename().string()[0] != '.') out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Adds LUN rows and mapping rows: one LUN mapped to two groups gives 1 + 2 = 3. Zero therefore
  // proves that both tables are empty.
  std::int64_t Rows() {
    return db().MustQueryRow("SELECT (SELECT count(*) FROM iscsi_luns) + (SELECT count(*) FROM iscsi_target_luns)")
        .Get<std::int64_t>(0);
  }

  fs::path dir_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  std::shared_ptr<Pools> pools_;
  std::shared_ptr<testing::Recorder> recorder_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle recorder_handle_;
  std::shared_ptr<testing::RecordingTargetCLI> cli_;
  std::shared_ptr<Tree> tree_;
  testing::Interfaces interfaces_;
  // Declared last, so it is also destroyed first if TearDown did not reset it.
  std::unique_ptr<Service> service_;
};

TEST_F(LUNOpsTest, CreateMakesASparseFileABackstoreAndAMappingPerGroupThenReports) {
  const Uuid a = AddGroup("a"), b = AddGroup("b");
  db().Exec("INSERT INTO iscsi_target_acls (target_id, iqn, os_type) VALUES ($1, 'iqn.2024-01.a.b:h1', 'linux')",
            {a.String()});
  auto o = Options();
  o.host_group_ids = {a, b, a};  // repeats map once per group and stay in the answer
  LUN lun = service_->CreateLUN(vask::ctx::Background(), o);
  const std::string id = lun.id.String();
  EXPECT_THAT(lun.host_group_ids, ElementsAre(a, b, a));
  ASSERT_EQ(Datasets().size(), 1u);
  const fs::path file = LunDir() / Datasets()[0] / "lun";
  // The size is in decimal gigabytes: a quota of 2 is 2,000,000,000 bytes, not 2 GiB.
  EXPECT_EQ(fs::file_size(file), 2'000'000'000u);
  auto lines = cli_->Lines();
  // Four lines set up the backstore, two map group a and its one ACL, one maps group b, which has
  // no ACL, and one saves: 4 + 2 + 1 + 1 = 8.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "CreateLUN " + id + " " + file.string() + " " + id);
  EXPECT_EQ(lines[1], "SetProvisioningType " + id + " thin");
  EXPECT_EQ(lines[2], "SetLUNAttributes " + id);
  EXPECT_THAT(lines[3], HasSubstr("SetLUNMetadata lun {\"id\":\"" + id + "\""));
  EXPECT_EQ(lines[4], "MapLUN iqn.2024-01.com.example:a 1 " + id);
  EXPECT_EQ(lines[5], "MapLUNToACL iqn.2024-01.com.example:a iqn.2024-01.a.b:h1 1 " + id);
  EXPECT_EQ(lines[6], "MapLUN iqn.2024-01.com.example:b 1 " + id);
  EXPECT_EQ(lines[7], "SaveConfig");
  EXPECT_EQ(Rows(), 3);
  // One creation and two mappings make three messages. They come from a task started after
  // CreateLUN has its result, so the test has to wait for them.
  ASSERT_TRUE(Eventually([&] { return recorder_->Messages().size() >= 3; }, 10s));
  auto m = recorder_->Messages();
  EXPECT_THAT(m[0], HasSubstr("LunCreatedV1"));
  EXPECT_THAT(m[0], HasSubstr("storagePool: \"Storage Pool 2\""));
  EXPECT_THAT(m[1], HasSubstr("LunMappedToHostGroupV1"));
  EXPECT_THAT(m[2], HasSubstr("LunMappedToHostGroupV1"));
  // The legacy event reaches the handlers from a task of its own.
  ASSERT_TRUE(Eventually([&] { return !recorder_->Legacy().empty(); }, 10s));
  EXPECT_THAT(recorder_->Legacy(), ElementsAre("iscsiLunCreated"));
}

TEST_F(LUNOpsTest, RefusalsComeBeforeAnyDatasetOrCommand) {
  // Takes the name "lun-a" for the first case and leaves exactly one dataset, the count that must
  // not change below. The recorder is then cleared, so any line found later comes from a refused
  // call.
  service_->CreateLUN(vask::ctx::Background(), Options());
  cli_->Clear();
  struct Case {
    std::string name;
    std::function<void(CreateLunOptions&)> change;
    std::string_view code;
    std::string text;
  };
  // A well-formed id that no row has, so the request fails at the lookup and not at parsing.
  const Uuid ghost = Uuid::MustParse("00000000-0000-4000-8000-0000000000aa");
  for (const auto& c : std::vector<Case>{
           {"same name", [](auto&) {}, kErrNameAlreadyExists, "LUN name already exists: lun-a"},
           {"unknown pool", [](auto& o) { o.name = "lun-b"; o.storage_pool_id = "pool9"; }, kErrStoragePoolNotFound,
            "storage pool not found"},
           {"unknown host group", [&](auto& o) { o.name = "lun-b"; o.host_group_ids = {ghost}; }, kErrHostGroupNotFound,
            "host group not found: " + ghost.String()},
           {"no size", [](auto& o) { o.name = "lun-b"; o.quota_gb = 0; }, kErrInvalidOptions, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    c.change(o);
    try {
      service_->CreateLUN(vask::ctx::Background(), o);
      ADD_FAILURE() << "created";
    } catch (const Error& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, c.code)) << e.what();
      // An empty text in a case means that only the code is checked.
      if (!c.text.empty()) EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_THAT(cli_->Lines(), IsEmpty());
    EXPECT_EQ(Datasets().size(), 1u);
  }
  for (const std::string status : {"failed", "suspended", "storageNotFound"}) {
    SCOPED_TRACE(status);
    pools_->pools[0].status = status;
    auto o = Options();
    // A free name leaves the pool's status as the only reason to refuse.
    o.name = "lun-b";
    try {
      service_->CreateLUN(vask::ctx::Background(), o);
      ADD_FAILURE() << "created";
    } catch (const Error& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, kErrLUNStatusConflict)) << e.what();
    }
    // Still only the dataset of the first LUN: the status is checked before the drive manager is
    // called.
    EXPECT_EQ(Datasets().size(), 1u);
  }
}

TEST_F(LUNOpsTest, AFailedStepTakesBackTheBackstoreThenTheDatasetThenSaves) {
  const Uuid a = AddGroup("a");
  // The changes that follow the failing one are its undo, last made first;
  // "ID" stands for the new LUN's id.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"CreateLUN", {"SaveConfig"}},  // the dataset is removed, then the save
      {"SetProvisioningType", {"DeleteLUN ID", "SaveConfig"}},
      {"SetLUNAttributes", {"DeleteLUN ID", "SaveConfig"}},
      {"SetLUNMetadata", {"DeleteLUN ID", "SaveConfig"}},
      {"MapLUN", {"DeleteLUN ID", "SaveConfig"}},
      {"SaveConfig", {"UnmapLUN iqn.2024-01.com.example:a 1", "DeleteLUN ID", "SaveConfig"}},
  };
  // The cases share the name "lun-a", so each one also depends on the previous undo having removed
  // the row; otherwise it would end as a name conflict.
  for (const auto& [step, undo] : cases) {
    SCOPED_TRACE(step);
    cli_->Clear();
    cli_->fail = step;
    auto o = Options();
    o.host_group_ids = {a};
    EXPECT_THROW(service_->CreateLUN(vask::ctx::Background(), o), Error);
    auto lines = cli_->Lines();
    ASSERT_FALSE(lines.empty());
    // The call throws and returns no LUN, so the id is read from the first recorded line. UUID
    // text is 36 characters long.
    const std::string id = lines[0].substr(std::string("CreateLUN ").size(), 36);
    // Finds the first line that begins with the step. "MapLUN" does not match "UnmapLUN" this way,
    // and for "SaveConfig" it is the failing save, since the one after the undo comes later.
    auto failed = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(step, 0) == 0; });
    ASSERT_NE(failed, lines.end());
    std::vector<std::string> want;
    for (auto w : undo) {
      if (auto p = w.find("ID"); p != std::string::npos) w.replace(p, 2, id);
      want.push_back(w);
    }
    // The failing command is itself recorded, so what follows it is exactly the undo.
    EXPECT_EQ(std::vector<std::string>(failed + 1, lines.end()), want);
    // Removing a dataset goes through the daemon and leaves no recorded line, so the folder has to
    // be looked at.
    EXPECT_THAT(Datasets(), IsEmpty());
    EXPECT_EQ(Rows(), 0);
  }
  // That nothing arrives cannot be waited for, so the test gives a wrongly started event task some
  // time to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(recorder_->Messages(), IsEmpty());
}

TEST_F(LUNOpsTest, DeleteFinishesWhatIsLeftAndRefusesAPoolThatIsGone) {
  LUN lun = service_->CreateLUN(vask::ctx::Background(), Options());
  const std::string id = lun.id.String();
  // The kernel target lost the backstore: the rest still goes.
  cli_->Clear();
  service_->DeleteLUN(vask::ctx::Background(), {lun.id, {}});
  // The tree lists no backstore, so DeleteBackstoreIfAny skips the command and only the save is
  // left.
  EXPECT_THAT(cli_->Lines(), ElementsAre("SaveConfig"));
  EXPECT_THAT(Datasets(), IsEmpty());
  EXPECT_EQ(Rows(), 0);

  // Reuses the name of the deleted LUN, which works only because its row is gone.
  LUN b = service_->CreateLUN(vask::ctx::Background(), Options());
  // This time the kernel target is made to have the backstore, so the deletion further down must
  // issue the command.
  tree_->names = {b.id.String()};
  pools_->pools[0].status = "suspended";
  try {
    service_->DeleteLUN(vask::ctx::Background(), {b.id, {}});
    ADD_FAILURE() << "deleted";
  } catch (const Error& e) {
    // Refused with nothing removed: the same LUN is deleted successfully below once the pool is
    // back.
    EXPECT_TRUE(vask::errors::HasCode(e, kErrLUNStatusConflict)) << e.what();
  }
  pools_->pools[0].status = "fullyOperational";
  cli_->Clear();
  service_->DeleteLUN(vask::ctx::Background(), {b.id, {"", "Ada"}});
  EXPECT_THAT(cli_->Lines(), ElementsAre("DeleteLUN " + b.id.String(), "SaveConfig"));
  ASSERT_TRUE(Eventually([&] {
    auto m = recorder_->Messages();
    // Creations are recorded too, so the removals are counted by their name. The two are the
    // successful deletions.
    return std::count_if(m.begin(), m.end(), [](const auto& s) { return s.find("LunRemovedV1") != std::string::npos; }) == 2;
  }, 10s));
}

TEST_F(LUNOpsTest, UnmountKeepsTheDataAndWaitsForTheLockInsteadOfGivingUp) {
  LUN lun = service_->CreateLUN(vask::ctx::Background(), Options());
  tree_->names = {lun.id.String()};
  // The test holds the operation lock itself, standing in for another change that is still
  // running.
  ReleaseFn held = service_->AcquireOpLockBlocking(vask::ctx::Background());
  std::thread releaser([&] {
    std::this_thread::sleep_for(2500ms);  // longer than a create would wait
    held();
  });
  cli_->Clear();
  // Blocks here until the other thread releases the lock, then unmounts. The same call made with a
  // mere try would fail instead.
  service_->UnmountLUNsByPoolID(vask::ctx::Background(), kPool);
  // The thread uses held by reference, so it must have ended before this function returns.
  releaser.join();
  EXPECT_THAT(cli_->Lines(), ElementsAre("DeleteLUN " + lun.id.String(), "SaveConfig"));
  EXPECT_EQ(Rows(), 0);
  // The row is gone but the dataset and its file remain, which is the difference from DeleteLUN.
  ASSERT_EQ(Datasets().size(), 1u);
  EXPECT_TRUE(fs::exists(LunDir() / Datasets()[0] / "lun"));
  EXPECT_TRUE(log_.Contains("unmounted 1 LUNs from pool: pool1"));
  // A pool id that no row has is not looked up as a pool; it simply matches no LUNs.
  service_->UnmountLUNsByPoolID(vask::ctx::Background(), "pool-empty");
  EXPECT_TRUE(log_.Contains("unmounted 0 LUNs from pool: pool-empty"));
}

class LUNUpdateTest : public LUNOpsTest {
 protected:
  LUN Make(const std::string& name, const std::string& type, std::int64_t gb, std::vector<Uuid> groups = {}) {
    auto o = Options();
    o.name = name;
    o.provision_type = type;
    o.quota_gb = gb;
    o.host_group_ids = std::move(groups);
    LUN l = service_->CreateLUN(vask::ctx::Background(), o);
    // Without this UpdateLUN would refuse the LUN, as OnlyAnOptimalLUNCanBeChanged shows.
    tree_->names.push_back(l.id.String());  // its backstore is in the kernel target
    return l;
  }
  // The folder name is a random id, separate from the LUN's own, so it can only be learned from
  // the row.
  std::string Drive(const LUN& l) {
    return db().MustQueryRow("SELECT drive_name FROM iscsi_luns WHERE id = $1", {l.id.String()}).Get<std::string>(0);
  }
  // Returns what came after the first n messages. The fixed pause lets an unexpected extra one
  // arrive. At least n must already be there, or the range would start past the end, so callers
  // wait for them first.
  std::vector<std::string> MessagesAfter(std::size_t n) {
    std::this_thread::sleep_for(300ms);
    auto m = recorder_->Messages();
    return {m.begin() + static_cast<std::ptrdiff_t>(n), m.end()};
  }
};

TEST_F(LUNUpdateTest, GrowingAThickLUNGrowsFileKernelReservationAndMetadata) {
  LUN l = Make("lun-a", "thick", 10);
  const std::string id = l.id.String();
  // Waits for the creation event, so that it cannot turn up later among the messages of the
  // update.
  ASSERT_TRUE(Eventually([&] { return recorder_->Messages().size() == 1; }, 10s));
  cli_->Clear();
  UpdateLUNOptions o;
  o.quota_gb = 20;
  LUN r = service_->UpdateLUN(vask::ctx::Background(), l.id, o);
  EXPECT_EQ(r.quota_gb, 20);
  EXPECT_EQ(r.status, "optimal");
  EXPECT_EQ(fs::file_size(LunDir() / Drive(l) / "lun"), 20'000'000'000u);
  auto lines = cli_->Lines();
  // One line resizes the kernel's view and one rewrites the metadata. There is no "SaveConfig", as
  // an update does not save.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "UpdateLUNSize " + id + " 20");
  EXPECT_THAT(lines[1], HasSubstr("\"quota_gb\":20"));
  // A second drive manager reads the reservation back through the daemon, so the check does not
  // lean on what the service believes it set.
  auto drives = NewDriveManager(log_.Logger(), *zdc_, paths_, "sundrel");
  EXPECT_EQ(drives->GetReserved(kPool, Drive(l)), 20'000'000'000u);
  auto m = MessagesAfter(1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0], HasSubstr("LunSizeChangedV1"));
  EXPECT_THAT(m[0], HasSubstr("lunSize: \"20 GB\""));
  // Smaller is refused with both numbers, the new one first.
  o.quota_gb = 5;
  try {
    service_->UpdateLUN(vask::ctx::Background(), l.id, o);
    ADD_FAILURE() << "shrunk";
  } catch (const Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrShrinkLUNQuota));
    // The 20 shows that the first update was stored: the LUN was created with 10, and 5 is
    // compared with the size it has now.
    EXPECT_EQ(std::string(e.what()), "shrink LUN quota is disallowed: 5 < 20");
  }
}

TEST_F(LUNUpdateTest, AFailedRenameUndoesTheGrowthBeforeIt) {
  LUN a = Make("lun-a", "thin", 2);
  Make("lun-b", "thin", 2);
  cli_->Clear();
  UpdateLUNOptions o;
  o.quota_gb = 3;
  o.name = "lun-b";
  // Asks for a larger size and a taken name at once. The growth runs first, so the name conflict
  // comes when the file and the kernel size have already changed.
  try {
    service_->UpdateLUN(vask::ctx::Background(), a.id, o);
    ADD_FAILURE() << "renamed";
  } catch (const Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrNameAlreadyExists)) << e.what();
    EXPECT_EQ(std::string(e.what()), "LUN name already exists: lun-b");
  }
  // The file is back at 2 GB, not left at 3. Cutting it down again is part of the undo, although a
  // caller may not ask for a smaller size.
  EXPECT_EQ(fs::file_size(LunDir() / Drive(a) / "lun"), 2'000'000'000u);
  // The size goes to 3 and back to 2, and the save closes the undo. No metadata line appears, so
  // the conflict stopped the update before that write.
  EXPECT_THAT(cli_->Lines(), ElementsAre("UpdateLUNSize " + a.id.String() + " 3",
                                         "UpdateLUNSize " + a.id.String() + " 2", "SaveConfig"));
  auto row = db().MustQueryRow("SELECT name, quota_gb FROM iscsi_luns WHERE id = $1", {a.id.String()});
  EXPECT_EQ(row.Get<std::string>(0), "lun-a");
  EXPECT_EQ(row.Get<int>(1), 2);
}

TEST_F(LUNUpdateTest, HostGroupsAreReplacedMappedFirstAndReportedInThatOrder) {
  const Uuid ga = AddGroup("group-a"), gb = AddGroup("group-b");
  LUN l = Make("lun-a", "thin", 1, {ga});
  // One creation and one mapping make the two messages to wait for before counting on from there.
  ASSERT_TRUE(Eventually([&] { return recorder_->Messages().size() == 2; }, 10s));
  cli_->Clear();
  UpdateLUNOptions o;
  o.host_group_ids = std::vector<Uuid>{gb, Uuid::MustParse("00000000-0000-4000-8000-0000000000ee")};
  LUN r = service_->UpdateLUN(vask::ctx::Background(), l.id, o);
  EXPECT_THAT(r.host_group_ids, ElementsAre(gb));  // the unknown group is passed over
  // An update saves no configuration of its own (the walk restores from the rows).
  EXPECT_THAT(cli_->Lines(), ElementsAre("MapLUN iqn.2024-01.com.example:group-b 1 " + l.id.String(),
                                         "UnmapLUN iqn.2024-01.com.example:group-a 1"));
  // The new group is mapped before the old one is unmapped, and the events keep that order.
  auto m = MessagesAfter(2);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_THAT(m[0], HasSubstr("LunMappedToHostGroupV1"));
  EXPECT_THAT(m[0], HasSubstr("hostGroup: \"group-b\""));
  EXPECT_THAT(m[1], HasSubstr("LunUnmappedFromHostGroupV1"));
  EXPECT_THAT(m[1], HasSubstr("hostGroup: \"group-a\""));
  // An empty list leaves no group; a name alone reports nothing.
  o.host_group_ids = std::vector<Uuid>{};
  // An empty list is a request to remove the groups, unlike an unset one: the rename below leaves
  // host_group_ids unset.
  EXPECT_THAT(service_->UpdateLUN(vask::ctx::Background(), l.id, o).host_group_ids, IsEmpty());
  // Two messages from creation, two from the swap of groups and one for group-b make five. Waiting
  // for the last keeps it out of the check after the rename.
  ASSERT_TRUE(Eventually([&] { return recorder_->Messages().size() == 5; }, 10s));  // group-b unmapped
  const auto n = recorder_->Messages().size();
  UpdateLUNOptions rename;
  rename.name = "lun-renamed";
  EXPECT_EQ(service_->UpdateLUN(vask::ctx::Background(), l.id, rename).name, "lun-renamed");
  EXPECT_THAT(MessagesAfter(n), IsEmpty());
}

TEST_F(LUNUpdateTest, OnlyAnOptimalLUNCanBeChanged) {
  LUN l = Make("lun-a", "thin", 1);
  // The row and the dataset stay, so only the status stands in the way of the growth asked for
  // below.
  tree_->names.clear();  // the kernel target lost its backstore
  UpdateLUNOptions o;
  o.quota_gb = 2;
  try {
    service_->UpdateLUN(vask::ctx::Background(), l.id, o);
    ADD_FAILURE() << "updated";
  } catch (const Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrLUNStatusConflict)) << e.what();
  }
  // The same size alone changes nothing but still answers the LUN.
  tree_->names = {l.id.String()};
  cli_->Clear();
  // The LUN already has 1 GB, so nothing has to be run; the backstore is listed again above,
  // because the status is still checked.
  o.quota_gb = 1;
  LUN r = service_->UpdateLUN(vask::ctx::Background(), l.id, o);
  EXPECT_EQ(r.status, "optimal");
  EXPECT_THAT(cli_->Lines(), IsEmpty());
}

TEST(OrphanLUNs, TheMetadataGivesARowWithinTheFileAndTheKnownValues) {
  LUNMetadata m;
  m.id = "7d3f4bb8-3c1a-4a55-9d0e-1f2a3b4c5d6e";
  m.name = "lun-a";
  m.quota_gb = 100;
  m.provision_type = "thick";
  m.data_sync = "always";
  m.record_size = "128K";
  m.compression_level = "high";
  // The metadata claims 100 GB but the file holds 50,000,000,000 bytes, so the row gets 50: it may
  // not promise more than the file has.
  model::ISCSILun r = ValidateAndBuildLUN(m, "dir-name", "pool1", 50'000'000'000);
  EXPECT_EQ(r.id.String(), m.id);
  EXPECT_EQ(r.quota_gb, 50);
  EXPECT_EQ(r.drive_name, "dir-name");
  EXPECT_EQ(r.storage_pool_id, "pool1");
  // "always", "128K" and "high" are not among the accepted values, and each is replaced by a
  // fallback instead of failing the row.
  EXPECT_EQ(r.data_sync, "disabled");
  EXPECT_EQ(r.record_size, "64K");
  EXPECT_EQ(r.compression_level, "default");
  // One byte short of a full gigabyte still gives 1, so a small file does not end up with a size
  // of zero.
  EXPECT_EQ(ValidateAndBuildLUN(m, "d", "p", 999'999'999).quota_gb, 1);
  m.id = "00000000-0000-0000-0000-000000000000";
  // A nil id cannot name a LUN, so a new one is put in its place.
  EXPECT_FALSE(ValidateAndBuildLUN(m, "d", "p", 1).id.IsNil());

  struct Bad {
    std::function<void(LUNMetadata&)> change;
    std::string dir;
    std::string text;
  };
  for (const auto& b : std::vector<Bad>{{[](auto& x) { x.quota_gb = 0; }, "d", "QuotaGB is empty"},
                                        {[](auto& x) { x.provision_type = "Thin"; }, "d", "invalid ProvisionType: \"Thin\""},
                                        {[](auto&) {}, "", "directory name is empty"}}) {
    // Each case changes a fresh copy, so its error has just the one cause. Unlike the drive
    // properties, these faults have no fallback, and "Thin" shows that the type is matched by
    // exact case.
    LUNMetadata x = m;
    b.change(x);
    try {
      ValidateAndBuildLUN(x, b.dir, "p", 1);
      ADD_FAILURE() << b.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), b.text);
    }
  }
}

TEST(OrphanLUNs, ANameInUseGetsTheFirstFreeRecoveredNumber) {
  EXPECT_EQ(ResolveNameConflict("a", {}), "a");
  EXPECT_EQ(ResolveNameConflict("a", {"a"}), "a-recovered-1");
  // With 1 and 2 taken the next is 3; the numbers are tried in order from 1.
  EXPECT_EQ(ResolveNameConflict("a", {"a", "a-recovered-1", "a-recovered-2"}), "a-recovered-3");
  // An empty name is replaced even when nothing conflicts. Its eight hex digits are not fixed, so
  // only the pattern is checked.
  EXPECT_THAT(ResolveNameConflict("", {}), ::testing::MatchesRegex("restore-[0-9a-f]{8}"));
}

}  // namespace
}  // namespace sundrel::iscsi

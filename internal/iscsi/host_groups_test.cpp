// Host groups and LUN mappings on a real PostgreSQL, with a target command
// layer that records every change and can be made to fail at any step, so
// that each undo path shows what it leaves behind.

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/eventcenter/center.h"
#include "internal/features/features.h"
#include "internal/iscsi/errors.h"
#include "internal/iscsi/events.h"
#include "internal/iscsi/rollback.h"
#include "internal/iscsi/service_impl.h"
#include "internal/iscsi/service_testing.h"
#include "internal/network/source.h"
#include "internal/zdpath/service_path.h"
#include "client/client.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/sysevent/activity_iscsi.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::iscsi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using platform::testing::Eventually;
using vask::errors::Error;

// Stored in lower case. The refusal test passes the same name in other letters and expects this
// exact spelling in the error text, so a change here has to be made there too.
constexpr char kIQN[] = "iqn.2024-01.com.example:storage";
// These two are listed in this order by Options(), and the ACL commands are expected in the same
// order, A before B.
constexpr char kIniA[] = "iqn.2024-01.a.b:host-a";
constexpr char kIniB[] = "iqn.2024-01.a.b:host-b";

using testing::Interfaces;
using testing::Model22;
using testing::Recorder;
using testing::RecordingTargetCLI;

// Gives each test a migrated database, a temporary directory, a running daemon and a Service wired
// to recording collaborators. Tests act through service_ and then compare three traces: the
// commands in cli_, the rows in the database and the events in recorder_.
class HostGroupTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base class only returns from the base's SetUp, so it has to
    // be checked here. On this early return dir_ stays empty and service_ null, which TearDown
    // copes with.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/iscsi-hostgroups-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "config/target/iscsi");
    fs::create_directories(dir_ / "root");
    platform::zdcd::Options zo;
    zo.socket_path = (dir_ / "zdc.sock").string();
    zo.root = (dir_ / "root").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(zo);
    // The daemon is started before the client and the service are built, and both ends use the
    // same socket path from zo.
    daemon_->Start();
    recorder_ = std::make_shared<Recorder>();
    // One recorder is given to the center in its constructor and attached to it as well, so a test
    // can read both event forms from the same object, through Messages() and Legacy().
    center_ = std::make_shared<eventcenter::EventCenter>(recorder_);
    recorder_handle_ = center_->Attach(recorder_);
    cli_ = std::make_shared<RecordingTargetCLI>();
    ServiceDeps d;
    d.logger = log_.Logger();
    d.db = handle();
    zdc_ = std::make_unique<client::Client>(zo.socket_path);
    // The service gets plain pointers to the client, paths_ and interfaces_. The fixture keeps
    // ownership, so these members have to live longer than service_.
    d.zdc = zdc_.get();
    d.service_paths = &paths_;
    d.network = &interfaces_;
    d.hardware = std::make_shared<Model22>();
    d.events = center_;
    d.target_cli = cli_;
    d.configfs = NewConfigFSManager(log_.Logger(), ConfigFSOptions{.root = (dir_ / "config").string()});
    d.configfs_root = (dir_ / "config").string();
    service_ = std::make_unique<Service>(std::move(d));
  }
  void TearDown() override {
    // The service goes first because it holds pointers into the fixture and uses the daemon's
    // socket; the directory is removed only when both are gone. reset() on a null pointer does
    // nothing, so this also works after an early return from SetUp.
    service_.reset();
    daemon_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  // Inserts the row directly, so no target command is recorded for it. The random drive_name keeps
  // the rows of several LUNs distinct, and the id is the one the database generated.
  Uuid AddLUN(const std::string& name) {
    return Uuid::MustParse(db().MustQueryRow("INSERT INTO iscsi_luns (name, drive_name, storage_pool_id, quota_gb, "
                                             "provision_type, data_sync, record_size, compression_level) VALUES ($1, "
                                             "gen_random_uuid()::text, 'pool1', 1, 'thin', 'standard', '16K', "
                                             "'default') RETURNING id::text",
                                             {name})
                               .Get<std::string>(0));
  }
  // A request that is valid on an empty system. It leaves enabled and the port unset: creation
  // then ends with DisableTarget, and the portal gets port 3260. Tests change single fields of the
  // returned copy.
  CreateHostGroupOptions Options(std::vector<Uuid> luns = {}) {
    CreateHostGroupOptions o;
    o.name = "storage";
    o.target_iqn = kIQN;
    o.interfaces = {{.interface_name = "eth0"}};
    o.initiators = {{kIniA, "linux"}, {kIniB, "windows"}};
    o.lun_ids = std::move(luns);
    o.performed_by_user = {"4f8d6a52-1d0e-4b8e-9a53-3c9f0e1b2a77", "Ada Admin"};
    return o;
  }
  // The table name is joined into the SQL text because a query parameter cannot stand for a table
  // name. The callers here pass literals.
  std::int64_t Count(const std::string& table) {
    return db().MustQueryRow("SELECT count(*) FROM " + table).Get<std::int64_t>(0);
  }
  // Rows of every host-group table beside the default group's row.
  std::int64_t HostGroupRows() {
    // The default group's own row is subtracted, so 0 means that no other group left anything. A
    // group from plain Options() counts 4: one target, one portal, two ACLs and no LUN mapping.
    return Count("iscsi_targets") - 1 + Count("iscsi_target_portals") + Count("iscsi_target_acls") +
           Count("iscsi_target_luns");
  }
  // Loads the model that the mapping methods take as an argument. Only ACLs and LUN mappings are
  // filled in, not portals. The id in the ACL order settles ties between rows with an equal
  // created_at.
  model::ISCSITarget Target(const Uuid& id) {
    model::ISCSITarget t;
    db().First(model::ISCSITargetsTable(), t, {"id = $1", {id.String()}});
    db().Find(model::ISCSITargetACLsTable(), t.acls, {"target_id = $1 ORDER BY created_at, id", {id.String()}});
    db().Find(model::ISCSITargetLunsTable(), t.luns, {"target_id = $1 ORDER BY logical_index", {id.String()}});
    return t;
  }
  // Each entry is the index, a space and the LUN id, for example "2 <id>", sorted by the numeric
  // index. Comparing with ElementsAre therefore checks numbering, gaps and ids at once.
  std::vector<std::string> Mappings(const Uuid& target) {
    std::vector<std::string> out;
    for (const auto& r : db().Query("SELECT logical_index, lun_id::text FROM iscsi_target_luns WHERE target_id = $1 "
                                    "ORDER BY logical_index",
                                    {target.String()})) {
      out.push_back(std::to_string(r.Get<int>(0)) + " " + r.Get<std::string>(1));
    }
    return out;
  }
  // Events arrive after the service call has returned, so tests poll for up to ten seconds. It
  // succeeds at n or more messages and so cannot show that no further one follows.
  bool WaitMessages(std::size_t n) {
    return Eventually([&] { return recorder_->Messages().size() >= n; }, 10s);
  }

  fs::path dir_;
  // Must outlive the service, which logs through it; the failed-save test also reads the captured
  // text back.
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  Interfaces interfaces_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle recorder_handle_;
  std::shared_ptr<RecordingTargetCLI> cli_;
  // Declared last so that it is destroyed first, before the client, paths_ and interfaces_ it
  // points to.
  std::unique_ptr<Service> service_;
};

// The whole command list is compared, so the order counts: target settings, portal and ACLs come
// before the LUNs, and each LUN is mapped in the target before it is mapped in the ACLs.
// SaveConfig ends the list.
TEST_F(HostGroupTest, CreateNumbersItsLUNsInRequestOrderInTheTargetAndEveryACL) {
  const Uuid a = AddLUN("a"), b = AddLUN("b"), c = AddLUN("c");
  // b listed twice is mapped once, at its first place.
  HostGroup g = service_->CreateHostGroup(vask::ctx::Background(), Options({a, b, c, b}));
  const std::string A = a.String(), B = b.String(), C = c.String(), I = kIQN;
  EXPECT_THAT(cli_->Lines(),
              ElementsAre("CreateTarget " + I, "SetTargetAttributes " + I + " default_cmdsn_depth=128",
                          "SetTargetParameters " + I +
                              " FirstBurstLength=262144 InitialR2T=No MaxOutstandingR2T=32 MaxRecvDataSegmentLength=262144",
                          "CreatePortal " + I + " 10.0.0.5:3260", "CreateACL " + I + " " + kIniA,
                          "CreateACL " + I + " " + kIniB, "MapLUN " + I + " 1 " + A,
                          "MapLUNToACL " + I + " " + kIniA + " 1 " + A, "MapLUNToACL " + I + " " + kIniB + " 1 " + A,
                          "MapLUN " + I + " 2 " + B, "MapLUNToACL " + I + " " + kIniA + " 2 " + B,
                          "MapLUNToACL " + I + " " + kIniB + " 2 " + B, "MapLUN " + I + " 3 " + C,
                          "MapLUNToACL " + I + " " + kIniA + " 3 " + C, "MapLUNToACL " + I + " " + kIniB + " 3 " + C,
                          "DisableTarget " + I, "SaveConfig"));
  EXPECT_THAT(Mappings(g.id), ElementsAre("1 " + A, "2 " + B, "3 " + C));
  // The returned list has the duplicate removed as well: {a, b, c, b} comes back as a, b, c.
  EXPECT_THAT(g.lun_ids, ElementsAre(a, b, c));
  ASSERT_EQ(g.interfaces.size(), 1u);
  // The request named only eth0; the address and the port were filled in by the service.
  EXPECT_EQ(g.interfaces[0].ip, "10.0.0.5");
  EXPECT_EQ(g.interfaces[0].port, 3260);

  // The stored view reads back the same, with the interface named by its address.
  HostGroup read = service_->GetHostGroup(vask::ctx::Background(), g.id);
  EXPECT_EQ(read.name, "storage");
  EXPECT_EQ(read.target_iqn, kIQN);
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.interfaces, g.interfaces);
  EXPECT_EQ(read.initiators, g.initiators);
  EXPECT_EQ(read.lun_ids, g.lun_ids);

  // One created event in both forms, one mapped event per LUN in the new form.
  ASSERT_TRUE(WaitMessages(4));
  auto messages = recorder_->Messages();
  // The test does not rely on arrival order. Sorting puts the HostGroupCreated message first,
  // since H sorts before L, and the three LunMapped messages after it.
  std::sort(messages.begin(), messages.end());
  EXPECT_THAT(messages[0], HasSubstr("sundrel.sysevent.HostGroupCreatedV1"));
  EXPECT_THAT(messages[0], HasSubstr("user: \"Ada Admin\""));
  EXPECT_THAT(messages[0], HasSubstr("id: \"" + g.id.String() + "\""));
  for (int i = 1; i < 4; ++i) EXPECT_THAT(messages[i], HasSubstr("sundrel.sysevent.LunMappedToHostGroupV1"));
  // The older form is delivered separately, so having all four new messages does not mean that it
  // has arrived; it needs its own wait.
  ASSERT_TRUE(Eventually([&] { return !recorder_->Legacy().empty(); }, 10s));
  EXPECT_THAT(recorder_->Legacy(), ElementsAre("iscsiHostGroupCreated"));
}

TEST_F(HostGroupTest, RefusalsChangeNothingAndRunNoCommand) {
  // This group holds the name and the IQN that the first two cases collide with. Its commands are
  // cleared and its rows become the baseline for every case.
  service_->CreateHostGroup(vask::ctx::Background(), Options());
  cli_->Clear();
  const auto rows = HostGroupRows();
  struct Case {
    std::string name;
    // Applied to a fresh Options(), so a field that a case does not change still equals that of
    // the existing group.
    std::function<void(CreateHostGroupOptions&)> change;
    std::string_view code;
    std::string text;
  };
  std::vector<Uuid> many;
  // 256 distinct ids, one above the limit, so removing duplicates could not bring the list under
  // it. No such LUNs exist, yet the expected error is about the count, which shows that the limit
  // is checked before the ids are looked up.
  for (int i = 0; i < 256; ++i) many.push_back(Uuid::MustParse(fmt::format("00000000-0000-4000-8000-{:012d}", i)));
  // The interface, port and LUN count cases change the name but keep the existing group's IQN.
  // Their expected kErrInvalidOptions therefore also shows that the options are checked before the
  // IQN is compared with stored ones.
  for (const auto& c : std::vector<Case>{
           {"same name", [](auto& o) { o.target_iqn = "iqn.2024-01.com.example:other"; }, kErrNameAlreadyExists,
            "host group name already exists: storage"},
           {"same IQN in other letters", [](auto& o) { o.name = "other"; o.target_iqn = "IQN.2024-01.COM.EXAMPLE:Storage"; },
            kErrNameAlreadyExists, "target IQN name already exists: iqn.2024-01.com.example:storage"},
           {"unknown interface", [](auto& o) { o.name = "other"; o.interfaces = {{.interface_name = "eth2"}}; },
            kErrInvalidOptions, "invalid options: network interface eth2 not found"},
           {"bad port", [](auto& o) { o.name = "other"; o.interfaces = {{.interface_name = "eth1", .port = 70000}}; },
            kErrInvalidOptions, "invalid options\ninterfaces[0].port: invalid port number"},
           {"256 LUNs", [&](auto& o) { o.name = "other"; o.lun_ids = many; }, kErrInvalidOptions,
            "invalid options: at most 255 LUNs per host group"},
           {"initiators differing in case", [](auto& o) {
              // Name and IQN are both new here, so the two initiators, equal except for X and x,
              // are the only reason left for a refusal.
              o.name = "other";
              o.target_iqn = "iqn.2024-01.com.example:other";
              o.initiators = {{"iqn.2024-01.a.b:X", "linux"}, {"iqn.2024-01.a.b:x", "linux"}};
            }, kErrInvalidOptions, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    c.change(o);
    try {
      service_->CreateHostGroup(vask::ctx::Background(), o);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, c.code)) << e.what();
      // An empty text means that only the error code is compared for that case.
      if (!c.text.empty()) EXPECT_EQ(std::string(e.what()), c.text);
    }
    // The command log is not cleared between cases, so a command run by one case would also show
    // up in all later ones.
    EXPECT_THAT(cli_->Lines(), IsEmpty());
    EXPECT_EQ(HostGroupRows(), rows);
  }
}

TEST_F(HostGroupTest, AFailedStepLeavesNoTargetNoRowsAndNoEvent) {
  const Uuid a = AddLUN("a");
  // Each failing step: the target is deleted again (once it was created)
  // and the configuration saved afterwards.
  for (const std::string step : {"CreateTarget", "SetTargetParameters", "CreatePortal", "CreateACL", "MapLUN",
                                 "MapLUNToACL", "EnableTarget"}) {
    SCOPED_TRACE(step);
    cli_->Clear();
    // Set after Clear() in every round. The value can be a bare command name, as here, or a longer
    // part of the line with its arguments, as in the portal test further down.
    cli_->fail = step;
    auto o = Options({a});
    // Without this the run would end in DisableTarget and the EnableTarget step would not be
    // reached.
    o.enabled = true;
    EXPECT_THROW(service_->CreateHostGroup(vask::ctx::Background(), o), Error);
    auto lines = cli_->Lines();
    if (step == "CreateTarget") {
      // Nothing to undo, so nothing to save either.
      EXPECT_THAT(lines, ElementsAre(std::string("CreateTarget ") + kIQN));
    } else {
      // The command that failed is recorded too, so the undo is looked for from the end: the
      // second last line deletes the target and the last one saves.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], std::string("DeleteTarget ") + kIQN);
      EXPECT_EQ(lines.back(), "SaveConfig");
    }
    // The LUN added above is not part of this sum; iscsi_luns is not one of the counted tables.
    EXPECT_EQ(HostGroupRows(), 0);
  }
  // A failed final save: the same.
  cli_->Clear();
  // By now every other step has succeeded, so this covers a failure with the complete target
  // already built.
  cli_->fail = "SaveConfig";
  EXPECT_THROW(service_->CreateHostGroup(vask::ctx::Background(), Options({a})), Error);
  EXPECT_EQ(HostGroupRows(), 0);
  EXPECT_TRUE(log_.Contains("create host group: storage failed: targetcli save config failed"));
  // Absence cannot be polled for, so the test gives a wrongly sent event time to arrive. The check
  // covers all rounds above, since the recorder is not cleared between them.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(recorder_->Messages(), IsEmpty());
}

TEST_F(HostGroupTest, AFailedCommitIsUndoneAndReportsNothing) {
  db().Exec(R"(CREATE FUNCTION refuse_targets() RETURNS trigger LANGUAGE plpgsql AS $$
               BEGIN RAISE EXCEPTION 'commit refused'; END $$)");
  // INITIALLY DEFERRED moves the exception from the INSERT to the COMMIT. All statements and
  // target commands succeed first, and only then does the transaction fail, which is the point
  // this test needs to reach.
  db().Exec("CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON iscsi_targets DEFERRABLE INITIALLY DEFERRED "
            "FOR EACH ROW EXECUTE FUNCTION refuse_targets()");
  const Uuid a = AddLUN("a");
  try {
    service_->CreateHostGroup(vask::ctx::Background(), Options({a}));
    FAIL() << "committed";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("db commit failed"));
    EXPECT_THAT(e.what(), HasSubstr("commit refused"));
  }
  auto lines = cli_->Lines();
  ASSERT_GE(lines.size(), 2u);
  // The database discards its rows by itself when the commit fails, but the target must be taken
  // down by command, and that result saved.
  EXPECT_EQ(lines[lines.size() - 2], std::string("DeleteTarget ") + kIQN);
  EXPECT_EQ(lines.back(), "SaveConfig");
  EXPECT_EQ(HostGroupRows(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(recorder_->Messages(), IsEmpty());
  EXPECT_THAT(recorder_->Legacy(), IsEmpty());
}

TEST_F(HostGroupTest, ReadsNameInterfacesByTheirAddressAndDeleteTakesTheRowsWithIt) {
  auto o = Options({AddLUN("a")});
  // eth0 leaves its port unset and eth1 gives it explicitly; both are valid in one request.
  o.interfaces = {{.interface_name = "eth0"}, {.interface_name = "eth1", .port = 3260}};
  HostGroup g = service_->CreateHostGroup(vask::ctx::Background(), o);
  // eth1's address moves away: the portal stays, without a name.
  db().Exec("UPDATE iscsi_target_portals SET ip_address = '10.9.9.9' WHERE ip_address = '10.0.1.5'");
  auto all = service_->ListHostGroups(vask::ctx::Background());
  // The default group is part of the list and comes first, so the group made here is at index 1.
  ASSERT_EQ(all.size(), 2u);  // the default group and this one
  EXPECT_EQ(all[0].id.String(), kDefaultHostGroupID);
  ASSERT_EQ(all[1].interfaces.size(), 2u);
  EXPECT_EQ(all[1].interfaces[0].interface_name, "eth0");
  EXPECT_EQ(all[1].interfaces[1].interface_name, "");
  EXPECT_EQ(all[1].interfaces[1].port, 3260);

  try {
    service_->DeleteHostGroup(vask::ctx::Background(), {Uuid::MustParse("00000000-0000-4000-8000-000000000001"), {}});
    ADD_FAILURE() << "deleted";
  } catch (const Error& e) {
    // One error answers to both the specific and the general code, so callers may test for either.
    EXPECT_TRUE(vask::errors::HasCode(e, kErrHostGroupNotFound));
    EXPECT_TRUE(vask::errors::HasCode(e, kErrNotFound));
  }
  // One created and one mapped event belong to the creation. Waiting for both here means that the
  // third message awaited below can only come from the delete.
  ASSERT_TRUE(WaitMessages(2));
  cli_->Clear();
  service_->DeleteHostGroup(vask::ctx::Background(), {g.id, {"", ""}});
  EXPECT_THAT(cli_->Lines(), ElementsAre(std::string("DeleteTarget ") + kIQN, "SaveConfig"));
  EXPECT_EQ(HostGroupRows(), 0);
  EXPECT_EQ(Count("iscsi_luns"), 1);  // the LUN stays
  ASSERT_TRUE(WaitMessages(3));
  auto messages = recorder_->Messages();
  // Searched by type instead of taken by position, so the test does not depend on the order of
  // arrival.
  auto deleted = std::find_if(messages.begin(), messages.end(),
                              [](const auto& m) { return m.find("HostGroupDeletedV1") != std::string::npos; });
  ASSERT_NE(deleted, messages.end());
  // Without an acting user: empty name and an empty id in performedBy.
  EXPECT_THAT(*deleted, HasSubstr("data { hostGroup: \"storage\" }"));
  EXPECT_THAT(*deleted, HasSubstr("performedBy { }"));
}

TEST_F(HostGroupTest, WhileAnotherChangeHoldsTheLockACreateAnswersBusy) {
  // Taken on the test's own thread. If the create waited for the lock instead of answering at
  // once, this test would hang, because held() is only called afterwards.
  ReleaseFn held = service_->AcquireOpLockBlocking(vask::ctx::Background());
  try {
    service_->CreateHostGroup(vask::ctx::Background(), Options());
    ADD_FAILURE() << "created";
  } catch (const Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrISCSIBusy));
  }
  held();
  EXPECT_THAT(cli_->Lines(), IsEmpty());
}

// Calls the mapping methods below the public create and update calls. Each test therefore opens
// the transaction itself and passes in the target model and, where wanted, an undo list.
class MappingTest : public HostGroupTest {
 protected:
  // A target with three ACLs and the given LUNs at the given indexes.
  model::ISCSITarget MakeTarget(const std::vector<std::pair<int, Uuid>>& luns) {
    auto o = Options();
    o.initiators.push_back({"iqn.2024-01.a.b:host-c", "linux"});
    HostGroup g = service_->CreateHostGroup(vask::ctx::Background(), o);
    for (const auto& [index, id] : luns) {
      // Creation numbers LUNs from 1 without gaps, so the rows are written directly to get layouts
      // such as 1, 2, 4. No target command accompanies them.
      db().Exec("INSERT INTO iscsi_target_luns (target_id, lun_id, logical_index) VALUES ($1, $2, $3)",
                {g.id.String(), id.String(), index});
    }
    cli_->Clear();
    // Read again after the inserts, so that the model's LUN list contains them.
    return Target(g.id);
  }
};

TEST_F(MappingTest, NewMappingsFillTheLowestFreeIndexInTheTargetAndAllACLs) {
  const Uuid a = AddLUN("a"), b = AddLUN("b"), c = AddLUN("c"), d = AddLUN("d"), e = AddLUN("e");
  // Indexes 1, 2 and 4 are taken. The first new LUN, d, fills the gap at 3, and e then gets 5.
  auto t = MakeTarget({{1, a}, {2, b}, {4, c}});
  RollbackManager undo(log_.Logger());
  db().Transaction([&](vask::database::Executor& tx) { service_->MapLUNsToTarget(vask::ctx::Background(), tx, t, &undo, {d, e}); });
  EXPECT_THAT(Mappings(t.id), ElementsAre("1 " + a.String(), "2 " + b.String(), "3 " + d.String(), "4 " + c.String(),
                                          "5 " + e.String()));
  auto lines = cli_->Lines();
  // Two new LUNs in three ACLs make six ACL mappings; the LUNs already present are not mapped
  // again.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("MapLUNToACL", 0) == 0; }), 6);
  EXPECT_EQ(lines[0], std::string("MapLUN ") + kIQN + " 3 " + d.String());
  // The undo list takes both target mappings back, last first.
  cli_->Clear();
  // The transaction has already committed, so this looks at the target side only. The ACL mappings
  // have no undo command of their own; one UnmapLUN per LUN is all that runs.
  undo.Rollback();
  EXPECT_THAT(cli_->Lines(), ElementsAre(std::string("UnmapLUN ") + kIQN + " 5", std::string("UnmapLUN ") + kIQN + " 3"));
}

TEST_F(MappingTest, AFullTargetRefusesAFurtherMapping) {
  auto t = MakeTarget({});
  const Uuid a = AddLUN("a");
  // One LUN is enough to occupy all 255 indexes, since the table accepts it repeatedly under
  // different ones. The model t was loaded before these rows existed, so the refusal has to come
  // from the stored rows and not from t.luns.
  db().Exec("INSERT INTO iscsi_target_luns (target_id, lun_id, logical_index) SELECT $1, $2, i FROM "
            "generate_series(1, 255) AS i",
            {t.id.String(), a.String()});
  try {
    db().Transaction([&](vask::database::Executor& tx) {
      service_->MapLUNsToTarget(vask::ctx::Background(), tx, t, nullptr, {AddLUN("b")});
    });
    ADD_FAILURE() << "mapped";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("all logical indexes (1-255) are in use for target " + t.id.String()));
  }
  EXPECT_THAT(cli_->Lines(), IsEmpty());
}

TEST_F(MappingTest, UpdatingTheListAddsBeforeItRemovesAndChecksEveryNewID) {
  const Uuid a = AddLUN("a"), b = AddLUN("b");
  auto t = MakeTarget({{1, a}});
  // t is captured by reference because the method also updates the model, which is checked below.
  // The null undo list is accepted: commands run without being noted for a rollback.
  auto update = [&](std::vector<Uuid> wanted) {
    db().Transaction([&](vask::database::Executor& tx) {
      service_->UpdateHostGroupLUNsOnly(vask::ctx::Background(), tx, t, wanted, nullptr);
    });
  };
  // An unknown id changes nothing.
  const Uuid ghost = Uuid::MustParse("00000000-0000-4000-8000-0000000000ff");
  try {
    // b is a valid LUN and stands first, yet it is not mapped either: the whole list is checked
    // before the first command.
    update({b, ghost});
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrUnknownLUNIDs));
    EXPECT_EQ(std::string(e.what()), "unknown LUN ids: [" + ghost.String() + "]");
  }
  EXPECT_THAT(cli_->Lines(), IsEmpty());
  // The same list: nothing runs.
  update({a});
  EXPECT_THAT(cli_->Lines(), IsEmpty());
  // A replaced by B: B goes to 2 before A leaves 1.
  update({b, b});
  EXPECT_THAT(Mappings(t.id), ElementsAre("2 " + b.String()));
  auto lines = cli_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::string("MapLUN ") + kIQN + " 2 " + b.String());
  EXPECT_EQ(lines.back(), std::string("UnmapLUN ") + kIQN + " 1");
  // The caller's model has been brought up to date as well, with a gone and b at its new index.
  ASSERT_EQ(t.luns.size(), 1u);
  EXPECT_EQ(t.luns[0].logical_index, 2);
  // An empty list removes every mapping.
  update({});
  EXPECT_THAT(Mappings(t.id), IsEmpty());
}

// Exercises UpdateHostGroup on an enabled group. A test notes the message count first and then
// uses NewMessages() to see only what its own change sent.
class UpdateTest : public HostGroupTest {
 protected:
  // An enabled group on eth0 with initiator A and the given LUNs at 1, 2, ...
  HostGroup Make(std::vector<Uuid> luns = {}) {
    auto o = Options(std::move(luns));
    o.initiators = {{kIniA, "linux"}};
    o.enabled = true;
    HostGroup g = service_->CreateHostGroup(vask::ctx::Background(), o);
    // Waits for the created event and one per LUN, so that none of them arrives late and is
    // counted as part of the update. EXPECT is used because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(WaitMessages(1 + o.lun_ids.size()));
    cli_->Clear();
    return g;
  }
  // Waits a fixed time instead of polling, so that unwanted extra messages are caught too. before
  // must be an earlier size of the same list; it marks where the new part starts.
  std::vector<std::string> NewMessages(std::size_t before) {
    std::this_thread::sleep_for(300ms);
    auto m = recorder_->Messages();
    return std::vector<std::string>(m.begin() + static_cast<std::ptrdiff_t>(before), m.end());
  }
};

TEST_F(UpdateTest, ANameOrAnUnchangedStateTouchesOnlyTheRowAndReportsNothing) {
  HostGroup g = Make();
  const auto before = recorder_->Messages().size();
  UpdateHostGroupOptions o;
  // Only the fields that are set take part in an update; the IQN and the state stay as they were.
  o.name = "renamed";
  HostGroup r = service_->UpdateHostGroup(vask::ctx::Background(), g.id, o);
  EXPECT_EQ(r.name, "renamed");
  EXPECT_EQ(r.target_iqn, kIQN);
  UpdateHostGroupOptions same;
  same.enabled = true;
  service_->UpdateHostGroup(vask::ctx::Background(), g.id, same);
  // One SaveConfig for each of the two updates: the configuration is saved even when no target
  // command was needed.
  EXPECT_THAT(cli_->Lines(), ElementsAre("SaveConfig", "SaveConfig"));
  EXPECT_THAT(NewMessages(before), IsEmpty());
  // A name another group has is refused and nothing changes.
  auto other = Options();
  other.name = "other";
  other.target_iqn = "iqn.2024-01.com.example:other";
  service_->CreateHostGroup(vask::ctx::Background(), other);
  // Reuses the options from the first rename, so the name is again the only field set.
  o.name = "other";
  try {
    service_->UpdateHostGroup(vask::ctx::Background(), g.id, o);
    ADD_FAILURE() << "renamed";
  } catch (const Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrNameAlreadyExists)) << e.what();
    EXPECT_EQ(std::string(e.what()), "host group name already exists: other");
  }
  EXPECT_EQ(Target(g.id).name, "renamed");
}

TEST_F(UpdateTest, DisablingReportsBothFormsAndEnablingOnlyTheNewOne) {
  HostGroup g = Make();
  auto before = recorder_->Messages().size();
  UpdateHostGroupOptions off;
  off.enabled = false;
  service_->UpdateHostGroup(vask::ctx::Background(), g.id, off);
  EXPECT_THAT(cli_->Lines(), ElementsAre(std::string("DisableTarget ") + kIQN, "SaveConfig"));
  auto m = NewMessages(before);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0], HasSubstr("HostGroupDisabledV1"));
  // The creation's and the change's older form are each sent on their own,
  // so either may arrive first.
  ASSERT_TRUE(Eventually([&] { return recorder_->Legacy().size() == 2; }, 10s));
  EXPECT_THAT(recorder_->Legacy(), UnorderedElementsAre("iscsiHostGroupCreated", "iscsiHostGroupDisabled"));
  before = recorder_->Messages().size();
  UpdateHostGroupOptions on;
  on.enabled = true;
  service_->UpdateHostGroup(vask::ctx::Background(), g.id, on);
  m = NewMessages(before);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0], HasSubstr("HostGroupEnabledV1"));
  // NewMessages() has already waited, so an older form for the enabling would have had time to
  // arrive. The count stays at the two from creation and disabling.
  EXPECT_EQ(recorder_->Legacy().size(), 2u);
  EXPECT_TRUE(Target(g.id).enabled);
}

TEST_F(UpdateTest, InterfacesAndInitiatorsChangeOnlyWhatDiffers) {
  const Uuid a = AddLUN("lun-a"), b = AddLUN("lun-b");
  HostGroup g = Make({a, b});
  const std::string I = kIQN;
  // The same interface: no portal changes.
  UpdateHostGroupOptions same;
  // Gives no port, yet it matches the stored portal on 3260: the comparison is made after the
  // default is filled in.
  same.interfaces = std::vector<NetworkInterface>{{.interface_name = "eth0"}};
  service_->UpdateHostGroup(vask::ctx::Background(), g.id, same);
  EXPECT_THAT(cli_->Lines(), ElementsAre("SaveConfig"));
  // A new initiator gets both LUNs at their indexes; an OS type change
  // touches only the row.
  cli_->Clear();
  UpdateHostGroupOptions inis;
  // A stays in the list with another OS type and causes no command. Only B, which is new, gets an
  // ACL and the LUN mappings.
  inis.initiators = std::vector<HostInitiator>{{kIniA, "windows"}, {kIniB, "linux"}};
  HostGroup r = service_->UpdateHostGroup(vask::ctx::Background(), g.id, inis);
  EXPECT_THAT(cli_->Lines(), ElementsAre("CreateACL " + I + " " + kIniB, "MapLUNToACL " + I + " " + kIniB + " 1 " + a.String(),
                                         "MapLUNToACL " + I + " " + kIniB + " 2 " + b.String(), "SaveConfig"));
  ASSERT_EQ(r.initiators.size(), 2u);
  EXPECT_EQ(r.initiators[0], (HostInitiator{kIniA, "windows"}));
  // Moving to eth1 fails at the new portal: the removed one comes back.
  cli_->Clear();
  // The full line is given so that only the new portal fails. The bare name CreatePortal would
  // also hit the undo step that creates the old portal again.
  cli_->fail = "CreatePortal " + I + " 10.0.1.5:3260";
  UpdateHostGroupOptions move;
  move.interfaces = std::vector<NetworkInterface>{{.interface_name = "eth1"}};
  EXPECT_THROW(service_->UpdateHostGroup(vask::ctx::Background(), g.id, move), Error);
  EXPECT_THAT(cli_->Lines(), ElementsAre("DeletePortal " + I + " 10.0.0.5:3260", "CreatePortal " + I + " 10.0.1.5:3260",
                                         "CreatePortal " + I + " 10.0.0.5:3260", "SaveConfig"));
  // The stored portal is still the old one, so the rows and the target agree after the failure.
  EXPECT_EQ(service_->GetHostGroup(vask::ctx::Background(), g.id).interfaces.at(0).ip, "10.0.0.5");
}

TEST_F(UpdateTest, ANewIQNRebuildsTheTargetKeepingIndexesAndDeletesTheOldOneLast) {
  const Uuid a = AddLUN("lun-a"), b = AddLUN("lun-b"), c = AddLUN("lun-c");
  HostGroup g = Make({a, b});
  const auto before = recorder_->Messages().size();
  const std::string O = kIQN, N = "iqn.2024-01.com.example:new";
  UpdateHostGroupOptions o;
  o.target_iqn = "IQN.2024-01.com.example:NEW";  // lower-cased
  HostGroup r = service_->UpdateHostGroup(vask::ctx::Background(), g.id, o);
  EXPECT_EQ(r.target_iqn, N);
  auto lines = cli_->Lines();
  ASSERT_GE(lines.size(), 4u);
  // The old target is disabled first but still exists while the new one is built. It is deleted
  // only after the new one has been enabled, just before the save.
  EXPECT_EQ(lines[0], "DisableTarget " + O);
  EXPECT_EQ(lines[1], "CreateTarget " + N);
  EXPECT_THAT(lines, ::testing::Contains("MapLUN " + N + " 1 " + a.String()));
  EXPECT_THAT(lines, ::testing::Contains("MapLUN " + N + " 2 " + b.String()));
  EXPECT_THAT(lines, ::testing::Contains("MapLUNToACL " + N + " " + kIniA + " 2 " + b.String()));
  EXPECT_EQ(lines[lines.size() - 3], "EnableTarget " + N);
  EXPECT_EQ(lines[lines.size() - 2], "DeleteTarget " + O);
  EXPECT_EQ(lines.back(), "SaveConfig");
  EXPECT_THAT(NewMessages(before), IsEmpty()) << "no LUN list, no LUN events";

  // Again with a list that drops a and adds c: c takes the free index 1,
  // and the events say c mapped, then a unmapped.
  cli_->Clear();
  UpdateHostGroupOptions swap;
  // The first IQN can be used again because its target was deleted by the update above.
  swap.target_iqn = O;
  swap.lun_ids = std::vector<Uuid>{b, c};
  r = service_->UpdateHostGroup(vask::ctx::Background(), g.id, swap);
  // b keeps index 2 through the rebuild. Index 1 is free for c because a is not carried over to
  // the new target; in an update of the LUN list alone, a would still hold it while c was placed.
  EXPECT_THAT(Mappings(g.id), ElementsAre("1 " + c.String(), "2 " + b.String()));
  // The returned list follows the request, b before c, although c has the lower index.
  EXPECT_THAT(r.lun_ids, ElementsAre(b, c));
  // before was taken ahead of the first IQN change. That one sent nothing, so the two messages
  // from there on both belong to this update.
  ASSERT_TRUE(WaitMessages(before + 2));
  auto m = NewMessages(before);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_THAT(m[0], HasSubstr("LunMappedToHostGroupV1 data { lun: \"lun-c\""));
  EXPECT_THAT(m[1], HasSubstr("LunUnmappedFromHostGroupV1 data { lun: \"lun-a\""));

  // The IQN of another group is refused before any change: the old target
  // stays enabled.
  auto other = Options();
  other.name = "other";
  other.target_iqn = "iqn.2024-01.com.example:other";
  service_->CreateHostGroup(vask::ctx::Background(), other);
  cli_->Clear();
  UpdateHostGroupOptions taken;
  taken.target_iqn = "iqn.2024-01.com.example:other";
  EXPECT_THROW(service_->UpdateHostGroup(vask::ctx::Background(), g.id, taken), Error);
  // Not even DisableTarget ran, so the IQN is compared with the other groups before the rebuild
  // starts.
  EXPECT_THAT(cli_->Lines(), IsEmpty());
  EXPECT_EQ(Target(g.id).iqn, O);
}

// Below 1000 the number is printed in GB; from 1000 on it is divided by 1000 and shown with two
// decimals. Only ".00" is dropped: 1005 becomes 1.00 and then "1 TB", 12000 becomes "12 TB", while
// 1100 keeps its zero as "1.10 TB".
TEST(FormatLunSize, CutsOnlyATrailingDoubleZero) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 GB"},       {50, "50 GB"},      {999, "999 GB"},     {1000, "1 TB"},   {1005, "1 TB"},
      {1100, "1.10 TB"}, {1250, "1.25 TB"},  {1500, "1.50 TB"},   {2500, "2.50 TB"}, {12000, "12 TB"}};
  for (const auto& [gb, text] : cases) EXPECT_EQ(FormatLunSize(gb), text) << gb;
}

}  // namespace
}  // namespace sundrel::iscsi

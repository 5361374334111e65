// The NFS service, its exports and its settings through the real daemon
// client against the stand-in daemon, over a migrated throwaway database.

#include "internal/service/nfs/service.h"
#include "internal/service/nfs/testing_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/model/system/service.h"
#include "internal/shareddriveevent/event.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdpath/service_path.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::service::nfs {
namespace {

using testing::Conn;
using testing::Share;

namespace fs = std::filesystem;
namespace db = vask::database;
namespace pb = sundrel::zdc;
namespace zdcd = sundrel::platform::zdcd;
using json = nlohmann::json;
using sundrel::platform::testing::Eventually;

// Fixture for the tests that need the whole chain. A call on service_ or exports_ goes through
// zdc_ and a Unix socket to daemon_, so one call can be checked in three places: the database
// rows, the daemon's State() and Requests(), and the events in recorder_.
class NFSTest : public db::testing::DatabaseTest {
 protected:
  // Builds from the bottom up: the directories, then the daemon on its socket, the client for that
  // socket, the exports that use the client, and last the service that uses the exports.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here. Returning early leaves the pointers null and dir_ empty, which TearDown copes
    // with.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);

    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/nfs-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "srv");
    // Every drive gets the same volume path, dir_/srv, which is the root_path the saving test
    // expects. The pool callback returns "pool-1", the same pool that Drive() stores in its rows.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewConstantVolumeServicePaths((dir_ / "srv").string()),
        [] { return std::string("pool-1"); }));

    zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    // canonical throws when the path does not exist, so the root directory has to be created
    // before this line.
    opts.root = fs::canonical(dir_ / "root").string();
    daemon_ = std::make_unique<zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts.socket_path);

    recorder_ = std::make_shared<testing::Recorder>();
    center_ = std::make_shared<eventcenter::EventCenter>(recorder_);
    recorder_handle_ = center_->Attach(recorder_);
    exports_ = std::make_shared<Exports>(handle(), *zdc_, paths_, center_, log_.Logger());
    // The null function means no lookup of the test's own. The host-name tests build a second
    // service with their own resolver instead.
    service_ = MakeService(nullptr);

    ada_.id = model::Uuid::MustParse("5a1e0c2e-3d4b-4f6a-8b9c-0d1e2f3a4b5c");
    ada_.first_name = "Ada";
    ada_.last_name = "Lovelace";
  }

  // Takes things down in the reverse order of SetUp. service_ shares ownership of the exports, so
  // it goes first; the exports were built on *zdc_, so the client must still exist until they are
  // gone. The base comes last because the objects above were given its database handle.
  void TearDown() override {
    service_.reset();
    exports_.reset();
    zdc_.reset();
    daemon_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown. The check
    // matters when SetUp stopped before the directory was made.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  // A service made here shares the exports, client, event center and log with service_, and
  // differs only in its resolver. The notify callback captures the fixture, so the service must
  // not outlive it.
  std::shared_ptr<NFSService> MakeService(ResolveFunc resolve) {
    return std::make_shared<NFSService>(Deps{.db = handle(),
                                             .zdc = *zdc_,
                                             .center = center_,
                                             .notify_enabled = [this] { ++notified_; },
                                             .exports = exports_,
                                             .logger = log_.Logger(),
                                             .resolve = std::move(resolve)});
  }

  // Inserts the row directly, without any drive event, so nothing is exported until a test saves
  // settings or rebuilds. The status is free to choose, which lets a test start with a deactivated
  // drive.
  model::Uuid Drive(const std::string& name, const std::string& status = "active") {
    model::Uuid id = model::Uuid::NewRandom();
    db().Exec("INSERT INTO shared_drives (id, name, status, storage_pool_id) VALUES ($1::uuid, $2, $3, 'pool-1')",
              {id.String(), name, status});
    return id;
  }


  // The exports the stand-in holds: drive name -> "client:ro|rw:squash" items.
  std::map<std::string, std::vector<std::string>> Exported() {
    // A missing "nfs" or "exports" key reads as an empty list, so a daemon that was reset gives an
    // empty map and not an exception.
    std::map<std::string, std::vector<std::string>> out;
    const json state = daemon_->State();
    const json list = state.value("nfs", json::object()).value("exports", json::array());
    for (const auto& c : list) {
      // The entry is created before its clients are read, so a drive exported with no clients
      // still shows up. An empty map therefore means there is no export at all.
      auto& items = out[c.value("name", "")];
      for (const auto& cl : c.value("clients", json::array())) {
        std::string squash = cl.value("no_root_squash", false) ? "no_root_squash"
                             : cl.value("all_squash", false)
                                 ? fmt::format("all_squash={}/{}", cl.value("anon_uid", 0), cl.value("anon_gid", 0))
                                 : "?";
        items.push_back(cl.value("hostname", "") + ":" + (cl.value("readonly", false) ? "ro" : "rw") + ":" + squash);
      }
    }
    return out;
  }

  std::string Unit() { return daemon_->State()["units"]["nfs-server"].get<std::string>(); }

  // Members are destroyed in reverse order of declaration, so the log capture, declared first,
  // outlives the objects that were given its logger.
  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  zdpath::ServicePaths paths_;  // outlives the exports
  std::unique_ptr<zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  std::shared_ptr<testing::Recorder> recorder_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  vask::observer::hooks::Handle recorder_handle_;
  std::shared_ptr<Exports> exports_;
  std::shared_ptr<NFSService> service_;
  // Atomic because the service's callback bumps it and the test reads it, whatever thread the
  // callback runs on.
  std::atomic<int> notified_{0};
  // The user on whose behalf the tests act. Her id tells her from the empty NosUser that stands
  // for the system, and her names must show up in the event text.
  model::NosUser ada_;
};

// --- The service -------------------------------------------------------------

TEST_F(NFSTest, NoRowReadsOffAndSwitchesAnActiveUnitOff) {
  // The row exists after SetUp, so it has to be removed to see what a read returns without one.
  db().Exec("DELETE FROM services WHERE id = $1::uuid", {std::string(kServiceRowID)});
  daemon_->SetServiceState("nfs-server", "active");
  // This read has a side effect: with no row the service counts as off, so the active unit is
  // switched to inactive. The id and name are still filled in, although nothing is stored.
  model::Service row = service_->Settings();
  EXPECT_EQ(row.id.String(), kServiceRowID);
  EXPECT_EQ(row.name, "nfs");
  EXPECT_FALSE(row.enable);
  EXPECT_EQ(Unit(), "inactive");
  EXPECT_FALSE(service_->IsActivated());
  EXPECT_EQ(db().Query("SELECT 1 FROM services WHERE name = 'nfs'").Size(), 0u) << "a read stores no row";
}

TEST_F(NFSTest, AnUnsettledUnitIsCorrectedOnEveryRead) {
  for (int i = 0; i < 2; ++i) {
    // "activating" is neither on nor off. It is set again in each round because the read before
    // has corrected it, and the requests are cleared so that each round counts its own
    // deactivation. The second round shows that the correction is not made just once.
    daemon_->SetServiceState("nfs-server", "activating");
    daemon_->ClearRequests();
    EXPECT_FALSE(service_->IsActivated());
    int offs = 0;
    for (const auto& r : daemon_->Requests()) offs += r.op() == pb::OP_NFS_DEACTIVATE;
    EXPECT_EQ(offs, 1);
  }
}

TEST_F(NFSTest, ActivateStoresSwitchesNotifiesAndReports) {
  service_->Activate(ada_);
  service_->WaitReports();
  EXPECT_TRUE(service_->IsActivated());
  EXPECT_EQ(Unit(), "active");
  EXPECT_EQ(notified_.load(), 1);
  // The event and its legacy twin are recorded one after the other.
  ASSERT_TRUE(Eventually([&] {
    return recorder_->Count("NFSConnectivityEnabledV1") == 1 && !recorder_->Legacy().empty();
  }));
  // The ASSERT above ends the test when no event has arrived, so there is a first message to index
  // here.
  EXPECT_NE(recorder_->Messages()[0].find("Ada Lovelace"), std::string::npos);
  EXPECT_EQ(recorder_->Legacy(), std::vector<std::string>{"nfsConnectivityEnabled"});

  service_->Deactivate(ada_);
  service_->WaitReports();
  EXPECT_FALSE(service_->IsActivated());
  EXPECT_EQ(Unit(), "inactive");
  EXPECT_EQ(notified_.load(), 1) << "deactivation sends no notification";
  EXPECT_TRUE(Eventually([&] { return recorder_->Count("NFSConnectivityDisabledV1") == 1; }));
}

TEST_F(NFSTest, ADaemonRefusalWritesNothingAndReportsNothing) {
  // The daemon answers the activation with an error. The stored row must then still say disabled,
  // or the database and the unit would disagree.
  daemon_->SetFault(pb::OP_NFS_ACTIVATE, zdcd::Fault{.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  EXPECT_THROW(service_->Activate(ada_), vask::errors::Error);
  // Waits for pending reports first, so that the empty message list below means none was made and
  // not that one is still on its way.
  service_->WaitReports();
  EXPECT_FALSE(db().MustQueryRow("SELECT enable FROM services WHERE name = 'nfs'").Get<bool>(0));
  EXPECT_EQ(notified_.load(), 0);
  EXPECT_TRUE(recorder_->Messages().empty());
  EXPECT_TRUE(log_.Contains("failed to activate nfs: failed to activate nfs"));
}

TEST_F(NFSTest, TheSystemActingWithoutAUserIsNotifiedButNotReported) {
  // A user without an id stands for the system. The notification does not depend on the user, but
  // the event does.
  service_->Activate(model::NosUser{});
  service_->WaitReports();
  EXPECT_EQ(notified_.load(), 1);
  // There is nothing to wait for when no event is expected, so a stray one is given a moment to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(recorder_->Messages().empty());

  service_->ActivateWithoutStorage();  // only the row
  EXPECT_EQ(notified_.load(), 1);
}

TEST_F(NFSTest, EnsureStateExportsOnlyWhileOn) {
  model::Uuid team = Drive("team");
  // The save sends the exports even though the service is off. That is why the daemon is reset
  // next: whatever it holds after EnsureState can then only come from EnsureState.
  service_->UpdateAdvancedSettings(ada_, {{Conn("10.0.0.5", {Share(team, "rw")})}});
  daemon_->Reset();  // the daemon forgot its exports
  service_->EnsureState();
  EXPECT_TRUE(Exported().empty()) << "off: the exports are not touched";
  service_->Activate(ada_);
  // Reset again, so that exports sent by Activate cannot be mistaken for the work of EnsureState.
  daemon_->Reset();
  service_->EnsureState();
  EXPECT_EQ(Exported()["team"], std::vector<std::string>{"10.0.0.5:rw:all_squash=977/988"});
}

// --- Conversion --------------------------------------------------------------

TEST(NFSConvertTest, ClientEntriesFollowPermissionAndSquash) {
  // Only the exact lower-case "rw" grants writing; "RW" and an empty permission fall back to
  // read-only. Clients are squashed to the anonymous ids unless noRootSquash is set, which turns
  // all_squash off.
  struct Case {
    std::string options;
    bool readonly, all_squash, no_root_squash, async;
  } cases[] = {
      {R"({"permission":"ro","async":false})", true, true, false, false},
      {R"({"permission":"rw","async":true})", false, true, false, true},
      {R"({"permission":"RW","async":false})", true, true, false, false},
      {R"({"permission":"","async":false})", true, true, false, false},
      {R"({"permission":"rw","async":false,"noRootSquash":true})", false, false, true, false},
  };
  // Two different non-zero ids, so that swapped or unset ones would show.
  const SquashIDs ids{.anon_uid = 977, .anon_gid = 988};
  for (const auto& c : cases) {
    model::NFSSharedDriveRule rule;
    rule.client = "10.0.0.1";
    rule.options = c.options;
    client::NFSExportClient e = ConvertToNFSExportClient(rule, ids);
    EXPECT_EQ(e.readonly, c.readonly) << c.options;
    EXPECT_EQ(e.all_squash, c.all_squash) << c.options;
    EXPECT_EQ(e.no_root_squash, c.no_root_squash) << c.options;
    EXPECT_EQ(e.async, c.async) << c.options;
    EXPECT_TRUE(e.no_subtree_check && e.crossmnt);
    // The ids belong to all_squash. For a client that keeps its root user both must stay zero,
    // even though 977 and 988 were passed in.
    if (c.all_squash) {
      EXPECT_EQ(e.anon_uid, 977u);
      EXPECT_EQ(e.anon_gid, 988u);
    } else {
      EXPECT_FALSE(e.anon_uid || e.anon_gid);
    }
  }
  // Options that do not parse are an error. They do not fall back to defaults as an unknown
  // permission does.
  model::NFSSharedDriveRule bad;
  bad.options = "{not json";
  EXPECT_THROW(ConvertToNFSExportClient(bad, ids), vask::errors::Error);
}

TEST(NFSConvertTest, RulesOfOneDriveFormOneConfigurationAndUncheckedNamesNeverReachIt) {
  vask::logger::testing::LogCapture log;
  // The pool callback returns an empty string here, so the "pool-1" in the expected root path can
  // only come from the rule's own storage_pool_id.
  const zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths("/vol"), [] { return std::string(); }));
  // Builds a rule joined with its drive row. The same id goes into the rule and the drive, as it
  // would when the drive exists; the orphan below then clears the drive's side.
  auto rule = [](const model::Uuid& drive, std::string name, std::string client) {
    RuleWithDrive r;
    r.rule.shared_drive_id = drive;
    r.rule.client = std::move(client);
    r.rule.options = R"({"permission":"rw","async":false})";
    r.drive_id = drive;
    r.drive_name = std::move(name);
    r.storage_pool_id = "pool-1";
    return r;
  };
  const model::Uuid a = model::Uuid::MustParse("00000000-0000-4000-8000-00000000000a");
  const model::Uuid b = model::Uuid::MustParse("00000000-0000-4000-8000-00000000000b");
  RuleWithDrive orphan = rule(b, "", "10.0.0.9");
  orphan.drive_id.reset();  // no drive row
  auto configs = ConvertToNFSExportConfigs(
      {rule(a, "team", "10.0.0.1"), rule(a, "team", "*"), rule(a, "team", "client-b.lan"), orphan,
       rule(b, "media", "host(rw)"), rule(b, "media", "10.0.0.2")},
      SquashIDs{}, paths, log.Logger());
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].name, "team");
  ASSERT_EQ(configs[0].clients.size(), 2u);
  EXPECT_EQ(configs[0].clients[0].hostname, "10.0.0.1");
  EXPECT_EQ(configs[0].clients[1].hostname, "client-b.lan");
  EXPECT_EQ(configs[0].type, client::NFSExportDriveType::kShared);
  EXPECT_EQ(configs[0].id, a.String());
  EXPECT_EQ(configs[0].root_path, "/vol/pool-1/.srv/.sundrel");
  EXPECT_EQ(configs[1].name, "media");
  ASSERT_EQ(configs[1].clients.size(), 1u);
  EXPECT_EQ(configs[1].clients[0].hostname, "10.0.0.2");
  EXPECT_EQ(log.Count("not an IP address or host name"), 2);
  EXPECT_TRUE(ConvertToNFSExportConfigs({}, SquashIDs{}, paths, log.Logger()).empty());
}

TEST(NFSConvertTest, ResolveFailuresAreReadFromEveryLine) {
  client::NFSExportfsResult r;
  r.exit_code = 1;
  // The phrase is found in any letter case and after any prefix, and the name ends at the next
  // blank, so the third line gives "alpha.example" and not "alpha.example now". The
  // unknown-keyword line is ignored, and the last line names nobody, so it adds no empty entry.
  r.output =
      "exportfs: Failed to resolve zeta.example\n"
      "exportfs: /etc/exports.d/x:1: unknown keyword \"bogus\"\n"
      "FAILED TO RESOLVE alpha.example now\n"
      "exportfs: failed to resolve \n";
  EXPECT_EQ(ParseExportfsResult(r), (std::set<std::string>{"alpha.example", "zeta.example"}));
  EXPECT_TRUE(ParseExportfsResult({}).empty());
}

TEST(NFSConvertTest, OnlyAddressesAndHostNamesAreExportable) {
  for (const char* ok : {"10.0.0.5", "::1", "client-a.lan", "nosuch.invalid"}) EXPECT_TRUE(IsExportableClient(ok)) << ok;
  // Wildcards, networks, netgroups and names with options are refused, as are blanks and
  // underscores. The last name holds a line break: repeated in exportfs output, its second half
  // would read to ParseExportfsResult as a failure of y.
  for (const char* bad : {"*", "10.0.0.0/8", "host(rw)", "a b", "", "a_b", "@netgroup", "x\nfailed to resolve y"}) {
    EXPECT_FALSE(IsExportableClient(bad)) << bad;
  }
}

// --- Saving and rebuilding ---------------------------------------------------

TEST_F(NFSTest, SavingTwoClientsOnTwoDrivesExportsEachDrivesDataWithTheSquashItAsks) {
  model::Uuid team = Drive("team"), media = Drive("media");
  IsolationChange change = service_->UpdateAdvancedSettings(
      ada_, {{Conn("10.0.0.5", {Share(team, "rw"), Share(media, "ro")}),
              Conn("10.0.0.6", {Share(media, "rw", /*no_root_squash=*/true)}, /*async=*/true)}});
  service_->WaitReports();
  EXPECT_EQ(change.newly_isolated_drive_ids, std::vector<model::Uuid>{media});
  auto exported = Exported();
  EXPECT_EQ(exported["team"], std::vector<std::string>{"10.0.0.5:rw:all_squash=977/988"});
  EXPECT_EQ(exported["media"], (std::vector<std::string>{"10.0.0.5:ro:all_squash=977/988", "10.0.0.6:rw:no_root_squash"}));
  const json state = daemon_->State();
  for (const auto& c : state["nfs"]["exports"]) {
    EXPECT_EQ(c.value("root_path", ""), (dir_ / "srv").string());
  }
  EXPECT_TRUE(db().MustQueryRow("SELECT nfs_isolated FROM shared_drives WHERE id = $1::uuid", {media.String()}).Get<bool>(0));
  EXPECT_FALSE(db().MustQueryRow("SELECT nfs_isolated FROM shared_drives WHERE id = $1::uuid", {team.String()}).Get<bool>(0));
  ASSERT_TRUE(Eventually([&] { return recorder_->Count("NFSSharedDriveSquashOptionChangedV1") == 1; }));
  // One event covers both new clients.
  EXPECT_TRUE(Eventually([&] { return recorder_->Count("NFSConnectionsAddedV1") == 1; }));

  // The same again: nothing added, removed or newly isolated.
  change = service_->UpdateAdvancedSettings(
      ada_, {{Conn("10.0.0.5", {Share(team, "rw"), Share(media, "ro")}),
              Conn("10.0.0.6", {Share(media, "rw", true)}, true)}});
  service_->WaitReports();
  // Newly isolated is judged against what was stored: media was isolated by the first save, so it
  // is not listed again.
  EXPECT_TRUE(change.newly_isolated_drive_ids.empty());
  // The counts are already at one from the first save, so polling would pass at once. The pause
  // gives a second event time to spoil them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder_->Count("NFSSharedDriveSquashOptionChangedV1"), 1u);
  EXPECT_EQ(recorder_->Count("NFSConnectionsAddedV1"), 1u);

  // Read back, sorted by client, with the drive facts of the getter.
  service_->SetSharedDriveGetter([&] {
    model::SharedDrive d;
    d.basic.id = media;
    d.name = "media";
    return std::vector<model::SharedDrive>{d};
  });
  model::NFSSettings read = service_->GetAdvancedSettings();
  ASSERT_EQ(read.connections.size(), 2u);
  EXPECT_EQ(read.connections[0].client, "10.0.0.5");
  EXPECT_EQ(read.connections[1].client, "10.0.0.6");
  EXPECT_TRUE(read.connections[1].async);
  ASSERT_EQ(read.connections[1].shared_drives.size(), 1u);
  EXPECT_EQ(read.connections[1].shared_drives[0].name, "media");
  EXPECT_EQ(read.connections[1].shared_drives[0].encryption_status, "unencrypted");
  EXPECT_TRUE(read.connections[1].shared_drives[0].no_root_squash);
}

TEST_F(NFSTest, BadSettingsAreRefusedBeforeAnythingIsWritten) {
  model::Uuid team = Drive("team"), locked = Drive("locked");
  db().Exec("INSERT INTO shared_drive_encryptions (id, status, shared_drive_id) VALUES ($1::uuid, 'encrypting', $2::uuid)",
            {model::Uuid::NewRandom().String(), locked.String()});
  // One good save first, so that the comparisons below have an export, a request count and a
  // client row that a bad save could disturb.
  service_->UpdateAdvancedSettings(ada_, {{Conn("10.0.0.5", {Share(team, "ro")})}});
  const auto before = Exported();
  const auto requests = daemon_->Requests().size();
  // Besides bad names and a wrong permission there are a drive listed twice for one client, a
  // client listed twice, and a drive being encrypted. The NUL case passes its length, 8 + 1 + 4 =
  // 13, because a plain literal would end at the NUL. The encrypted drive must stay last, since
  // bad.back() is used below. Its other connection is valid, which shows that one bad entry
  // refuses the whole save.
  std::vector<model::NFSSettings> bad = {
      {{Conn("*", {Share(team, "rw")})}},
      {{Conn("10.0.0.0/8", {Share(team, "rw")})}},
      {{Conn("host(rw)", {Share(team, "rw")})}},
      {{Conn("a b", {Share(team, "rw")})}},
      {{Conn("", {Share(team, "rw")})}},
      // Cut at the NUL, the name would read as the address before it.
      {{Conn(std::string("10.0.0.7\0evil", 13), {Share(team, "rw")})}},
      {{Conn("host\nname", {Share(team, "rw")})}},
      {{Conn("10.0.0.7", {Share(team, "RW")})}},
      {{Conn("10.0.0.7", {Share(team, "rw"), Share(team, "ro")})}},
      {{Conn("10.0.0.7", {Share(team, "rw")}), Conn("10.0.0.7", {Share(team, "ro")})}},
      {{Conn("10.0.0.7", {Share(team, "rw")}), Conn("10.0.0.8", {Share(locked, "ro")})}},
  };
  for (const auto& s : bad) {
    // ADD_FAILURE does not throw, so an accepted setting is recorded and the loop goes on. An
    // exception of another type is not caught and fails the test.
    try {
      service_->UpdateAdvancedSettings(ada_, s);
      ADD_FAILURE() << "accepted " << s.connections[0].client;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
    }
  }
  // The loop has already shown that this setting is refused; here the error must also carry its
  // own code and exact text, so a caller can tell it from other invalid input.
  try {
    service_->UpdateAdvancedSettings(ada_, bad.back());
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrDriveIsEncrypted));
    EXPECT_STREQ(e.what(), "drive is encrypted");
  }
  EXPECT_EQ(Exported(), before);
  EXPECT_EQ(daemon_->Requests().size(), requests) << "nothing was sent";
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM nfs_clients").Get<std::int64_t>(0), 1);
}

// An encryption that has changed a drive's row but not yet committed when
// the save reads it: the save waits for it and refuses the drive, instead
// of exporting a drive that is being encrypted.
TEST_F(NFSTest, ADriveWhoseEncryptionBeginsDuringTheSaveIsRefused) {
  model::Uuid late = Drive("late");
  // The row has to exist and be committed beforehand, because the UPDATE in the thread can only
  // lock a row that is there.
  db().Exec("INSERT INTO shared_drive_encryptions (id, status, shared_drive_id) VALUES ($1::uuid, 'unencrypted', $2::uuid)",
            {model::Uuid::NewRandom().String(), late.String()});
  std::promise<void> locked;
  std::thread encryption([&] {
    handle()->Transaction([&](db::Executor& tx) {
      tx.Exec("UPDATE shared_drive_encryptions SET status = 'encrypting' WHERE shared_drive_id = $1::uuid",
              {late.String()});
      // Signalled after the UPDATE, so the save starts while the changed row is locked and
      // uncommitted. A plain read would still see 'unencrypted' at that point.
      locked.set_value();
      // Keeps the transaction open while the save reaches the row. The commit comes once this
      // callback returns.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
  });
  locked.get_future().wait();
  // The outcome is kept in a flag and checked after the join, because leaving the test with a
  // joinable thread would end the whole process.
  bool refused = false;
  try {
    service_->UpdateAdvancedSettings(ada_, {{Conn("10.0.0.9", {Share(late, "rw")})}});
  } catch (const vask::errors::Error& e) {
    refused = e.Has(kErrDriveIsEncrypted);
  }
  encryption.join();
  EXPECT_TRUE(refused) << "a drive under encryption was saved";
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM nfs_shared_drive_rules").Get<std::int64_t>(0), 0);
  EXPECT_TRUE(Exported().empty());
}

TEST_F(NFSTest, ADeactivatedDriveIsExportedNeitherBySaveNorByRebuild) {
  model::Uuid team = Drive("team"), old = Drive("old", "deactivated");
  service_->UpdateAdvancedSettings(ada_, {{Conn("10.0.0.5", {Share(team, "rw"), Share(old, "rw")})}});
  EXPECT_EQ(Exported().count("old"), 0u);
  EXPECT_EQ(Exported().count("team"), 1u);
  // The rule for the deactivated drive was stored by the save and merely left out of the exports.
  // Turning the drive active and rebuilding is therefore enough to export it, with no second save.
  // The reverse holds for team below.
  db().Exec("UPDATE shared_drives SET status = 'active' WHERE id = $1::uuid", {old.String()});
  exports_->Rebuild();
  EXPECT_EQ(Exported().count("old"), 1u);
  db().Exec("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1::uuid", {team.String()});
  exports_->Rebuild();
  EXPECT_EQ(Exported().count("team"), 0u);
}

TEST_F(NFSTest, AnUnresolvedClientIsRecordedAndReportedOnce) {
  model::Uuid team = Drive("team");
  // Names under .invalid are reserved and never resolve. The second client has a usable address,
  // to show that one failed name neither stops the save nor marks the other client.
  service_->UpdateAdvancedSettings(ada_, {{Conn("nosuch.invalid", {Share(team, "rw")}), Conn("10.0.0.5", {Share(team, "ro")})}});
  // The column holds codes that each end in a line break, and an empty string when there are none.
  // Reading the settings back gives a list of one code, without an empty entry for the text after
  // the break.
  EXPECT_EQ(db().MustQueryRow("SELECT error_codes FROM nfs_clients WHERE name = 'nosuch.invalid'").Get<std::string>(0),
            "E_RESOLVE_HOSTNAME_FAILED\n");
  EXPECT_EQ(db().MustQueryRow("SELECT error_codes FROM nfs_clients WHERE name = '10.0.0.5'").Get<std::string>(0), "");
  ASSERT_TRUE(Eventually([&] { return recorder_->Count("InvalidNFSHostnameV1") == 1; }));
  // The legacy event is handled on a thread of its own, beside the report.
  EXPECT_TRUE(Eventually([&] {
    auto legacy = recorder_->Legacy();
    return std::count(legacy.begin(), legacy.end(), "nfsResolveHostnameFailed") == 1;
  }));
  model::NFSSettings read = service_->GetAdvancedSettings();
  // Connections come back sorted by client, so the name that was saved first is now second, after
  // 10.0.0.5.
  EXPECT_EQ(read.connections[1].client, "nosuch.invalid");
  EXPECT_EQ(read.connections[1].error_codes, std::vector<std::string>{"E_RESOLVE_HOSTNAME_FAILED"});
}

// The report of an unresolvable name belongs to the exports: once they are
// gone it has been made.
TEST_F(NFSTest, ExportsGoneAfterTheirReportOfAnUnresolvedName) {
  model::Uuid team = Drive("team");
  service_->UpdateAdvancedSettings(ada_, {{Conn("nosuch.invalid", {Share(team, "rw")})}});
  // The service shares ownership of the exports, so it has to go first; otherwise the next line
  // would drop one reference and destroy nothing. The count below is then read without polling.
  service_.reset();
  exports_.reset();
  EXPECT_EQ(recorder_->Count("InvalidNFSHostnameV1"), 1);
}

TEST_F(NFSTest, RemovingClientsReportsOnePairPerClient) {
  model::Uuid team = Drive("team");
  service_->UpdateAdvancedSettings(
      ada_, {{Conn("10.0.0.1", {Share(team, "rw")}), Conn("10.0.0.2", {}), Conn("10.0.0.3", {Share(team, "ro")})}});
  service_->WaitReports();
  EXPECT_EQ(service_->GetAdvancedSettings().connections.size(), 3u) << "a client without drives is kept";
  // Saving replaces the whole settings, so an empty value removes every client. The client without
  // drives counts too, which makes three removal events and not two.
  service_->UpdateAdvancedSettings(ada_, {});
  service_->WaitReports();
  EXPECT_TRUE(Eventually([&] { return recorder_->Count("NFSConnectionRemovedV1") == 3; }));
  EXPECT_TRUE(Exported().empty());
  EXPECT_TRUE(daemon_->State()["nfs"]["exports"].empty());
}

TEST_F(NFSTest, AFailedSaveAfterTheDaemonAcceptedIsUndoneByARebuild) {
  model::Uuid team = Drive("team");
  service_->UpdateAdvancedSettings(ada_, {{Conn("10.0.0.5", {Share(team, "rw")})}});
  // The error-code rewrite fails inside the save's transaction once the
  // daemon has the new exports: the rows roll back, the exports follow.
  db().Exec(
      "CREATE FUNCTION nfs_fail() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no codes'; END $$ LANGUAGE plpgsql");
  // Created after the first save, so that one succeeds. It fires on UPDATE alone, so the second
  // save can still insert and delete clients and fails later, when it writes the code for the
  // unresolved name.
  db().Exec("CREATE TRIGGER nfs_fail BEFORE UPDATE ON nfs_clients FOR EACH ROW EXECUTE FUNCTION nfs_fail()");
  EXPECT_THROW(service_->UpdateAdvancedSettings(ada_, {{Conn("nosuch.invalid", {Share(team, "ro")})}}),
               vask::errors::Error);
  EXPECT_EQ(Exported()["team"], std::vector<std::string>{"10.0.0.5:rw:all_squash=977/988"});
  EXPECT_EQ(db().MustQueryRow("SELECT name FROM nfs_clients").Get<std::string>(0), "10.0.0.5");
}

TEST_F(NFSTest, ConcurrentSavesAndRebuildsEndWithTheLastStoredRows) {
  std::vector<model::Uuid> drives;
  for (int i = 0; i < 4; ++i) drives.push_back(Drive("d" + std::to_string(i)));
  std::vector<std::thread> threads;
  // Even numbers save and odd ones rebuild. Each save replaces all settings with one client on one
  // drive, d0 or d2, so whichever comes last leaves exactly one exported drive.
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2) {
        exports_->Rebuild();
      } else {
        service_->UpdateAdvancedSettings(
            ada_, {{Conn(fmt::format("10.0.1.{}", i), {Share(drives[i % 4], "rw")})}});
      }
    });
  }
  for (auto& t : threads) t.join();
  service_->WaitReports();
  // What a fresh rebuild of the stored rows sends is what the daemon holds.
  const auto held = Exported();
  // If an older set of rows had reached the daemon after a newer one was stored, this rebuild
  // would change what the daemon holds.
  exports_->Rebuild();
  EXPECT_EQ(Exported(), held);
  EXPECT_EQ(held.size(), 1u);
}

TEST_F(NFSTest, DriveChangesRebuildButAQuotaChangeAloneDoesNot) {
  namespace sde = shareddriveevent;
  model::Uuid team = Drive("team");
  service_->UpdateAdvancedSettings(ada_, {{Conn("10.0.0.5", {Share(team, "rw")})}});
  sde::ChangeSubject subject;
  auto sub = OnSharedDriveChanged(log_.Logger(), exports_, subject);
  model::SharedDrive d;
  d.basic.id = team;
  d.name = "team";
  // Counts since the last ClearRequests, so the expected values add up: 0 after the quota change,
  // 1 after the rename, 2 after the deletion. They are read right after Publish, so the handler
  // has to run before Publish returns.
  auto replaces = [&] {
    int n = 0;
    for (const auto& r : daemon_->Requests()) n += r.op() == pb::OP_NFS_EXPORT_CONFIG_REPLACE_ALL;
    return n;
  };
  daemon_->ClearRequests();
  subject.Publish(sde::NewUpdateEvent(d, sde::UpdateExtras{.update_quota = sde::UpdateQuota{1}}));
  EXPECT_EQ(replaces(), 0);
  d.name = "team2";
  // A rebuild reads the drive's name from the database and not from the event, so the row must
  // change before the event is published. The same goes for the deletion below.
  db().Exec("UPDATE shared_drives SET name = 'team2' WHERE id = $1::uuid", {team.String()});
  subject.Publish(sde::NewUpdateEvent(d, sde::UpdateExtras{.update_name = sde::UpdateName{"team"}}));
  EXPECT_EQ(replaces(), 1);
  EXPECT_EQ(Exported().count("team2"), 1u);
  db().Exec("DELETE FROM shared_drives WHERE id = $1::uuid", {team.String()});
  subject.Publish(sde::Event{.action = sde::Action::kDelete, .shared_drive = d});
  EXPECT_EQ(replaces(), 2);
  EXPECT_TRUE(Exported().empty());

  // The pool hook never fails.
  daemon_->SetFault(pb::OP_NFS_EXPORT_CONFIG_REPLACE_ALL, zdcd::Fault{.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  // The call returns the hook, and the second pair of parentheses runs it. With the daemon
  // refusing, the error must end in the log and not reach the caller.
  EnsureNFSConfig(exports_, log_.Logger())();
  EXPECT_TRUE(log_.Contains("failed to ensure NFS config: failed to replace all NFS configs"));
}

// --- Host-name tests ---------------------------------------------------------

TEST_F(NFSTest, HostNameTestsGiveOneVerdictPerName) {
  // Atomic because lookups may run on several threads at once.
  std::atomic<int> lookups{0};
  auto svc = MakeService([&](const std::string& host, auto) {
    ++lookups;
    return host == "known.example";
  });
  // Only nosuch.invalid and known.example reach the resolver. "a_b" is refused by its form, the
  // two kinds of address need no lookup, and the repeated address must not bring a differing
  // verdict.
  auto result = svc->TestResolveHostnames({"10.0.0.1", "a_b", "nosuch.invalid", "known.example", "10.0.0.1", "::1"});
  std::map<std::string, std::string> got;
  for (const auto& h : result.hostnames) got[h.hostname] = h.error_code;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"10.0.0.1", ""},
                                                     {"::1", ""},
                                                     {"a_b", "E_INVALID_HOSTNAME"},
                                                     {"nosuch.invalid", "E_RESOLVE_HOSTNAME_FAILED"},
                                                     {"known.example", ""}}));
  EXPECT_EQ(lookups.load(), 2) << "address literals are not looked up";
  EXPECT_TRUE(svc->TestResolveHostnames({}).hostnames.empty());
  std::vector<std::string> many;
  // 257 names are more than one call accepts. The whole list is refused, with no partial result.
  for (int i = 0; i < 257; ++i) many.push_back(fmt::format("h{}.example", i));
  EXPECT_THROW(svc->TestResolveHostnames(many), vask::errors::Error);
}

TEST_F(NFSTest, SlowLookupsEndAtTheSharedDeadlineWithAtMostSixteenAtATime) {
  std::atomic<int> running{0}, most{0};
  auto svc = MakeService([&](const std::string&, std::chrono::steady_clock::time_point deadline) {
    int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends either when
    // this thread stores its count or when another has stored one at least as high.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    // Every lookup uses up all the time it is given. With 16 at a time, 50 names need four rounds;
    // a deadline per lookup would add them up, while under a shared one the later rounds find it
    // passed and return at once.
    std::this_thread::sleep_until(deadline);
    --running;
    return false;
  });
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back(fmt::format("slow{}.example", i));
  const auto start = std::chrono::steady_clock::now();
  auto result = svc->TestResolveHostnames(names);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.hostnames.size(), 50u);
  // Names whose turn came after the deadline still get a verdict, the same as a failed lookup.
  for (const auto& h : result.hostnames) EXPECT_EQ(h.error_code, "E_RESOLVE_HOSTNAME_FAILED") << h.hostname;
  EXPECT_LE(most.load(), 16);
  EXPECT_LT(took, std::chrono::seconds(15));
}

// --- Permission repair -------------------------------------------------------

TEST_F(NFSTest, EnsurePermissionsWidensTheNFSUsersFilesOfNonIsolatedNFSDrives) {
  model::Uuid team = Drive("team"), quiet = Drive("quiet"), plain = Drive("plain");
  (void)plain;
  // The three drives differ in one point each: team is shared and squashed, quiet is isolated by
  // no_root_squash, and plain has no rule at all. Only files on team may be widened.
  service_->UpdateAdvancedSettings(ada_, {{Conn("10.0.0.5", {Share(team, "rw"), Share(quiet, "rw", true)})}});
  // The mode is set explicitly because the umask affects what the stream creates; the temporary
  // stream is closed by then. Giving a file to another owner needs privileges, so without them the
  // chown check fails.
  auto make = [&](const std::string& drive, const std::string& file, uid_t uid) {
    fs::path p = dir_ / "srv" / drive / ".data" / file;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), 0600);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    return p;
  };
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file-type bits and keeps the permission, set-id and sticky bits, so the result
    // compares directly with an octal mode.
    return st.st_mode & 07777;
  };
  // The NFS user's id as the settings hand it in; the default id is another owner's.
  constexpr uid_t kNFS = 4977;
  fs::path nfs_file = make("team", "a.txt", kNFS), other = make("team", "b.txt", 977);
  fs::path isolated = make("quiet", "c.txt", kNFS), unshared = make("plain", "d.txt", kNFS);
  int skips = 0;
  // Starts a second run from inside the first, which must notice the one in progress, log that and
  // leave. The counter lets this happen just once, so a nested run could not start further ones.
  workarounds::testing::SetAfterEntryHook([&](const std::string&) {
    if (skips++ == 0) EnsurePermissions(log_.Logger(), db(), paths_, std::chrono::seconds(10), kNFS);
  });
  EnsurePermissions(log_.Logger(), db(), paths_, std::chrono::seconds(10), kNFS);
  // The hook outlives the test unless it is cleared, and it refers to this test's local variables.
  workarounds::testing::SetAfterEntryHook(nullptr);
  // The NFS user's file on team gains group read and write, 0600 to 0660. The others keep 0600:
  // one has another owner, one is on the isolated drive and one is on the drive that is not
  // shared.
  EXPECT_EQ(mode(nfs_file), 0660u);
  EXPECT_EQ(mode(other), 0600u);
  EXPECT_EQ(mode(isolated), 0600u);
  EXPECT_EQ(mode(unshared), 0600u);
  EXPECT_TRUE(log_.Contains("ensure permissions already running, skipping"));
}

}  // namespace
}  // namespace sundrel::service::nfs

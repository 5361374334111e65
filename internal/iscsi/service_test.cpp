// The service frame, the LUN dataset manager, sessions and LUN queries over
// a real PostgreSQL and the configuration daemon stand-in on a temporary
// socket. The configuration tree lies in a temporary folder; what the root
// script would print of live sessions comes from a table of the test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/iscsi/errors.h"
#include "internal/iscsi/service_impl.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::iscsi {
namespace {

namespace fs = std::filesystem;
namespace multipool = storage::multipool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vask::errors::Error;

// The pool id stored in the LUN rows is also the folder name under root/volume. Only this pool
// gets such a folder in SetUp.
constexpr char kPool[] = "pool1";
constexpr char kSuspendedPool[] = "pool2";
constexpr char kTarget1[] = "iqn.2024-01.com.example:t1";
constexpr char kTarget2[] = "iqn.2024-01.com.example:t2";
constexpr char kIni[] = "iqn.2024-01.com.example:h1";

// The fields are public and the service shares this object, so a test can change a pool after the
// service is built and the next query sees it. The two maps are set apart from each other: the
// provision state and the pool status of one id may disagree.
class Pools final : public PoolSource {
 public:
  std::map<std::string, multipool::ProvisionState> states;
  std::vector<multipool::StoragePool> pools;
  std::map<std::string, multipool::ProvisionState> GetAllProvisionStates() const override { return states; }
  std::vector<multipool::StoragePool> GetAllStoragePools() const override { return pools; }
};

// The real reader over the temporary tree; the session lines and the
// migration, which run as root through the script, answered here.
class TreeWithSessions final : public ConfigFSManager {
 public:
  explicit TreeWithSessions(std::shared_ptr<ConfigFSManager> real) : real_(std::move(real)) {}
  // Keyed by target IQN, then initiator IQN. The value is the whole multi-line answer, one session
  // per line.
  std::map<std::pair<std::string, std::string>, std::string> lines;
  // Every question in the order it came, so a test can prove both who was asked and that nobody
  // was asked twice.
  std::vector<std::pair<std::string, std::string>> asked;
  int migrations = 0;

  std::vector<std::string> GetAllLUNNames(const Context& c) override { return real_->GetAllLUNNames(c); }
  ConfigfsView GetAllTargets(const Context& c) override { return real_->GetAllTargets(c); }
  LUNMetadata GetLUNMetadata(const Context& c, const std::string& f) override { return real_->GetLUNMetadata(c, f); }
  // The question is recorded before the lookup, so one that fails is counted too. A pair with no
  // entry throws kNotFound, while an entry of blank lines is returned as it is and reaches the
  // caller's parser.
  std::string GetSessionInfo(const Context&, const std::string& t, const std::string& i) override {
    asked.emplace_back(t, i);
    auto it = lines.find({t, i});
    if (it == lines.end()) throw Error(vask::errors::Kind::kNotFound, "empty session info");
    return it->second;
  }
  // Read from the real file in the temporary tree, so the StaticSessions helper of the fixture
  // decides which initiators a target has.
  std::vector<std::string> GetStaticSessions(const Context& c, const std::string& t) override {
    return real_->GetStaticSessions(c, t);
  }
  void MigrateHostGroupPerformanceParams(const Context&) override { ++migrations; }
  void SetLUNMetadata(const Context& c, const std::string& f, const LUNMetadata& m) override {
    real_->SetLUNMetadata(c, f, m);
  }
  void SetProvisioningType(const Context& c, const std::string& n, const ProvisionType& t) override {
    real_->SetProvisioningType(c, n, t);
  }
  void UpdateLUNSize(const Context& c, const std::string& n, std::int64_t s) override { real_->UpdateLUNSize(c, n, s); }

 private:
  std::shared_ptr<ConfigFSManager> real_;
};

class ISCSIServiceTest : public vask::database::testing::DatabaseTest {
 protected:
  using pb_request_t = sundrel::zdc::Request;
  // Builds from the bottom up: database, folders, daemon, client, path helper, pools,
  // configuration tree, and last the service that uses them all.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The migrations also seed rows the tests count on: the marker of the performance parameter
    // migration and the default host group.
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/iscsi-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Set only once the folder exists. TearDown takes an empty path to mean there is nothing to
    // remove.
    dir_ = tmpl;
    // Stops at the service folder on purpose: .iSCSI and .lun below it must come from the code
    // under test.
    fs::create_directories(dir_ / "root/volume" / kPool / ".srv/.sundrel");
    fs::create_directories(dir_ / "config/target/core");
    fs::create_directories(dir_ / "config/target/iscsi");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    // The volume folder given to the path helper below lies inside this root, so the paths the
    // service sends are ones the daemon can create.
    opts.root = (dir_ / "root").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((dir_ / "root/volume").string()),
        [] { return std::string(); }));
    pools_ = std::make_shared<Pools>();
    multipool::StoragePool healthy;
    healthy.id = kPool;
    healthy.status = "fullyOperational";
    multipool::StoragePool suspended;
    suspended.id = kSuspendedPool;
    suspended.status = "suspended";
    pools_->pools = {healthy, suspended};
    // The second pool is kept out of dataset creation by its provision state here, and its LUNs
    // get their status from the pool status above.
    pools_->states = {{kPool, multipool::kProvisioned}, {kSuspendedPool, multipool::kProvisionFailed}};
    // The root is the same folder that NewTestService passes as configfs_root, so the reader and
    // the service look at one tree.
    tree_ = std::make_shared<TreeWithSessions>(
        NewConfigFSManager(log_.Logger(), ConfigFSOptions{.root = (dir_ / "config").string()}));
    service_ = NewTestService();
  }
  // Runs even when SetUp returned early, so the pointers may still be null. The service goes first
  // because it holds a raw pointer to the client, and the folder goes last because the daemon's
  // socket and root lie in it.
  void TearDown() override {
    service_.reset();
    zdc_.reset();
    daemon_.reset();
    if (!dir_.empty()) {
      // The overload with an error code does not throw on a failed removal, so the base TearDown
      // below is still reached.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    DatabaseTest::TearDown();
  }
  // Each call gives a new service over the same database, daemon, pools and tree, so a second one
  // finds what the first left behind, as after a restart. The client and the path holder are
  // passed as raw pointers and must outlive the service.
  std::unique_ptr<Service> NewTestService() {
    ServiceDeps d;
    d.logger = log_.Logger();
    d.db = handle();
    d.zdc = zdc_.get();
    d.service_paths = &paths_;
    d.pools = pools_;
    d.configfs = tree_;
    d.drive_user = "sundrel-drives";
    d.configfs_root = (dir_ / "config").string();
    return std::make_unique<Service>(std::move(d));
  }
  std::string ServicePath() const { return (dir_ / "root/volume" / kPool / ".srv/.sundrel").string(); }
  // Keeps the order of arrival, so tests may index into the result. It covers everything since the
  // start or the last ClearRequests, including requests the test sent itself.
  std::vector<pb_request_t> Requests(sundrel::zdc::Op op) {
    std::vector<pb_request_t> out;
    for (auto& r : daemon_->Requests()) {
      if (r.op() == op) out.push_back(r);
    }
    return out;
  }
  // The name is what follows the last colon: "iqn.2024-01.com.example:t1" is stored as "t1".
  // Without a colon, rfind gives npos, adding 1 wraps to 0, and the whole string becomes the name.
  // Returns the new row's id as text.
  std::string AddTarget(const std::string& iqn, bool enabled) {
    return db().MustQueryRow("INSERT INTO iscsi_targets (name, iqn, enabled) VALUES ($1, $2, $3) RETURNING id::text",
                             {iqn.substr(iqn.rfind(':') + 1), iqn, enabled})
        .Get<std::string>(0);
  }
  // Returns the id as text, which is also the folder name a LUN needs in the configuration tree.
  // The drive name is a fresh UUID, so LUNs never share one.
  std::string AddLUN(const std::string& name, const std::string& pool) {
    return db().MustQueryRow(
                   "INSERT INTO iscsi_luns (name, drive_name, storage_pool_id, quota_gb, provision_type, data_sync, "
                   "record_size, compression_level) VALUES ($1, gen_random_uuid()::text, $2, 1, 'thin', 'standard', "
                   "'16K', 'default') RETURNING id::text",
                   {name, pool})
        .Get<std::string>(0);
  }
  // Expects one initiator IQN per line. A second call for the same target replaces the content,
  // and the temporary stream is closed at the end of its statement, so the file is complete when
  // this returns.
  void StaticSessions(const std::string& iqn, const std::string& content) {
    fs::path p = dir_ / "config/target/iscsi" / iqn / "tpgt_1/static_sessions";
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  fs::path dir_;
  // Shared by the service, the tree reader and the drive manager, and never cleared here, so a
  // check that a text is absent covers the whole test so far.
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  std::shared_ptr<Pools> pools_;
  std::shared_ptr<TreeWithSessions> tree_;
  std::unique_ptr<Service> service_;
};

TEST_F(ISCSIServiceTest, InitCreatesBothDatasetsAndMigratesOnlyWhileTheMarkerExists) {
  // ".iSCSI" exists already: the daemon refuses its creation, ".lun" still comes.
  zdc_->DriveCreate(ServicePath() + "/.iSCSI", "sundrel", "sundrel");
  service_->Init();
  EXPECT_TRUE(fs::is_directory(ServicePath() + "/.iSCSI/.lun"));
  EXPECT_TRUE(log_.Contains("/.iSCSI exists already"));
  EXPECT_TRUE(log_.Contains("create iSCSI related datasets and directory successfully for storage pool pool1"));
  EXPECT_FALSE(log_.Contains(kSuspendedPool));  // not provisioned
  EXPECT_EQ(tree_->migrations, 1);
  // The marker row is gone after the migration has run, which is what keeps it from running again.
  EXPECT_FALSE(db().QueryRow("SELECT 1 FROM key_values WHERE key = $1", {std::string(kPerformanceParamsMigrationKey)}));
  auto created = Requests(sundrel::zdc::OP_DRIVE_CREATE);
  // Three requests: the test's own .iSCSI, the service's refused attempt at the same path, and
  // then .lun at index 2.
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2].drive_create().path(), ServicePath() + "/.iSCSI/.lun");
  EXPECT_EQ(created[2].drive_create().user(), "sundrel");
  service_->Shutdown();

  // A second service on the same database stands for a restart. The count stays at 1 because the
  // marker was removed.
  auto again = NewTestService();
  again->Init();
  EXPECT_EQ(tree_->migrations, 1);
  again->Shutdown();
}

TEST_F(ISCSIServiceTest, WithoutTheMarkerTheMigrationDoesNotRun) {
  db().Exec("DELETE FROM key_values WHERE key = $1", {std::string(kPerformanceParamsMigrationKey)});
  service_->Init();
  EXPECT_EQ(tree_->migrations, 0);
  service_->Shutdown();
}

TEST_F(ISCSIServiceTest, DriveManagerRequests) {
  auto drives = NewDriveManager(log_.Logger(), *zdc_, paths_, "sundrel-drives");
  // Creates the parent datasets first. Their requests are then cleared so that the drive's own
  // request is the only one counted.
  service_->InitISCSIPath(kPool);
  daemon_->ClearRequests();
  drives->Create(kPool, "d1", 5, std::nullopt);
  auto created = Requests(sundrel::zdc::OP_DRIVE_CREATE);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].drive_create().path(), ServicePath() + "/.iSCSI/.lun/d1");
  EXPECT_EQ(created[0].drive_create().user(), "sundrel-drives");
  EXPECT_EQ(created[0].drive_create().group(), "sundrel-drives");
  // The nullopt passed to Create leaves the property out of the request altogether.
  EXPECT_FALSE(created[0].drive_create().has_prop());
  EXPECT_TRUE(drives->Exists(kPool, "d1"));
  EXPECT_FALSE(drives->Exists(kPool, "d2"));
  // Joined to the parent path, an empty name would point at the .lun folder itself, which does
  // exist, so it needs its own answer.
  EXPECT_FALSE(drives->Exists(kPool, ""));

  // A sparse 5 GB backstore with 1 MiB written: its allocated bytes.
  const std::string file = ServicePath() + "/.iSCSI/.lun/d1/lun";
  TruncateFile(vask::ctx::Background(), file, 5);
  {
    int fd = ::open(file.c_str(), O_WRONLY);
    std::string mib(1 << 20, 'x');
    // Writing real data makes the file system allocate blocks, and the fsync after it makes sure
    // they are allocated before stat reads the count.
    ASSERT_EQ(::pwrite(fd, mib.data(), mib.size(), 0), static_cast<ssize_t>(mib.size()));
    ::fsync(fd);
    ::close(fd);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the block size of the file system: 1 MiB is 2048
  // units. The measured value is compared, not a fixed one, since the file system may allocate
  // more than was written.
  EXPECT_EQ(drives->GetBackstoreUsage(kPool, "d1"), static_cast<std::int64_t>(st.st_blocks) * 512);
  // 100 MiB is far above the 1 MiB written and far below the 5 GB length, so reporting the file's
  // length would fail here.
  EXPECT_LT(drives->GetBackstoreUsage(kPool, "d1"), 100 << 20);
  EXPECT_EQ(drives->GetReserved(kPool, "d1"), 0u);

  daemon_->ClearRequests();
  try {
    // An empty name would address the folder that holds every drive. It must be refused before
    // anything is sent, which the empty request list below proves.
    drives->Delete(kPool, "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrInvalidFilePath));
  }
  EXPECT_TRUE(daemon_->Requests().empty());
  drives->Delete(kPool, "d1");
  EXPECT_FALSE(fs::exists(ServicePath() + "/.iSCSI/.lun/d1"));
  try {
    // Deleting a drive that is gone is an error, not a silent success, and the message names the
    // full path.
    drives->Delete(kPool, "d1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("zdc drive: " + ServicePath() + "/.iSCSI/.lun/d1 delete failed: "));
  }
}

TEST_F(ISCSIServiceTest, OperationLockTryGivesUpAfterTwoSecondsOrWithTheCallersError) {
  auto held = std::async(std::launch::async, [&] {
    auto release = service_->AcquireOpLockBlocking(vask::ctx::Background());
    // Three seconds cover both attempts below: the first starts at about 0.1 s and gives up at
    // about 2.1 s, the second is cancelled at about 2.3 s, and the lock is still held until 3 s.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    release();
  });
  // Gives the other thread time to take the lock before the first attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  try {
    service_->AcquireOpLockTry(vask::ctx::Background());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrISCSIBusy));
  }
  // The limit is two seconds; the bound leaves 100 ms of slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));

  std::stop_source stop;
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  try {
    service_->AcquireOpLockTry(vask::ctx::Background().WithStopToken(stop.get_token()));
    FAIL();
  } catch (const Error& e) {
    // The lock is still held, but the caller's own cancellation is reported, not the busy error.
    EXPECT_EQ(e.kind(), vask::errors::Kind::kCanceled);
  }
  // An ended context never takes the lock, even a free one.
  held.get();
  // The holder has finished, so the lock is free and only the stopped context can cause this
  // throw.
  EXPECT_THROW(service_->AcquireOpLockBlocking(vask::ctx::Background().WithStopToken(stop.get_token())), Error);
  auto release = service_->AcquireOpLockTry(vask::ctx::Background());
  release();
  release();  // a second release does not free a unit twice
  auto again = service_->AcquireOpLockTry(vask::ctx::Background());
  // Had the second release above freed another unit, this attempt would succeed while the lock is
  // held.
  EXPECT_THROW(service_->AcquireOpLockTry(vask::ctx::Background().WithTimeout(std::chrono::milliseconds(50))), Error);
  again();
}

TEST_F(ISCSIServiceTest, CancelledServiceContextEndsAJoinedContextAndShutdownReturns) {
  service_->Init();
  // The caller's context has no deadline and no stop token, so only the service's side can end the
  // joined one.
  auto [joined, cancel] = service_->JoinContext(service_->ServiceContext(), vask::ctx::Background());
  EXPECT_FALSE(joined.Done());
  // Runs on its own thread so that the wait can be limited. Shutdown must return although the
  // joined context has not been cancelled by its holder.
  auto shutdown = std::async(std::launch::async, [&] { service_->Shutdown(); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(joined.Done());
  cancel();

  // The caller's deadline ends it too; the hook runs to its end.
  auto fresh = NewTestService();
  fresh->Init();
  auto [by_deadline, c2] =
      fresh->JoinContext(fresh->ServiceContext(), vask::ctx::Background().WithTimeout(std::chrono::milliseconds(50)));
  // Well past the 50 ms deadline, while the service itself is still running, so only the caller's
  // side can have ended the context.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(by_deadline.StopToken().stop_requested());
  // Init has already created the datasets for this pool, so the hook also has to cope with finding
  // them there.
  fresh->OnStoragePoolReady()(vask::ctx::Background(), {kPool, "", ""});
  EXPECT_TRUE(fs::is_directory(ServicePath() + "/.iSCSI/.lun"));
  fresh->Shutdown();
  c2();
}

TEST_F(ISCSIServiceTest, WithoutTheFeatureEveryOperationIsNotSupported) {
  // All dependencies are empty, so each operation has to refuse before it touches the database,
  // the client or the logger.
  auto svc = NewService(ServiceDeps{});  // the features were never initialised here
  const auto ctx = vask::ctx::Background();
  std::vector<std::function<void()>> ops = {
      [&] { svc->CreateHostGroup(ctx, {}); },      [&] { svc->CreateLUN(ctx, {}); },
      [&] { svc->DeleteHostGroup(ctx, {}); },      [&] { svc->DeleteLUN(ctx, {}); },
      [&] { svc->GetAllSessions(ctx); },           [&] { svc->GetHostGroup(ctx, {}); },
      [&] { svc->GetLUN(ctx, {}); },               [&] { svc->ListHostGroups(ctx); },
      [&] { svc->ListLUNs(ctx, std::nullopt); },   [&] { svc->UnmountLUNsByPoolID(ctx, kPool); },
      [&] { svc->UpdateHostGroup(ctx, {}, {}); },  [&] { svc->UpdateLUN(ctx, {}, {}); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    try {
      ops[i]();
      ADD_FAILURE() << "operation " << i;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Has(kErrISCSINotSupported)) << i;
    }
  }
  // Unlike the operations above, the lifecycle calls and the hook do not throw when the feature is
  // absent; they simply return.
  svc->Init();
  svc->OnStoragePoolReady()(ctx, {kPool, "", ""});
  svc->Shutdown();
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(ISCSIServiceTest, SessionsOfEnabledTargetsAskEachInitiatorOnce) {
  AddTarget(kTarget1, true);
  // This target gets a session file and a session line as well, so only its disabled flag can keep
  // it out of the result.
  AddTarget(kTarget2, false);
  // h1 is listed twice and must be asked once; h2 is listed once.
  StaticSessions(kTarget1, std::string(kIni) + "\n" + kIni + "\niqn.2024-01.com.example:h2\n");
  StaticSessions(kTarget2, std::string(kIni) + "\n");
  // Two good lines around a bad one: the bad line is logged and skipped, and the lines after it
  // still count.
  tree_->lines[{kTarget1, kIni}] = "Remote=10.0.0.9:51000,Local=10.0.0.1\nbad line\nRemote=10.0.0.9:51001,Local=10.0.0.2";
  // Blank lines are no sessions: they add nothing to the result, and the pair is logged as having
  // no valid sessions.
  tree_->lines[{kTarget1, "iqn.2024-01.com.example:h2"}] = "\n  \n";
  tree_->lines[{kTarget2, kIni}] = "Remote=10.0.0.7:1,Local=10.0.0.1";
  auto sessions = service_->GetAllSessions(vask::ctx::Background());
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], (SessionInfo{kTarget1, kIni, "10.0.0.9:51000", "10.0.0.1"}));
  EXPECT_EQ(sessions[1].local_address, "10.0.0.2");
  EXPECT_THAT(tree_->asked, ElementsAre(std::make_pair(std::string(kTarget1), std::string(kIni)),
                                        std::make_pair(std::string(kTarget1), std::string("iqn.2024-01.com.example:h2"))));
  EXPECT_TRUE(log_.Contains("failed to parse session line 'bad line': invalid session info format: bad line"));
  EXPECT_TRUE(log_.Contains("no valid sessions found for target iqn.2024-01.com.example:t1, initiator "
                            "iqn.2024-01.com.example:h2"));

  // Portals in use: a lower-case match of the group's initiators.
  std::vector<NetworkInterface> nics = {{"eth0", "10.0.0.1", 3260, false}, {"eth1", "10.0.0.3", 3260, true}};
  service_->FillNetworkInterfaceInUse(vask::ctx::Background(), kTarget1, nics,
                                      {{"IQN.2024-01.COM.EXAMPLE:H1", "linux"}});
  EXPECT_TRUE(nics[0].in_use);
  EXPECT_FALSE(nics[1].in_use);
  std::vector<NetworkInterface> untouched = {{"eth1", "10.0.0.3", 3260, true}};
  // With no initiators the flags are left as they were, not cleared.
  service_->FillNetworkInterfaceInUse(vask::ctx::Background(), kTarget1, untouched, {});
  EXPECT_TRUE(untouched[0].in_use);
}

TEST_F(ISCSIServiceTest, LUNQueriesAndStatuses) {
  const std::string optimal = AddLUN("lun-optimal", kPool);
  const std::string missing = AddLUN("lun-missing", kPool);
  const std::string suspended = AddLUN("lun-suspended", kSuspendedPool);
  const std::string unknown = AddLUN("lun-unknown", "pool-gone");
  // lun-missing is left out, which is its whole fault. The suspended and unknown ones do get a
  // folder, so their status can only come from the pool.
  for (const auto& id : {optimal, suspended, unknown}) {
    fs::create_directories(dir_ / "config/target/core/fileio_0" / id);
  }
  // No options: statuses empty, lists empty.
  auto plain = service_->ListLUNs(vask::ctx::Background(), std::nullopt);
  ASSERT_EQ(plain.size(), 4u);
  for (const auto& l : plain) {
    EXPECT_EQ(l.status, "");
    EXPECT_TRUE(l.host_group_ids.empty());
    EXPECT_TRUE(l.active_host_initiators.empty());
    EXPECT_EQ(l.uncompressed_usage, 0u);
  }
  // A pool without LUNs gives an empty list, not an error.
  EXPECT_TRUE(service_->ListLUNs(vask::ctx::Background(), ListLunsOptions{.pool_id = "pool-empty"}).empty());

  auto listed = service_->ListLUNs(vask::ctx::Background(), ListLunsOptions{.expand_status = true});
  std::map<std::string, std::string> status;
  // Collected by name so that the test does not depend on the order of the list.
  for (const auto& l : listed) status[l.name] = l.status;
  EXPECT_EQ(status["lun-optimal"], "optimal");
  EXPECT_EQ(status["lun-missing"], "configFSLUNMissing");
  EXPECT_EQ(status["lun-suspended"], "poolSuspended");
  EXPECT_EQ(status["lun-unknown"], "poolStorageNotFound");

  // Mapped into an enabled target whose ACL is logged in; an ACL differing
  // only in case has no entry (exact match).
  const std::string target = AddTarget(kTarget1, true);
  db().Exec("INSERT INTO iscsi_target_luns (target_id, lun_id, logical_index) VALUES ($1, $2, 1)", {target, optimal});
  // Both rows share $1 as target. The two IQNs differ only in case, and the session belongs to the
  // lower-case one, so just the linux entry may show up as active.
  db().Exec("INSERT INTO iscsi_target_acls (target_id, iqn, os_type) VALUES ($1, $2, 'linux'), ($1, $3, 'windows')",
            {target, std::string(kIni), std::string("IQN.2024-01.COM.EXAMPLE:H1")});
  StaticSessions(kTarget1, std::string(kIni) + "\n");
  tree_->lines[{kTarget1, kIni}] = "Remote=10.0.0.9:51000,Local=10.0.0.1";
  // A single LUN comes with status, host groups and active initiators filled in, without any
  // option as ListLUNs needs.
  auto lun = service_->GetLUN(vask::ctx::Background(), Uuid::MustParse(optimal));
  EXPECT_EQ(lun.status, "optimal");
  EXPECT_THAT(lun.host_group_ids, ElementsAre(Uuid::MustParse(target)));
  ASSERT_EQ(lun.active_host_initiators.size(), 1u);
  EXPECT_EQ(lun.active_host_initiators[0].initiator, (HostInitiator{kIni, "linux"}));
  // The address is the remote side of the session line and keeps its port.
  EXPECT_EQ(lun.active_host_initiators[0].ip, "10.0.0.9:51000");

  // A pool turned failed, and no pools listed at all.
  pools_->pools[0].status = "failed";
  EXPECT_EQ(service_->GetLUN(vask::ctx::Background(), Uuid::MustParse(optimal)).status, "poolFailed");
  pools_->pools.clear();
  EXPECT_EQ(service_->GetLUN(vask::ctx::Background(), Uuid::MustParse(optimal)).status, "poolStorageNotFound");

  try {
    service_->GetLUN(vask::ctx::Background(), Uuid::NewRandom());
    FAIL();
  } catch (const Error& e) {
    // The error answers to both the LUN's own code and the general one, so callers may test for
    // either.
    EXPECT_TRUE(e.Has(kErrLUNNotFound));
    EXPECT_TRUE(e.Has(kErrNotFound));
  }
}

TEST_F(ISCSIServiceTest, TheDefaultHostGroupIsSeededDisabledWithoutIQN) {
  // The fixture adds no targets by itself, so this row can only come from the migrations.
  auto row = db().MustQueryRow("SELECT name, iqn, enabled FROM iscsi_targets WHERE id = $1",
                               {std::string(kDefaultHostGroupID)});
  EXPECT_EQ(row.Get<std::string>(0), "Default");
  EXPECT_EQ(row.Get<std::string>(1), "");
  EXPECT_FALSE(row.Get<bool>(2));
}

}  // namespace
}  // namespace sundrel::iscsi

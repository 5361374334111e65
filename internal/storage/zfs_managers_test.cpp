// The managers of the ZFS service against stand-in tools on PATH: a
// privileged-command runner that logs every command line (and answers the
// label and partition queries from files), and a pool tool whose iostat
// prints two lines and then waits to be stopped. The start through Connect
// runs over a real PostgreSQL.

#include "internal/storage/zfs_managers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/storage/events.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms. The condition is tested once more after the deadline, so one that came true
// during the last sleep still counts.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// A file that does not exist gives an empty list, so a tool that has not run yet reads as zero
// lines rather than an error.
std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A folder with the stand-ins first on PATH.
class Tools {
 public:
  Tools() {
    // mkdtemp writes the generated name over the X characters, hence a writable array instead of a
    // string literal pointer.
    char tmpl[] = "/tmp/zfs-managers-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "bin");
    const std::string d = dir.string();
    // sudo: log, note the start and end of a label query (for the
    // concurrency count), answer "disk super N" from label-N.json (absent:
    // no label, exit 1) and the partition query from partitions-DEV.json;
    // fail what the file "fail" begins.
    // Interrupts are ignored, so that a stopped query runs to its end and
    // a check that was not waited for shows in the count.
    Script("sudo", "trap '' INT\necho \"$*\" >> " + d +
                       "/commands.log\n"
                       "if [ -e " +
                       d + "/fail ]; then case \"$*\" in \"$(cat " + d +
                       "/fail)\"*) echo busy; exit 1;; esac; fi\n"
                       "case \"$*\" in\n"
                       "  \"zstgcore disk super \"*) echo start >> " +
                       d +
                       "/conc.log; sleep ${SUPER_DELAY:-0};"
                       " echo end >> " +
                       d + "/conc.log; cat " + d +
                       "/label-$4.json 2>/dev/null || exit 1;;\n"
                       "  \"zstgcore cache-disk get-partition \"*) cat " +
                       d +
                       "/partitions-$4.json 2>/dev/null || exit 1;;\n"
                       "esac\nexit 0\n");
    // zstgcore itself: the iostat of a pool, until stopped.
    Script("zstgcore", "if [ \"$1 $2\" = \"pool iostat\" ]; then echo $$ >> " + d +
                           "/iostat.pids\n"
                           "  echo 'pool alloc free rops wops read write'\n  echo \"$4 1 2 3 4 2048 512\"\n"
                           "  exec sleep 1000\nfi\necho '{}'\n");
    // Kept so that the destructor can put the search path back for the next test.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  ~Tools() {
    ::setenv("PATH", old_path.c_str(), 1);
    // Ends the iostat processes a failed test may have left behind. This has to come before the
    // folder is removed, because the process IDs are in it.
    for (const auto& pid : Lines(dir / "iostat.pids")) ::kill(std::stoi(pid), SIGKILL);
    fs::remove_all(dir);
  }
  // Writes an executable shell script into the folder that stands first on the search path, so a
  // program started by its bare name resolves to it.
  void Script(const std::string& name, const std::string& body) const {
    std::ofstream(dir / "bin" / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  }
  // The runner logs its arguments without its own name, so a line starts with the tool, as in
  // "zstgcore pool add-spare B S".
  std::vector<std::string> Commands() const { return Lines(dir / "commands.log"); }
  // The iostat processes still alive.
  int LiveIOStats() const {
    int n = 0;
    // Signal 0 delivers nothing and just tests whether the process exists. The script uses exec,
    // so the logged ID is that of the long sleep itself. A killed child that has not been reaped
    // still counts as alive, so a count of zero also shows that the monitor waited for its
    // children.
    for (const auto& pid : Lines(dir / "iostat.pids")) n += ::kill(std::stoi(pid), 0) == 0 ? 1 : 0;
    return n;
  }

  fs::path dir;
  std::string old_path;
};

// ---------------------------------------------------------------------------
// Hot spares.

TEST(ZfsHotSpareManagerTest, AnAvailableSpareGoesToThePoolsOfItsLocationThatLackIt) {
  // Each case gives the pools with their spares and the exact commands expected. In the first, A
  // holds S as available and B in the same location has no spare, so one add of S to B is due.
  // Pool E is placed in location exp-1 by the callback below, which is why it gets nothing from A.
  struct Case {
    const char* what;
    ZfsPoolSpareMap pools;
    std::vector<std::string> commands;
  } cases[] = {
      {"B lacks S", {{"A", {{"S", {"S", "AVAIL"}}}}, {"B", {}}}, {"zstgcore pool add-spare B S"}},
      {"both hold it", {{"A", {{"S", {"S", "AVAIL"}}}}, {"B", {{"S", {"S", "AVAIL"}}}}}, {}},
      {"in use, not available", {{"A", {{"S", {"S", "INUSE"}}}}, {"B", {}}}, {}},
      {"another location", {{"A", {{"S", {"S", "AVAIL"}}}}, {"E", {}}}, {}},
      {"no pools", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case keeps the commands of one case out of the log of the next.
    Tools tools;
    vask::logger::testing::LogCapture log;
    int refreshed = 0;
    ZfsHotSpareManager m(
        log.Logger(),
        {[&] { return c.pools; }, [](const std::string& pool) { return std::string(pool == "E" ? "exp-1" : "main"); },
         [&] { ++refreshed; }});
    // SyncOnce runs in the calling thread and its result holds a value on failure, so the log and
    // the refresh count can be checked straight away.
    EXPECT_FALSE(m.SyncOnce());
    EXPECT_EQ(tools.Commands(), c.commands);
    EXPECT_EQ(refreshed, 1) << "the refresh runs after every run";
    // Cases that expect no command make no claim about the log.
    if (!c.commands.empty())
      EXPECT_TRUE(log.Contains("assign spare: S as global hot spare for location main successfully"));
  }
}

TEST(ZfsHotSpareManagerTest, AFailedAddFailsItsLocationButTheOtherAddsStillRun) {
  Tools tools;
  // The file holds the beginning of a command line. Adding to B matches it and exits with 1, while
  // adding to C does not match and succeeds.
  std::ofstream(tools.dir / "fail") << "zstgcore pool add-spare B";
  vask::logger::testing::LogCapture log;
  ZfsHotSpareManager m(log.Logger(), {[] {
                                        // A holds the available spare while B and C lack it, so
                                        // two adds are due and the failing one comes first.
                                        return ZfsPoolSpareMap{{"A", {{"S", {"S", "AVAIL"}}}}, {"B", {}}, {"C", {}}};
                                      },
                                      [](const std::string&) { return std::string("main"); },
                                      {}});
  auto error = m.SyncOnce();
  ASSERT_TRUE(error);
  // Just the part the manager composes is compared; what follows the last colon comes from the
  // failed command.
  EXPECT_NE(std::string(error->what()).find("location main hot spare sync errors: add spare: S to pool: B failed: "),
            std::string::npos)
      << error->what();
  // The add to C after the failed add to B shows that the loop goes on and the error is reported
  // at the end.
  EXPECT_EQ(tools.Commands(), (std::vector<std::string>{"zstgcore pool add-spare B S", "zstgcore pool add-spare C S"}));
}

TEST(ZfsHotSpareManagerTest, ATriggerRunsASyncAndCloseLogsOnce) {
  Tools tools;
  vask::logger::testing::LogCapture log;
  // Atomic because the sync runs on the manager's thread while the test reads the count.
  std::atomic<int> runs{0};
  ZfsHotSpareManager m(log.Logger(),
                       {[&] {
                          // Counting the calls for the pool map counts the syncs. With an interval
                          // of one hour, the runs seen here come from the triggers and not from
                          // the timer.
                          ++runs;
                          return ZfsPoolSpareMap{};
                        },
                        {},
                        {}},
                       1h);
  m.Start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 0) << "no run at start";
  // Two triggers in quick succession may be merged into one run or give one each, so the checks
  // below accept one or two runs but no more.
  m.TriggerSyncGlobalHotSpare();
  m.TriggerSyncGlobalHotSpare();
  ASSERT_TRUE(Eventually([&] { return runs >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(runs, 2);
  m.Close();
  // A second Close has to be harmless, and the single log line shows that it did nothing.
  m.Close();
  EXPECT_EQ(log.Count("closing zfs hot spare manager ..."), 1);
}

// ---------------------------------------------------------------------------
// Io statistics.

TEST(ZfsIOStatTest, ReportLinesGiveKilobytesPerSecond) {
  // The last two of seven fields are bytes per second, divided by 1024: 2048 and 512 give 2.0 and
  // 0.5. Leading and repeated blanks do not matter. The heading and the dashes also have seven
  // fields but no numbers, and a line of six fields is refused rather than read with its columns
  // shifted.
  struct Case {
    const char* line;
    std::optional<std::pair<double, double>> rates;
  } cases[] = {
      {"P 1 2 3 4 2048 512", std::pair{2.0, 0.5}},
      {"  P  1 2 3 4 5 1024  0 ", std::pair{1.0, 0.0}},
      {"pool alloc free rops wops read write", std::nullopt},
      {"----- ----- ----- ----- ----- ----- -----", std::nullopt},
      {"P 1 2 3 2048 512", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseZfsIOStatLine(c.line), c.rates) << c.line;
}

TEST(ZfsIOStatTest, EachPoolGetsOneProcessThatIsRestartedAndGoneAfterClose) {
  Tools tools;
  vask::logger::testing::LogCapture log;
  std::mutex mu;
  std::vector<std::tuple<std::string, double, double>> samples;
  // The health interval is 200 ms so that the replacement of a dead process shows up within the
  // test.
  ZfsIOStatMonitor m(
      log.Logger(),
      [&](const std::string& id, double r, double w) {
        // Samples arrive outside the test's own thread, so the callback and the checks share this
        // mutex.
        std::lock_guard l(mu);
        samples.emplace_back(id, r, w);
      },
      [] { return std::vector<std::string>{"P1"}; }, 200ms);
  m.Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !samples.empty();
  }));
  {
    std::lock_guard l(mu);
    // The tool prints a heading and then one data line ending in 2048 and 512. The heading gives
    // no sample, so the first one stored is already 2.0 and 0.5.
    EXPECT_EQ(samples.front(), std::make_tuple(std::string("P1"), 2.0, 0.5));
  }
  EXPECT_TRUE(log.Contains("failed to parse iostat line for pool P1: pool alloc free rops wops read write"));
  // P1 has been running since Start, so this call must not add a process. With P2 started next,
  // the live count settles at two, not three.
  m.StartPoolMonitor("P1");
  m.StartPoolMonitor("P2");
  ASSERT_TRUE(Eventually([&] { return tools.LiveIOStats() == 2; }));
  EXPECT_EQ(m.Monitored(), (std::vector<std::string>{"P1", "P2"}));

  // A killed process is replaced by the health check.
  const auto first = Lines(tools.dir / "iostat.pids");
  ::kill(std::stoi(first.front()), SIGKILL);
  // Three logged IDs are the two original processes and one replacement; two alive means the
  // killed one has gone and both pools are served again.
  ASSERT_TRUE(Eventually([&] { return Lines(tools.dir / "iostat.pids").size() == 3 && tools.LiveIOStats() == 2; }));
  EXPECT_TRUE(log.Contains("iostat health check completed: 1 healthy, 1 down"));

  m.StopPoolMonitor("P2");
  // The pool leaves the list by the time StopPoolMonitor returns, so no polling is needed.
  EXPECT_EQ(m.Monitored(), (std::vector<std::string>{"P1"}));
  m.Close();
  // Checked without polling: Close has to return with the processes already ended and reaped.
  EXPECT_EQ(tools.LiveIOStats(), 0);
  // Two health intervals pass, enough for a check that survived Close to start a fourth process.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Lines(tools.dir / "iostat.pids").size(), 3u) << "nothing is restarted after Close";
}

// ---------------------------------------------------------------------------
// Foreign disks.

class ZfsForeignDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = NewEventBus();
    AddZfsSubjects(*bus_);
    // The pool named known is the one entry in the cache, so in these tests a label with another
    // pool name counts as foreign.
    ZfsPoolFields f;
    f.id = f.name = "known";
    std::map<std::string, std::shared_ptr<ZfsPool>> pools{{"known", NewZfsPool(std::move(f))}};
    pools_.Reset(std::move(pools));
  }
  // Short waits and two retries keep a failing query from slowing the tests down. The refresh
  // callback just counts, so the pool cache stays as SetUp filled it.
  std::unique_ptr<ZfsForeignDiskDetector> Detector(int max_checks = 4) {
    ZfsRetrySchedule fast;
    fast.initial = 10ms;
    fast.max_interval = 20ms;
    fast.max_retries = 2;
    return std::make_unique<ZfsForeignDiskDetector>(
        log_.Logger(), disks_, pools_, [this] { ++refreshed_; }, *bus_, fast, max_checks);
  }
  // Builds an optimal disk. Disk(4) gets slot ID "4" in the main enclosure, while index 4 with
  // enclosure 1 gives "exp-1-4" in an expansion unit.
  static std::shared_ptr<ZfsDisk> Disk(std::uint32_t index, std::string pool = "", std::uint32_t enclosure = 0) {
    ZfsDiskFields f;
    f.slot_index = index;
    f.slot_id = enclosure ? "exp-" + std::to_string(enclosure) + "-" + std::to_string(index) : std::to_string(index);
    f.enclosure_type = std::string(enclosure ? kEnclosureTypeExpansion : kEnclosureTypeMain);
    f.enclosure_index = enclosure;
    f.pool_id = std::move(pool);
    f.state_from_smart = std::string(kDiskStateOptimal);
    return NewZfsDisk(std::move(f));
  }
  static bool Foreign(const std::shared_ptr<ZfsDisk>& d) {
    // The detector sets the flag from its own threads, so it is read under the disk's lock.
    std::shared_lock l(d->mu);
    return d->has_zfs_data;
  }
  // The runner finds the answer by the slot number alone, so a main disk and an expansion disk
  // with the same number share one label file.
  void Label(int slot, const std::string& pool) const {
    std::ofstream(tools_.dir / ("label-" + std::to_string(slot) + ".json"))
        << R"({"name":")" << pool << R"(","hostname":"h","pool_guid":1})";
  }

  Tools tools_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<EventBus> bus_;
  ZfsDiskCache disks_{[](const std::string&) { return false; }};
  ZfsPoolCache pools_;
  int refreshed_ = 0;
};

// Each disk stands for one outcome: a label of an unknown pool, a label of a known pool, output
// that is not JSON, and a disk that already belongs to a pool. The expansion disk shows that the
// enclosure is passed on to the query.
TEST_F(ZfsForeignDiskTest, ALabelOfAnUnknownPoolMarksTheDiskForeign) {
  Label(1, "elsewhere");
  Label(2, "known");
  std::ofstream(tools_.dir / "label-3.json") << "not json";
  auto unknown = Disk(1), known = Disk(2), garbled = Disk(3), unlabelled = Disk(4), member = Disk(5, "known"),
       expansion = Disk(4, "", 1);
  Label(4, "elsewhere");  // also the answer for the expansion disk in slot 4
  auto d = Detector();
  d->Start();
  // Checked right after Start, so the refresh has to be finished by the time Start returns.
  // Without it a disk could be compared with an outdated pool list.
  EXPECT_EQ(refreshed_, 1) << "the pools are refreshed before the first check";
  // An empty list has to be accepted without effect.
  d->CheckDisks({});
  d->CheckDisks({unknown, known, garbled, member, expansion});
  ASSERT_TRUE(Eventually([&] { return Foreign(unknown) && Foreign(expansion); }));
  // The disks expected to stay unmarked give no sign when their check is over, so they get some
  // time before the flags are read.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Foreign(known));
  EXPECT_FALSE(Foreign(garbled));
  EXPECT_FALSE(Foreign(member));
  d->Close();
  // Read after Close, when no check can add to the log any more.
  const auto commands = tools_.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "zstgcore disk super 5 --type disk"), 0)
      << "a pool member is never examined";
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "zstgcore disk super 4 --type disk --enclosure 1"), 1);
  EXPECT_TRUE(log_.Contains("disk 1 has ZFS data from foreign pool elsewhere"));
  EXPECT_TRUE(log_.Contains("failed to parse disk super output for slot 3"));
}

TEST_F(ZfsForeignDiskTest, ADiskWithoutLabelIsRetriedThenCountsAsClean) {
  auto d = Detector();
  // Calls the check directly, without Start or the queue. No label file exists for slot 4, so each
  // query exits with 1: one attempt plus two retries makes three commands, and the answer is then
  // false.
  EXPECT_FALSE(d->DiskHasForeignData(vask::ctx::Background(), "4", 4, std::nullopt));
  EXPECT_EQ(tools_.Commands().size(), 3u) << "the first attempt and two retries";
  EXPECT_TRUE(log_.Contains("failed to check disk 4 for ZFS data after retries"));
}

TEST_F(ZfsForeignDiskTest, AtMostFourChecksRunAtOnceAndCloseWaitsForThem) {
  ::setenv("SUPER_DELAY", "0.3", 1);
  // Ten disks against a limit of four checks, each query lasting 0.3 seconds, so the limit is
  // reached while others are waiting.
  std::vector<std::shared_ptr<ZfsDisk>> list;
  for (std::uint32_t i = 1; i <= 10; ++i) {
    Label(static_cast<int>(i), "elsewhere");
    list.push_back(Disk(i));
  }
  auto d = Detector();
  d->Start();
  d->CheckDisks(list);
  // While a disk is being checked, its second appearance has to be skipped. The comparison of
  // distinct commands below would reveal a repeat.
  d->CheckDisks(list);  // the same disks again while they are checked
  // Two lines in the log mean that queries have begun, so Close meets work in progress.
  ASSERT_TRUE(Eventually([&] { return Lines(tools_.dir / "conc.log").size() >= 2; }));
  d->Close();
  ::unsetenv("SUPER_DELAY");
  // Replays the log as a running count: start adds one and anything else takes one away. The
  // sequence start, start, end, start, end, end peaks at 2 and finishes at 0.
  int running = 0, most = 0;
  for (const auto& l : Lines(tools_.dir / "conc.log")) {
    running += l == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(running, 0) << "Close returned with a label query running";
  EXPECT_LE(most, 4);
  // Without a lower bound, a detector that ran its checks one after another would pass as well.
  EXPECT_GE(most, 2);
  const auto commands = tools_.Commands();
  std::set<std::string> distinct(commands.begin(), commands.end());
  // Equal sizes mean that no command line was logged twice.
  EXPECT_EQ(distinct.size(), commands.size()) << "one check per disk at a time";
  // The worker is gone after Close, so a list handed in now has to be dropped instead of being run
  // or waited for.
  d->CheckDisks(list);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tools_.Commands().size(), commands.size()) << "after Close a list is dropped";
}

TEST_F(ZfsForeignDiskTest, AFullQueueDropsTheListWithAWarning) {
  ::setenv("SUPER_DELAY", "1", 1);
  // With a limit of one, a single slow query is enough to hold up the worker.
  auto d = Detector(1);
  d->Start();
  d->CheckDisks({Disk(1)});
  // One line is a start without its end: the query is running and has about a second left, in
  // which the queue has to be filled.
  ASSERT_TRUE(Eventually([&] { return Lines(tools_.dir / "conc.log").size() == 1; }));
  // The one check runs and the worker waits with the next list for a free
  // slot; 100 more lists fill the queue.
  d->CheckDisks({Disk(2)});
  // Gives the worker time to take the second list out of the queue, so that it does not occupy one
  // of the 100 places.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 100; ++i) d->CheckDisks({Disk(2)});
  EXPECT_FALSE(log_.Contains("check queue full"));
  // The list has two disks where the earlier ones had one, so the number in the warning belongs to
  // this list.
  d->CheckDisks({Disk(3), Disk(4)});
  EXPECT_TRUE(log_.Contains("check queue full, skipping check for 2 disks"));
  d->Close();
  ::unsetenv("SUPER_DELAY");
}

TEST_F(ZfsForeignDiskTest, ACacheDiskWithAPartitionOfAnUnknownPoolIsForeign) {
  // The file name carries the device ID, which is how the runner finds the answer. C1 has one
  // partition of the known pool and one of another, and the single foreign one is enough to mark
  // the disk.
  std::ofstream(tools_.dir / "partitions-ata-C1.json")
      << R"({"ata-C1-part1":{"part_label":"known","size":1},"ata-C1-part2":{"part_label":"other","size":1}})";
  std::ofstream(tools_.dir / "partitions-ata-C2.json") << R"({"ata-C2-part1":{"part_label":"","size":1}})";
  std::ofstream(tools_.dir / "partitions-ata-C3.json") << R"({"ata-C3-part1":{"part_label":"known","size":1}})";
  auto d = Detector();
  EXPECT_TRUE(d->CacheDiskHasForeignData(vask::ctx::Background(), "1", "ata-C1"));
  EXPECT_FALSE(d->CacheDiskHasForeignData(vask::ctx::Background(), "2", "ata-C2"));
  EXPECT_FALSE(d->CacheDiskHasForeignData(vask::ctx::Background(), "3", "ata-C3"));

  // The second half goes through the queue: the slot's device ID leads to the same partition file,
  // and the result is stored as a flag on the slot.
  ZfsCacheSlotFields f;
  f.slot_id = "1";
  f.dev_id.Store("ata-C1");
  f.state_from_smart = std::string(kDiskStateOptimal);
  auto slot = NewZfsCacheSlot(std::move(f));
  d->Start();
  d->CheckCacheDisks({slot});
  // The check runs on the detector's threads, so the flag is polled under the slot's lock.
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock l(slot->mu);
    return slot->has_zfs_data;
  }));
  d->Close();
}

// ---------------------------------------------------------------------------
// Through Connect.

class ZfsManagersConnectTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base class may have skipped or failed the test, and then there is no database to
    // migrate.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    tools_ = std::make_unique<Tools>();
  }
  void TearDown() override {
    tools_.reset();
    DatabaseTest::TearDown();
  }
  std::unique_ptr<Tools> tools_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(ZfsManagersConnectTest, ConnectStartsTheManagersAndDisconnectLeavesNoIOStatProcess) {
  auto svc = NewZFSService(
      log_.Logger(), handle(),
      vask::config::Section("storage",
                            nlohmann::json{{"grpc", {{"address", "127.0.0.1:1"}, {"retryInterval", "200ms"}}}}),
      [](const std::string&) { return std::string("activating"); }, [](const std::string&) { return false; });
  ZfsPoolFields f;
  f.id = f.name = "P1";
  f.number = 1;
  // The pool has to be in the cache before Connect, because the monitor asks for the pool IDs when
  // it starts.
  svc->PoolCache().Reset({{"P1", NewZfsPool(std::move(f))}});
  auto managers = AttachZfsManagers(*svc);
  // Connect runs on its own thread so that the wait below can time out and report a Connect that
  // blocks.
  std::thread connect([&] { svc->Connect(); });
  ASSERT_TRUE(Eventually([&] { return tools_->LiveIOStats() == 1; }, 15s)) << "Connect hung or started no iostat";
  connect.join();
  ASSERT_TRUE(Eventually([&]() -> bool {
    auto pool = svc->PoolCache().GetPool("P1");
    std::shared_lock l(pool->mu);
    // Shows the whole path: the tool's line is parsed, passed to UpdateZfsPoolIOStat and stored in
    // the service's pool.
    return pool->io_stat.read_kbps == 2.0;
  }));
  EXPECT_EQ(svc->PoolCache().GetPool("P1")->io_stat.write_kbps, 0.5);
  // P1 is already monitored, so the hook must not list it a second time.
  svc->Components().start_pool_iostat("P1");
  EXPECT_EQ(managers.iostat->Monitored(), (std::vector<std::string>{"P1"}));
  svc->Disconnect();
  // No polling here either: Disconnect has to close the monitor and wait for its process.
  EXPECT_EQ(tools_->LiveIOStats(), 0);
}

TEST_F(ZfsManagersConnectTest, ASampleLikeThePreviousOnePublishesNothing) {
  auto svc = NewZFSService(
      log_.Logger(), handle(), vask::config::Section("storage", nlohmann::json::object()),
      [](const std::string&) { return std::string("activating"); }, [](const std::string&) { return false; });
  ZfsPoolFields f;
  f.id = f.name = "P1";
  f.number = 4;
  svc->PoolCache().Reset({{"P1", NewZfsPool(std::move(f))}});
  std::vector<PoolIOStatUpdatedEvent> events;
  // The subscriber runs within Publish, so the events can be counted right after the updates.
  svc->Bus().Observable(kEventPoolIOStatUpdated)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    events.push_back(std::any_cast<PoolIOStatUpdatedEvent>(v));
  }));
  // Traced: the first 0/0 is published because no sample precedes it, and the second is dropped.
  // 2.0/0.5 is published and its repeat dropped. 2.0/1.0 is published because a change in one rate
  // is enough. That makes three events, with 2.0/0.5 at index 1.
  for (auto [read, write] : {std::pair{0.0, 0.0}, {0.0, 0.0}, {2.0, 0.5}, {2.0, 0.5}, {2.0, 1.0}}) {
    UpdateZfsPoolIOStat(*svc, "P1", read, write);
  }
  ASSERT_EQ(events.size(), 3u) << "the first sample, then each change";
  EXPECT_EQ(events[1].number, 4);
  EXPECT_EQ(events[1].pool_id, "P1");
  EXPECT_EQ(events[1].io_stat.read_kbps, 2.0);
  EXPECT_EQ(events[2].io_stat.write_kbps, 1.0);
  // An unknown pool gives a warning and no event, and the call returns normally.
  UpdateZfsPoolIOStat(*svc, "nope", 1, 1);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(log_.Contains("pool not found for IO stat update: poolID=nope"));
}

}  // namespace
}  // namespace sundrel::storage

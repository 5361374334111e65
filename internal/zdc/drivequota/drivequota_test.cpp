/*
 * Runs the drive quota service against an in-process daemon on a temporary Unix socket. Fixture
 * tests create real drive folders through the client, ask the service for a path, and then check
 * both the answer and the request log the daemon kept. That log shows what the numbers alone
 * can't: how many requests a burst cost, which path was sent, and that some calls sent nothing.
 * The interval given to each service sets the throttling, from zero where it should not matter to
 * an hour where any wait would show. The last test checks the USB arithmetic without the fixture.
 */
#include "internal/zdc/drivequota/drivequota.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::zdc::drivequota {
namespace {

namespace fs = std::filesystem;
namespace pb = client::pb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stand-in daemon on a temporary socket, with the service folder of one
// pool below its root and the path helper pointed at it.
class DriveQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/drivequota-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::path root = dir_ / "root";
    sp_ = root / "volume/p1/.srv/.sundrel";
    fs::create_directories(sp_);
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = root.string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    client_ = std::make_unique<client::Client>(opts.socket_path);
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(sp_.string()),
        [] { return std::string("p1"); }));
  }
  // The client goes before the daemon it talks to, and the folder goes last because it holds the
  // socket and the daemon's root. The error_code overload keeps a failed clean-up from throwing
  // out of TearDown.
  void TearDown() override {
    client_.reset();
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates the drive through the daemon and then puts one file of the given size in it, so its
  // expected usage is exactly `bytes`. The stream does not make folders, so `.data` must already
  // exist after DriveCreate. The temporary stream closes at the end of its statement, which
  // flushes the bytes before a test asks for the usage.
  std::string MakeDrive(const std::string& name, std::size_t bytes) {
    std::string path = (sp_ / name).string();
    client_->DriveCreate(path, "root", "root");
    std::ofstream(sp_ / name / ".data" / "f", std::ios::binary) << std::string(bytes, 'x');
    return path;
  }
  int QuotaGets() const {
    int n = 0;
    for (const auto& r : daemon_->Requests()) n += r.op() == pb::OP_DRIVE_QUOTA_GET;
    return n;
  }

  fs::path dir_, sp_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> client_;
  zdpath::ServicePaths paths_;
};

TEST_F(DriveQuotaTest, AnswersFromTheDaemonForTheDriveOfAnyPathInIt) {
  std::string drive = MakeDrive("docs", 1234);
  client_->DriveQuotaSet(drive, "1000000");
  DriveQuotaService svc(*client_, paths_, 200ms);

  // The path names a file inside the drive, yet the request checked below must carry the drive
  // folder itself.
  QuotaInfo got = svc.RealtimeQuota(drive + "/.data/f");
  EXPECT_EQ(got.GetLimit(), 1000000);
  EXPECT_EQ(got.GetUsage(), 1234);
  EXPECT_EQ(got.GetAvail(), 1000000 - 1234);

  // `auto` takes a copy of the log, which keeps the reference to its last entry valid.
  auto requests = daemon_->Requests();
  ASSERT_FALSE(requests.empty());
  const pb::Request& last = requests.back();
  ASSERT_EQ(last.op(), pb::OP_DRIVE_QUOTA_GET);
  EXPECT_EQ(last.drive_quota_get().path(), drive);
  EXPECT_FALSE(last.drive_quota_get().with_writes_uncommitted());
}

// The first request starts at once and is held for 150 ms by the fault. The nine that follow
// compete for the one next run: each newer one supersedes the waiting one, so eight are throttled
// and the last is answered. That makes two answers and two daemon requests for ten calls.
TEST_F(DriveQuotaTest, BurstForOneDriveCostsTwoDaemonRequests) {
  std::string drive = MakeDrive("docs", 10);
  constexpr auto kInterval = 300ms;
  DriveQuotaService svc(*client_, paths_, kInterval);
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_GET, {.delay = 150ms});

  std::atomic<int> answered{0}, throttled{0}, other{0};
  std::atomic<Clock::rep> last_answer{0};
  auto ask = [&] {
    try {
      svc.RealtimeQuota(drive);
      ++answered;
      last_answer = std::max(last_answer.load(), Clock::now().time_since_epoch().count());
    } catch (const vask::errors::Error& e) {
      if (e.Has(kErrRequestThrottled)) {
        ++throttled;
      } else {
        ++other;
      }
    }
  };
  Clock::time_point first_start = Clock::now();
  // The loop below holds the burst back until the daemon has logged the first request. Otherwise a
  // burst thread could overtake the first one and change which calls are superseded.
  std::thread first(ask);
  while (QuotaGets() == 0) std::this_thread::sleep_for(1ms);
  std::vector<std::thread> burst;
  for (int i = 0; i < 9; ++i) burst.emplace_back(ask);
  first.join();
  for (auto& t : burst) t.join();

  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(throttled.load(), 8);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(QuotaGets(), 2);
  // The start is taken before the first thread exists, so it is no later than the first run. The
  // second run has to wait out the interval, so its answer comes at least 300 ms after that point.
  EXPECT_GE(Clock::time_point(Clock::duration(last_answer.load())) - first_start, kInterval);
}

TEST_F(DriveQuotaTest, DrivesDoNotThrottleEachOther) {
  std::string a = MakeDrive("a", 1), b = MakeDrive("b", 2);
  // A second run for the same drive would wait an hour.
  DriveQuotaService svc(*client_, paths_, 1h);
  EXPECT_EQ(svc.RealtimeQuota(a).GetUsage(), 1);
  EXPECT_EQ(svc.RealtimeQuota(b).GetUsage(), 2);
  // A personal drive lies one level deeper, under `homes`. It is new and empty, so its usage is 0,
  // and it too must answer without the hour's wait.
  client_->DriveCreate(sp_.string() + "/homes/alice", "root", "root");
  EXPECT_EQ(svc.RealtimeQuota(sp_.string() + "/homes/alice/.data").GetUsage(), 0);
}

TEST_F(DriveQuotaTest, ErrorsComeBackUnchanged) {
  DriveQuotaService svc(*client_, paths_, 0ns);
  try {
    svc.RealtimeQuota((sp_ / "missing").string());
    // FAIL returns from the test and does not throw, so the handler below can't swallow it.
    FAIL();
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), client::Status::kNotFound);
  }
  try {
    svc.RealtimeQuota("/elsewhere/x");
    FAIL();
  } catch (const vask::errors::Error& e) {
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(e.what()).rfind("parse drive path '/elsewhere/x' failed: ", 0), 0u) << e.what();
  }
}

TEST_F(DriveQuotaTest, USBDriveIsReadFromTheFileSystemNotTheDaemon) {
  DriveQuotaService svc(*client_, paths_, 0ns);
  daemon_->ClearRequests();
  // The error names only the volume's folder, so the service must have cut the path after the
  // volume name before calling statfs.
  std::string usb = "/usbvolume/no-such-volume-7d1f/some/file";
  try {
    svc.RealtimeQuota(usb);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "statfs /usbvolume/no-such-volume-7d1f: No such file or directory");
  }
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(DriveQuotaTest, StoppedServiceRunsNothing) {
  std::string drive = MakeDrive("docs", 1);
  DriveQuotaService svc(*client_, paths_, 0ns);
  svc.Stop();
  // Creating the drive has already sent requests, so the log is emptied to make the final check
  // cover the quota call alone.
  daemon_->ClearRequests();
  try {
    svc.RealtimeQuota(drive);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrRequestThrottled));
  }
  EXPECT_TRUE(daemon_->Requests().empty());
}

// The arguments are block size, total blocks, free blocks and available blocks. The limit is 64 *
// 10^9 / 10^9 = 64, while usage is (15625000 - 5000000) * 4096 = 43520000000 bytes. In the
// rounding case, 512 * 1953124 = 999999488 falls short of one gigabyte and gives 0.
TEST(USBQuotaTest, LimitInGigabytesUsageAndAvailInBytes) {
  // 64 000 000 000 bytes in 4096-byte blocks.
  QuotaInfo q = USBQuotaFromStatfs(4096, 15625000, 5000000, 4000000);
  EXPECT_EQ(q.limit, 64);
  EXPECT_EQ(q.usage, (15625000LL - 5000000) * 4096);
  EXPECT_EQ(q.avail, 4000000LL * 4096);
  EXPECT_EQ(USBQuotaFromStatfs(512, 1953124, 0, 0).limit, 0) << "just under 10^9 bytes rounds down";

  // Only the limit is compared with the live file system, because free space can change between
  // the two statfs calls.
  struct statfs st {};
  ASSERT_EQ(::statfs("/tmp", &st), 0);
  QuotaInfo real = GetUSBQuotaInfo("/tmp");
  EXPECT_EQ(real.limit, static_cast<std::int64_t>(st.f_blocks * st.f_bsize / 1000000000ULL));
}

}  // namespace
}  // namespace sundrel::zdc::drivequota

/*
 * Checks the usage split of a storage pool against an in-process daemon that measures real files.
 * The fixture writes a known number of bytes for each quota group, and the tests compare the
 * split, the combined error text and the daemon's request log with them. A wrapper around the real
 * client makes chosen groups fail, to show how partial failures change the numbers. The last tests
 * cover a pool folder that is gone and a minimum pool that can't be determined.
 */
#include "internal/zdc/quotagroup/quotagroup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"

namespace sundrel::zdc::quotagroup {
namespace {

namespace fs = std::filesystem;
namespace pb = client::pb;

// Starts a daemon, a client and a path helper over one temporary pool. The files written in SetUp
// are the only source of the byte counts that the tests expect.
class QuotaGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quotagroup-XXXXXX";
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
    // The two homes make 3000 + 1000 = 4000 personal bytes, and `docs` is a shared drive of 5000.
    // The thumbnail file belongs to neither, so its 700 bytes can appear only in the rest. The
    // global total is 9700.
    Write(sp_ / "homes/alice/.data/a", 3000);
    Write(sp_ / "homes/bob/.data/b", 1000);
    Write(sp_ / "docs/.data/d", 5000);
    Write(sp_ / ".thumbnails/t", 700);
  }
  void TearDown() override {
    // The client is dropped before its daemon, and the folder with the socket and the root after
    // both.
    client_.reset();
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void Write(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  }

  fs::path dir_, sp_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> client_;
  zdpath::ServicePaths paths_;
};

TEST_F(QuotaGroupTest, MinPoolUsageSplitsTheGlobalGroup) {
  PoolGroupUsage u = GetMinPoolGroupUsage(*client_, paths_);
  // The streamed message is evaluated only when the assertion fails, so the empty error is not
  // dereferenced on success.
  ASSERT_FALSE(u.error) << u.error->what();
  EXPECT_EQ(u.personal_drive_usage, 4000);
  EXPECT_EQ(u.shared_drive_usage, 5000);
  EXPECT_EQ(u.other_usage, 700);
  // Free space is the file system's, which other writers change meanwhile.
  EXPECT_GT(u.free, 0);

  std::vector<pb::QuotaGroup> groups;
  for (const auto& r : daemon_->Requests()) {
    // Requests of other kinds are skipped, so only the group requests are checked and their order
    // kept.
    if (r.op() != pb::OP_DRIVE_QUOTA_GROUP_GET) continue;
    EXPECT_EQ(r.drive_quota_group_get().path(), sp_.string());
    EXPECT_TRUE(r.drive_quota_group_get().with_writes_uncommitted());
    groups.push_back(r.drive_quota_group_get().group());
  }
  // Guards the iterator arithmetic below, which would run past the end with fewer than three
  // entries.
  ASSERT_GE(groups.size(), 3u);
  EXPECT_EQ(std::vector<pb::QuotaGroup>(groups.begin(), groups.begin() + 3),
            (std::vector<pb::QuotaGroup>{pb::QUOTA_GROUP_GLOBAL, pb::QUOTA_GROUP_PERSONAL_DRIVE,
                                         pb::QUOTA_GROUP_SHARE_DRIVE}));
}

// Fails the chosen groups and passes the rest to the real client.
class FailingGroups : public QuotaGroupGet {
 public:
  FailingGroups(client::Client& zdc, std::set<QuotaGroup> failing) : real_(zdc), failing_(std::move(failing)) {}
  GroupQuota DriveQuotaGroupGet(const std::string& path, QuotaGroup group, bool uncommitted) override {
    // Counted before the throw, so failed attempts are included. The tests rely on this to show
    // that a failure does not stop the later requests.
    ++calls_;
    if (failing_.count(group)) throw vask::errors::Unavailable("daemon busy");
    return real_.DriveQuotaGroupGet(path, group, uncommitted);
  }
  int calls_ = 0;

 private:
  ClientQuotaGroupGet real_;
  std::set<QuotaGroup> failing_;
};

TEST_F(QuotaGroupTest, AFailedGroupCountsAsZerosAndIsNamed) {
  FailingGroups get(*client_, {QuotaGroup::kPersonalDrive});
  PoolGroupUsage u = GetPoolGroupUsage(get, sp_.string());
  EXPECT_EQ(get.calls_, 3);
  EXPECT_EQ(u.personal_drive_usage, 0);
  EXPECT_EQ(u.shared_drive_usage, 5000);
  // The personal group failed and counts as 0, so its 4000 bytes move into the rest: 9700 - 0 -
  // 5000 = 4700.
  EXPECT_EQ(u.other_usage, 4000 + 5000 + 700 - 5000);
  ASSERT_TRUE(u.error);
  EXPECT_STREQ(u.error->what(), "group personal drive quota: daemon busy");
  EXPECT_EQ(u.error->kind(), vask::errors::Kind::kUnavailable);

  FailingGroups two(*client_, {QuotaGroup::kGlobal, QuotaGroup::kShareDrive});
  u = GetPoolGroupUsage(two, sp_.string());
  EXPECT_EQ(two.calls_, 3);
  EXPECT_EQ(u.personal_drive_usage, 4000);
  // With the global group counted as 0, the rest is 0 - 4000 - 0 = -4000. The four numbers still
  // add up to the global usage plus free space, here 0.
  EXPECT_EQ(u.other_usage, -4000);
  EXPECT_EQ(u.free, 0);
  ASSERT_TRUE(u.error);
  EXPECT_STREQ(u.error->what(), "group global quota: daemon busy\ngroup shared drive quota: daemon busy");
}

TEST_F(QuotaGroupTest, DaemonErrorOfAMissingPoolFolder) {
  // The path helper still returns the folder's path after it is removed, so all three requests
  // reach the daemon and each one fails there.
  fs::remove_all(sp_);
  PoolGroupUsage u = GetMinPoolGroupUsage(*client_, paths_);
  ASSERT_TRUE(u.error);
  EXPECT_EQ(std::string(u.error->what()),
            "group global quota: STATUS_NOT_FOUND\ngroup personal drive quota: STATUS_NOT_FOUND\n"
            "group shared drive quota: STATUS_NOT_FOUND");
  EXPECT_EQ(u.personal_drive_usage + u.shared_drive_usage + u.other_usage + u.free, 0);
}

}  // namespace
}  // namespace sundrel::zdc::quotagroup

namespace sundrel::zdc::quotagroup {
namespace {

TEST_F(QuotaGroupTest, NoMinPoolGivesZerosAndTheWrappedError) {
  // Replaces the fixture's helper with one whose minimum pool lookup throws, so the failure
  // happens before there is a path to ask about.
  paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(sp_.string()),
      []() -> std::string { throw zdpath::ErrHasNoStoragePool(); }));
  daemon_->ClearRequests();
  PoolGroupUsage u = GetMinPoolGroupUsage(*client_, paths_);
  ASSERT_TRUE(u.error);
  EXPECT_EQ(std::string(u.error->what()).rfind("get min service paths failed: ", 0), 0u) << u.error->what();
  // The code must survive the wrapping, so that callers can still recognise the missing pool and
  // need not compare texts.
  EXPECT_TRUE(u.error->Has(zdpath::kErrHasNoStoragePool));
  EXPECT_EQ(u.free, 0);
  // The log was cleared just before the call, so an empty one proves that the daemon was not
  // asked.
  EXPECT_TRUE(daemon_->Requests().empty());
}

}  // namespace
}  // namespace sundrel::zdc::quotagroup

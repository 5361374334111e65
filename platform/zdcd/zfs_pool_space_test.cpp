// The space the daemon reports for paths in the pool tool stand-in's ZFS
// pools: a dataset has its pool's size and available space (parity and
// mirror copies left out), a drive's quota caps it, and paths in no such
// pool keep the space of their file system.
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "platform/control/zfs_pools.h"
#include "platform/zdcd/daemon.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kTiB = 1ull << 40;

class ZfsPoolSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zdcd-zfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "firmware");
    opts_.socket_path = (dir_ / "d.sock").string();
    opts_.root = (dir_ / "root").string();
    opts_.zfs_pools_dir = (dir_ / "firmware").string();
    daemon_ = std::make_unique<Daemon>(opts_);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts_.socket_path);
  }
  void TearDown() override {
    zdc_.reset();
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // One pool of one data vdev over disks of `size` bytes, holding `alloc`
  // bytes as the pool tool counts them; its service folder made.
  void PutPool(const std::string& name, const std::string& type, int disks, std::uint64_t size, std::uint64_t alloc) {
    json doc = control::LoadZfsPools(opts_.zfs_pools_dir);
    json members = json::array();
    for (int i = 0; i < disks; ++i) {
      const std::string key = name + "-disk" + std::to_string(i);
      doc["initialized"][key] = {{"slot", std::to_string(i + 1)}, {"serial", key}, {"size", size}, {"type", "disk"}};
      members.push_back({{"key", key}, {"guid", i + 1}});
    }
    doc["pools"][name] = {{"guid", 1}, {"root_guid", 2}, {"txg", 4}, {"mounted", true},
                          {"vdevs", json::array({{{"name", type + "-0"}, {"type", type}, {"guid", 3},
                                                  {"alloc", alloc}, {"members", members}}})}};
    control::SaveZfsPools(opts_.zfs_pools_dir, doc);
    fs::create_directories(Service(name));
  }
  fs::path Service(const std::string& pool) { return dir_ / "root" / "volume" / pool / ".srv" / ".sundrel"; }

  fs::path dir_;
  Options opts_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
};

TEST_F(ZfsPoolSpaceTest, ADatasetHasItsPoolsAvailableSpace) {
  struct Case {
    std::string type;
    int disks;
    std::uint64_t size, alloc;
    std::uint64_t capacity, available;
  } cases[] = {
      {"mirror", 2, 4 * kTiB, 1 * kTiB, 4 * kTiB, 3 * kTiB},
      {"raidz1", 3, 2 * kTiB, 3 * kTiB, 4 * kTiB, 2 * kTiB},  // a third of the allocation is parity
      {"raidz2", 4, 1 * kTiB, 0, 2 * kTiB, 2 * kTiB},
      {"mirror", 2, 1 * kTiB, 2 * kTiB, 1 * kTiB, 0},  // more allocated than fits reads full, not negative
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string pool = "pool" + std::to_string(n++);
    SCOPED_TRACE(pool + " " + c.type);
    PutPool(pool, c.type, c.disks, c.size, c.alloc);
    auto q = zdc_->DriveQuotaGet(Service(pool).string(), true);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->avail, static_cast<std::int64_t>(c.available));
    EXPECT_EQ(q->limit, 0);

    // The pool's size is the global group's limit when none was set.
    auto g = zdc_->DriveQuotaGroupGet(Service(pool).string(), client::QuotaGroup::kGlobal, true);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->limit, static_cast<std::int64_t>(c.capacity));
    EXPECT_EQ(g->avail, static_cast<std::int64_t>(c.available));
  }
}

TEST_F(ZfsPoolSpaceTest, ADrivesQuotaCapsThePoolsSpaceAndOtherPathsKeepTheirFileSystems) {
  PutPool("p1", "mirror", 2, 4 * kTiB, 0);
  const fs::path drive = Service("p1") / "homes" / "olga";
  fs::create_directories(drive);
  zdc_->DriveQuotaSet(drive.string(), "1000");
  auto q = zdc_->DriveQuotaGet(drive.string(), true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->avail, 1000);
  zdc_->DriveQuotaSet(drive.string(), "none");
  q = zdc_->DriveQuotaGet(drive.string(), true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->avail, static_cast<std::int64_t>(4 * kTiB));

  // A pool folder the pool tool does not know (a Btrfs pool) is a folder of
  // this machine's file system.
  const fs::path other = dir_ / "root" / "volume" / "not-zfs" / ".srv" / ".sundrel";
  fs::create_directories(other);
  q = zdc_->DriveQuotaGet(other.string(), true);
  ASSERT_TRUE(q);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(other.c_str(), &st), 0);
  const auto free = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  EXPECT_NEAR(static_cast<double>(q->avail), static_cast<double>(free), 64.0 * 1024 * 1024);
  EXPECT_NE(q->avail, static_cast<std::int64_t>(4 * kTiB));
}

}  // namespace
}  // namespace sundrel::platform::zdcd

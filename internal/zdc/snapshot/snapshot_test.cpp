/*
 * Covers the deferred deletion names and the snapshot space lookups. The name tests need no
 * daemon: they build names and parse them back, then go through a table of odd ones. The coverage
 * tests run a real client against an in-process daemon whose root holds drives on two pools, with
 * a small database class deciding which drive is on which pool. Besides the byte counts they check
 * the number of coverage requests, which shows both the grouping by pool and the retries.
 */
#include "internal/zdc/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/client.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"

namespace sundrel::zdc::snapshot {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

TEST(DeferredDeletionNameTest, RoundTrip) {
  Uuid id = Uuid::NewRandom();
  for (bool prioritized : {false, true}) {
    for (bool personal : {false, true}) {
      std::string name = DeferredDeletionName(prioritized, personal, id);
      std::string prefix = std::string(prioritized ? "p_" : "") + (personal ? "user_" : "sd_");
      // The random tail can't be predicted, so only the part up to its underscore is compared.
      EXPECT_EQ(name.rfind(prefix + id.String() + "_", 0), 0u) << name;
      auto parsed = ParseDeferredDeletionName(name);
      ASSERT_TRUE(parsed) << name;
      EXPECT_EQ(parsed->prioritized, prioritized);
      EXPECT_EQ(parsed->personal, personal);
      EXPECT_EQ(parsed->drive_id, id);
    }
  }
  // Two names for the same drive must differ, which the random last part ensures.
  EXPECT_NE(DeferredDeletionName(false, true, id), DeferredDeletionName(false, true, id));
  EXPECT_EQ(DeferredDeletionName(true, true, model::kNilUuid), "");
}

// The table fixes what the parser looks at. Four parts mean prioritized even if the first is "x",
// a kind other than "user" counts as shared, and the random part may hold underscores. An invalid
// drive id or fewer than three parts gives no result.
TEST(DeferredDeletionNameTest, Parse) {
  std::string id = Uuid::NewRandom().String();
  std::string rnd = Uuid::NewRandom().String();
  struct Case {
    std::string name;
    bool ok, prioritized, personal;
  } cases[] = {
      {"sd_" + id + "_" + rnd, true, false, false},
      {"x_user_" + id + "_" + rnd, true, true, true},
      {"p_sd_" + id + "_a_b", true, true, false},
      {"other_" + id + "_" + rnd, true, false, false},
      {"user_notauuid_" + rnd, false, false, false},
      {"p_user_notauuid_" + rnd, false, false, false},
      {"user_" + id, false, false, false},
      {"plain", false, false, false},
  };
  for (const auto& c : cases) {
    auto p = ParseDeferredDeletionName(c.name);
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    // The other columns have no meaning for a name that is rejected, and there is no value to
    // read.
    if (!p) continue;
    EXPECT_EQ(p->prioritized, c.prioritized) << c.name;
    EXPECT_EQ(p->personal, c.personal) << c.name;
    EXPECT_EQ(p->drive_id.String(), id);
  }
}

// Personal drives ann and bob on pool A, carol on pool B; dave has none.
class PoolsDB : public zdpath::ServicePathDB {
 public:
  std::string GetStoragePoolIDByPersonalDriveUsername(const std::string& u) override {
    if (u == "ann" || u == "bob") return "poolA";
    if (u == "carol") return "poolB";
    // The exception is how a name without a drive shows itself. The bulk lookup catches it and
    // leaves the name out.
    throw vask::errors::NotFound("no personal drive");
  }
  std::string GetStoragePoolIDByPolicyName(const std::string&) override { return "poolA"; }
  std::string GetStoragePoolIDBySharedDriveName(const std::string& n) override {
    if (n == "team") return "poolB";
    throw vask::errors::NotFound("no shared drive");
  }
};

void WriteFile(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

class CoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zdc-snapshot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    // canonical needs an existing path, so the folder is made first. The resolved path is then
    // given to both the path helper and the daemon, so that they agree on it even if the temporary
    // folder is reached through a symbolic link.
    root_ = fs::canonical(root_);
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        std::make_shared<PoolsDB>(), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string("poolA"); });
    paths_.Exchange(helper);
    // The three sizes differ, so a count credited to the wrong drive makes a test fail.
    WriteFile(root_ / "volume/poolA/.srv/.sundrel/homes/ann/.data/a.bin", 100);
    WriteFile(root_ / "volume/poolA/.srv/.sundrel/homes/bob/.data/b.bin", 7);
    WriteFile(root_ / "volume/poolB/.srv/.sundrel/homes/carol/.data/c.bin", 30);
    opts_.socket_path = (dir_ / "zdc.sock").string();
    opts_.root = root_.string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts_);
    daemon_->Start();
    client_ = std::make_unique<client::Client>(opts_.socket_path);
  }
  void TearDown() override {
    // Takes things down in reverse order of their creation: client, daemon, then the folder with
    // the socket.
    client_.reset();
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int CoverageRequests() const {
    int n = 0;
    // Adds one for each logged request that carries the coverage message. Failed attempts are in
    // the log too, which lets the retry test count them.
    for (const auto& r : daemon_->Requests()) n += r.has_drive_snapshot_coverage_get();
    return n;
  }

  fs::path dir_, root_;
  platform::zdcd::Options opts_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> client_;
  zdpath::ServicePaths paths_;
};

TEST_F(CoverageTest, OneRequestPerPoolAndUnknownNamesLeftOut) {
  // The names are mixed on purpose. Pool A gets ann and bob, so bob is fourth in the input but
  // second in his pool's reply, and matching by input position would give wrong sizes. The answer
  // for dave is missing, and the other three take two requests.
  auto got = GetPersonalDrivesStorageInfo(*client_, paths_, {"ann", "dave", "carol", "bob"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got.count("dave"));
  EXPECT_EQ(got["ann"].unprotected_bytes, 100);
  EXPECT_EQ(got["bob"].unprotected_bytes, 7);
  EXPECT_EQ(got["carol"].unprotected_bytes, 30);
  EXPECT_EQ(CoverageRequests(), 2);
}

TEST_F(CoverageTest, SingleDrive) {
  auto info = GetPersonalDriveStorageInfo(*client_, paths_, "ann");
  EXPECT_EQ(info.unprotected_bytes, 100);
  // No snapshot has been taken, so all of the drive's bytes count as unprotected.
  EXPECT_EQ(info.protected_bytes, 0);
}

TEST_F(CoverageTest, RetriesThenGivesTheDaemonsError) {
  RetryPolicy fast;
  // Shortens only the first pause, and with it the next one. The number of retries stays at the
  // default of two.
  fast.initial = std::chrono::milliseconds(1);
  platform::zdcd::Fault fault;
  fault.status = client::pb::STATUS_INTERNAL_SERVER_ERROR;
  // Two failures use up both retries, so the third attempt is the last one allowed and succeeds.
  // That gives three requests.
  fault.times = 2;
  daemon_->SetFault(client::pb::OP_DRIVE_SNAPSHOT_COVERAGE_GET, fault);
  EXPECT_EQ(GetPersonalDriveStorageInfo(*client_, paths_, "ann", fast).unprotected_bytes, 100);
  EXPECT_EQ(CoverageRequests(), 3);

  // Without this the count below would include the three requests from the first half.
  daemon_->ClearRequests();
  // With -1 the fault does not wear off, so all three attempts fail and the daemon's own error
  // type reaches the caller.
  fault.times = -1;
  daemon_->SetFault(client::pb::OP_DRIVE_SNAPSHOT_COVERAGE_GET, fault);
  EXPECT_THROW(GetSharedDrivesStorageInfo(*client_, paths_, {"team"}, fast), client::StatusError);
  EXPECT_EQ(CoverageRequests(), 3);
}

}  // namespace
}  // namespace sundrel::zdc::snapshot

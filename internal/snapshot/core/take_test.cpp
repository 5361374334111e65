#include "internal/snapshot/core/take.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/snapshot/core/core_fixture.h"
#include "internal/snapshot/core/metadata.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using namespace std::chrono_literals;

class TakeCoreTest : public testing::CoreFixture {
 protected:
  std::unique_ptr<SnapshotTakeCore> Core(bool personal, const Uuid& key, const Uuid& id, Limits limits = {}) {
    return TakeCore(personal, key, id, limits);
  }
};

TEST_F(TakeCoreTest, StepsTakeRetainRecordAndDescribe) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    fs::remove_all(srv_ / ".deleted");
    Uuid key = Uuid::NewRandom(), id = Uuid::NewRandom();
    AddSetting(personal, key, 5);
    auto old = AddRows(personal, key, "ULULU");  // 2 locked, 3 unlocked; old[0] the oldest unlocked
    auto core = Core(personal, key, id);
    EXPECT_EQ(core->DriveName(), personal ? "personal drive alice" : "shared drive team");
    EXPECT_EQ(core->DrivePath(), (srv_ / (personal ? "homes/alice" : "team")).string());

    EXPECT_FALSE(core->IsStoragePoolFull());
    core->CheckRetention();
    auto undo = core->AddZDCSnapshot();
    EXPECT_TRUE(undo);
    EXPECT_TRUE(fs::exists(SnapshotDir(personal, id) / ".data" / (personal ? "a.txt" : "t.txt")));
    core->AddDBSnapshotWithRetention();
    auto want = std::set<Uuid>(old.begin() + 1, old.end());
    want.insert(id);
    EXPECT_EQ(Rows(personal, key), want);
    EXPECT_NE(core->Snapshot().basic.created_at, model::Time{});
    EXPECT_EQ(Targets(personal).count(old[0]), 1u);

    core->WriteSnapshotMetadata();
    auto meta = ReadSnapshotMetadata(path::NewSnapshotPath(Paths(), Helper(personal, id)));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->created_at, core->Snapshot().basic.created_at);

    // The retained-away snapshot leaves in the background as a named deferred deletion.
    JoinBackground();
    EXPECT_FALSE(fs::exists(SnapshotDir(personal, old[0])));
    auto entries = DeletedEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind(std::string(personal ? "user_" : "sd_") + key.String() + "_", 0), 0u) << entries[0];
  }
}

TEST_F(TakeCoreTest, APoolIsFullOnlyAbove99Point9Percent) {
  std::string srv = srv_.string();
  std::int64_t usage = zdc_->DriveQuotaGroupGet(srv, client::QuotaGroup::kGlobal, true)->usage;
  ASSERT_GT(usage, 0);
  struct Case {
    const char* name;
    double ratio;  // usage * 100 / (limit + 1)
    bool full;
  } cases[] = {{"exactly 99.9", 99.9, false}, {"100", 100, true}, {"half", 50, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first file size from which the ratio is reached with a whole limit.
    std::int64_t u = usage, limit = 0;
    for (;; ++u) {
      double l = static_cast<double>(u) * 100 / c.ratio - 1;
      if (l == static_cast<double>(static_cast<std::int64_t>(l))) {
        limit = static_cast<std::int64_t>(l);
        break;
      }
    }
    std::ofstream(srv_ / "pad", std::ios::trunc) << std::string(static_cast<std::size_t>(u - usage), 'x');
    zdc_->DriveQuotaSet(srv, std::to_string(limit));
    EXPECT_EQ(IsServicePathFull(*zdc_, srv), c.full);
    EXPECT_EQ(Core(true, Uuid::NewRandom(), Uuid::NewRandom())->IsStoragePoolFull(), c.full);
  }
}

TEST_F(TakeCoreTest, RetentionChecks) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> max;  // none: no setting row
    std::string rows;
    std::string_view code;  // empty: accepted
  } cases[] = {
      {"locked rows fill the maximum", 2, "LLU", errors::kCodeFailedRetentionCond},
      {"locked rows above the maximum", 2, "LLL", errors::kCodeLimitExceeded},
      {"room after retention", 5, "LLLLU", ""},
      {"no setting", std::nullopt, "", vask::database::kErrRecordNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid key = Uuid::NewRandom();
    if (c.max) AddSetting(true, key, *c.max);
    AddRows(true, key, c.rows);
    auto core = Core(true, key, Uuid::NewRandom());
    if (c.code.empty()) {
      EXPECT_NO_THROW(core->CheckRetention());
      continue;
    }
    try {
      core->CheckRetention();
      ADD_FAILURE() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(c.code)) << e.what();
    }
  }
  EXPECT_EQ(TakeRequests(), 0);
}

TEST_F(TakeCoreTest, ALateDaemonTimesOutAndItsSnapshotIsRecordedForRemoval) {
  Uuid key = Uuid::NewRandom(), id = Uuid::NewRandom();
  AddSetting(true, key, 5);
  platform::zdcd::Fault slow;
  slow.delay = 1500ms;
  daemon_->SetFault(zdc::OP_DRIVE_SNAPSHOT_TAKE, slow);
  auto core = Core(true, key, id, Limits{.daemon_take = 200ms});
  try {
    core->AddZDCSnapshot();
    ADD_FAILURE() << "no time-out";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(errors::kCodeTimeout)) << e.what();
    EXPECT_EQ(errors::ToErrCode(&e), "E_SNAPSHOT_TIMEOUT");
  }
  JoinBackground();  // the daemon finishes late
  EXPECT_TRUE(fs::exists(SnapshotDir(true, id)));
  EXPECT_TRUE(Rows(true, key).empty());
  EXPECT_EQ(Targets(true), std::set<Uuid>{id});

  // The pool cleanup's legacy pass then removes it.
  cleaner_->DeleteLegacyPDSnapshotResources(key, model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/"));
  EXPECT_FALSE(fs::exists(SnapshotDir(true, id)));
  EXPECT_TRUE(Targets(true).empty());
}

TEST_F(TakeCoreTest, DaemonFailureAndTheUndoOfALaterFailure) {
  Uuid key = Uuid::NewRandom(), id = Uuid::NewRandom();
  platform::zdcd::Fault refuse;
  refuse.status = zdc::STATUS_CONFLICT;
  refuse.times = 1;
  daemon_->SetFault(zdc::OP_DRIVE_SNAPSHOT_TAKE, refuse);
  EXPECT_THROW(Core(true, key, id)->AddZDCSnapshot(), client::StatusError);
  EXPECT_FALSE(fs::exists(SnapshotDir(true, id)));
  EXPECT_TRUE(log_.Contains("zdc take snapshot err"));

  // The daemon took it, then the database part fails (no setting row).
  auto core = Core(true, key, id);
  auto undo = core->AddZDCSnapshot();
  ASSERT_TRUE(fs::exists(SnapshotDir(true, id)));
  try {
    core->AddDBSnapshotWithRetention();
    ADD_FAILURE() << "inserted without a setting";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "snapshot setting: not found");
    EXPECT_TRUE(e.Has(errors::kCodeNotFound));
  }
  EXPECT_TRUE(Rows(true, key).empty());
  undo();
  EXPECT_FALSE(fs::exists(SnapshotDir(true, id)));
  EXPECT_EQ(DeletedEntries().size(), 1u);  // deferred
}

TEST_F(TakeCoreTest, WithoutMetadataNameNothingIsWritten) {
  vask::logger::testing::LogCapture start;
  path::SetMetadataDir("", start.Logger());
  EXPECT_EQ(start.Count("snapshot.metadataDir"), 1);
  Uuid key = Uuid::NewRandom(), id = Uuid::NewRandom();
  AddSetting(true, key, 3);
  auto core = Core(true, key, id);
  core->CheckRetention();
  core->AddZDCSnapshot();
  core->AddDBSnapshotWithRetention();
  EXPECT_NO_THROW(core->WriteSnapshotMetadata());
  std::vector<std::string> in_drive;
  for (const auto& e : fs::directory_iterator(srv_ / "homes/alice")) in_drive.push_back(e.path().filename().string());
  EXPECT_EQ(in_drive, std::vector<std::string>{".data"});
  EXPECT_FALSE(fs::exists(srv_ / ".snapshot_metadata"));
  EXPECT_EQ(Rows(true, key), std::set<Uuid>{id});
}

TEST_F(TakeCoreTest, MetadataIsReplacedWhole) {
  Uuid key = Uuid::NewRandom(), id = Uuid::NewRandom();
  AddSetting(true, key, 3);
  auto core = Core(true, key, id);
  core->AddZDCSnapshot();
  core->AddDBSnapshotWithRetention();
  auto sp = path::NewSnapshotPath(Paths(), Helper(true, id));
  fs::path meta = *sp.SnapshotMetadataFileFullPath();
  fs::create_directories(meta.parent_path());
  std::ofstream(meta) << std::string(300, ' ') << R"({"createdAt":"2001-01-01T00:00:00Z"})";
  core->WriteSnapshotMetadata();
  EXPECT_EQ(ReadSnapshotMetadata(sp)->created_at, core->Snapshot().basic.created_at);
  EXPECT_LT(fs::file_size(meta), 100u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(meta.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"meta.json"});  // no temporary left
}

}  // namespace
}  // namespace sundrel::snapshot::core

// The retention manager over a real repository and a real OneDrive database:
// which item versions a gap between kept versions loses, batches, objects
// already gone, and a repository that audits clean afterwards.

#include "internal/protect/m365backup/onedrive/retention_manager.h"

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/repository/v2/check.h"
#include "internal/protect/repository/v2/repository_test_support.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::m365backup::onedrive {
namespace {

namespace v2 = repository::v2;
using v2::testing::ReadAll;
using v2::testing::StoreString;

vask::ctx::Context ctx;

class RetentionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset("a"); }
  // A fresh repository and database in their own folder.
  void Reset(const std::string& name) {
    db_.reset();
    repo_.reset();
    rows_.clear();
    base_ = dir_.path + "/" + name;
    std::filesystem::create_directory(base_);
    repo_ = v2::OpenRepository(base_ + "/repo", v2::testing::SmallOptions());
    db_ = Database::Open(DbPath());
  }
  std::string DbPath() const { return base_ + "/onedrive.db"; }
  v2::Bucket Bucket() { return repo_->GetOrCreateBucket("/users/u1/drive"); }
  std::string Content(const std::string& id, std::uint64_t v) {
    return fmt::format("{} at {} ", id, v) + std::string(v * 100, 'x');
  }
  // Records a change of the item in version v, with its object.
  void Change(const std::string& id, std::uint64_t v, std::int64_t change = 2, std::int64_t type = 1) {
    db_->SaveItem({id, "e", "c", v}, {id, v, change, "root", static_cast<std::int64_t>(v * 10), type});
    if (change != 4) StoreString(Bucket(), ObjectName(id, v), Content(id, v));
    rows_.insert({id, v});
  }
  std::unique_ptr<RetentionManager> Manager(vask::logger::Logger log = {}) {
    return RetentionManager::Open(DbPath(), Bucket(), log);
  }
  std::set<std::pair<std::string, std::uint64_t>> Rows(const std::string& id) {
    std::set<std::pair<std::string, std::uint64_t>> out;
    for (const auto& r : db_->ListVersions(id)) out.insert({r.item_id, r.version});
    return out;
  }
  bool HasObject(const std::string& id, std::uint64_t v) { return Bucket().Exists(ctx, ObjectName(id, v)); }

  v2::testing::TempDir dir_;
  std::string base_;
  std::unique_ptr<v2::Repository> repo_;
  std::unique_ptr<Database> db_;
  std::set<std::pair<std::string, std::uint64_t>> rows_;
};

TEST_F(RetentionManagerTest, SupersededVersionsInsideTheGapGo) {
  struct Case {
    std::uint64_t low, high;
    std::set<std::uint64_t> gone;
  } cases[] = {
      {2, 8, {3, 5}},  // 8 replaced both
      {2, 6, {3}},     // 5 is the state at 6
      {5, 8, {}},      // 5 is a kept bound, nothing of "a" lies strictly inside
      {1, 3, {}},      // 3 is the upper bound itself
  };
  int n = 0;
  for (const auto& c : cases) {
    Reset(fmt::format("case-{}", n++));
    Change("a", 3, 1);
    Change("a", 5);
    Change("a", 8);
    Change("steady", 4, 1);  // added in 4, unchanged since
    Change("folder", 3, 1, 2);
    Change("folder", 7, 2, 2);
    auto m = Manager();
    m->DeleteDataInVersionRange(ctx, c.low, c.high);
    for (std::uint64_t v : {3, 5, 8}) {
      bool gone = c.gone.count(v) > 0;
      EXPECT_EQ(Rows("a").count({"a", v}), gone ? 0u : 1u) << c.low << "-" << c.high << " v" << v;
      EXPECT_EQ(HasObject("a", v), !gone) << c.low << "-" << c.high << " v" << v;
      if (!gone) {
        EXPECT_EQ(ReadAll(Bucket(), ObjectName("a", v)), Content("a", v));
      }
    }
    EXPECT_EQ(Rows("steady").size(), 1u);
    EXPECT_TRUE(HasObject("steady", 4));
    // The folder's version 3 is replaced by 7 only when 7 is at or below high.
    bool folder_gone = c.low < 3 && c.high >= 7;
    EXPECT_EQ(HasObject("folder", 3), !folder_gone) << c.low << "-" << c.high;
    m->Close();
  }
}

TEST_F(RetentionManagerTest, MissingObjectsAndDeletionRowsDoNotStopIt) {
  Change("a", 3, 1);
  Change("a", 4);
  Change("a", 6, 4);  // deleted in 6: no object
  Change("b", 3, 1);
  Change("b", 5);
  Bucket().Delete(ctx, ObjectName("a", 3));  // already gone
  auto m = Manager();
  m->DeleteDataInVersionRange(ctx, 1, 9);
  EXPECT_EQ(Rows("a"), (std::set<std::pair<std::string, std::uint64_t>>{{"a", 6}}));
  EXPECT_EQ(Rows("b"), (std::set<std::pair<std::string, std::uint64_t>>{{"b", 5}}));
  EXPECT_FALSE(HasObject("a", 4));
  EXPECT_EQ(ReadAll(Bucket(), ObjectName("b", 5)), Content("b", 5));
  // Running again finds nothing more.
  m->DeleteDataInVersionRange(ctx, 1, 9);
  EXPECT_EQ(Rows("b").size(), 1u);
}

TEST_F(RetentionManagerTest, LargeGapsGoInBatchesAndTheRepositoryStaysSound) {
  // 250 items changed in versions 2, 3 and 4: 500 superseded versions in (1, 4].
  for (int i = 0; i < 250; ++i)
    for (std::uint64_t v : {2, 3, 4}) Change(fmt::format("i{:03}", i), v, v == 2 ? 1 : 2);
  vask::logger::testing::LogCapture log;
  auto m = Manager(log.Logger());
  m->DeleteDataInVersionRange(ctx, 1, 4);
  EXPECT_EQ(log.Count("deleted "), 3);  // 200, 200, 100
  EXPECT_TRUE(log.Contains("deleted 500 objects so far in range (1, 4) (batch: 100)"));
  EXPECT_EQ(log.Count("completed deletion for range (1, 4), total objects: 500"), 1);
  for (int i = 0; i < 250; ++i) {
    auto id = fmt::format("i{:03}", i);
    EXPECT_EQ(Rows(id).size(), 1u);
    EXPECT_EQ(ReadAll(Bucket(), ObjectName(id, 4)), Content(id, 4));
  }
  EXPECT_EQ(m->GetTotalSize(ctx), 250 * 40);
  m->Close();
  repo_.reset();
  auto report = v2::CheckRepository(base_ + "/repo", {.read_data = true});
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

TEST_F(RetentionManagerTest, TotalSizeAndCancellation) {
  auto m = Manager();
  EXPECT_EQ(m->GetTotalSize(ctx), 0);
  Change("f", 2, 1, 3);  // a OneNote package never counts
  EXPECT_EQ(m->GetTotalSize(ctx), 0);
  Change("a", 2, 1);
  Change("a", 3);
  EXPECT_EQ(m->GetTotalSize(ctx), 20 + 30);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(m->DeleteDataInVersionRange(vask::ctx::Context().WithStopToken(stop.get_token()), 1, 5),
               std::exception);
  EXPECT_EQ(Rows("a").size(), 2u);
  try {
    RetentionManager::Open(dir_.path + "/no/such/dir/x.db", Bucket(), {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open database: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::protect::m365backup::onedrive

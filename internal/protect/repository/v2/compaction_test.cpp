// Compaction on real packs and a real index: deleting and rewriting packs,
// the selection thresholds, hints left by an interrupted compaction, and the
// background worker.

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protect/repository/v2/check.h"
#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/repository_test_support.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::protect::repository::v2 {
namespace {

using testing::PackFileIDs;
using testing::RandomBytes;
using testing::ReadAll;
using testing::StoreString;
using testing::TempDir;

// Shared by all tests; none of them sets a stop or a deadline on it.
vask::ctx::Context ctx;

// Gives each test a repository in its own temporary directory, with helpers to fill one sealed
// pack, count its hints and run a full check.
class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open(vask::logger::Logger log = {}) {
    // The old repository must be closed before the same directory is opened again; assigning alone
    // would open the new one first.
    repo_.reset();
    auto o = testing::SmallOptions();
    o.log = log;
    repo_ = OpenRepository(Dir(), o);
  }
  std::string Dir() const { return dir_.path + "/repo"; }
  std::string Packs() const { return Dir() + "/packs"; }
  // Stores `n` objects of `size` bytes into one pack and seals it.
  std::map<std::string, std::string> Fill(const Bucket& b, int n, std::size_t size, int seed = 0) {
    std::map<std::string, std::string> data;
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("obj-{}-{}", seed, i);
      // Seed and index give every object its own bytes: seed 1 starts at 1001 and seed 2 at 2001.
      // Equal contents would share chunks, and deleting one object would then leave nothing dead.
      data[id] = RandomBytes(size, seed * 1000 + i + 1);
      StoreString(b, id, data[id]);
    }
    // Compact refuses a pack that is not sealed, so the helper seals before returning.
    EXPECT_FALSE(repo_->SealAllActivePacks().error);
    return data;
  }
  // Closes the repository for the check and opens it again afterwards. Buckets taken earlier
  // belong to the closed one and must be fetched anew.
  CheckReport Check() {
    repo_.reset();
    auto r = CheckRepository(Dir(), {.read_data = true});
    Open();
    return r;
  }
  int Hints(std::uint64_t pack) { return static_cast<int>(repo_->Index().ListDeletions(pack).size()); }

  // Declared before repo_, so it is destroyed after it and the directory outlives the open
  // repository.
  TempDir dir_;
  std::unique_ptr<Repository> repo_;
};

// Takes one pack through both outcomes: first half of its objects die and it is rewritten under
// its id, then the rest die and the file goes.
TEST_F(CompactionTest, PartlyDeadPackIsRewrittenAndAllDeadPackRemoved) {
  auto b = repo_->GetOrCreateBucket("b");
  auto data = Fill(b, 6, 40 << 10);
  auto packs = PackFileIDs(Packs());
  ASSERT_EQ(packs.size(), 1u);
  const auto pack = packs[0];
  // Measured before the deletions, because the rewrite changes the chunk count that the result is
  // compared with.
  auto before = repo_->GetPackStats(pack);
  ASSERT_TRUE(before.is_sealed);
  for (const auto* id : {"obj-0-0", "obj-0-1", "obj-0-2"}) {
    b.Delete(ctx, id);
    data.erase(id);
  }
  auto r = repo_->Compact(ctx, pack);
  EXPECT_EQ(r.pack_id, pack);
  EXPECT_EQ(r.new_pack_id, pack);
  EXPECT_GT(r.chunks_deleted, 0);
  // Each footer entry is either kept or removed, so the two counts must add up to the old total.
  EXPECT_EQ(r.chunks_retained + r.chunks_deleted, before.chunk_count);
  EXPECT_LT(r.compacted_size, r.original_size);
  EXPECT_EQ(Hints(pack), 0);
  EXPECT_FALSE(std::filesystem::exists(PackPath(Packs()).Get(pack) + ".compact-tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(PackPath(Packs()).Get(pack).c_str(), &st), 0);
  // The rewritten file replaces the original, so its permissions come from the rewrite's own mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& [id, bytes] : data) EXPECT_EQ(ReadAll(b, id), bytes) << id;
  auto report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));

  // Check reopened the repository, so the bucket is taken again.
  b = repo_->GetBucket(ctx, "b");
  for (const auto& [id, bytes] : data) b.Delete(ctx, id);
  r = repo_->Compact(ctx, pack);
  // Zero is the mark of a deleted pack, not the id of a new one.
  EXPECT_EQ(r.new_pack_id, 0u);
  EXPECT_EQ(r.compacted_size, 0u);
  EXPECT_EQ(r.chunks_retained, 0);
  EXPECT_FALSE(std::filesystem::exists(PackPath(Packs()).Get(pack)));
  EXPECT_EQ(Hints(pack), 0);
  report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

// Ten one-chunk objects: two deletions are a ratio of 0.2 exactly.
TEST_F(CompactionTest, SelectionThresholdsHoldExactly) {
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 10, 3000);
  auto pack = PackFileIDs(Packs()).at(0);
  b.Delete(ctx, "obj-0-0");
  auto one = repo_->GetPackStats(pack);
  // The ratios below rest on ten chunks; if the objects were split differently, this stops the
  // test early.
  ASSERT_EQ(one.chunk_count, 10);
  // With no minimum of bytes the ratio alone decides: 1 of 10 is 0.1, below 0.2.
  SelectionOptions any{.min_deletion_ratio = 0.2, .min_fragmented_bytes = 0};
  EXPECT_TRUE(repo_->SelectPacksForCompaction(ctx, any).empty()) << "ratio 0.1 selected";
  b.Delete(ctx, "obj-0-1");
  auto two = repo_->GetPackStats(pack);
  EXPECT_EQ(two.deleted_chunks, 2);
  // Exact comparison holds here: 2.0 / 10 rounds to the same double as the literal 0.2.
  EXPECT_EQ(two.deletion_ratio, 0.2);
  EXPECT_EQ(two.fragmented_bytes, two.total_size / 10 * 2);
  struct Case {
    double ratio;
    std::uint64_t bytes;
    bool selected;
  } cases[] = {
      {0.2, two.fragmented_bytes, true},
      {std::nextafter(0.2, 1.0), two.fragmented_bytes, false},
      {0.19, two.fragmented_bytes, true},
      {0.2, two.fragmented_bytes + 1, false},
  };
  for (const auto& c : cases) {
    SelectionOptions o{.min_deletion_ratio = c.ratio, .min_fragmented_bytes = c.bytes};
    EXPECT_EQ(repo_->SelectPacksForCompaction(ctx, o).size(), c.selected ? 1u : 0u) << c.ratio << " " << c.bytes;
  }
  // The worker's own minimum of 1 MiB: this pack's few kilobytes are not enough.
  EXPECT_TRUE(repo_->SelectPacksForCompaction(ctx, SelectionOptions{}).empty());
}

TEST_F(CompactionTest, LargestDeadBytesFirstAndLimits) {
  auto b = repo_->GetOrCreateBucket("b");
  // Each Fill seals its pack, so the two calls make two packs. One deletion in the first against
  // three in the second sets the order by dead bytes.
  Fill(b, 4, 30 << 10, 1);
  Fill(b, 4, 30 << 10, 2);
  auto packs = PackFileIDs(Packs());
  ASSERT_EQ(packs.size(), 2u);
  b.Delete(ctx, "obj-1-0");
  for (int i = 0; i < 3; ++i) b.Delete(ctx, fmt::format("obj-2-{}", i));
  SelectionOptions o{.min_deletion_ratio = 0, .min_fragmented_bytes = 0};
  // The higher id comes first, which shows that the order follows dead bytes and not the ids.
  EXPECT_EQ(repo_->SelectPacksForCompaction(ctx, o), (std::vector<std::uint64_t>{packs[1], packs[0]}));
  o.max_packs = 1;
  EXPECT_EQ(repo_->SelectPacksForCompaction(ctx, o), (std::vector<std::uint64_t>{packs[1]}));
  // The hint scan stops early: only the lower pack's hints are counted.
  vask::logger::testing::LogCapture log;
  Open(log.Logger());
  // Without a pack limit, only the hint limit can shorten the result.
  o.max_packs = 0;
  // Hints are scanned in pack order. With the limit equal to the first pack's count, the first
  // hint of the second pack ends the scan and causes the warning.
  o.max_deletion_entries = Hints(packs[0]);
  EXPECT_EQ(repo_->SelectPacksForCompaction(ctx, o), (std::vector<std::uint64_t>{packs[0]}));
  EXPECT_TRUE(log.Contains("reached MaxDeletionEntries limit"));
}

TEST_F(CompactionTest, RefusalsAndFalsePositives) {
  auto b = repo_->GetOrCreateBucket("b");
  StoreString(b, "active", RandomBytes(10 << 10, 5));
  // Not sealed yet, so the pack is still active and has to be refused.
  auto active = PackFileIDs(Packs()).at(0);
  try {
    repo_->Compact(ctx, active);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrPackNotSealed)) << e.what();
  }
  try {
    // An id that is neither active nor on disk passes the active check and fails at the file's
    // stat.
    repo_->Compact(ctx, 987654);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("pack file not found"), std::string::npos) << e.what();
  }
  // Hints for a pack that does not exist are passed over.
  ChunkID stray{};
  stray.fill(0x5a);
  {
    // Written straight to the store, since no deletion through a bucket could leave a hint for a
    // pack that never existed.
    auto tx = repo_->Store().Begin(true);
    tx->Put(index::DeletedChunkKey(424242, stray), "");
    tx->Commit();
  }
  EXPECT_TRUE(repo_->SelectPacksForCompaction(ctx, {.min_deletion_ratio = 0, .min_fragmented_bytes = 0}).empty());
  repo_->SealAllActivePacks();
  // Deleted and stored again before compaction: the hints are false positives.
  b.Delete(ctx, "active");
  // The same bytes give the same chunk ids, so the chunks in the old pack are in use again
  // although their hints remain.
  StoreString(b, "active", RandomBytes(10 << 10, 5));
  EXPECT_GT(Hints(active), 0);
  try {
    repo_->Compact(ctx, active);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrPackHasNoDeletions)) << e.what();
  }
  // The refused compaction still cleared the hints, otherwise every selection would meet this pack
  // again.
  EXPECT_EQ(Hints(active), 0);
  // The data survived, so the hints alone did not make the chunks count as dead.
  EXPECT_EQ(ReadAll(b, "active"), RandomBytes(10 << 10, 5));
}

// A compaction cut off after its index transaction leaves hints whose chunks
// have no record; the next compaction treats them as dead. A hint for a
// chunk the pack never held is dropped.
TEST_F(CompactionTest, HintsLeftByAnInterruptedCompactionAreCleared) {
  auto b = repo_->GetOrCreateBucket("b");
  auto data = Fill(b, 5, 20 << 10);
  auto pack = PackFileIDs(Packs()).at(0);
  b.Delete(ctx, "obj-0-0");
  data.erase("obj-0-0");
  // Runs only the index step: the records are gone, while the pack file and the hints are as
  // before.
  auto dropped = repo_->Index().PrepareCompaction(pack);  // then "killed"
  ASSERT_FALSE(dropped.empty());
  ASSERT_EQ(Hints(pack), static_cast<int>(dropped.size()));
  // An id outside the pack's footer, put among the real hints to see that the two kinds are told
  // apart.
  ChunkID stranger{};
  stranger.fill(0xab);
  {
    auto tx = repo_->Store().Begin(true);
    tx->Put(index::DeletedChunkKey(pack, stranger), "");
    tx->Commit();
  }
  auto r = repo_->Compact(ctx, pack);
  // The stranger's hint is removed but not counted, because only chunks listed in the footer can
  // be deleted from the pack.
  EXPECT_EQ(r.chunks_deleted, static_cast<int>(dropped.size()));
  EXPECT_EQ(Hints(pack), 0);
  for (const auto& [id, bytes] : data) EXPECT_EQ(ReadAll(b, id), bytes);
  auto report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));

  // Only a stranger's hint: it goes, and the pack is not picked again.
  {
    auto tx = repo_->Store().Begin(true);
    tx->Put(index::DeletedChunkKey(pack, stranger), "");
    tx->Commit();
  }
  // The error here is the report that nothing was dead; the hint is removed before it is thrown.
  EXPECT_THROW(repo_->Compact(ctx, pack), std::exception);
  EXPECT_EQ(Hints(pack), 0);
}

// The damage sits in a chunk that has to be kept, so the rewrite must read it and fail. The
// original file and the hints have to outlast that failure.
TEST_F(CompactionTest, DamagedRecordFailsTheRewriteAndKeepsThePack) {
  auto b = repo_->GetOrCreateBucket("b");
  auto data = Fill(b, 4, 20 << 10);
  auto pack = PackFileIDs(Packs()).at(0);
  b.Delete(ctx, "obj-0-0");
  std::string path = PackPath(Packs()).Get(pack);
  std::string before = testing::Snapshot(Packs())[path];
  // Cut the length prefix of the last record's header: its read fails.
  auto footer_entries = repo_->GetPackStats(pack).chunk_count;
  // With a single entry, the deleted chunk would also be the last one, and no surviving record
  // would be damaged.
  ASSERT_GT(footer_entries, 1);
  {
    auto p = ReadOnlyPack::OpenSealed(PackPath(Packs()), pack, &repo_->Decompressor(), nullptr);
    auto last = p->GetFooter()->back();
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The record starts with its length prefix, so the one byte written at its offset is enough to
    // spoil the header.
    f.seekp(last.offset);
    f.put(static_cast<char>(0xff));
  }
  EXPECT_THROW(repo_->Compact(ctx, pack), std::exception);
  EXPECT_FALSE(std::filesystem::exists(path + ".compact-tmp"));
  EXPECT_TRUE(std::filesystem::exists(path));
  // The hints are what lets a later selection find the pack again.
  EXPECT_GT(Hints(pack), 0);
}

// Readers keep what they found in a pack's footer while the file stays the
// same: a rewrite puts a new file under the name, with other offsets, and
// damage in place is still caught by the chunk and trailer checks.
TEST_F(CompactionTest, ReadersFollowAPackRewrittenUnderItsName) {
  auto b = repo_->GetOrCreateBucket("b");
  auto data = Fill(b, 6, 40 << 10);
  const auto pack = PackFileIDs(Packs()).at(0);
  // Reads everything once, so that what readers remember of the pack dates from before the rewrite
  // and would now give wrong offsets.
  for (const auto& [id, bytes] : data) ASSERT_EQ(ReadAll(b, id), bytes) << id;
  for (const auto* id : {"obj-0-0", "obj-0-1", "obj-0-2"}) {
    b.Delete(ctx, id);
    data.erase(id);
  }
  ASSERT_EQ(repo_->Compact(ctx, pack).new_pack_id, pack);
  // Succeeds only if the reader notices the new file and takes its footer afresh.
  for (const auto& [id, bytes] : data) EXPECT_EQ(ReadAll(b, id), bytes) << id;

  struct Damage {
    const char* name;
    bool at_end;     // the trailer's last byte, else a byte of the first chunk's data
    const char* is;  // the message the read of the first object fails with
  };
  for (const Damage& d : {Damage{"chunk byte", false, "failed integrity check in pack"},
                          Damage{"trailer magic", true, "invalid pack magic"}}) {
    // Each kind of damage starts from a new repository; the old one is closed before its directory
    // is removed.
    repo_.reset();
    std::filesystem::remove_all(Dir());
    Open();
    b = repo_->GetOrCreateBucket("b");
    data = Fill(b, 6, 40 << 10);
    // Again read first, so the damage hits a pack that readers already know.
    for (const auto& [id, bytes] : data) ASSERT_EQ(ReadAll(b, id), bytes) << id;
    std::string path = PackPath(Packs()).Get(PackFileIDs(Packs()).at(0));
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      // Reading through the stream buffer sets no end-of-file state on f, so the seek and write
      // that follow still work.
      std::string bytes((std::istreambuf_iterator<char>(f)), {});
      // The first byte is the header's length. Skipping it, the header and 20 bytes more lands in
      // the chunk's data: a length of 40 gives position 61.
      std::size_t at = d.at_end ? bytes.size() - 1 : 1 + static_cast<unsigned char>(bytes[0]) + 20;
      f.seekp(static_cast<std::streamoff>(at));
      // Flipping one bit always changes the byte, whereas a fixed value might happen to be there
      // already.
      f.put(static_cast<char>(bytes[at] ^ 0x01));
    }
    try {
      ReadAll(b, "obj-0-0");
      ADD_FAILURE() << d.name << ": read a damaged pack";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(d.is), std::string::npos) << d.name << ": " << e.what();
    }
    // A damaged chunk must not affect its neighbours in the same pack. A bad trailer concerns the
    // whole pack, so that case is left out.
    if (!d.at_end) EXPECT_EQ(ReadAll(b, "obj-0-5"), data["obj-0-5"]) << d.name;
  }
}

TEST_F(CompactionTest, StaleTemporariesGoAtOpen) {
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 2, 10 << 10);
  auto pack = PackFileIDs(Packs()).at(0);
  std::string path = PackPath(Packs()).Get(pack);
  // Both leftovers are planted while the repository is open; the clean-up happens in the Open
  // below.
  std::ofstream(path + ".compact-tmp") << "half";
  std::ofstream(path + ".migration-tmp") << "half";
  vask::logger::testing::LogCapture log;
  Open(log.Logger());
  EXPECT_FALSE(std::filesystem::exists(path + ".compact-tmp"));
  EXPECT_FALSE(std::filesystem::exists(path + ".migration-tmp"));
  // Only the temporary files go; the pack whose name they extend stays.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(log.Contains("cleaned up 1 stale migration temp files"));
  EXPECT_TRUE(log.Contains("cleaned up 1 stale compaction temp files"));
}

TEST_F(CompactionTest, TheWorkerCompactsOnTrigger) {
  vask::logger::testing::LogCapture log;
  // Opened again so that the repository's own worker writes to the captured log from its start.
  Open(log.Logger());
  auto b = repo_->GetOrCreateBucket("b");
  // Three objects of 1 MiB of random bytes, all deleted below, put the dead bytes above the
  // worker's default minimum of 1 MiB.
  auto data = Fill(b, 3, 1 << 20);
  auto pack = PackFileIDs(Packs()).at(0);
  for (const auto& [id, bytes] : data) b.Delete(ctx, id);
  EXPECT_TRUE(log.Contains("compaction worker started: interval=5m0s, max_packs_per_cycle=10"));
  repo_->TriggerCompaction();
  // Waits at most 5 seconds, 500 times 10 ms. The timer's 5 minutes are far beyond that, so a
  // cycle seen here comes from the trigger.
  for (int i = 0; i < 500 && !log.Contains("compaction cycle completed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Contains("compaction cycle completed")) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_TRUE(log.Contains("success=1, failed=0"));
  // All chunks were dead, so the worker removed the file instead of rewriting it.
  EXPECT_FALSE(std::filesystem::exists(PackPath(Packs()).Get(pack)));
  repo_->Close();
  EXPECT_TRUE(log.Contains("compaction worker stopped"));
}

TEST_F(CompactionTest, ASecondTriggerWhileOneIsPendingIsIgnored) {
  vask::logger::testing::LogCapture log;
  // With an interval of an hour, no timer tick can be mistaken for the triggered cycle.
  CompactionWorker worker(*repo_, std::chrono::hours(1), 10, log.Logger());  // not started: nothing takes the signal
  worker.Trigger();
  worker.Trigger();
  // The first call sets the pending flag and the second finds it set, so each message appears
  // exactly once.
  EXPECT_EQ(log.Count("compaction cycle triggered manually"), 1);
  EXPECT_EQ(log.Count("compaction trigger ignored: cycle already pending"), 1);
  // Started, it runs the pending cycle at once.
  worker.Start();
  // The repository is empty, so the cycle ends with this message and never reaches the completion
  // line.
  for (int i = 0; i < 500 && !log.Contains("no packs need compaction"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Contains("compaction worker: manual cycle triggered"));
  EXPECT_TRUE(log.Contains("compaction cycle: no packs need compaction"));
  worker.Stop();
  // Can be checked without waiting, because Stop joins the thread and the loop's last message
  // precedes that.
  EXPECT_TRUE(log.Contains("compaction worker loop exiting"));
}

}  // namespace
}  // namespace sundrel::protect::repository::v2

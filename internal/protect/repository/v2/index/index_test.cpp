/*
 * Checks the key layouts, the reference counts and hints of chunks, and the transactions,
 * sequences and log syncs of the store beneath them. Except for the key layout test, each test
 * gets a real database in its own temporary directory. The fixture's helpers read through a fresh
 * snapshot, so they see committed state only, and a test has to commit before it calls them. The
 * tests of syncing watch the log through an observer, and two tests reopen the database to see
 * what outlived the first store.
 */
#include "internal/protect/repository/v2/index/index.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/protect/repository/v2/index/ids_test_support.h"
#include "internal/protect/repository/v2/index/keys.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2::index {
namespace {

using testing::Hex;
using testing::IDOf;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/repo-index-XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = Store::Open(dir_ + "/index", {});
    index_ = std::make_unique<Index>(*store_);
  }
  void TearDown() override {
    // The index refers to the store, so it goes first; the store then closes its files before the
    // directory is removed. A test may have reset either already, which makes the reset here a
    // no-op.
    index_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  pb::ChunkIndexValue Record(const ChunkID& id) {
    auto tx = store_->Begin(false);
    pb::ChunkIndexValue v;
    v.ParseFromString(tx->Get(ChunkIndexKey(id)));
    return v;
  }
  bool HasHint(std::uint64_t pack, const ChunkID& id) {
    // The temporary transaction, and with it the snapshot, lives until the end of this full
    // expression.
    return store_->Begin(false)->Find(DeletedChunkKey(pack, id)).has_value();
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Index> index_;
};

TEST(IndexKeysTest, LayoutsAreByteExact) {
  EXPECT_EQ(Hex(ActivePackKey(1)), "000000000000000001");
  EXPECT_EQ(Hex(DeletedChunkPrefix(256)), "020000000000000100");
  // 1 table byte + 8 bytes of pack id + 32 bytes of chunk id = 41.
  EXPECT_EQ(DeletedChunkKey(256, IDOf(7)).size(), 41u);
  EXPECT_EQ(Hex(ChunkIndexKey(IDOf(0xab))).substr(0, 4), "01ab");
  // Table byte 12, then 258 as the four bytes 00 00 01 02, then 'x' as 78.
  EXPECT_EQ(Hex(ObjectKey(kObjectManifestPrefix, 258, "x")), "120000010278");
  // Eight different bytes, so that any swap or loss in the round trip would show.
  EXPECT_EQ(ParseActivePackKey(ActivePackKey(0x0102030405060708ULL)), 0x0102030405060708ULL);
  auto d = ParseDeletedChunkKey(DeletedChunkKey(9, IDOf(3)));
  EXPECT_EQ(d.pack_id, 9u);
  EXPECT_EQ(d.chunk_id, IDOf(3));
  EXPECT_EQ(ParseObjectKey(ObjectKey(kObjectManifestPrefix, 5, "obj")).object_id, "obj");
  EXPECT_THROW(ParseActivePackKey(std::string(8, '\0')), vask::errors::Error);
  // A bare prefix is 5 bytes long and has no object id, which the parser refuses.
  EXPECT_THROW(ParseObjectKey(ObjectPrefix(kObjectManifestPrefix, 5)), vask::errors::Error);
}

TEST_F(IndexTest, ReadFindsThePackOfACommittedChunk) {
  EXPECT_TRUE(Is(std::runtime_error("x"), kErrChunkNotFound) == false);
  try {
    index_->Read(IDOf(1));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrChunkNotFound));
  }
  auto tx = store_->Begin(true);
  index_->CommitNewChunks(*tx, IDOf(1), 7);
  index_->CommitNewChunks(*tx, IDOf(2), 0);
  tx->Commit();
  EXPECT_EQ(index_->Read(IDOf(1)), 7u);
  EXPECT_EQ(index_->Read(IDOf(2)), 0u);
  // Pack 0 is not written: the value holds only the count.
  auto raw = store_->Begin(false)->Get(ChunkIndexKey(IDOf(2)));
  // 0x10 is the protobuf tag of field 2 as a varint (2 << 3 | 0), and 01 is the count.
  EXPECT_EQ(Hex(raw), "1001");
}

TEST_F(IndexTest, ReferenceCountsAndHints) {
  {
    auto tx = store_->Begin(true);
    index_->CommitNewChunks(*tx, IDOf(1), 7);
    // The second call finds the record the first one wrote in this same transaction, so the count
    // becomes 2 and the copy gets a hint.
    index_->CommitNewChunks(*tx, IDOf(1), 7);
    tx->Commit();
  }
  EXPECT_EQ(Record(IDOf(1)).refcount(), 2u);
  EXPECT_TRUE(HasHint(7, IDOf(1)));
  // The count is 2, so the hint is a false positive: no id comes back, and the hint is gone
  // afterwards.
  EXPECT_TRUE(index_->PrepareCompaction(7).empty());
  EXPECT_FALSE(HasHint(7, IDOf(1)));

  {
    auto tx = store_->Begin(true);
    index_->CommitNewChunks(*tx, IDOf(1), 9);  // a redundant copy in pack 9
    tx->Commit();
  }
  EXPECT_EQ(Record(IDOf(1)).pack_id(), 7u);
  EXPECT_EQ(Record(IDOf(1)).refcount(), 3u);
  EXPECT_EQ(index_->ListDeletions(9), std::vector<ChunkID>{IDOf(1)});

  {
    auto tx = store_->Begin(true);
    // The count goes 3, 2, 1, 0. The hint at 0 names pack 7, which the record holds, and not pack
    // 9 of the redundant copy.
    for (int i = 0; i < 3; ++i) index_->DeleteTx(*tx, IDOf(1));
    tx->Commit();
  }
  EXPECT_TRUE(HasHint(7, IDOf(1)));
  // A further drop stays at 0 instead of wrapping.
  {
    auto tx = store_->Begin(true);
    index_->DeleteTx(*tx, IDOf(1));
    tx->Commit();
  }
  EXPECT_EQ(Record(IDOf(1)).refcount(), 0u);
  EXPECT_EQ(index_->PrepareCompaction(7), std::vector<ChunkID>{IDOf(1)});
  try {
    index_->Read(IDOf(1));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrChunkNotFound));
  }
  index_->RemoveDeletion(7, IDOf(1));
  EXPECT_TRUE(index_->ListDeletions(7).empty());
}

// The count goes 1, 0, 1. The hint written at 0 is not proof that the chunk is dead, so compaction
// must go by the count it finds and keep the record.
TEST_F(IndexTest, ReferenceToACountOfZeroRevivesTheChunk) {
  {
    auto tx = store_->Begin(true);
    index_->CommitNewChunks(*tx, IDOf(4), 3);
    index_->DeleteTx(*tx, IDOf(4));
    tx->Commit();
  }
  {
    auto tx = store_->Begin(true);
    index_->CommitChunkReference(*tx, IDOf(4));
    tx->Commit();
  }
  EXPECT_TRUE(index_->PrepareCompaction(3).empty());
  EXPECT_EQ(Record(IDOf(4)).refcount(), 1u);
}

TEST_F(IndexTest, MissingRecordsFailWithKeyNotFound) {
  auto tx = store_->Begin(true);
  for (auto op : {0, 1}) {
    try {
      if (op == 0) index_->CommitChunkReference(*tx, IDOf(5));
      else index_->DeleteTx(*tx, IDOf(5));
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, kErrKeyNotFound));
      // The text tells the two operations apart, while the match on kErrKeyNotFound must survive
      // the added context.
      EXPECT_NE(std::string(e.what()).find(op == 0 ? "get entry failed" : "get index entry failed"), std::string::npos);
    }
  }
}

TEST_F(IndexTest, ConflictingCommitFailsAndWritesNothing) {
  auto a = store_->Begin(true);
  auto b = store_->Begin(true);
  // Find reads with GetForUpdate, so even a key that does not exist yet joins the set that is
  // checked at commit.
  a->Find("k");
  b->Put("k", "from b");
  b->Commit();
  a->Put("k", "from a");
  a->Put("other", "x");
  EXPECT_THROW(a->CommitNoWait(), vask::errors::Error);
  auto r = store_->Begin(false);
  EXPECT_EQ(r->Get("k"), "from b");
  // The commit is all or nothing: "other" had no conflict of its own, yet it is not written
  // either.
  EXPECT_FALSE(r->Find("other"));
}

// The transaction of a caller that serialises its writers itself: it reads
// what is committed at each read (not at its start) under its own writes,
// save points drop only the writes after them, its commit is unchecked and
// durable once waited for, and a checked transaction that read a key it then
// changed still fails.
TEST_F(IndexTest, SerializedTransactionsReadTheLatestAndCommitUnchecked) {
  {
    auto tx = store_->Begin(true);
    tx->Put("a", "1");
    tx->Put("b", "1");
    tx->Commit();
  }
  auto checked = store_->Begin(true);
  // This read tracks "a" at the snapshot of `checked`. The serialised commit below changes "a",
  // which is what makes the commit of `checked` fail at the end.
  EXPECT_EQ(checked->Get("a"), "1");
  auto tx = store_->BeginSerialized();
  {
    auto other = store_->Begin(true);
    other->Put("b", "2");
    other->Commit();
  }
  EXPECT_EQ(tx->Get("b"), "2");  // committed after this transaction began
  tx->Put("a", "own");
  tx->Delete("b");
  tx->SetSavePoint();
  tx->Put("c", "dropped");
  tx->Delete("a");
  EXPECT_FALSE(tx->Find("a"));
  // Undoes the put of "c" and the delete of "a", but keeps "a" = "own" and the delete of "b",
  // which came before the save point.
  tx->RollbackToSavePoint();
  tx->SetSavePoint();
  tx->Put("d", "kept");
  // Popping removes only the mark; the write of "d" stays in the batch.
  tx->PopSavePoint();
  std::vector<std::pair<std::string, std::string>> seen;
  // An empty prefix has no upper bound, so the scan covers the whole database merged with the
  // batch, and the batch's delete hides the committed "b".
  tx->Scan("", true, [&](std::string_view k, std::string_view v) {
    seen.emplace_back(k, v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "own"}, {"d", "kept"}}));
  EXPECT_EQ(store_->Begin(false)->Get("a"), "1");  // nothing written before the commit
  const auto ticket = tx->CommitNoWait();
  EXPECT_GT(ticket, 0u);
  EXPECT_THROW(tx->CommitNoWait(), vask::errors::Error);
  store_->WaitDurable(ticket);
  checked->Put("a", "from checked");
  EXPECT_THROW(checked->CommitNoWait(), vask::errors::Error);
  // Both transactions point into the store's database and have to go before it closes; the store
  // must be closed before the same directory is opened again.
  checked.reset();
  tx.reset();
  index_.reset();
  store_.reset();
  store_ = Store::Open(dir_ + "/index", {});
  index_ = std::make_unique<Index>(*store_);
  auto r = store_->Begin(false);
  EXPECT_EQ(r->Get("a"), "own");
  EXPECT_FALSE(r->Find("b"));
  EXPECT_FALSE(r->Find("c"));
  EXPECT_EQ(r->Get("d"), "kept");
}

TEST_F(IndexTest, SnapshotsAndScansSeeTheRightWrites) {
  {
    auto tx = store_->Begin(true);
    tx->Put(std::string("\x02\x01", 2), "a");
    tx->Put(std::string("\x02\x02", 2), "b");
    tx->Put(std::string("\x03", 1), "c");
    tx->Commit();
  }
  // Taken before the writes below, so it must keep showing the old state after they are committed.
  auto snap = store_->Begin(false);
  auto tx = store_->Begin(true);
  tx->Put(std::string("\x02\x03", 2), "own");
  tx->Delete(std::string("\x02\x01", 2));
  std::vector<std::string> seen;
  // The upper bound for 02 is 03, so "c" stays out; "a" is hidden by the transaction's own delete,
  // and "own" is merged in key order.
  tx->Scan("\x02", true, [&](std::string_view, std::string_view v) {
    seen.emplace_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "own"}));
  tx->Commit();
  EXPECT_TRUE(snap->Find(std::string("\x02\x01", 2)));
  EXPECT_FALSE(snap->Find(std::string("\x02\x03", 2)));
  // The 0xff edge: the upper bound of a prefix ending in 0xff.
  {
    auto w = store_->Begin(true);
    w->Put(std::string("\xff\xff\x01", 3), "z");
    w->Commit();
  }
  int n = 0;
  // No byte of ff ff can be raised, so the bound ends up empty and the scan runs without one. The
  // comma expression counts the key and returns true to go on.
  store_->Begin(false)->Scan("\xff\xff", false, [&](std::string_view, std::string_view) { return ++n, true; });
  EXPECT_EQ(n, 1);
}

TEST_F(IndexTest, SequencesLeaseAndLoseNothingOnCleanRelease) {
  {
    Sequence s(*store_, "pack_id_seq", 10);
    EXPECT_EQ(s.Next(), 0u);
    EXPECT_EQ(s.Next(), 1u);
    // The end of the lease is stored before any number is handed out: 0 + 10 = 10, though only 0
    // and 1 are used. Release then writes back 2.
    EXPECT_EQ(DecodeU64(store_->Begin(false)->Get("pack_id_seq")), 10u);
    s.Release();
  }
  {
    Sequence s(*store_, "pack_id_seq", 10);
    EXPECT_EQ(s.Next(), 2u);  // released cleanly: nothing skipped
    // Crash: no release, the rest of the lease is skipped for good.
  }
  Sequence s(*store_, "pack_id_seq", 10);
  // The lost lease began at 2 and stored 2 + 10 = 12, so 3 to 11 are never handed out.
  EXPECT_EQ(s.Next(), 12u);
  Sequence one(*store_, "bucket_id_seq", 1);
  // With a lease of 1, every call after the first has to take a new lease, and still no number is
  // skipped.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(one.Next(), i);
}

TEST_F(IndexTest, OneLogSyncServesEveryCommitBeforeIt) {
  std::vector<std::uint64_t> synced;
  store_->SetSyncObserver([&](std::uint64_t t) { synced.push_back(t); });
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 5; ++i) {
    auto tx = store_->Begin(true);
    tx->Put("k" + std::to_string(i), "v");
    tickets.push_back(tx->CommitNoWait());
  }
  // The sync covers all commits handed a ticket so far, not just the first, so the wait for the
  // last ticket returns without another sync.
  store_->WaitDurable(tickets.front());
  store_->WaitDurable(tickets.back());
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_GE(synced[0], tickets.back());
}

// Commits from many threads each wait for the sync that covers them, and
// no longer: every call returns only after a sync reached its ticket, and
// the calls share far fewer syncs than there are commits.
TEST_F(IndexTest, ManyWaitersEachReturnOnceASyncCoversThem) {
  std::mutex mu;
  std::uint64_t synced_to = 0;
  int syncs = 0;
  store_->SetSyncObserver([&](std::uint64_t t) {
    std::lock_guard l(mu);
    synced_to = std::max(synced_to, t);
    ++syncs;
  });
  constexpr int kThreads = 32, kCommits = 40;
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommits; ++i) {
        auto tx = store_->Begin(true);
        // Each thread and round has its own key, so no commit can fail on a conflict.
        tx->Put(fmt::format("k{}-{}", t, i), "v");
        const auto ticket = tx->CommitNoWait();
        store_->WaitDurable(ticket);
        std::lock_guard l(mu);
        // The observer runs before the waiters are woken, so a call that returned must already
        // find its ticket covered here.
        if (synced_to < ticket) ++early;
      }
    });
  for (auto& th : threads) th.join();
  // The observer refers to locals of this test, so it is detached before they go.
  store_->SetSyncObserver(nullptr);
  EXPECT_EQ(early, 0);
  // 32 * 40 = 1280 commits; one sync for each would mean that nothing was shared.
  EXPECT_LT(syncs, kThreads * kCommits);
  EXPECT_EQ(synced_to, store_->LastCommitTicket());
}

TEST_F(IndexTest, ReadOnlyOpenRefusesWrites) {
  {
    auto tx = store_->Begin(true);
    tx->Put("k", "v");
    tx->Commit();
  }
  // The writing store is closed before the read-only open, which takes a read lock on LOCK and
  // never creates a database.
  index_.reset();
  store_.reset();
  auto ro = Store::Open(dir_ + "/index", {.read_only = true});
  EXPECT_EQ(ro->Begin(false)->Get("k"), "v");
  EXPECT_THROW(ro->Begin(true), vask::errors::Error);
  EXPECT_THROW(ro->BeginSerialized(), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::protect::repository::v2::index

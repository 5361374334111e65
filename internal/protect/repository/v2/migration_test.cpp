// Encryption migration and the encryption audits on real packs: both
// directions with a writer storing meanwhile, resumption, cancellation at
// verification, damaged and missing packs, and the progress record.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protect/repository/v2/check.h"
#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/pack_reader.h"
#include "internal/protect/repository/v2/repository_test_support.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/workers/test_gate.h"

namespace sundrel::protect::repository::v2 {
namespace {

using namespace std::chrono_literals;
using testing::PackFileIDs;
using testing::RandomBytes;
using testing::ReadAll;
using testing::StoreString;
using testing::TempDir;

vask::ctx::Context ctx;

// What the callbacks reported.
struct Events {
  // Guards the counters, the failure text and the ETAs, which the callbacks write. The tests read
  // them without it once WaitEnd or the stop has returned.
  std::mutex mu;
  std::condition_variable cv;
  int completed = 0, failed = 0, progress = 0;
  std::string failure;
  std::vector<std::int64_t> etas;
  std::function<void(int)> on_progress;  // called with the count so far, outside the lock

  // The callbacks capture this, so the Events object has to exist for as long as the repository
  // may report to it.
  void Attach(Repository& r) {
    r.SetMigrationCompleteCallback([this](bool) {
      std::lock_guard l(mu);
      ++completed;
      cv.notify_all();
    });
    r.SetMigrationFailedCallback([this](bool, const std::string& m) {
      std::lock_guard l(mu);
      ++failed;
      failure = m;
      cv.notify_all();
    });
    r.SetMigrationProgressCallback([this](double, const std::string&, bool, std::int64_t eta) {
      int n;
      {
        // Count and ETA are recorded under the lock, the hook is called after it is released. A
        // hook may block or call into the repository, and would otherwise hold up WaitEnd and the
        // two end callbacks, which need the same mutex.
        std::lock_guard l(mu);
        n = ++progress;
        etas.push_back(eta);
      }
      if (on_progress) on_progress(n);
    });
  }
  // True once either end callback has fired, false on timeout. The counts are never reset, so
  // after a finished run a second wait on the same object returns at once; a test with two
  // finished runs needs fresh Events for the second, which Check provides by way of Open.
  bool WaitEnd(std::chrono::seconds t = 60s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return completed + failed > 0; });
  }
};

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open(std::shared_ptr<const Encryptor> enc = nullptr) {
    // The old repository goes first: its callbacks point into the Events that are replaced below,
    // and the same directory is opened again.
    repo_.reset();
    auto o = testing::SmallOptions();
    // Packs of 256 KiB are small enough that a few objects of 200 or 300 KiB spread over several
    // of them, which gives a migration more than one pack to work on.
    o.max_pack_size = 256 << 10;
    o.encryptor = enc;
    o.log = log_.Logger();
    repo_ = OpenRepository(Dir(), o);
    events_ = std::make_unique<Events>();
    events_->Attach(*repo_);
  }
  std::string Dir() const { return dir_.path + "/repo"; }
  std::string Packs() const { return Dir() + "/packs"; }
  // Returns what was stored, by id, for later comparison. Ids and random seeds both derive from
  // seed: seed 1 uses 1001, 1002 and so on, seed 2 starts at 2001, so calls with different seeds
  // do not share contents up to 1000 objects each.
  std::map<std::string, std::string> Fill(const Bucket& b, int n, std::size_t size, int seed) {
    std::map<std::string, std::string> data;
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("obj-{}-{}", seed, i);
      data[id] = RandomBytes(size, seed * 1000 + i + 1);
      StoreString(b, id, data[id]);
    }
    return data;
  }
  // CheckRepository works on the directory, so the repository is closed before it and opened again
  // after it with the same encryptor. Bucket handles from before belong to the closed repository
  // and must be fetched anew, and events_ starts from zero.
  CheckReport Check(std::shared_ptr<const Encryptor> enc) {
    repo_.reset();
    auto r = CheckRepository(Dir(), {.read_data = true, .encryptor = enc});
    Open(enc);
    return r;
  }
  // The stored (raw) bytes of every chunk of every pack file.
  std::map<ChunkID, RawRecord> RawChunks() {
    // Keyed by chunk id, so a chunk present in two packs appears once, with the copy read last.
    std::map<ChunkID, RawRecord> out;
    for (auto id : PackFileIDs(Packs())) {
      std::unique_ptr<ReadOnlyPack> p;
      try {
        // No encryptor is passed: raw records are taken as stored, so encrypted chunks need no key
        // here.
        p = ReadOnlyPack::OpenSealed(PackPath(Packs()), id, &repo_->Decompressor(), nullptr);
      } catch (const std::exception&) {
        continue;  // active
      }
      for (const auto& e : *p->GetFooter()) out[e.id] = p->ReadRawChunk(e.id);
    }
    return out;
  }

  // Declared before repo_ and therefore destroyed after it, as is log_: the repository closes
  // while its directory and its log sink still exist.
  TempDir dir_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Events> events_;
  // Thirty-two equal letters are easy to search for; MissingAndDamagedPacksFailAtVerification
  // looks for exactly this run in the log.
  std::shared_ptr<const Encryptor> key_ = NewEncryptorWithKey(std::string(32, 'k'));
};

TEST_F(MigrationTest, StateDerivedValues) {
  using TP = vask::timeutil::TimePoint;
  MigrationState s;
  s.status = "inProgress";
  // With zero packs in total the state counts as complete at progress 1.0, so there is no division
  // by zero.
  EXPECT_TRUE(s.IsComplete());
  EXPECT_EQ(s.Progress(), 1.0);
  s.total_packs = 4;
  EXPECT_FALSE(s.IsComplete());
  s.processed_packs = 1;
  EXPECT_EQ(s.Progress(), 0.25);
  s.started_at = TP(100s);
  s.UpdateEta(TP(110s));  // 10 s a pack, 3 left
  EXPECT_EQ(s.cached_eta_seconds, 30);
  s.processed_packs = 2;
  // 100 s for 2 packs with 2 left would give 100 s, which is above the cached 30.
  s.UpdateEta(TP(200s));  // 50 s a pack now: the lower estimate stays
  EXPECT_EQ(s.cached_eta_seconds, 30);
  s.processed_packs = 3;
  // 30 s for 3 packs is 10 s a pack; with 1 left that gives 10, which is lower than 30 and
  // replaces it.
  s.UpdateEta(TP(130s));
  EXPECT_EQ(s.cached_eta_seconds, 10);
  s.last_error = "x";
  s.completed_at = TP(140s);
  auto back = UnmarshalMigrationState(MarshalMigrationState(s));
  EXPECT_EQ(back.status, s.status);
  EXPECT_EQ(back.total_packs, 4);
  EXPECT_EQ(back.processed_packs, 3);
  EXPECT_EQ(back.started_at, s.started_at);
  EXPECT_EQ(back.completed_at, s.completed_at);
  EXPECT_EQ(back.cached_eta_seconds, 10);
  EXPECT_EQ(back.last_error, "x");
  // A time that was never set must come back unset, not as some zero time.
  EXPECT_FALSE(back.last_processed_at);
  // An unset time is left out of the record altogether.
  EXPECT_EQ(MarshalMigrationState(MigrationState{}).find("completed_at"), std::string::npos);
}

TEST_F(MigrationTest, AuditsOfEmptyPlainAndUnnamedPacks) {
  EXPECT_EQ(repo_->AuditEncryptionState(), DiskEncryptionState::kEmpty);
  EXPECT_EQ(repo_->AuditEncryptionStateExhaustive(), DiskEncryptionState::kEmpty);
  EXPECT_FALSE(repo_->HasAnyEncryptedChunk().any);
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 3, 20 << 10, 1);
  // Still active: not seen.
  EXPECT_EQ(repo_->AuditEncryptionState(), DiskEncryptionState::kEmpty);
  // The audits look at sealed packs, so the same data turns from kEmpty to kPlaintext only here.
  repo_->SealAllActivePacks();
  EXPECT_EQ(repo_->AuditEncryptionState(), DiskEncryptionState::kPlaintext);
  EXPECT_EQ(repo_->AuditEncryptionStateExhaustive(), DiskEncryptionState::kPlaintext);
  auto plain = repo_->HasAnyEncryptedChunk();
  EXPECT_FALSE(plain.any);
  EXPECT_FALSE(plain.error);
  // An encrypted pack file that no chunk record names is not seen.
  repo_->SetEncryptor(key_);
  // Stored after the key was set, so this object is the only encrypted content beside the three
  // plain ones.
  StoreString(b, "enc", RandomBytes(20 << 10, 77));
  repo_->SealAllActivePacks();
  EXPECT_TRUE(repo_->HasAnyEncryptedChunk().any);
  // Deleting the object and compacting takes its chunks out of the records. Both thresholds are 0,
  // so that a small share of deleted data does not keep a pack from being selected.
  b.Delete(ctx, "enc");
  for (auto id : repo_->SelectPacksForCompaction(ctx, {.min_deletion_ratio = 0, .min_fragmented_bytes = 0}))
    try {
      // A pack that refuses to be compacted does not end the loop; the audit below decides whether
      // the encrypted chunk is gone.
      repo_->Compact(ctx, id);
    } catch (const std::exception&) {
    }
  EXPECT_EQ(repo_->AuditEncryptionStateExhaustive(), DiskEncryptionState::kPlaintext);
  // A pack that cannot be read: "any" with the error.
  auto packs = repo_->SelectPacksForMigration(true);
  ASSERT_FALSE(packs.empty());
  // Only the file goes, the records that name the pack stay, so the audit runs into a pack it
  // cannot open.
  std::filesystem::remove(PackPath(Packs()).Get(packs[0]));
  auto broken = repo_->HasAnyEncryptedChunk();
  // A pack that cannot be opened cannot be ruled out as encrypted, so the answer is true and the
  // error tells why.
  EXPECT_TRUE(broken.any);
  ASSERT_TRUE(broken.error);
  EXPECT_NE(broken.error->find(fmt::format("open pack {}", packs[0])), std::string::npos) << *broken.error;
}

TEST_F(MigrationTest, StartRefusals) {
  try {
    repo_->StartEncryptionMigration(true, nullptr);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "encryptor required for migration");
  }
  // The refusal comes before anything is recorded: no migration status exists afterwards.
  EXPECT_FALSE(repo_->GetMigrationStatus());
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 4, 200 << 10, 1);
  // The first progress report holds the run until the second Start was tried.
  std::mutex mu;
  std::condition_variable cv;
  bool tried = false;
  events_->on_progress = [&](int n) {
    // Only the first report waits. The later ones pass straight through, so the run can finish
    // once tried is set.
    if (n != 1) return;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return tried; });
  };
  repo_->StartEncryptionMigration(true, key_);
  // Certain to be true, since the run cannot get past its first progress report before tried is
  // set.
  EXPECT_TRUE(repo_->IsMigrationRunning());
  try {
    repo_->StartEncryptionMigration(true, key_);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "migration already running");
  }
  {
    // Set under the mutex the waiting hook uses, so the change cannot fall between its test and
    // its sleep and be missed.
    std::lock_guard l(mu);
    tried = true;
  }
  cv.notify_all();
  ASSERT_TRUE(events_->WaitEnd());
  EXPECT_EQ(events_->completed, 1);
  // Asked as soon as the completion callback was seen, so a run must no longer count as running
  // when it reports its end.
  EXPECT_FALSE(repo_->IsMigrationRunning());
}

// Plain data with plaintext as the target: the run still goes through its whole life cycle, with a
// completion callback and a completed record of zero packs.
TEST_F(MigrationTest, NothingToMigrateCompletesWithNoPacks) {
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 2, 20 << 10, 1);
  repo_->StartEncryptionMigration(false, key_);
  ASSERT_TRUE(events_->WaitEnd());
  EXPECT_EQ(events_->completed, 1);
  EXPECT_TRUE(log_.Contains("no packs need migration"));
  auto s = repo_->GetMigrationStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "completed");
  EXPECT_EQ(s->total_packs, 0);
  EXPECT_TRUE(s->completed_at);
}

// Plaintext to encrypted while a writer stores with the new key, then back.
TEST_F(MigrationTest, BothDirectionsWhileAWriterStores) {
  auto b = repo_->GetOrCreateBucket("b");
  auto data = Fill(b, 24, 300 << 10, 1);
  // Set before the run starts, so that what the writer adds is already encrypted. Otherwise it
  // would go on producing plain packs behind the migration.
  repo_->SetEncryptor(key_);
  std::atomic<bool> stop{false};
  std::mutex data_mu;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::string id = fmt::format("w-{}", i), bytes = RandomBytes(100 << 10, 5000 + i);
      StoreString(b, id, bytes);
      // Recorded only after the store has returned, so each id in data names an object that is
      // fully written and must read back.
      std::lock_guard l(data_mu);
      data[id] = bytes;
    }
  });
  repo_->StartEncryptionMigration(true, key_);
  ASSERT_TRUE(events_->WaitEnd());
  stop = true;
  // After the join no other thread touches data, and the loops below read it without data_mu.
  writer.join();
  EXPECT_EQ(events_->completed, 1) << events_->failure;
  EXPECT_GT(events_->progress, 0);
  // Once an estimate has been given it may only fall or stay. A preceding 0 sets no bound, so the
  // first real value may follow it.
  for (std::size_t i = 1; i < events_->etas.size(); ++i)
    if (events_->etas[i - 1] != 0) {
      EXPECT_LE(events_->etas[i], events_->etas[i - 1]);
    }
  auto s = repo_->GetMigrationStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "completed");
  EXPECT_EQ(s->processed_packs, s->total_packs);
  EXPECT_EQ(repo_->AuditEncryptionState(), DiskEncryptionState::kEncrypted);
  struct stat st {};
  ASSERT_EQ(::stat(PackPath(Packs()).Get(repo_->SelectPacksForMigration(true).at(0)).c_str(), &st), 0);
  // The pack file must be readable and writable by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& [id, bytes] : data) ASSERT_EQ(ReadAll(b, id), bytes) << id;
  auto report = Check(key_);
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));

  // Check closed the old repository, so the bucket is fetched from the new one. The new Events
  // also let WaitEnd wait for the second run.
  b = repo_->GetBucket(ctx, "b");
  // New stores go plain from here on. The key is still handed to the migration, which needs it to
  // decrypt the existing chunks.
  repo_->SetEncryptor(nullptr);
  repo_->StartEncryptionMigration(false, key_);
  ASSERT_TRUE(events_->WaitEnd());
  EXPECT_EQ(events_->completed, 1) << events_->failure;
  // Still active packs were sealed first, so nothing encrypted is left.
  EXPECT_EQ(repo_->AuditEncryptionStateExhaustive(), DiskEncryptionState::kPlaintext);
  EXPECT_FALSE(repo_->HasAnyEncryptedChunk().any);
  for (const auto& [id, bytes] : data) ASSERT_EQ(ReadAll(b, id), bytes) << id;
  report = Check(nullptr);
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

// A source that stops at `pause` until the gate opens.
class PausingSource : public Source {
 public:
  // The gate and the counter are kept by reference and shared between sources, so they must
  // outlive every one of them.
  PausingSource(std::string s, std::size_t pause, vask::workers::testing::Gate& gate, std::atomic<int>& paused)
      : s_(std::move(s)), pause_(pause), gate_(gate), paused_(paused) {}
  std::size_t Read(std::uint8_t* buf, std::size_t n) override {
    // At the pause position the reader is counted and then blocks, so it never sees a read of 0
    // bytes there, which it would take for the end of the stream.
    if (pos_ == pause_ && !passed_) {
      ++paused_;
      gate_.Wait();
      passed_ = true;
    }
    // Until the gate has opened no read crosses the pause. With a pause at 100 KiB and reads of 64
    // KiB, the reads return 64 and 36 KiB and the third one waits; afterwards the rest of the
    // string is open.
    const std::size_t end = passed_ ? s_.size() : pause_;
    const std::size_t k = std::min(n, end - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t pause_;
  vask::workers::testing::Gate& gate_;
  std::atomic<int>& paused_;
  std::size_t pos_ = 0;
  bool passed_ = false;
};

// Stores encode their first chunks before they hold a writer slot. Eight
// stores stop halfway through their streams, their first chunks encoded
// plain; the key is set and the migration starts; then they go on. Large
// ones (taking a slot of their own) and small ones (grouped) alike must
// write what their packs say: every object reads back and Check is clean.
TEST_F(MigrationTest, StoresEncodingWhenTheKeyIsSetWriteWhatTheirPacksSay) {
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 6, 300 << 10, 1);  // sealed packs for the migration to rewrite
  struct Case {
    std::size_t size, pause;
  };
  // A small one pauses past the chunker's read-ahead, so that it has found
  // a chunk before the key is set.
  const Case cases[] = {{400 << 10, 100 << 10}, {96 << 10, 80 << 10}};
  // Four stores of each of the two sizes make the eight that wait at the gate.
  constexpr int kEach = 4;
  vask::workers::testing::Gate gate;
  std::atomic<int> paused{0};
  std::map<std::string, std::string> data;
  std::vector<std::unique_ptr<PausingSource>> sources;
  for (std::size_t c = 0; c < std::size(cases); ++c)
    for (int i = 0; i < kEach; ++i) {
      auto id = fmt::format("s{}-{}", c, i);
      data[id] = RandomBytes(cases[c].size, 9000 + c * 100 + i);
      // Sources are appended in the order s0-0 to s1-3, which is also the sorted order of the map,
      // so the loop below can pair them by position. This holds while kEach is at most 10, as
      // s0-10 would sort before s0-2.
      sources.push_back(std::make_unique<PausingSource>(data[id], cases[c].pause, gate, paused));
    }
  std::vector<std::thread> stores;
  std::atomic<int> failures{0};
  std::size_t k = 0;
  for (const auto& [id, bytes] : data) {
    // The id is copied and the source picked on the main thread while the lambda is built, so k
    // needs no lock.
    stores.emplace_back([&, id = id, source = sources[k++].get()] {
      try {
        b.Store(ctx, id, "m", source);
      } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the whole test program, so it
        // is turned into a failure here.
        ADD_FAILURE() << id << ": " << e.what();
        ++failures;
      }
    });
  }
  while (paused < static_cast<int>(stores.size())) std::this_thread::sleep_for(1ms);
  // Reached only when every store waits in its source; a key set earlier could find some of them
  // with nothing encoded yet.
  repo_->SetEncryptor(key_);
  repo_->StartEncryptionMigration(true, key_);
  // Opened after the start, so the stores finish while the migration is under way.
  gate.Open();
  for (auto& t : stores) t.join();
  ASSERT_EQ(failures, 0);
  ASSERT_TRUE(events_->WaitEnd());
  EXPECT_EQ(events_->completed, 1) << events_->failure;
  for (const auto& [id, bytes] : data) ASSERT_EQ(ReadAll(b, id), bytes) << id;
  auto report = Check(key_);
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

TEST_F(MigrationTest, MixedPackToPlaintextKeepsPlainChunksAsTheyAre) {
  auto b = repo_->GetOrCreateBucket("b");
  // Two plain objects and then two encrypted ones, 80 KiB together, stay far below the 256 KiB
  // limit, so size alone does not force a second pack.
  Fill(b, 2, 20 << 10, 1);
  repo_->SetEncryptor(key_);
  Fill(b, 2, 20 << 10, 2);
  repo_->SealAllActivePacks();
  auto before = RawChunks();
  int plain = 0;
  for (const auto& [id, rec] : before) plain += !rec.header.encrypted;
  // Both kinds must be present beforehand, or the comparison below would prove nothing about mixed
  // content.
  ASSERT_GT(plain, 0);
  ASSERT_LT(plain, static_cast<int>(before.size()));
  repo_->StartEncryptionMigration(false, key_);
  ASSERT_TRUE(events_->WaitEnd());
  ASSERT_EQ(events_->completed, 1) << events_->failure;
  auto after = RawChunks();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, rec] : before) {
    EXPECT_FALSE(after[id].header.encrypted);
    if (!rec.header.encrypted) {
      // Plain chunks keep their stored bytes exactly: they are copied over, not decoded and
      // encoded again.
      EXPECT_EQ(after[id].data, rec.data);
    }
  }
}

TEST_F(MigrationTest, StopDuringVerificationLeavesTheRunInProgress) {
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 6, 200 << 10, 1);
  repo_->SealAllActivePacks();
  // One progress report comes per pack, so the report with this number is the last one before
  // verification.
  const int packs = static_cast<int>(repo_->SelectPacksForMigration(true).size());
  ASSERT_GT(packs, 1);
  std::thread stopper;
  events_->on_progress = [&](int n) {
    if (n != packs) return;
    // The last pack is done: stop while the run goes on to verification.
    stopper = std::thread([&] { repo_->StopEncryptionMigration(); });
    // Gives the stop request time to arrive before the hook returns and the run moves on.
    std::this_thread::sleep_for(300ms);
  };
  repo_->StartEncryptionMigration(true, key_);
  for (int i = 0; i < 1000 && !stopper.joinable(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stopper.joinable());
  stopper.join();
  EXPECT_FALSE(repo_->IsMigrationRunning());
  // A stopped run reports neither completion nor failure.
  EXPECT_EQ(events_->completed + events_->failed, 0);
  auto s = repo_->GetMigrationStatus();
  ASSERT_TRUE(s);
  // The record stays open, so the stop is not mistaken for an end.
  EXPECT_EQ(s->status, "inProgress");
  EXPECT_TRUE(log_.Contains("cancelled during verification")) << fmt::format("{}", fmt::join(log_.Lines(), "\n"));
  // A new start takes up what is left (nothing) and completes.
  events_->on_progress = nullptr;
  repo_->StartEncryptionMigration(true, key_);
  // The stopped run left both counts at zero, so this waits for the new run.
  ASSERT_TRUE(events_->WaitEnd());
  EXPECT_EQ(events_->completed, 1);
  EXPECT_EQ(repo_->GetMigrationStatus()->status, "completed");
}

TEST_F(MigrationTest, MissingAndDamagedPacksFailAtVerification) {
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 6, 200 << 10, 1);
  repo_->SealAllActivePacks();
  auto packs = repo_->SelectPacksForMigration(true);
  // At least three are needed: one to remove, one to damage and one that can still be converted.
  ASSERT_GT(packs.size(), 2u);
  std::filesystem::remove(PackPath(Packs()).Get(packs[0]));
  {
    // Cut the last record's header of another pack.
    auto p = ReadOnlyPack::OpenSealed(PackPath(Packs()), packs[1], &repo_->Decompressor(), nullptr);
    std::fstream f(PackPath(Packs()).Get(packs[1]), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(p->GetFooter()->back().offset);
    // One byte is overwritten in place; the file keeps its length and its footer.
    f.put(static_cast<char>(0xff));
  }
  repo_->StartEncryptionMigration(true, key_);
  ASSERT_TRUE(events_->WaitEnd());
  EXPECT_EQ(events_->failed, 1);
  // rfind from position 0 tests for a prefix. Packs that fail are logged one by one without ending
  // the run, and it is the verification at the end that fails it.
  EXPECT_EQ(events_->failure.rfind("verification: ", 0), 0u) << events_->failure;
  EXPECT_TRUE(log_.Contains(fmt::format("failed to migrate pack {}", packs[0])));
  EXPECT_TRUE(log_.Contains(fmt::format("failed to migrate pack {}", packs[1])));
  auto s = repo_->GetMigrationStatus();
  EXPECT_EQ(s->status, "failed");
  // The record and the callback carry the same text.
  EXPECT_EQ(s->last_error, events_->failure);
  // The other packs were converted all the same; the damaged one is untouched.
  EXPECT_FALSE(std::filesystem::exists(PackPath(Packs()).Get(packs[1]) + ".migration-tmp"));
  // The raw key must not turn up in any log line, not even on the error paths.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(std::string(32, 'k')), std::string::npos);
}

// The large test keeps these 64 characters per object in place of the object itself, so it need
// not hold a gibibyte of expected data.
std::string HexSum(const std::string& data) {
  auto sum = Sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  std::string out;
  for (auto b : sum) out += fmt::format("{:02x}", b);
  return out;
}

// Runs fn(0) .. fn(n - 1) on four threads; true when none threw (what
// threw is a test failure).
bool InParallel(int n, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::atomic<bool> threw{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread draws its next index from the shared counter, so no index runs twice and a
      // slow case does not hold up the others. A thread ends when it draws n or more.
      for (int i = next++; i < n; i = next++) {
        try {
          fn(i);
        } catch (const std::exception& e) {
          // Caught per case: the remaining cases still run, and no exception leaves the thread,
          // which would terminate the program.
          ADD_FAILURE() << "case " << i << ": " << e.what();
          threw = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return !threw;
}

// Incompressible bytes at the cipher's speed: the key stream of a fresh
// nonce, the sealed text of zeros after its nonce (the bytes differ every
// call).
std::string CipherBytes(std::size_t n) {
  // A function-local static is initialised once even when several threads arrive together, as
  // those of InParallel do.
  static const auto stream = NewEncryptorWithKey(std::string(32, 's'));
  return stream->Encrypt(std::string(n, '\0')).substr(12, n);
}

// A gibibyte in 16 MiB packs, encrypted and decrypted again while a writer
// keeps storing: every object reads back and the audit passes each time.
TEST(MigrationLargeTest, AGibibyteBothWaysWhileAWriterStores) {
  TempDir dir;
  auto key = NewEncryptorWithKey(std::string(32, 'g'));
  RepositoryOptions o;
  o.max_pack_size = 16 << 20;
  auto repo = OpenRepository(dir.path + "/repo", o);
  auto b = repo->GetOrCreateBucket("big");
  std::map<std::string, std::string> sums;
  std::mutex mu;
  // Stored by a few threads at once, as concurrent clients would.
  ASSERT_TRUE(InParallel(64, [&](int i) {
    std::string id = fmt::format("big-{}", i), data = CipherBytes(16 << 20);
    StoreString(b, id, data);
    // Hashed before the lock is taken, so the threads do not queue behind each other's hashing.
    const std::string sum = HexSum(data);
    std::lock_guard l(mu);
    sums[id] = sum;
  }));
  for (bool target : {true, false}) {
    // New stores follow the target of this pass before the migration starts, so the writer adds
    // nothing in the old form.
    repo->SetEncryptor(target ? key : nullptr);
    Events events;
    events.Attach(*repo);
    std::atomic<bool> stop{false};
    std::thread writer([&, target] {
      for (int i = 0; !stop; ++i) {
        // The seed is 90000 + 2i plus the target, odd in the encrypting pass and even in the
        // other, so the two writers never store the same bytes.
        std::string id = fmt::format("w-{}-{}", target, i), data = RandomBytes(2 << 20, 90000 + i * 2 + target);
        StoreString(b, id, data);
        std::lock_guard l(mu);
        sums[id] = HexSum(data);
      }
    });
    repo->StartEncryptionMigration(target, key);
    ASSERT_TRUE(events.WaitEnd(std::chrono::seconds(240)));
    stop = true;
    writer.join();
    EXPECT_EQ(events.completed, 1) << events.failure;
    // The writer's last packs may still be active, and the audit sees sealed packs only.
    repo->SealAllActivePacks();
    EXPECT_EQ(repo->AuditEncryptionStateExhaustive(),
              target ? DiskEncryptionState::kEncrypted : DiskEncryptionState::kPlaintext);
    // Copied into a vector so that InParallel can address the objects by number. The writer has
    // been joined, so no lock is needed.
    const std::vector<std::pair<std::string, std::string>> stored(sums.begin(), sums.end());
    std::atomic<bool> differs{false};
    const bool read = InParallel(static_cast<int>(stored.size()), [&](int i) {
      const std::string got = HexSum(ReadAll(b, stored[i].first));
      EXPECT_EQ(got, stored[i].second) << stored[i].first;
      if (got != stored[i].second) differs = true;
    });
    if (differs || !read) return;
    // Closed while events still exists, since the callbacks point into it, and before the check
    // works on the same directory.
    repo.reset();
    auto report = CheckRepository(dir.path + "/repo", {.read_data = true, .encryptor = key});
    EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
    // Reopened in the form just reached; the next pass then sets its own encryptor.
    o.encryptor = target ? key : nullptr;
    repo = OpenRepository(dir.path + "/repo", o);
    b = repo->GetBucket(ctx, "big");
  }
}

// A pack that compaction removes while the migration runs is neither an
// error of its migration's verification nor left behind.
TEST_F(MigrationTest, APackCompactedAwayMeanwhileIsNoFailure) {
  auto b = repo_->GetOrCreateBucket("b");
  Fill(b, 4, 200 << 10, 1);
  repo_->SealAllActivePacks();
  // The packs before it are sealed, so this object starts a pack of its own that can be compacted
  // without touching the others.
  StoreString(b, "last", RandomBytes(100 << 10, 99));
  repo_->SealAllActivePacks();
  auto packs = repo_->SelectPacksForMigration(true);
  ASSERT_GT(packs.size(), 2u);
  const auto last = packs.back();
  events_->on_progress = [&](int n) {
    // On the first report only. With more than two packs the last one is still ahead, and it
    // vanishes after the run has begun.
    if (n != 1) return;
    b.Delete(ctx, "last");
    repo_->Compact(ctx, last);
  };
  repo_->StartEncryptionMigration(true, key_);
  ASSERT_TRUE(events_->WaitEnd());
  EXPECT_EQ(events_->completed, 1) << events_->failure;
  // The migration must not bring the removed pack back by writing a converted copy.
  EXPECT_FALSE(std::filesystem::exists(PackPath(Packs()).Get(last)));
  EXPECT_EQ(repo_->AuditEncryptionStateExhaustive(), DiskEncryptionState::kEncrypted);
}

}  // namespace
}  // namespace sundrel::protect::repository::v2

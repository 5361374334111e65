// Repositories on real files and a real index: buckets, objects, reference
// counts, writers, recovery, integrity and the read-only open.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/protect/repository/v2/check.h"
#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "internal/protect/repository/v2/repository_test_support.h"
#include "platform/testing/open_files.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {
namespace {

using testing::RandomBytes;
using testing::ReadAll;
using testing::SmallOptions;
using testing::StringSource;
using testing::TempDir;

vask::ctx::Context ctx;

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(SmallOptions()); }
  void Open(RepositoryOptions o) {
    repo_.reset();
    repo_ = OpenRepository(dir_.path + "/repo", std::move(o));
  }
  void Store(const Bucket& b, const std::string& id, const std::string& data, const std::string& meta = "m") {
    StringSource src(data);
    b.Store(ctx, id, meta, &src);
  }
  std::uint32_t RefCount(const std::string& plain) {
    auto id = Sha256({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    pb::ChunkIndexValue v;
    v.ParseFromString(repo_->Store().Begin(false)->Get(index::ChunkIndexKey(id)));
    return v.refcount();
  }
  std::map<std::string, int> CountsByTable() {
    std::map<std::string, int> n;
    repo_->Store().Begin(false)->Scan("", false, [&](std::string_view k, std::string_view) {
      n[fmt::format("{:02x}", static_cast<unsigned char>(k[0]))]++;
      return true;
    });
    return n;
  }
  std::uint64_t PackBytes() {
    std::uint64_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path + "/repo/packs"))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
  // A manifest naming a chunk the index has no record of: replacing the
  // object removes its old references, then fails. Returns its key.
  std::string PutBrokenManifest(const Bucket& b) {
    const auto key = index::ObjectKey(index::kObjectManifestPrefix, b.ID(), "broken");
    pb::ObjectManifestValue m;
    m.add_chunks(std::string(32, '\xee'));
    m.set_total_size(10);
    auto tx = repo_->Store().Begin(true);
    tx->Put(key, m.SerializeAsString());
    tx->Commit();
    return key;
  }
  CheckReport Check(bool read_data = true) {
    repo_.reset();
    auto r = CheckRepository(dir_.path + "/repo", {.read_data = read_data});
    Open(SmallOptions());
    return r;
  }
  TempDir dir_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, NewRepositoryLayout) {
  std::ifstream in(dir_.path + "/repo/config.json", std::ios::binary);
  std::string cfg((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(cfg, MarshalConfig({}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path + "/repo/packs"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path + "/repo/index"));
  EXPECT_EQ(std::filesystem::status(dir_.path + "/repo/config.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  try {
    OpenRepository(dir_.path + "/no/such/repo");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("create repo directory"), std::string::npos);
  }
}

TEST_F(RepositoryTest, BadConfigIsRefusedAndKept) {
  repo_.reset();
  std::string path = dir_.path + "/repo/config.json";
  std::string bad = R"({"magic":"v2-repository","version":2})";
  std::ofstream(path, std::ios::trunc) << bad;
  try {
    Open(SmallOptions());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("load config: unmarshal config: unsupported config version: 2"),
              std::string::npos)
        << e.what();
  }
  std::ifstream in(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), bad);
}

TEST_F(RepositoryTest, Buckets) {
  repo_->CreateBucket(ctx, "b");
  try {
    repo_->CreateBucket(ctx, "b");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrBucketAlreadyExists));
  }
  repo_->CreateBucket(ctx, "B");
  EXPECT_EQ(repo_->GetBucket(ctx, "b").ID(), 0u);
  EXPECT_EQ(repo_->GetBucket(ctx, "B").ID(), 2u);  // the failed create used id 1
  for (std::size_t n : {0u, 256u}) {
    try {
      repo_->CreateBucket(ctx, std::string(n, 'x'));
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, kErrInvalidBucketName)) << n;
    }
  }
  repo_->CreateBucket(ctx, std::string(255, 'x'));
  auto list = repo_->ListBuckets(ctx);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "B");
  EXPECT_EQ(list[1].name, "b");
  try {
    repo_->GetBucket(ctx, "none");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrBucketNotFound));
  }
  auto b = repo_->GetOrCreateBucket("new");
  Store(b, "o", "data");
  repo_->DeleteBucket(ctx, "new");
  EXPECT_FALSE(repo_->BucketExists(ctx, "new"));
  EXPECT_EQ(CountsByTable().count("12"), 0u);
  // Ids survive a clean close.
  Open(SmallOptions());
  repo_->CreateBucket(ctx, "after");
  EXPECT_EQ(repo_->GetBucket(ctx, "after").ID(), 5u);
}

TEST_F(RepositoryTest, StoreReadAndReferenceCounts) {
  auto b = repo_->GetOrCreateBucket("b");
  std::string data = RandomBytes(300 << 10, 1);
  Store(b, "one", data, "meta-1");
  auto after_first = PackBytes();
  Store(b, "two", data);
  EXPECT_EQ(PackBytes(), after_first);  // the second store wrote no chunk
  EXPECT_EQ(ReadAll(b, "one"), data);
  EXPECT_EQ(ReadAll(b, "two"), data);
  EXPECT_EQ(b.GetMetadata(ctx, "one"), "meta-1");
  EXPECT_EQ(b.GetObjectSize(ctx, "one"), data.size());

  // A chunk twice in one stream counts twice and is written once.
  std::string block = RandomBytes(3000, 9);  // below the minimum: one chunk each time
  Store(b, "tiny", block);
  EXPECT_EQ(RefCount(block), 1u);
  b.Copy(ctx, "tiny", "tiny2", "");
  EXPECT_EQ(RefCount(block), 2u);
  b.Copy(ctx, "tiny2", "tiny2", "new");  // onto itself
  EXPECT_EQ(RefCount(block), 2u);
  EXPECT_EQ(b.GetMetadata(ctx, "tiny2"), "new");
  Store(b, "tiny", "replaced");  // replacing drops the old references
  EXPECT_EQ(RefCount(block), 1u);
  b.Delete(ctx, "tiny2");
  EXPECT_EQ(RefCount(block), 0u);
  try {
    b.Delete(ctx, "tiny2");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrObjectNotFound));
  }
  EXPECT_EQ(b.ListObjectIDs(ctx), (std::vector<std::string>{"one", "tiny", "two"}));
  EXPECT_TRUE(Check().errors.empty());
}

TEST_F(RepositoryTest, RepeatedChunksInOneStream) {
  auto b = repo_->GetOrCreateBucket("b");
  // Identical 64 KiB random blocks cut identically after the first boundary.
  std::string block = RandomBytes(200 << 10, 3);
  Store(b, "rep", block + block + block);
  EXPECT_EQ(ReadAll(b, "rep"), block + block + block);
  auto r = Check();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  // Nothing in the index hints against the copy just written.
  EXPECT_EQ(CountsByTable().count("02"), 0u);
}

TEST_F(RepositoryTest, EdgeObjects) {
  auto b = repo_->GetOrCreateBucket("b");
  b.Store(ctx, "empty", "", nullptr);
  EXPECT_EQ(b.GetObjectSize(ctx, "empty"), 0u);
  EXPECT_EQ(ReadAll(b, "empty"), "");
  EXPECT_EQ(b.GetMetadata(ctx, "empty"), "");
  EXPECT_TRUE(b.Exists(ctx, "empty"));
  for (auto op : {0, 1, 2, 3}) {
    try {
      if (op == 0) b.Store(ctx, "", "", nullptr);
      if (op == 1) b.Copy(ctx, "", "x", "");
      if (op == 2) b.GetObjectSize(ctx, "");
      if (op == 3) b.Exists(ctx, "");
      FAIL() << op;
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, kErrInvalidObjectID)) << op;
    }
  }
  for (auto op : {0, 1, 2}) {
    try {
      if (op == 0) b.Copy(ctx, "absent", "x", "");
      if (op == 1) b.GetMetadata(ctx, "");
      if (op == 2) b.GetObjectReader("absent");
      FAIL() << op;
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, kErrObjectNotFound)) << op;
    }
  }
}

TEST_F(RepositoryTest, FailingSourceLeavesNoTrace) {
  auto b = repo_->GetOrCreateBucket("b");
  Store(b, "base", RandomBytes(100 << 10, 4));
  repo_.reset();
  RepositoryOptions o = SmallOptions();
  o.max_chunks_per_pack = 3;  // so that the failing store also rotates
  Open(o);
  b = repo_->GetBucket(ctx, "b");
  Store(b, "base2", RandomBytes(20 << 10, 5));
  auto before_index = CountsByTable();
  auto packs_before = testing::Snapshot(dir_.path + "/repo/packs");
  StringSource failing(RandomBytes(400 << 10, 6), 300 << 10);
  try {
    b.Store(ctx, "broken", "m", &failing);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrSourceReaderFailed));
    EXPECT_NE(std::string(e.what()).find("network went away"), std::string::npos);
  }
  EXPECT_EQ(CountsByTable(), before_index);
  EXPECT_EQ(testing::Snapshot(dir_.path + "/repo/packs"), packs_before);
  EXPECT_FALSE(b.Exists(ctx, "broken"));
}

TEST_F(RepositoryTest, RotationSealsPacksAndReadersFollow) {
  repo_.reset();
  RepositoryOptions o = SmallOptions();
  o.max_pack_size = 100 << 10;
  Open(o);
  auto b = repo_->GetOrCreateBucket("b");
  std::string data = RandomBytes(700 << 10, 7);
  Store(b, "big", data);
  EXPECT_EQ(ReadAll(b, "big"), data);
  int sealed = 0;
  std::size_t packs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path + "/repo/packs")) {
    if (!e.is_regular_file()) continue;
    ++packs;
    Fd fd(::open(e.path().c_str(), O_RDONLY));
    try {
      LoadFooter(fd.Get());
      ++sealed;
    } catch (...) {
    }
  }
  EXPECT_GE(packs, 5u);
  EXPECT_EQ(sealed, static_cast<int>(packs) - 1);
  EXPECT_EQ(CountsByTable()["00"], 1);  // only the current pack stays active
  auto res = repo_->SealAllActivePacks();
  EXPECT_EQ(res.count, 1);
  EXPECT_FALSE(res.error);
  EXPECT_EQ(repo_->SealAllActivePacks().count, 0);
  EXPECT_EQ(ReadAll(b, "big"), data);
  EXPECT_TRUE(Check().errors.empty());
}

TEST_F(RepositoryTest, SeekableReader) {
  auto b = repo_->GetOrCreateBucket("b");
  std::string data = RandomBytes(250 << 10, 8);
  Store(b, "s", data);
  auto r = b.GetSeekableReader("s");
  char buf[5000];
  struct Case {
    std::int64_t off;
    std::size_t n;
  } cases[] = {{0, 100}, {100, 4000}, {200000, 5000}, {50, 5000}, {static_cast<std::int64_t>(data.size()) - 10, 5000}};
  for (const auto& c : cases) {
    auto res = r->ReadAt(buf, c.n, c.off);
    auto want = data.substr(c.off, c.n);
    EXPECT_EQ(std::string(buf, res.n), want) << c.off;
    EXPECT_FALSE(res.eof);
  }
  EXPECT_TRUE(r->ReadAt(buf, 10, static_cast<std::int64_t>(data.size())).eof);
  EXPECT_THROW(r->ReadAt(buf, 10, -1), vask::errors::Error);
  auto rs = b.GetObjectReadSeeker("s", -1);
  EXPECT_EQ(rs->Seek(0, ObjectReadSeeker::kEnd), INT64_MAX);
  rs->Seek(1000, ObjectReadSeeker::kStart);
  auto got = rs->Read(buf, 10);
  EXPECT_EQ(std::string(buf, got.n), data.substr(1000, 10));
  auto limited = b.GetObjectReadSeeker("s", 20);
  limited->Seek(15, ObjectReadSeeker::kStart);
  EXPECT_EQ(limited->Read(buf, 100).n, 5u);
  EXPECT_TRUE(limited->Read(buf, 100).eof);
}

TEST_F(RepositoryTest, EncryptedChunksNeedTheKey) {
  repo_.reset();
  auto o = SmallOptions();
  o.encryptor = NewEncryptorWithKey(std::string(32, 'k'));
  Open(o);
  auto b = repo_->GetOrCreateBucket("b");
  std::string data = RandomBytes(50 << 10, 10);
  Store(b, "e", data);
  EXPECT_EQ(ReadAll(b, "e"), data);
  repo_->SetEncryptor(nullptr);
  try {
    ReadAll(b, "e");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kErrStoragePoolLocked)) << e.what();
  }
  try {
    repo_->StartEncryptionMigration(true, nullptr);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "encryptor required for migration");
  }
}

// Damage inside stored chunks: each read fails with the integrity error and
// the check reports it.
TEST_F(RepositoryTest, DamagedChunksFailIntegrity) {
  for (bool encrypted : {false, true}) {
    for (int damage = 0; damage < 3; ++damage) {
      TempDir dir;
      auto o = SmallOptions();
      if (encrypted) o.encryptor = NewEncryptorWithKey(std::string(32, 'k'));
      auto repo = OpenRepository(dir.path, o);
      auto b = repo->GetOrCreateBucket("b");
      std::string a = RandomBytes(3000, 20), c = RandomBytes(3000, 21);
      StringSource sa(a), sc(c);
      b.Store(ctx, "a", "", &sa);
      b.Store(ctx, "c", "", &sc);
      repo->SealAllActivePacks();
      repo.reset();
      std::string pack;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path + "/packs"))
        if (e.is_regular_file()) pack = e.path();
      std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), {});
      std::size_t rec = bytes.size() - 8;  // record 0 at 0; record 1 after it
      std::uint64_t hl = static_cast<unsigned char>(bytes[0]);
      auto h0 = DecodeHeader(std::string_view(bytes).substr(1, hl), 0);
      std::size_t second = 1 + hl + h0.data_size;
      if (damage == 0) {
        bytes[1 + hl + 20] ^= 0x01;  // a flipped byte in the first chunk's data
      } else if (damage == 1) {
        // Swap the two records' bodies (both of equal size).
        auto d0 = bytes.substr(1 + hl, h0.data_size);
        auto d1 = bytes.substr(second + 1 + hl, h0.data_size);
        ASSERT_EQ(static_cast<unsigned char>(bytes[second]), hl);
        bytes.replace(1 + hl, d0.size(), d1);
        bytes.replace(second + 1 + hl, d1.size(), d0);
      } else {
        // The footer's first offset names the second record.
        auto footer = LoadFooter(Fd(::open(pack.c_str(), O_RDONLY)).Get());
        auto t = EncodeTrailer({{footer[0].id, static_cast<std::uint32_t>(second)}, {footer[1].id, static_cast<std::uint32_t>(second)}});
        bytes = bytes.substr(0, second + 1 + hl + h0.data_size) + t;
      }
      (void)rec;
      f.close();
      std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
      repo = OpenRepository(dir.path, o);
      b = repo->GetBucket(ctx, "b");
      try {
        ReadAll(b, "a");
        ADD_FAILURE() << encrypted << damage;
      } catch (const std::exception& e) {
        EXPECT_TRUE(Is(e, kErrIntegrity)) << e.what();
        EXPECT_NE(std::string(e.what()).find("failed integrity check in pack"), std::string::npos);
      }
      repo.reset();
      auto r = CheckRepository(dir.path, {.read_data = true, .encryptor = o.encryptor});
      EXPECT_FALSE(r.errors.empty()) << encrypted << damage;
    }
  }
}

TEST_F(RepositoryTest, RecoveryTable) {
  auto b = repo_->GetOrCreateBucket("b");
  Store(b, "x", RandomBytes(30 << 10, 30));
  repo_.reset();
  // Records the previous run left: one at offset 0 (never held data), one at
  // 1000 whose file is longer.
  PackPath packs(dir_.path + "/repo/packs");
  {
    auto store = index::Store::Open(dir_.path + "/repo/index", {});
    auto tx = store->Begin(true);
    tx->Put(index::ActivePackKey(50), "");
    pb::ActivePackValue v;
    v.set_offset(1000);
    tx->Put(index::ActivePackKey(51), v.SerializeAsString());
    tx->Commit();
  }
  auto p50 = ActivePack::Create(packs, 50);
  p50->WriteChunk(index::ToChunkID(std::string(32, 'a')), "junk", false, false);
  p50->Close();
  auto p51 = ActivePack::Create(packs, 51);
  std::string filler = RandomBytes(960, 31);
  p51->WriteChunk(index::ToChunkID(std::string(32, 'b')), filler, false, false);  // 35 + 2 + 960 = 997
  p51->WriteChunk(index::ToChunkID(std::string(32, 'c')), "three", false, false);  // 997..1039
  p51->Close();
  Open(SmallOptions());
  EXPECT_FALSE(std::filesystem::exists(packs.Get(50)));
  EXPECT_FALSE(repo_->Store().Begin(false)->Find(index::ActivePackKey(50)));
  EXPECT_EQ(std::filesystem::file_size(packs.Get(51)), 1000u);  // the record starting at 997 is taken whole
}

TEST_F(RepositoryTest, ReadOnlyOpenChangesNothing) {
  auto b = repo_->GetOrCreateBucket("b");
  Store(b, "x", RandomBytes(40 << 10, 40));
  repo_.reset();
  // A leftover temporary file and a pack whose committed tail is missing.
  std::ofstream(dir_.path + "/repo/packs/0/pack-3.pack.migration-tmp") << "tmp";
  std::string pack = dir_.path + "/repo/packs/0/pack-0.pack";
  std::filesystem::resize_file(pack, std::filesystem::file_size(pack) - 3);
  auto before = testing::Snapshot(dir_.path + "/repo");
  {
    auto o = SmallOptions();
    o.read_only = true;
    auto ro = OpenRepository(dir_.path + "/repo", o);
    auto rb = ro->GetBucket(ctx, "b");
    EXPECT_EQ(rb.GetObjectSize(ctx, "x"), 40u << 10);
    StringSource src("y");
    EXPECT_THROW(rb.Store(ctx, "y", "", &src), vask::errors::Error);
    EXPECT_THROW(rb.Delete(ctx, "x"), vask::errors::Error);
    EXPECT_THROW(ro->CreateBucket(ctx, "c"), vask::errors::Error);
    EXPECT_TRUE(ro->SealAllActivePacks().error);
  }
  EXPECT_EQ(testing::Snapshot(dir_.path + "/repo"), before);
  Open(SmallOptions());  // a normal open removes the temporary file and recovers the pack
  EXPECT_FALSE(std::filesystem::exists(dir_.path + "/repo/packs/0/pack-3.pack.migration-tmp"));
  EXPECT_LT(std::filesystem::file_size(pack), before[pack].size());
}

TEST_F(RepositoryTest, CheckFindsIndexDamage) {
  auto b = repo_->GetOrCreateBucket("b");
  std::string data = RandomBytes(3000, 50);
  Store(b, "x", data);
  EXPECT_TRUE(Check().errors.empty());
  auto id = Sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  {
    auto tx = repo_->Store().Begin(true);
    pb::ChunkIndexValue v;
    v.set_pack_id(0);
    v.set_refcount(5);
    tx->Put(index::ChunkIndexKey(id), v.SerializeAsString());
    tx->Delete(index::ObjectKey(index::kObjectMetadataPrefix, b.ID(), "x"));
    tx->Commit();
  }
  auto r = Check(false);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_NE(r.errors[0].find("has no metadata record"), std::string::npos);
  EXPECT_NE(r.errors[1].find("refcount 5 but 1 manifest occurrences"), std::string::npos);
  // A pack cut below its committed offset is reported, not repaired.
  repo_.reset();
  std::string pack = dir_.path + "/repo/packs/0/pack-0.pack";
  std::filesystem::resize_file(pack, std::filesystem::file_size(pack) - 5);
  r = CheckRepository(dir_.path + "/repo", {});
  bool reported = false;
  for (const auto& e : r.errors) reported |= e.find("shorter than its committed offset") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(RepositoryTest, StoresReturnOnlyAfterTheirDataAndCommitAreDurable) {
  std::mutex mu;
  std::map<std::uint64_t, std::uint64_t> synced;  // pack -> durable length
  std::uint64_t durable_ticket = 0;
  SetPackSyncObserver([&](std::uint64_t pack, std::uint64_t off) {
    std::lock_guard l(mu);
    synced[pack] = std::max(synced[pack], off);
  });
  int beyond_sync = 0;
  // At every log sync, no committed active record may name pack bytes that
  // were not synced before it.
  repo_->Store().SetSyncObserver([&](std::uint64_t t) {
    std::lock_guard l(mu);
    durable_ticket = std::max(durable_ticket, t);
    repo_->Store().Begin(false)->Scan(std::string(1, '\0'), true, [&](std::string_view k, std::string_view v) {
      pb::ActivePackValue a;
      a.ParseFromArray(v.data(), static_cast<int>(v.size()));
      if (a.offset() > synced[index::ParseActivePackKey(k)]) ++beyond_sync;
      return true;
    });
  });
  auto b = repo_->GetOrCreateBucket("b");
  // Four threads store one at a time in the slots; 32 wait for slots and
  // are grouped, several stores to a pack sync and a commit.
  for (int threads_n : {4, 32}) {
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          StringSource src(RandomBytes(40 << 10, threads_n * 10000 + t * 100 + i));
          b.Store(ctx, fmt::format("{}-{}-{}", threads_n, t, i), "", &src);
          std::lock_guard l(mu);
          EXPECT_GE(durable_ticket, 1u);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(durable_ticket, repo_->Store().LastCommitTicket()) << threads_n << " threads";
  }
  EXPECT_EQ(beyond_sync, 0);
  // No active record names bytes beyond its pack's last sync.
  repo_->Store().Begin(false)->Scan(std::string(1, '\0'), true, [&](std::string_view k, std::string_view v) {
    pb::ActivePackValue a;
    a.ParseFromArray(v.data(), static_cast<int>(v.size()));
    EXPECT_LE(a.offset(), synced[index::ParseActivePackKey(k)]);
    return true;
  });
  SetPackSyncObserver(nullptr);
  repo_->Store().SetSyncObserver(nullptr);  // the observers refer to this test's locals
}

// Stores, copies and deletes from many threads commit in shared
// transactions: a delete of a missing object and a copy that fails after
// it has begun to replace its destination fail alone and leave nothing,
// the others keep their writes, and every reference count matches the
// manifests.
TEST_F(RepositoryTest, CommitsRunningTogetherKeepEachOutcome) {
  auto b = repo_->GetOrCreateBucket("b");
  const std::string base = RandomBytes(90000, 1);
  Store(b, "base", base);
  // A copy of the broken object removes the destination's old references, then fails.
  const auto broken_key = PutBrokenManifest(b);
  constexpr int kThreads = 24, kOps = 20;
  for (int t = 2; t < kThreads; t += 3) Store(b, fmt::format("victim-{}", t), base.substr(20000) + std::to_string(t));
  std::atomic<int> missing_refused{0}, broken_refused{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        try {
          switch (t % 3) {
            case 0:  // shares the base's chunks and adds its own
              Store(b, fmt::format("s-{}-{}", t, i), base.substr(0, 40000) + RandomBytes(5000, t * 1000 + i));
              break;
            case 1:
              b.Copy(ctx, "base", fmt::format("c-{}-{}", t, i), "copied");
              break;
            default:
              try {
                b.Delete(ctx, fmt::format("missing-{}-{}", t, i));
              } catch (const std::exception& e) {
                if (Is(e, kErrObjectNotFound)) ++missing_refused;
              }
              try {
                b.Copy(ctx, "broken", fmt::format("victim-{}", t), "");
              } catch (const std::exception& e) {
                if (std::string(e.what()).find("atomic copy") != std::string::npos) ++broken_refused;
              }
              Store(b, fmt::format("d-{}-{}", t, i), RandomBytes(3000, 50000 + t * 1000 + i));
              b.Delete(ctx, fmt::format("d-{}-{}", t, i));
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures, 0);
  EXPECT_EQ(missing_refused, kThreads / 3 * kOps);
  EXPECT_EQ(broken_refused, kThreads / 3 * kOps);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kOps; ++i) {
      switch (t % 3) {
        case 0:
          EXPECT_EQ(ReadAll(b, fmt::format("s-{}-{}", t, i)), base.substr(0, 40000) + RandomBytes(5000, t * 1000 + i));
          break;
        case 1:
          EXPECT_EQ(ReadAll(b, fmt::format("c-{}-{}", t, i)), base);
          EXPECT_EQ(b.GetMetadata(ctx, fmt::format("c-{}-{}", t, i)), "copied");
          break;
        default:
          EXPECT_FALSE(b.Exists(ctx, fmt::format("d-{}-{}", t, i)));
          EXPECT_FALSE(b.Exists(ctx, fmt::format("missing-{}-{}", t, i)));
      }
    }
  for (int t = 2; t < kThreads; t += 3)
    EXPECT_EQ(ReadAll(b, fmt::format("victim-{}", t)), base.substr(20000) + std::to_string(t));
  {
    auto tx = repo_->Store().Begin(true);
    tx->Delete(broken_key);
    tx->Commit();
  }
  auto report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

// The ids and recorded ends of the active packs.
std::map<std::uint64_t, std::uint64_t> ActiveRecords(Repository& repo) {
  std::map<std::uint64_t, std::uint64_t> out;
  repo.Store().Begin(false)->Scan(std::string(1, '\0'), true, [&](std::string_view k, std::string_view v) {
    pb::ActivePackValue a;
    a.ParseFromArray(v.data(), static_cast<int>(v.size()));
    out[index::ParseActivePackKey(k)] = a.offset();
    return true;
  });
  return out;
}

// Holds every writer slot until Release, so that the stores started
// meanwhile queue up and are written as one group.
class HeldSlots {
 public:
  explicit HeldSlots(Repository& repo) {
    for (int i = 0; i < PackWriterManager::kSlots; ++i) held_.push_back(repo.GetChunkWriter(ctx));
  }
  void Release() { held_.clear(); }

 private:
  std::vector<std::unique_ptr<PackWriter>> held_;
};

// Gives the started threads time to queue behind the held slots. Only how
// the stores are grouped depends on it, never what the test checks after.
void LetThemQueue() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST_F(RepositoryTest, SmallStoresFromManyThreadsShareSyncsAndReadBackExactly) {
  auto b = repo_->GetOrCreateBucket("b");
  std::atomic<int> pack_syncs{0}, log_syncs{0};
  SetPackSyncObserver([&](std::uint64_t, std::uint64_t) { ++pack_syncs; });
  repo_->Store().SetSyncObserver([&](std::uint64_t) { ++log_syncs; });
  constexpr int kThreads = 32, kEach = 20;
  auto content = [](int t, int i) { return RandomBytes(static_cast<std::size_t>(1 + (t * 131 + i * 977) % (24 << 10)), t * 100 + i); };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          Store(b, fmt::format("o{}-{}", t, i), content(t, i));
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  SetPackSyncObserver(nullptr);
  repo_->Store().SetSyncObserver(nullptr);
  ASSERT_EQ(failures, 0);
  EXPECT_LT(pack_syncs, kThreads * kEach);
  EXPECT_LT(log_syncs, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(ReadAll(b, fmt::format("o{}-{}", t, i)), content(t, i)) << t << " " << i;
  auto report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

// One store of a group replaces an object whose manifest names a chunk with
// no record: it fails as it would alone, leaving nothing; the others of its
// group commit, and the pack holds exactly what the records name.
TEST_F(RepositoryTest, AFailingStoreOfAGroupFailsAloneAndLeavesNoTrace) {
  auto b = repo_->GetOrCreateBucket("b");
  Store(b, "base", RandomBytes(30 << 10, 1));
  const auto broken_key = PutBrokenManifest(b);
  const auto broken_chunk = RandomBytes(9000, 77);
  std::atomic<int> pack_syncs{0};
  SetPackSyncObserver([&](std::uint64_t, std::uint64_t) { ++pack_syncs; });
  HeldSlots slots(*repo_);
  constexpr int kStores = 12;
  std::vector<std::string> errors(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      try {
        if (i == kStores / 2) {
          Store(b, "broken", broken_chunk);
        } else {
          Store(b, fmt::format("o{}", i), RandomBytes(5000 + i * 700, 100 + i));
        }
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
    if (i == 0) LetThemQueue();  // the first leads and waits for a slot
  }
  LetThemQueue();
  slots.Release();
  for (auto& th : threads) th.join();
  SetPackSyncObserver(nullptr);
  for (int i = 0; i < kStores; ++i) {
    if (i == kStores / 2) {
      EXPECT_NE(errors[i].find("delete existing object failed"), std::string::npos) << errors[i];
      continue;
    }
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(ReadAll(b, fmt::format("o{}", i)), RandomBytes(5000 + i * 700, 100 + i)) << i;
  }
  // The failed store's chunk has no record and no bytes in any pack (the
  // packs are plain, and random bytes stay as they are in a frame).
  auto id = Sha256({reinterpret_cast<const std::uint8_t*>(broken_chunk.data()), broken_chunk.size()});
  EXPECT_FALSE(repo_->Index().Find(id).has_value());
  for (const auto& [path, bytes] : testing::Snapshot(dir_.path + "/repo/packs"))
    EXPECT_EQ(bytes.find(broken_chunk.substr(1000, 64)), std::string::npos) << path;
  // One group of all twelve (the first took a slot and waited while the
  // others queued), written twice: the second time without the failed one.
  EXPECT_LT(pack_syncs, kStores - 1);
  for (auto [pack, end] : ActiveRecords(*repo_))
    EXPECT_EQ(std::filesystem::file_size(repo_->Packs().Get(pack)), end) << "pack " << pack;
  {
    auto tx = repo_->Store().Begin(true);
    tx->Delete(broken_key);
    tx->Commit();
  }
  auto report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

// A store whose context ends while it waits for its group, or for a slot
// as the group's leader, fails as a wait for a writer slot does and leaves
// nothing; the others go on without it.
TEST_F(RepositoryTest, AStoreCancelledWhileItsGroupWaitsLeavesNothing) {
  auto b = repo_->GetOrCreateBucket("b");
  HeldSlots slots(*repo_);
  // The first two lead (each waits for a slot), the next two wait in the queue.
  constexpr int kStores = 4;
  std::vector<std::stop_source> stops(kStores);
  std::vector<std::string> errors(kStores, "not run");
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      try {
        StringSource src(RandomBytes(6000 + i, i));
        b.Store(vask::ctx::Context().WithStopToken(stops[i].get_token()), fmt::format("o{}", i), "m", &src);
        errors[i].clear();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
    LetThemQueue();
  }
  // One leader and one queued store give up.
  for (int i : {1, 3}) {
    stops[i].request_stop();
    threads[i].join();
    EXPECT_NE(errors[i].find("get chunk writer: acquire write slot: context canceled"), std::string::npos) << errors[i];
  }
  slots.Release();
  for (int i : {0, 2}) {
    threads[i].join();
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(ReadAll(b, fmt::format("o{}", i)), RandomBytes(6000 + i, i));
  }
  for (int i : {1, 3}) EXPECT_FALSE(b.Exists(ctx, fmt::format("o{}", i)));
  auto report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

// Two stores of one group with the same new chunk: it is written once,
// recorded once with both references, and no hint marks it for removal.
TEST_F(RepositoryTest, AChunkNewInTwoStoresOfAGroupIsRecordedOnce) {
  auto b = repo_->GetOrCreateBucket("b");
  const auto same = RandomBytes(10000, 5);
  HeldSlots slots(*repo_);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { Store(b, "first", RandomBytes(3000, 6)); });
  LetThemQueue();
  threads.emplace_back([&] { Store(b, "a", same); });
  threads.emplace_back([&] { Store(b, "b", same); });
  LetThemQueue();
  auto bytes_before = PackBytes();
  slots.Release();
  for (auto& th : threads) th.join();
  EXPECT_EQ(ReadAll(b, "a"), same);
  EXPECT_EQ(ReadAll(b, "b"), same);
  EXPECT_EQ(RefCount(same), 2u);
  auto id = Sha256({reinterpret_cast<const std::uint8_t*>(same.data()), same.size()});
  auto pack = repo_->Index().Find(id);
  ASSERT_TRUE(pack.has_value());
  EXPECT_TRUE(repo_->Index().ListDeletions(*pack).empty());
  // One copy of the shared chunk, not two (random bytes do not compress).
  EXPECT_LT(PackBytes() - bytes_before, 3000u + 2 * 10000u);
  auto report = Check();
  EXPECT_TRUE(report.errors.empty()) << fmt::format("{}", fmt::join(report.errors, "\n"));
}

TEST_F(RepositoryTest, ReadersShareOneDecodeBudget) {
  repo_.reset();
  auto o = SmallOptions();
  o.decode_budget = 1000;
  Open(o);
  auto b = repo_->GetOrCreateBucket("b");
  Store(b, "a", RandomBytes(3000, 60));  // one chunk each, larger than the budget
  Store(b, "c", RandomBytes(3000, 61));
  auto ra = b.GetObjectReader("a");
  char byte;
  ASSERT_EQ(ra->Read(&byte, 1), 1u);
  EXPECT_EQ(repo_->Budget().Held(), 3000u);
  std::atomic<bool> done{false};
  std::thread other([&] {
    auto rc = b.GetObjectReader("c");
    char x;
    rc->Read(&x, 1);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);  // waits for room instead of exceeding the budget
  ra->Close();
  other.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(repo_->Budget().Held(), 0u);
}

TEST_F(RepositoryTest, RotationLimits) {
  auto id = [](int n) { return index::ToChunkID(std::string(32, static_cast<char>(n))); };
  const std::uint64_t record = 35 + 2 + 100;  // varint, header, data
  struct Case {
    std::uint64_t max_size;
    std::size_t max_chunks;
    bool rotates;
  } cases[] = {{record, 100, true}, {record + 1, 100, false}, {1 << 20, 1, true}, {1 << 20, 2, false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto o = SmallOptions();
    o.max_pack_size = c.max_size;
    o.max_chunks_per_pack = c.max_chunks;
    auto repo = OpenRepository(dir.path, o);
    auto w = repo->GetChunkWriter(ctx);
    auto first = w->WriteChunk(id(1), std::string(100, 'a'), false, false);
    // The same id again never rotates: the pack already holds it.
    EXPECT_EQ(w->WriteChunk(id(1), std::string(100, 'a'), false, false), first);
    auto second = w->WriteChunk(id(2), std::string(100, 'b'), false, false);
    EXPECT_EQ(second != first, c.rotates) << c.max_size << " " << c.max_chunks;
  }
}

TEST_F(RepositoryTest, WriterSlotsAreBounded) {
  std::vector<std::unique_ptr<PackWriter>> held;
  for (int i = 0; i < 4; ++i) held.push_back(repo_->GetChunkWriter(ctx));
  try {
    repo_->GetChunkWriter(vask::ctx::Context().WithTimeout(std::chrono::milliseconds(10)));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("acquire write slot: context deadline exceeded"), std::string::npos);
  }
  held.pop_back();
  EXPECT_NO_THROW(repo_->GetChunkWriter(ctx));
}


TEST_F(RepositoryTest, CloseUnderItsUsersFailsTheirLaterCallsAndClosesTheirPacks) {
  std::shared_ptr<Repository> shared = OpenRepository(dir_.path + "/shared", SmallOptions());
  std::weak_ptr<Repository> weak = shared;
  std::optional<Bucket> b = shared->GetOrCreateBucket("b");
  Store(*b, "x", RandomBytes(200000, 7));
  shared->SealAllActivePacks();
  auto r = b->GetObjectReader("x");
  auto s = b->GetSeekableReader("x");
  char buf[100];
  ASSERT_EQ(r->Read(buf, sizeof buf), sizeof buf);
  ASSERT_EQ(s->ReadAt(buf, sizeof buf, 50000).n, sizeof buf);
  const std::string packs = dir_.path + "/shared/packs";
  EXPECT_GE(sundrel::platform::testing::OpenFilesBelow(packs), 2);

  shared->Close();
  shared.reset();
  // The bucket and the readers keep the object, not its files.
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(sundrel::platform::testing::OpenFilesBelow(packs), 0);
  EXPECT_EQ(sundrel::platform::testing::OpenFilesBelow(dir_.path + "/shared"), 0);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"read", [&] { r->Read(buf, sizeof buf); }},
      {"read at", [&] { s->ReadAt(buf, sizeof buf, 0); }},
      {"new reader", [&] { b->GetObjectReader("x"); }},
      {"exists", [&] { b->Exists(ctx, "x"); }},
      {"list", [&] { b->ListObjectIDs(ctx); }},
      {"metadata", [&] { b->GetMetadata(ctx, "x"); }},
      {"store", [&] { Store(*b, "y", "more"); }},
      {"delete", [&] { b->Delete(ctx, "x"); }},
      {"buckets", [&] { weak.lock()->ListBuckets(ctx); }},
      {"audit", [&] { weak.lock()->AuditEncryptionState(); }},
  };
  for (const auto& [what, call] : calls) {
    try {
      call();
      ADD_FAILURE() << what << ": no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, kErrIndexClosed)) << what << ": " << e.what();
      EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kUnavailable) << what;
    }
  }
  EXPECT_FALSE(weak.lock()->HasAnyEncryptedChunk().error->empty());
  r->Close();
  s->Close();
  r.reset();
  s.reset();
  b.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(RepositoryTest, CloseWakesAReaderWaitingForDecodeRoom) {
  auto o = SmallOptions();
  o.decode_budget = 1000;
  std::shared_ptr<Repository> shared = OpenRepository(dir_.path + "/shared", o);
  Bucket b = shared->GetOrCreateBucket("b");
  Store(b, "a", RandomBytes(3000, 60));
  Store(b, "c", RandomBytes(3000, 61));
  auto ra = b.GetObjectReader("a");
  char byte;
  ASSERT_EQ(ra->Read(&byte, 1), 1u);
  std::atomic<bool> started{false};
  std::string error;
  std::thread other([&] {
    auto rc = b.GetObjectReader("c");
    char x;
    started = true;
    try {
      rc->Read(&x, 1);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Returns although the reader waits and the other one holds its grant.
  shared->Close();
  other.join();
  EXPECT_EQ(error, kErrIndexClosed);
  ra->Close();
}

TEST_F(RepositoryTest, ReadsRacingACloseEndInDataOrTheClosedError) {
  std::shared_ptr<Repository> shared = OpenRepository(dir_.path + "/shared", SmallOptions());
  Bucket b = shared->GetOrCreateBucket("b");
  const std::string data = RandomBytes(1 << 20, 9);
  Store(b, "x", data);
  std::vector<std::thread> readers;
  std::atomic<int> closed_errors{0}, other_errors{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      for (int round = 0; round < 1000; ++round) {
        try {
          auto r = b.GetSeekableReader("x");
          char buf[4096];
          r->ReadAt(buf, sizeof buf, (round * 7919 + i * 4096) % (data.size() - sizeof buf));
          r->Close();
        } catch (const std::exception& e) {
          ++(Is(e, kErrIndexClosed) ? closed_errors : other_errors);
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shared->Close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(other_errors, 0);
}

// Serves its bytes, but once `pause_at` is reached waits until released.
class PausingSource : public Source {
 public:
  PausingSource(std::string s, std::size_t pause_at) : s_(std::move(s)), pause_at_(pause_at) {}
  std::size_t Read(std::uint8_t* buf, std::size_t n) override {
    if (pos_ >= pause_at_) {
      paused = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::size_t k = std::min({n, s_.size() - pos_, pos_ < pause_at_ ? pause_at_ - pos_ : n});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::atomic<bool> paused{false}, release{false};

 private:
  std::string s_;
  std::size_t pause_at_;
  std::size_t pos_ = 0;
};

TEST_F(RepositoryTest, AStoreRunningAtCloseGivesUpAndLeavesNoTrace) {
  std::shared_ptr<Repository> shared = OpenRepository(dir_.path + "/shared", SmallOptions());
  Bucket b = shared->GetOrCreateBucket("b");
  PausingSource source(RandomBytes(1 << 20, 12), 100 << 10);
  std::string error;
  std::thread store([&] {
    try {
      b.Store(ctx, "late", "m", &source);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  while (!source.paused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    shared->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed);  // the store is under way
  source.release = true;
  store.join();
  closer.join();
  EXPECT_EQ(error, kErrIndexClosed);
  shared.reset();
  auto again = OpenRepository(dir_.path + "/shared", SmallOptions());
  EXPECT_FALSE(again->GetBucket(ctx, "b").Exists(ctx, "late"));
}

// Objects whose chunks shrink and grow from one to the next, stored from
// many threads at once and encrypted: every one reads back byte for byte, so
// no chunk is written with bytes or a length left over from an earlier one.
TEST_F(RepositoryTest, ParallelStoresOfMixedChunksReadBackExactly) {
  auto o = SmallOptions();
  o.encryptor = NewEncryptorWithKey(std::string(32, 'k'));
  Open(o);
  auto b = repo_->GetOrCreateBucket("b");
  auto content = [](int t, int i) {
    std::string s;
    for (int part = 0; part < 1 + (t + i) % 5; ++part) {
      // Random stretches cut into chunks of every size; a run of one byte
      // makes maximal chunks that compress to almost nothing.
      s += RandomBytes(static_cast<std::size_t>(1 + (t * 7919 + i * 104729 + part * 31) % (300 << 10)),
                       static_cast<std::uint64_t>(t * 1000 + i * 10 + part));
      if ((t + part) % 2 == 0) s += std::string(static_cast<std::size_t>(70 << 10), static_cast<char>('a' + t));
    }
    return s;
  };
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          Store(b, fmt::format("o{}-{}", t, i), content(t, i));
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures, 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      auto want = content(t, i);
      auto got = ReadAll(b, fmt::format("o{}-{}", t, i));
      ASSERT_EQ(got.size(), want.size()) << t << " " << i;
      ASSERT_TRUE(got == want) << t << " " << i;
    }
  repo_.reset();
  auto r = CheckRepository(dir_.path + "/repo", {.read_data = true, .encryptor = o.encryptor});
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
}

// Four stores at once leave four active packs; a crash's tail after two of
// them is cut off at the next open, which rebuilds all four side by side:
// every committed object reads back and new stores go on in those packs.
TEST_F(RepositoryTest, SeveralActivePacksRecoverTogether) {
  auto b = repo_->GetOrCreateBucket("b");
  constexpr int kStores = PackWriterManager::kSlots;
  std::vector<std::unique_ptr<PausingSource>> sources;
  for (int i = 0; i < kStores; ++i)
    sources.push_back(std::make_unique<PausingSource>(RandomBytes(600 << 10, 100 + i), 200 << 10));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i)
    threads.emplace_back([&, i] { b.Store(ctx, fmt::format("o{}", i), "m", sources[i].get()); });
  // All four hold a writer, each over a pack of its own, before any commits.
  for (auto& s : sources)
    while (!s->paused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& s : sources) s->release = true;
  for (auto& th : threads) th.join();
  repo_.reset();
  auto packs = testing::PackFileIDs(dir_.path + "/repo/packs");
  ASSERT_EQ(packs.size(), static_cast<std::size_t>(kStores));
  PackPath path(dir_.path + "/repo/packs");
  std::map<std::uint64_t, std::uint64_t> sizes;
  for (auto id : packs) sizes[id] = std::filesystem::file_size(path.Get(id));
  for (std::size_t k = 0; k < 2; ++k) {
    std::ofstream(path.Get(packs[k]), std::ios::binary | std::ios::app) << RandomBytes(5000, 7 + k);
  }
  Open(SmallOptions());
  for (auto id : packs) EXPECT_EQ(std::filesystem::file_size(path.Get(id)), sizes[id]) << "pack " << id;
  b = repo_->GetBucket(ctx, "b");
  for (int i = 0; i < kStores; ++i) EXPECT_TRUE(ReadAll(b, fmt::format("o{}", i)) == RandomBytes(600 << 10, 100 + i));
  Store(b, "after", RandomBytes(100 << 10, 200));
  EXPECT_EQ(testing::PackFileIDs(dir_.path + "/repo/packs"), packs);
  EXPECT_TRUE(ReadAll(b, "after") == RandomBytes(100 << 10, 200));
  EXPECT_TRUE(Check().errors.empty());
}

// Readers of an active pack reuse what earlier readers found in it and scan
// only what was committed since; a failed store in between, a seal and a
// new pack change nothing for them.
TEST_F(RepositoryTest, ReadersOfAnActivePackSeeEveryLaterCommit) {
  auto b = repo_->GetOrCreateBucket("b");
  Store(b, "a", RandomBytes(200 << 10, 1));
  EXPECT_TRUE(ReadAll(b, "a") == RandomBytes(200 << 10, 1));
  Store(b, "b", RandomBytes(300 << 10, 2));
  StringSource failing(RandomBytes(300 << 10, 3), 150 << 10);
  EXPECT_THROW(b.Store(ctx, "c", "m", &failing), std::exception);
  EXPECT_TRUE(ReadAll(b, "b") == RandomBytes(300 << 10, 2));
  EXPECT_TRUE(ReadAll(b, "a") == RandomBytes(200 << 10, 1));
  ASSERT_EQ(testing::PackFileIDs(dir_.path + "/repo/packs").size(), 1u);
  Store(b, "d", RandomBytes(100 << 10, 4));
  EXPECT_TRUE(ReadAll(b, "d") == RandomBytes(100 << 10, 4));
  EXPECT_EQ(repo_->SealAllActivePacks().count, 1);
  Store(b, "e", RandomBytes(100 << 10, 5));
  for (auto [id, seed] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"d", 4}, {"e", 5}})
    EXPECT_TRUE(ReadAll(b, id) == RandomBytes(id == "a" ? 200 << 10 : id == "b" ? 300 << 10 : 100 << 10, seed)) << id;
}

}  // namespace
}  // namespace sundrel::protect::repository::v2

// The cache operations over a real PostgreSQL, with a privileged-command
// runner on PATH that logs every command line, fails the commands whose line
// begins with the text of the file "fail" and answers the partition query
// with the file "partitions.json", and a pool tool whose status document is
// the file "status.json".

#include <chrono>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_cache_ops.h"
#include "internal/storage/zfs_service.h"
#include "vask/config/section.h"
#include "vask/strings/strings.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;

// Cache slot 1 ("ata-C1") holds another console's data and serves no pool.
class ZfsCacheOpsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/zfs-cache-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    const fs::path sudo = dir_ / "bin" / "sudo";
    const std::string log = (dir_ / "commands.log").string(), fail = (dir_ / "fail").string();
    std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> " << log << "\nif [ -e " << fail << " ]; then case \"$*\" in\n"
                        << "  \"$(cat " << fail << ")\"*) echo busy >&2; exit 1;;\nesac; fi\n"
                        << "case \"$*\" in \"zstgcore cache-disk get-partition \"*) cat " << (dir_ / "partitions.json").string()
                        << " 2>/dev/null;; esac\nexit 0\n";
    // The pool tool's status read runs without sudo.
    const fs::path tool = dir_ / "bin" / "zstgcore";
    std::ofstream(tool) << "#!/bin/sh\ncat " << (dir_ / "status.json").string() << " 2>/dev/null || echo '{}'\n";
    fs::permissions(tool, fs::perms::owner_all);
    fs::permissions(sudo, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

    svc_ = NewZFSService(log_.Logger(), handle(), vask::config::Section("storage", {{"grpc", {{"address", "127.0.0.1:1"}, {"retryInterval", "200ms"}}}}),
                         [](const std::string&) { return std::string("activating"); },
                         [](const std::string&) { return false; });
    ZfsCacheSlotFields f;
    f.slot_id = "1";
    f.slot_index = 1;
    f.type = std::string(kDiskTypeSSD);
    f.device = "sdc1";
    f.dev_id.Store("ata-C1");
    f.state_from_smart = std::string(kDiskStateOptimal);
    f.has_zfs_data = true;
    svc_->CacheSlotCache().UpdateCacheSlots({NewZfsCacheSlot(std::move(f))}, svc_->Bus(), {});
    svc_->Bus().Observable(kEventCacheSlotStateChanged)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      const auto& e = std::any_cast<const DiskStateChangedEvent&>(v);
      states_.push_back(e.old_state + ">" + e.new_state);
    }));
  }
  void TearDown() override {
    svc_.reset();
    if (!dir_.empty()) {
      ::setenv("PATH", old_path_.c_str(), 1);
      fs::remove_all(dir_);
    }
    DatabaseTest::TearDown();
  }
  std::vector<std::string> Commands() const {
    std::ifstream in(dir_ / "commands.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::shared_ptr<ZfsCacheSlot> Slot() const { return svc_->CacheSlotCache().GetCacheSlot("1"); }
  std::string State() const {
    std::shared_lock l(Slot()->mu);
    return Slot()->State();
  }

  fs::path dir_;
  std::string old_path_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<ZfsService> svc_;
  std::vector<std::string> states_;
};

TEST_F(ZfsCacheOpsTest, ErasingAForeignSlotWipesItByDeviceThenBySlot) {
  ASSERT_EQ(State(), kDiskStateForeign);
  svc_->EraseCacheSlot(vask::ctx::Background(), "1");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"zstgcore cache-disk clean ata-C1", "zstorage cache_disk clean 1"}));
  EXPECT_EQ(State(), kDiskStateOptimal);
  EXPECT_EQ(states_, (std::vector<std::string>{"foreign>erasing", "erasing>optimal"}));
  EXPECT_TRUE(log_.Contains("successfully erased cache slot 1"));
}

TEST_F(ZfsCacheOpsTest, AFailedCleanStopsAndKeepsTheForeignMark) {
  struct Case {
    const char* failing;
    std::size_t commands;
    std::string text;
  } cases[] = {
      {"zstgcore cache-disk clean", 1, "failed to clean cache disk by device ID ata-C1: failed to clean cache disk ata-C1: "},
      {"zstorage cache_disk clean", 2, "failed to clean cache disk by slot number 1: failed to clean cache disk slot 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    std::ofstream(dir_ / "fail") << c.failing;
    fs::remove(dir_ / "commands.log");
    try {
      svc_->EraseCacheSlot(vask::ctx::Background(), "1");
      ADD_FAILURE() << "reported as erased";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.text)) << e.what();
      EXPECT_NE(std::string(e.what()).find("output: busy"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Commands().size(), c.commands);
    EXPECT_EQ(State(), kDiskStateForeign) << "the mark stays and the erasing status is gone";
  }
}

TEST_F(ZfsCacheOpsTest, ASlotInUseOrUnknownIsRefusedBeforeAnyCommand) {
  struct Case {
    const char* what;
    std::function<void(ZfsCacheSlot&)> setup;
    std::string slot;
    const vask::errors::Error& error;
  } cases[] = {
      {"unknown", [](ZfsCacheSlot&) {}, "9", ErrCacheSlotNotFound()},
      {"serving a pool", [](ZfsCacheSlot& s) { s.pool_ids = {"P1"}; }, "1", ErrValidationFailed()},
      {"in another operation", [](ZfsCacheSlot& s) { s.operation_status = std::string(kDiskOperationStatusInitializing); },
       "1", ErrTaskIsProcessing()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::unique_lock l(Slot()->mu);
      Slot()->pool_ids.clear();
      Slot()->operation_status.clear();
      c.setup(*Slot());
    }
    const std::string before = State();
    states_.clear();
    try {
      svc_->EraseCacheSlot(vask::ctx::Background(), c.slot);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, c.error)) << e.what();
    }
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(states_.empty());
    std::shared_lock l(Slot()->mu);
    EXPECT_TRUE(Slot()->has_zfs_data);
  }
}

// Pools "A" (2 TiB, number 1), "B" (4 TiB, number 2) and "C" (2 TiB, number
// 3); the cache disk in slot 1 ("ata-C1") is optimal. The service is
// connected, so that its tasks run.
class ZfsCacheTaskTest : public ZfsCacheOpsTest {
 protected:
  static constexpr std::uint64_t kTiB = 1ull << 40;

  void SetUp() override {
    ZfsCacheOpsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    {
      std::unique_lock l(Slot()->mu);
      Slot()->has_zfs_data = false;
    }
    std::map<std::string, std::shared_ptr<ZfsPool>> pools;
    int number = 0;
    for (auto [id, capacity] : {std::pair{"A", 2 * kTiB}, {"B", 4 * kTiB}, {"C", 2 * kTiB}}) {
      ZfsPoolFields f;
      f.id = f.name = id;
      f.guid = "1";
      f.number = ++number;
      f.capacity = capacity;
      f.health_status = "online";
      pools[id] = NewZfsPool(std::move(f));
    }
    svc_->PoolCache().Reset(std::move(pools));
    for (auto name : {kEventCacheAdded, kEventCacheUpdated, kEventCacheRemoved, kEventPoolRemoved}) {
      svc_->Bus().Observable(name)->Register(vask::observer::subscriber::New([this, n = std::string(name)](const std::any& v) {
        std::lock_guard l(mu_);
        events_.emplace_back(n, v);
      }));
    }
    svc_->Connect();
  }

  // Pools with a cache, as the pool tool lists their partitions of ata-C1.
  void Cached(const std::vector<std::string>& pools) {
    nlohmann::json status = nlohmann::json::object(), parts = nlohmann::json::object();
    int i = 0;
    for (const auto& id : pools) {
      const std::string part = "ata-C1-part" + std::to_string(++i);
      status[id] = {{"name", id}, {"l2cache", {{part, {{"name", part}}}}}};
      parts[part] = {{"part_label", id}, {"size", 1}, {"dev_name", "sdc" + std::to_string(i)}};
      auto pool = svc_->PoolCache().GetPool(id);
      std::unique_lock l(pool->mu);
      pool->cache.type = std::string(kCacheTypeL2ARC);
    }
    std::ofstream(dir_ / "status.json") << status.dump();
    std::ofstream(dir_ / "partitions.json") << parts.dump();
    std::unique_lock l(Slot()->mu);
    Slot()->pool_ids = pools;
  }
  // The partition query's answer after the disk is partitioned anew.
  void Partitions(const std::vector<std::string>& labels) {
    nlohmann::json parts = nlohmann::json::object();
    int i = 0;
    for (const auto& label : labels) parts["ata-C1-part" + std::to_string(++i)] = {{"part_label", label}, {"size", 1}};
    std::ofstream(dir_ / "partitions.json") << parts.dump();
  }

  // The first event of the name, waiting up to 10 s for it.
  template <typename T>
  std::optional<T> Await(std::string_view name) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(mu_);
        for (const auto& [n, v] : events_) {
          if (n == name) return std::any_cast<T>(v);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // The privileged commands but the partition queries and the wipes the
  // pool poll does not run.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (auto& c : Commands()) {
      if (!c.starts_with("zstgcore cache-disk get-partition")) out.push_back(c);
    }
    return out;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::any>> events_;
};

TEST_F(ZfsCacheTaskTest, CreatingACacheForPoolsOf2And4TiBPartitionsByRatios1And2) {
  Partitions({"A", "B"});
  svc_->CreateCache({"", {"A", "B"}, "readOnly"});
  auto added = Await<CacheAddedEvent>(kEventCacheAdded);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, kOperationStatusSuccessful);
  EXPECT_EQ(added->pool_numbers, (std::vector<int>{1, 2}));
  EXPECT_EQ(added->pool_ids, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(added->slot_ids, (std::vector<std::string>{"1"}));
  EXPECT_EQ(Changes(), (std::vector<std::string>{"zstgcore cache-disk init ata-C1 --part A:1 --part B:2",
                                                 "zstgcore pool add-cache A --dev ata-C1-part1",
                                                 "zstgcore pool add-cache B --dev ata-C1-part2"}));
}

TEST_F(ZfsCacheTaskTest, CreatingIsRefusedWithoutPoolsOrWhileTheSlotServesOne) {
  EXPECT_THROW(svc_->CreateCache({"", {}, "readOnly"}), vask::errors::Error);
  Cached({"A"});
  EXPECT_THROW(svc_->CreateCache({"", {"B"}, "readOnly"}), vask::errors::Error);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ZfsCacheTaskTest, APartitionOfAnotherPoolFailsTheCreation) {
  Partitions({"A", "Z"});
  svc_->CreateCache({"", {"A", "B"}, "readOnly"});
  auto added = Await<CacheAddedEvent>(kEventCacheAdded);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, kOperationStatusFailed);
  EXPECT_EQ(Changes(), (std::vector<std::string>{"zstgcore cache-disk init ata-C1 --part A:1 --part B:2"}))
      << "nothing is added to a pool";
  EXPECT_TRUE(log_.Contains("failed to get cache partitions for ata-C1: partition ata-C1-part2 has pool ID Z not in "
                            "expected pools"));
}

TEST_F(ZfsCacheTaskTest, UpdatingRebuildsTheCacheForTheNewPoolsAndWipesTheDiskOnce) {
  Cached({"A", "B"});
  EXPECT_THROW(svc_->UpdateCache({"", {}, "readOnly"}), vask::errors::Error);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Commands().empty()) << "an empty list queues nothing";

  Partitions({"A", "B", "C"});
  svc_->UpdateCache({"", {"A", "B", "C"}, "readOnly"});
  auto updated = Await<CacheUpdatedEvent>(kEventCacheUpdated);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->pool_numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(updated->mode, kCacheModeReadOnly);
  const auto c = Changes();
  ASSERT_EQ(c.size(), 7u) << vask::strings::Join(c, "\n");
  std::set<std::string> removals{c[0], c[1]};
  EXPECT_EQ(removals, (std::set<std::string>{"zstgcore pool remove-cache A --dev ata-C1-part1",
                                             "zstgcore pool remove-cache B --dev ata-C1-part2"}));
  EXPECT_EQ(c[2], "zstgcore cache-disk clean ata-C1");
  EXPECT_EQ(c[3], "zstgcore cache-disk init ata-C1 --part A:1 --part B:2 --part C:1");
  EXPECT_EQ(c[6], "zstgcore pool add-cache C --dev ata-C1-part3");
}

TEST_F(ZfsCacheTaskTest, RemovingTakesTheCacheFromEveryPoolThatHasOne) {
  svc_->RemoveCache({"A"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Commands().empty()) << "no pool has a cache";
  EXPECT_TRUE(log_.Contains("no pools with cache found"));

  Cached({"A", "C"});
  svc_->RemoveCache({"A"});
  auto removed = Await<CacheRemovedEvent>(kEventCacheRemoved);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, kOperationStatusSuccessful);
  EXPECT_EQ(removed->pool_numbers, (std::vector<int>{1, 3}));
  EXPECT_EQ(Changes(), (std::vector<std::string>{"zstgcore pool remove-cache A --dev ata-C1-part1",
                                                 "zstgcore pool remove-cache C --dev ata-C1-part2",
                                                 "zstgcore cache-disk clean ata-C1"}));
}

TEST_F(ZfsCacheTaskTest, DeletingOneOfTwoCachedPoolsReassignsTheCacheToTheOther) {
  Cached({"A", "B"});
  // After the deletion the tool lists B alone, with its old partition.
  nlohmann::json status = {{"B", {{"name", "B"}, {"l2cache", {{"ata-C1-part2", {{"name", "ata-C1-part2"}}}}}}}};
  std::ofstream(dir_ / "status.json") << status.dump();
  Partitions({"B"});
  svc_->DeletePool("A");
  auto updated = Await<CacheUpdatedEvent>(kEventCacheUpdated);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, kOperationStatusSuccessful);
  EXPECT_EQ(updated->pool_ids, (std::vector<std::string>{"B"}));
  EXPECT_EQ(updated->pool_numbers, (std::vector<int>{2}));
  EXPECT_EQ(updated->slot_ids, (std::vector<std::string>{"1"}));
  EXPECT_EQ(Changes(), (std::vector<std::string>{"zstgcore pool unmount A", "zstgcore pool delete A --force",
                                                 "zstgcore pool remove-cache B --dev ata-C1-part2",
                                                 "zstgcore cache-disk clean ata-C1",
                                                 "zstgcore cache-disk init ata-C1 --part B:1",
                                                 "zstgcore pool add-cache B --dev ata-C1-part1"}))
      << "the disk serving two pools is not wiped by the deletion itself";
  auto removed = Await<PoolRemovedEvent>(kEventPoolRemoved);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, kOperationStatusSuccessful);
}

TEST(ZfsCacheQueriesTest, SpecsAndNumbersFollowTheRequestAndSkipUnknownPools) {
  ZfsPoolCache pools;
  std::map<std::string, std::shared_ptr<ZfsPool>> m;
  for (auto [id, number, capacity] : {std::tuple{"P", 4, 0ull}, {"Q", 2, 3ull << 40}, {"R", 7, 6ull << 40}}) {
    ZfsPoolFields f;
    f.id = f.name = id;
    f.number = number;
    f.capacity = capacity;
    m[id] = NewZfsPool(std::move(f));
  }
  pools.Reset(std::move(m));
  EXPECT_EQ(ZfsPoolPartitionSpecs(pools, {"R", "nope", "Q", "P"}), (std::vector<std::string>{"R:2", "Q:1", "P:0"}));
  EXPECT_EQ(ZfsPoolNumbers(pools, {"R", "nope", "Q"}), (std::vector<int>{7, 2}));
}

TEST(ZfsCacheQueriesTest, OnlyADiskServingTheDeletedPoolAloneIsWiped) {
  auto bus = NewEventBus();
  AddZfsSubjects(*bus);
  ZfsCacheSlotCache slots;
  std::vector<std::shared_ptr<ZfsCacheSlot>> fresh;
  for (auto [id, dev, pools] : {std::tuple{"1", "ata-C1", std::vector<std::string>{"A"}},
                                {"2", "ata-C2", std::vector<std::string>{"A", "B"}}}) {
    ZfsCacheSlotFields f;
    f.slot_id = id;
    f.slot_index = static_cast<std::uint32_t>(std::stoul(id));
    f.dev_id.Store(dev);
    f.pool_ids = pools;
    f.state_from_smart = std::string(kDiskStateOptimal);
    fresh.push_back(NewZfsCacheSlot(std::move(f)));
  }
  slots.UpdateCacheSlots(fresh, *bus, {});
  EXPECT_EQ(ZfsCacheSlotsServingOnly(slots, "A"), (std::vector<std::string>{"ata-C1"}));
  EXPECT_TRUE(ZfsCacheSlotsServingOnly(slots, "B").empty());
  auto [ids, devs] = ZfsOptimalCacheSlots(slots);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(devs, (std::vector<std::string>{"ata-C1", "ata-C2"}));
}

}  // namespace
}  // namespace sundrel::storage

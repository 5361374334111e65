// The cache-slot erase over a real PostgreSQL, with a privileged-command
// runner on PATH that logs every command line and fails the commands whose
// line begins with the text of the file "fail".

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/storage/errors.h"
#include "pkg/storage/zfs_service.h"
#include "vask/config/section.h"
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
    // dir_ stays empty on this path, which tells TearDown that PATH was not touched.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/zfs-cache-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    const fs::path sudo = dir_ / "bin" / "sudo";
    const std::string log = (dir_ / "commands.log").string(), fail = (dir_ / "fail").string();
    // The script logs its arguments before it decides on failure, so a failing command is counted
    // too. Without the "fail" file it succeeds; with it, a command line that starts with the
    // file's text prints "busy" to standard error and exits with 1.
    std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> " << log << "\n[ -e " << fail << " ] || exit 0\ncase \"$*\" in\n"
                        << "  \"$(cat " << fail << ")\"*) echo busy >&2; exit 1;;\nesac\nexit 0\n";
    fs::permissions(sudo, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

    svc_ = NewZFSService(log_.Logger(), handle(), vask::config::Section("storage", {{"grpc", {{"address", "127.0.0.1:1"}, {"retryInterval", "200ms"}}}}),
                         [](const std::string&) { return std::string("activating"); },
                         [](const std::string&) { return false; });
    // The SMART state is optimal, but has_zfs_data without a pool makes the slot read as foreign.
    // Once an erase clears that mark, optimal is what shows.
    ZfsCacheSlotFields f;
    f.slot_id = "1";
    f.slot_index = 1;
    f.type = std::string(kDiskTypeSSD);
    f.device = "sdc1";
    f.dev_id.Store("ata-C1");
    f.state_from_smart = std::string(kDiskStateOptimal);
    f.has_zfs_data = true;
    svc_->CacheSlotCache().UpdateCacheSlots({NewZfsCacheSlot(std::move(f))}, svc_->Bus(), {});
    // Registered after the slot was put in the cache, so states_ holds only the changes that a
    // test causes.
    svc_->Bus().Observable(kEventCacheSlotStateChanged)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      const auto& e = std::any_cast<const DiskStateChangedEvent&>(v);
      states_.push_back(e.old_state + ">" + e.new_state);
    }));
  }
  void TearDown() override {
    // The service goes first, while the directory, PATH and the database that it was built with
    // are still there.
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
    // Held until State() has returned, so the text comes from one consistent view of the slot.
    std::shared_lock l(Slot()->mu);
    return Slot()->State();
  }

  fs::path dir_;
  std::string old_path_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<ZfsService> svc_;
  std::vector<std::string> states_;
};

// Covers the full run: the order of the two clean commands, the final state and the published
// changes.
TEST_F(ZfsCacheOpsTest, ErasingAForeignSlotWipesItByDeviceThenBySlot) {
  ASSERT_EQ(State(), kDiskStateForeign);
  svc_->EraseCacheSlot(vask::ctx::Background(), "1");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"zstgcore cache-disk clean ata-C1", "zstorage cache_disk clean 1"}));
  EXPECT_EQ(State(), kDiskStateOptimal);
  // Exactly two changes: the slot must not fall back to foreign between the end of the erasing
  // status and the clearing of the mark.
  EXPECT_EQ(states_, (std::vector<std::string>{"foreign>erasing", "erasing>optimal"}));
  EXPECT_TRUE(log_.Contains("successfully erased cache slot 1"));
}

// The cases run on the same slot without a reset, so the second also relies on the first failure
// having left it foreign and free for another erase.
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
    // Opening the stream truncates the file, so only this case's command fails. The temporary
    // closes it at the end of the statement, before the erase runs.
    std::ofstream(dir_ / "fail") << c.failing;
    // Starts the command count anew for each case. On the first pass there is no log yet, which
    // fs::remove accepts without throwing.
    fs::remove(dir_ / "commands.log");
    try {
      svc_->EraseCacheSlot(vask::ctx::Background(), "1");
      ADD_FAILURE() << "reported as erased";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.text)) << e.what();
      // "busy" is what the script wrote to standard error, so the tool's own message has to reach
      // the caller.
      EXPECT_NE(std::string(e.what()).find("output: busy"), std::string::npos) << e.what();
    }
    // With the clean by device failing, the one by slot must not run, giving 1 command; with the
    // clean by slot failing, both have run, giving 2.
    EXPECT_EQ(Commands().size(), c.commands);
    EXPECT_EQ(State(), kDiskStateForeign) << "the mark stays and the erasing status is gone";
  }
}

// Each refusal must come with its own error and leave no trace: no command, no event, and slot 1
// as it was. The unknown slot "9" is checked against slot 1 as well.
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
      // The inner block ends this exclusive lock before State() takes the same mutex shared; one
      // thread holding both would hang or worse.
      std::unique_lock l(Slot()->mu);
      // Undoes the previous case. Otherwise pool "P1" would still be set in the third case, and
      // the refusal could come from the pool instead of the running operation.
      Slot()->pool_ids.clear();
      Slot()->operation_status.clear();
      c.setup(*Slot());
    }
    // Read after the setup, since the operation status set there may itself change the state.
    const std::string before = State();
    states_.clear();
    try {
      svc_->EraseCacheSlot(vask::ctx::Background(), c.slot);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, c.error)) << e.what();
    }
    // The log is never created in this test when the refusals work; Commands() then fails to open
    // it and returns an empty list.
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(State(), before);
    EXPECT_TRUE(states_.empty());
    std::shared_lock l(Slot()->mu);
    EXPECT_TRUE(Slot()->has_zfs_data);
  }
}

}  // namespace
}  // namespace sundrel::storage

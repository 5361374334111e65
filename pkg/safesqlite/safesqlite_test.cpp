/*
 * Opens real databases in a temporary folder and checks the settings, the address text and the
 * refusal to open when space is short. The free-space option stands in for the file system where a
 * test needs an exact byte count or a failing query; the other tests ask the real one.
 */
#include "pkg/safesqlite/safesqlite.h"

#include <filesystem>
#include <random>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::safesqlite {
namespace {

namespace fs = std::filesystem;

class SafeSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps test processes running side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("sqlite-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SafeSqliteTest, OpensWithWalAndBusyTimeout) {
  auto path = (dir_ / "tasks.db").string();
  auto d = Open(path, {WithWAL(), WithBusyTimeout(60000)});
  EXPECT_EQ(d.Dsn(), path + "?_journal_mode=WAL&_busy_timeout=60000");
  auto db = d.Initialize();
  // SQLite reports the mode in lower case, although it was set as "WAL".
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db->execAndGet("PRAGMA busy_timeout").getInt(), 60000);
  db->exec("CREATE TABLE t (v int); INSERT INTO t VALUES (1)");
  // Closes the first connection, so that what the next opener sees comes from the file and not
  // from shared state.
  db.reset();
  // The mode persists in the file: a second opener without options sees it.
  auto again = Open(path).Initialize();
  EXPECT_EQ(again->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(again->execAndGet("SELECT v FROM t").getInt(), 1);
}

TEST(Dsn, ListsOnlySetParameters) {
  EXPECT_EQ(Open("/v/a.db").Dsn(), "/v/a.db");
  EXPECT_EQ(Open("/v/a.db", {WithBusyTimeout(5)}).Dsn(), "/v/a.db?_busy_timeout=5");
  EXPECT_EQ(Open("/v/a.db", {WithWAL()}).Dsn(), "/v/a.db?_journal_mode=WAL");
}

// Tests both sides of the limit: 67108864 bytes open the database, 67108863 do not. The query also
// notes the directory it was asked about, which must be the parent of the database file.
TEST_F(SafeSqliteTest, RefusesToOpenWithLessThan64MiBFree) {
  constexpr std::uint64_t kMin = 64ull << 20;
  auto path = (dir_ / "user.db").string();
  std::string asked;
  auto free_of = [&](std::uint64_t n) {
    return WithFreeSpace([&asked, n](const std::string& dir) {
      asked = dir;
      return n;
    });
  };
  EXPECT_NO_THROW(Open(path, {WithWAL(), free_of(kMin)}).Initialize());
  EXPECT_EQ(asked, dir_.string());
  // The successful open created the file; it has to go so that its absence at the end proves that
  // the refused open created nothing.
  fs::remove(path);
  try {
    Open(path, {WithWAL(), free_of(kMin - 1)}).Initialize();
    FAIL() << "opened with too little space";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::errors::codes::kNoSpace));
    EXPECT_EQ(std::string(e.what()), fmt::format("insufficient space at {}: require 67108864 bytes, have 67108863: "
                                                 "no space left on device",
                                                 dir_.string()));
  }
  EXPECT_FALSE(fs::exists(path));
}

// The parent folder does not exist, so statfs itself fails. That must not look like a full disk,
// hence the check that the no-space code is absent.
TEST_F(SafeSqliteTest, StatfsFailureIsReported) {
  auto missing = dir_ / "missing" / "x.db";
  try {
    Open(missing.string()).Initialize();
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("statfs " + (dir_ / "missing").string() + ": ")) << e.what();
    EXPECT_FALSE(e.Has(vask::errors::codes::kNoSpace));
  }
}

TEST_F(SafeSqliteTest, FailingFreeSpaceQueryIsReportedAsUnavailable) {
  // The explicit return type is needed because the body only throws, and a deduced void would not
  // fit FreeSpaceFn.
  auto failing = WithFreeSpace([](const std::string&) -> std::uint64_t { throw std::runtime_error("not mounted"); });
  auto path = (dir_ / "user.db").string();
  try {
    Open(path, {failing}).Initialize();
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "statfs " + dir_.string() + ": not mounted");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
  }
  EXPECT_FALSE(fs::exists(path));
}

// One byte is available on any usable temporary folder, and no file system can offer UINT64_MAX
// bytes, so both outcomes hold on every machine.
TEST_F(SafeSqliteTest, RealFileSystemCheckPassesOnTemp) {
  EXPECT_NO_THROW(CheckFreeSpace(dir_.string(), 1));
  EXPECT_THROW(CheckFreeSpace(dir_.string(), UINT64_MAX), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::safesqlite

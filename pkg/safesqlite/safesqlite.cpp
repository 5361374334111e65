/*
 * Opens SQLite databases only where enough disk space is left. Open folds the options into a
 * Config and hands it to a Dialector, which touches no file until Initialize is called. Initialize
 * checks the free space first, then opens the file, sets the busy timeout and last the journal
 * mode; space and SQLite failures leave it as errors of kind unavailable.
 */
#include "pkg/safesqlite/safesqlite.h"

#include <sys/vfs.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::safesqlite {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

std::uint64_t StatFs(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) throw Error(Kind::kInternal, std::generic_category().message(errno));
  // Both factors are widened before multiplying so that large volumes do not overflow: 16384 free
  // blocks of 4096 bytes give 67108864, exactly the default minimum.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
}

// A bare file name has no parent, and statfs needs a directory to ask: "tasks.db" gives ".",
// "/v/a.db" gives "/v".
std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

Option WithWAL() {
  return [](Config& c) { c.journal_mode = "WAL"; };
}

Option WithBusyTimeout(std::int64_t milliseconds) {
  return [milliseconds](Config& c) { c.busy_timeout = milliseconds; };
}

Option WithFreeSpace(FreeSpaceFn fn) {
  return [fn = std::move(fn)](Config& c) { c.free_space = fn; };
}

void CheckFreeSpace(const std::string& dir, std::uint64_t min_free, const FreeSpaceFn& free_space) {
  std::uint64_t available = 0;
  try {
    available = free_space ? free_space(dir) : StatFs(dir);
  } catch (const std::exception& e) {
    throw Error(Kind::kUnavailable, fmt::format("statfs {}", dir), e);
  }
  // Having exactly min_free bytes is enough. The error carries the no-space code both on itself
  // and on its cause, whose text ends the message.
  if (available < min_free) {
    throw Error(Kind::kUnavailable,
                fmt::format("insufficient space at {}: require {} bytes, have {}", dir, min_free, available),
                Error(Kind::kUnavailable, "no space left on device", std::string(vask::errors::codes::kNoSpace)),
                std::string(vask::errors::codes::kNoSpace));
  }
}

Dialector::Dialector(std::string path, Config cfg) : path_(std::move(path)), cfg_(std::move(cfg)) {}

// Only describes the settings: Initialize opens path_ itself and applies them through calls, so a
// new setting has to be added in both places.
std::string Dialector::Dsn() const {
  std::vector<std::string> params;
  if (!cfg_.journal_mode.empty()) params.push_back("_journal_mode=" + cfg_.journal_mode);
  if (cfg_.busy_timeout) params.push_back(fmt::format("_busy_timeout={}", *cfg_.busy_timeout));
  if (params.empty()) return path_;
  std::string out = path_ + "?";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += "&";
    out += params[i];
  }
  return out;
}

std::unique_ptr<SQLite::Database> Dialector::Initialize() const {
  CheckFreeSpace(DirOf(path_), cfg_.min_free, cfg_.free_space);
  try {
    auto db = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    if (cfg_.busy_timeout) db->setBusyTimeout(static_cast<int>(*cfg_.busy_timeout));
    if (!cfg_.journal_mode.empty()) {
      // The mode comes from the options of this package, never from input.
      // Setting it takes the file whole; while another opener of a new file
      // holds it, SQLite answers busy at once rather than wait (a wait could
      // deadlock), so the setting is tried again within the busy time.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.busy_timeout.value_or(0));
      for (;;) {
        try {
          SQLite::Statement q(*db, "PRAGMA journal_mode=" + cfg_.journal_mode);
          q.executeStep();
          break;
        } catch (const SQLite::Exception& e) {
          // The mask reduces an extended result code to its primary one, e.g. 517 & 0xff is 5,
          // SQLITE_BUSY. Without a busy timeout the deadline has passed at once, so the first busy
          // answer is thrown; other errors are never retried.
          if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }
    return db;
  } catch (const SQLite::Exception& e) {
    throw Error(Kind::kUnavailable, fmt::format("open sqlite database {}: {}", path_, e.what()));
  }
}

Dialector Open(std::string path, const std::vector<Option>& options) {
  Config cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  return Dialector(std::move(path), std::move(cfg));
}

}  // namespace sundrel::safesqlite

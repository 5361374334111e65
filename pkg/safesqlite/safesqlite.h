#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace sundrel::safesqlite {

// Available bytes for unprivileged users of the file system holding `dir`;
// throws when the file system cannot be asked (its text becomes the cause).
using FreeSpaceFn = std::function<std::uint64_t(const std::string& dir)>;

struct Config {
  std::string journal_mode;
  std::optional<std::int64_t> busy_timeout;  // milliseconds
  std::uint64_t min_free = 64ull << 20;
  FreeSpaceFn free_space;  // the real file system unless a test sets it
};

using Option = std::function<void(Config&)>;

Option WithWAL();
Option WithBusyTimeout(std::int64_t milliseconds);
// Replaces the free-space query (tests).
Option WithFreeSpace(FreeSpaceFn fn);

// Checks that the file system of `dir` has at least `min_free` bytes
// available: "statfs <dir>: ..." when it cannot be asked, "insufficient
// space at <dir>: require N bytes, have M: no space left on device" (code
// vask::errors::codes::kNoSpace) when it has less.
void CheckFreeSpace(const std::string& dir, std::uint64_t min_free, const FreeSpaceFn& free_space = {});

// An SQLite database to open: its path and connection settings.
class Dialector {
 public:
  Dialector(std::string path, Config cfg);

  const std::string& Path() const { return path_; }
  const Config& Cfg() const { return cfg_; }
  // The address: the path, then "?_journal_mode=WAL&_busy_timeout=60000" as
  // far as set.
  std::string Dsn() const;
  // Checks the free space of the database's directory, then opens (creating
  // when missing) and applies the settings. Nothing is opened or created
  // when the check fails.
  std::unique_ptr<SQLite::Database> Initialize() const;

 private:
  std::string path_;
  Config cfg_;
};

Dialector Open(std::string path, const std::vector<Option>& options = {});

}  // namespace sundrel::safesqlite

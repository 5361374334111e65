#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vask/database/migrator/errors.h"

namespace vask::database::migrator {

// The version recorded when none is: the table "schema_migrations" is empty.
inline constexpr std::int64_t kNilVersion = -1;

// One version of the migrations directory: "<version>_<title>.up.<ext>" and
// "<version>_<title>.down.<ext>".
struct MigrationFiles {
  std::uint64_t version = 0;
  std::string title;
  std::string up;    // path, empty when missing
  std::string down;  // path, empty when missing
};

struct VersionState {
  std::int64_t version = kNilVersion;
  bool dirty = false;
};

// One migration to run: a version's up or down file.
struct Migration {
  std::uint64_t version = 0;
  bool up = true;
};

// Applies the SQL files of a directory to one PostgreSQL database and keeps
// the schema version in "schema_migrations" (version bigint, dirty boolean,
// at most one row). Every operation holds a session advisory lock of the
// database, so two runners on one database take turns. Each step runs its
// file and records the resulting version, clean, in one transaction. An up
// step marks its version dirty beforehand, so a failing up file leaves the
// flag set at that version (the schema being still at the version before);
// a failing down file leaves the version as it was.
class Runner {
 public:
  // `source` is "file://<directory>"; `database_url` a libpq URI. Reads the
  // directory and connects; throws when either fails.
  Runner(const std::string& source, const std::string& database_url);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Close();
  // Applies every down file from the current version to nothing.
  void Down();
  // Drops every table of the current schema, the version table included.
  void Drop();
  // Records `version` (kNilVersion for none) as clean without running files.
  void Force(std::int64_t version);
  // Runs the given files in order, with the same bookkeeping as Migrate.
  void Run(const std::vector<Migration>& migrations);
  // n > 0: the next n up files; n < 0: the next -n down files.
  void Steps(int n);
  // Applies every up file above the current version.
  void Up();
  // The recorded version; throws kErrNilVersion when none is recorded.
  VersionState Version();
  // Up or down to `target` (0: nothing applied); kErrNoChange when already
  // there.
  void Migrate(std::uint64_t target);

  // The highest version of the directory below `version`; kNilVersion when
  // there is none.
  std::int64_t VersionBefore(std::int64_t version) const;

  const std::map<std::uint64_t, MigrationFiles>& Files() const { return files_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::map<std::uint64_t, MigrationFiles> files_;
};

// Reads the migration files of a directory. Throws on an unreadable
// directory or two files for one version and direction.
std::map<std::uint64_t, MigrationFiles> ReadDirectory(const std::string& dir);

}  // namespace vask::database::migrator

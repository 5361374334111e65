#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vask/database/db.h"
#include "vask/database/postgres/postgres.h"

namespace vask::database::testing {

// The throwaway server of the test run, from SUNDREL_TEST_PG_HOST, _PORT,
// _USER, _PASSWORD and _DB.
struct ServerSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string db;

  // libpq keyword/value string and URI for `db`.
  std::string Dsn() const;
  std::string Url() const;
};

// None when the variables are not set.
std::optional<ServerSettings> ServerFromEnv();

// The server process behind the one connection `db` holds, stopped
// (SIGSTOP) for the life of the object, as a server that hangs; it goes on
// when the object is destroyed. `db` must be limited to one connection.
class PausedBackend {
 public:
  explicit PausedBackend(DB& db);
  ~PausedBackend();
  int pid() const { return pid_; }
  // Lets the server go on before the object ends; later calls do nothing.
  void Resume();
  PausedBackend(const PausedBackend&) = delete;
  PausedBackend& operator=(const PausedBackend&) = delete;

 private:
  int pid_ = -1;
  bool resumed_ = false;
};

// A uniquely named database (with pg_trgm), dropped on destruction, whoever
// is still connected. It is made on first use: a full migration of a fresh one
// (Migrate without a version) copies a migrated template of the server
// instead of running every file (see Migrate); any other first use makes it
// from the server's default template, as an empty database.
class TempDatabase {
 public:
  explicit TempDatabase(const ServerSettings& server);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& Name() const;
  // The server's settings with `db` set to this database.
  const ServerSettings& Settings() const;
  // A new handle on this database.
  std::shared_ptr<DB> Open(std::shared_ptr<StatementLogger> logger = nullptr) const;
  // Applies the migrations of `dir`: all of them, or up to `version`. All of
  // them on a database not used yet: a copy of the server's template of
  // `dir`, then the files the template leaves out (see MigratedTemplate).
  void Migrate(const std::string& dir, std::optional<std::uint64_t> version = std::nullopt) const;
  // A started database service on this database, for code that takes the
  // service rather than a handle.
  std::shared_ptr<postgres::Service> StartService() const;

 private:
  // Makes the database unless it exists; `from_template` names the source.
  void EnsureCreated(const std::string& from_template = "") const;

  ServerSettings server_;
  ServerSettings settings_;
  mutable std::mutex mu_;
  mutable bool created_ = false;
};

// The name of a database of `server` holding the migrations of `dir` up to
// the last version before the first up file that computes a value while it
// runs (a random id, the time: a copy would share it), with pg_trgm as every
// test database has. Made once per server and content of those files (the
// name carries a hash of their names and contents) under a lock of the
// server, so that parallel test processes share it; empty when no file
// qualifies. Copies of it are what a full migration of a new database gives.
std::string MigratedTemplate(const ServerSettings& server, const std::string& dir);

// A test fixture with a fresh database per test:
//
//   using UserRepoTest = vask::database::testing::DatabaseTest;
//   TEST_F(UserRepoTest, CreatesUser) { db().Exec("CREATE TABLE ..."); }
//
// Without a configured server the test fails when CI is "true" and is
// skipped otherwise.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The handle is opened on first use, so that a MigrateUp before it can
  // make the database from the migrated template.
  DB& db() { return *handle(); }
  const std::shared_ptr<DB>& handle();
  const ServerSettings& settings() const { return temp_->Settings(); }
  TempDatabase& temp() { return *temp_; }
  // Brings the test's database up to the newest migration in `dir`, or to
  // `version`.
  void MigrateUp(const std::string& dir, std::optional<std::uint64_t> version = std::nullopt);

 private:
  std::unique_ptr<TempDatabase> temp_;
  std::mutex db_mu_;
  std::shared_ptr<DB> db_;
};

// For fixtures of their own: the server settings, or a skip (failure under
// CI) of the current test. Use as
//   auto server = vask::database::testing::RequireServer(); if (!server) return;
std::optional<ServerSettings> RequireServer();

// The sessions the server has open on the database of `monitor`, apart from
// the monitor's own: what a pool really holds.
int ServerSessions(DB& monitor);

// `users` callers of `db` at once, each in a transaction of its own that runs
// `step` (a "SELECT 1" when empty) and is held open until every caller's is,
// so that the pool hands out `users` connections together; returns once all
// have given theirs back.
void HoldConnectionsTogether(DB& db, int users, const std::function<void(Executor&)>& step = nullptr);

}  // namespace vask::database::testing

#include "vask/database/testing/pgtest.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "vask/database/postgres/postgres.h"
#include "vask/database/migrator/migrator.h"
#include "vask/database/migrator/runner.h"

namespace vask::database::testing {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("t_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), rd());
}

std::string AdminDsn(const ServerSettings& s, const std::string& db) {
  ServerSettings copy = s;
  copy.db = db;
  return copy.Dsn();
}

}  // namespace

std::string ServerSettings::Dsn() const {
  return vask::database::postgres::BuildDsn(host, user, password, db, port, false);
}

std::string ServerSettings::Url() const {
  return vask::database::migrator::BuildUrl("postgres", host, port, user, password, db);
}

std::optional<ServerSettings> ServerFromEnv() {
  ServerSettings s;
  s.host = Env("SUNDREL_TEST_PG_HOST");
  std::string port = Env("SUNDREL_TEST_PG_PORT");
  s.user = Env("SUNDREL_TEST_PG_USER");
  s.password = Env("SUNDREL_TEST_PG_PASSWORD");
  s.db = Env("SUNDREL_TEST_PG_DB");
  if (s.host.empty() || port.empty() || s.user.empty()) return std::nullopt;
  s.port = std::atoi(port.c_str());
  if (s.db.empty()) s.db = "postgres";
  return s;
}

PausedBackend::PausedBackend(DB& db) {
  pid_ = db.QueryRow("SELECT pg_backend_pid()")->Get<int>(0);
  if (::kill(pid_, SIGSTOP) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "could not stop the database backend";
  }
}

void PausedBackend::Resume() {
  if (pid_ > 0 && !resumed_) ::kill(pid_, SIGCONT);
  resumed_ = true;
}

PausedBackend::~PausedBackend() { Resume(); }

std::optional<ServerSettings> RequireServer() {
  auto s = ServerFromEnv();
  if (s) return s;
  if (Env("CI") == "true") {
    GTEST_MESSAGE_("SUNDREL_TEST_PG_* is not set (CI=true); start a server with scripts/pg.sh",
                   ::testing::TestPartResult::kFatalFailure);
  } else {
    GTEST_MESSAGE_("SUNDREL_TEST_PG_* is not set; start a server with scripts/pg.sh to run this test",
                   ::testing::TestPartResult::kSkip);
  }
  return std::nullopt;
}

TempDatabase::TempDatabase(const ServerSettings& server) : server_(server), settings_(server) {
  settings_.db = UniqueName();
  {
    // The maintenance database, so that no test holds the shared one open
    // while another copies it.
    pqxx::connection admin(AdminDsn(server_, "postgres"));
    pqxx::nontransaction tx(admin);
    tx.exec("CREATE DATABASE " + tx.quote_name(settings_.db));
  }
  pqxx::connection c(settings_.Dsn());
  pqxx::nontransaction tx(c);
  tx.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm");
}

TempDatabase::~TempDatabase() {
  try {
    pqxx::connection admin(AdminDsn(server_, "postgres"));
    pqxx::nontransaction tx(admin);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(settings_.db) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    fmt::print(stderr, "drop test database {} failed: {}\n", settings_.db, e.what());
  }
}

std::shared_ptr<DB> TempDatabase::Open(std::shared_ptr<StatementLogger> logger) const {
  return DB::Open(settings_.Dsn(), std::move(logger));
}

int ServerSessions(DB& monitor) {
  return monitor
      .QueryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()")
      ->Get<int>(0);
}

void DatabaseTest::SetUp() {
  auto server = RequireServer();
  if (!server) return;
  temp_ = std::make_unique<TempDatabase>(*server);
  db_ = temp_->Open();
}

void TempDatabase::Migrate(const std::string& dir, std::optional<std::uint64_t> version) const {
  migrator::Runner runner("file://" + dir, settings_.Url());
  if (version) {
    runner.Migrate(*version);
  } else {
    runner.Up();
  }
  runner.Close();
}

std::shared_ptr<postgres::Service> TempDatabase::StartService() const {
  const auto& s = settings_;
  auto service = std::make_shared<postgres::Service>(
      postgres::New({"postgres", s.host, s.port, s.user, s.password, s.db, false}, {}));
  service->Start();
  return service;
}

void DatabaseTest::MigrateUp(const std::string& dir, std::optional<std::uint64_t> version) {
  temp_->Migrate(dir, version);
}

void DatabaseTest::TearDown() {
  if (db_) db_->Close();
  db_.reset();
  temp_.reset();
}

}  // namespace vask::database::testing

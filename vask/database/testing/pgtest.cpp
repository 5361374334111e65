#include "vask/database/testing/pgtest.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "vask/database/postgres/postgres.h"
#include "vask/database/migrator/migrator.h"
#include "vask/database/migrator/runner.h"
#include "vask/files/read.h"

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

// A migration file is small; an unreadable one fails the plan instead of
// naming a template after empty content.
constexpr std::size_t kMaxMigrationFile = 16 << 20;

// `sql` without its comments, lower case, a statement a line.
std::vector<std::string> Statements(const std::string& sql) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql.compare(i, 2, "--") == 0) {
      i = sql.find('\n', i);
      if (i == std::string::npos) break;
      out.back() += ' ';
    } else if (sql.compare(i, 2, "/*") == 0) {
      i = sql.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
      out.back() += ' ';
    } else if (sql[i] == ';') {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i])));
    }
  }
  return out;
}

// The words and signs of a statement, blanks left out.
std::vector<std::string> Tokens(const std::string& statement) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < statement.size();) {
    const unsigned char c = statement[i];
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalnum(c) || c == '_') {
      std::size_t j = i;
      while (j < statement.size() && (std::isalnum(static_cast<unsigned char>(statement[j])) || statement[j] == '_')) ++j;
      out.push_back(statement.substr(i, j - i));
      i = j;
    } else {
      out.emplace_back(1, static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

// Whether running `sql` computes a value that every copy of its result would
// share: a random id, the time, a sequence's next value. A column default of
// a new table is left aside (it is computed per row, later); a call anywhere
// else counts, also where it may never run (a function body).
bool ComputesAValue(const std::string& sql) {
  static const std::set<std::string> calls = {"now",          "gen_random_uuid",      "random",
                                              "uuid_generate_v1", "uuid_generate_v4", "clock_timestamp",
                                              "statement_timestamp", "transaction_timestamp", "timeofday",
                                              "nextval",      "setval",               "txid_current",
                                              "pg_current_xact_id"};
  static const std::set<std::string> words = {"current_timestamp", "current_date", "current_time", "localtimestamp",
                                              "localtime"};
  for (const std::string& statement : Statements(sql)) {
    const auto t = Tokens(statement);
    const bool create_table = t.size() > 2 && t[0] == "create" &&
                              (t[1] == "table" || (t[1] == "unlogged" && t[2] == "table"));
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool computes = (calls.contains(t[i]) && i + 1 < t.size() && t[i + 1] == "(") || words.contains(t[i]);
      if (!computes) continue;
      if (create_table && i > 0 && t[i - 1] == "default") continue;
      return true;
    }
  }
  return false;
}

// 64-bit FNV-1a, stable across processes and builds.
struct Fnv {
  std::uint64_t h = 1469598103934665603ULL;
  void Add(const std::string& bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    h ^= 0xff;  // ends the field, so that "ab","c" and "a","bc" differ
    h *= 1099511628211ULL;
  }
};

// What the template of `dir` holds: versions up to `version`, and the hash
// of their files that names it.
struct TemplatePlan {
  std::int64_t version = migrator::kNilVersion;
  std::string name;  // empty: no template
  std::string prefix;  // names of every template of `dir`
};

TemplatePlan PlanTemplate(const std::string& dir) {
  TemplatePlan plan;
  const auto files = migrator::ReadDirectory(dir);
  Fnv content;
  content.Add("sundrel test template 1; pg_trgm");
  for (const auto& [version, f] : files) {
    if (f.up.empty()) break;
    const std::string up = vask::files::ReadFileLimited(f.up, kMaxMigrationFile);
    if (ComputesAValue(up)) break;
    content.Add(std::to_string(version));
    content.Add(std::filesystem::path(f.up).filename().string());
    content.Add(up);
    if (!f.down.empty()) {
      content.Add(std::filesystem::path(f.down).filename().string());
      content.Add(vask::files::ReadFileLimited(f.down, kMaxMigrationFile));
    }
    plan.version = static_cast<std::int64_t>(version);
  }
  if (plan.version == migrator::kNilVersion) return plan;
  Fnv where;
  where.Add(std::filesystem::weakly_canonical(dir).string());
  plan.prefix = fmt::format("tmpl_{:08x}_", where.h & 0xffffffffULL);
  plan.name = fmt::format("{}{:016x}", plan.prefix, content.h);
  return plan;
}

void CreateDatabase(const ServerSettings& server, const std::string& name, const std::string& from_template) {
  // The maintenance database, so that no test holds the shared one open
  // while another copies it.
  pqxx::connection admin(AdminDsn(server, "postgres"));
  pqxx::nontransaction tx(admin);
  std::string sql = "CREATE DATABASE " + tx.quote_name(name);
  if (!from_template.empty()) sql += " TEMPLATE " + tx.quote_name(from_template);
  tx.exec(sql);
}

void AddTrigrams(const ServerSettings& server, const std::string& name) {
  pqxx::connection c(AdminDsn(server, name));
  pqxx::nontransaction tx(c);
  tx.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm");
}

void RunMigrations(const ServerSettings& db, const std::string& dir, std::optional<std::uint64_t> version) {
  migrator::Runner runner("file://" + dir, db.Url());
  if (version) {
    runner.Migrate(*version);
  } else {
    runner.Up();
  }
  runner.Close();
}

bool TemplateReady(pqxx::nontransaction& tx, const std::string& name) {
  return !tx.exec_params("SELECT 1 FROM pg_database WHERE datname = $1 AND datistemplate", name).empty();
}

void BuildTemplate(const ServerSettings& server, const std::string& dir, const TemplatePlan& plan) {
  pqxx::connection admin(AdminDsn(server, "postgres"));
  pqxx::nontransaction tx(admin);
  if (TemplateReady(tx, plan.name)) return;
  // One builder per server and template; the others wait and find it made.
  // The lock is the session's: it goes with the connection if this process
  // dies, leaving a half-made database that the next builder replaces.
  Fnv lock_key;
  lock_key.Add(plan.name);
  const auto key = static_cast<std::int64_t>(lock_key.h >> 1);
  tx.exec_params("SELECT pg_advisory_lock($1)", key);
  if (!TemplateReady(tx, plan.name)) {
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(plan.name) + " WITH (FORCE)");
    tx.exec("CREATE DATABASE " + tx.quote_name(plan.name));
    AddTrigrams(server, plan.name);
    ServerSettings target = server;
    target.db = plan.name;
    RunMigrations(target, dir, static_cast<std::uint64_t>(plan.version));
    // Nobody connects to it from now on, so that copies never wait.
    tx.exec("ALTER DATABASE " + tx.quote_name(plan.name) + " WITH IS_TEMPLATE true ALLOW_CONNECTIONS false");
    // Templates of older contents of the same folder are dropped, unless a
    // copy of one is being made right now.
    const auto stale = tx.exec_params(
        "SELECT datname FROM pg_database WHERE starts_with(datname, $1) AND datname <> $2", plan.prefix, plan.name);
    for (const auto& row : stale) {
      const std::string old = row[0].as<std::string>();
      try {
        tx.exec("ALTER DATABASE " + tx.quote_name(old) + " WITH IS_TEMPLATE false");
        tx.exec("DROP DATABASE " + tx.quote_name(old));
      } catch (const std::exception&) {
      }
    }
  }
  tx.exec_params("SELECT pg_advisory_unlock($1)", key);
}

}  // namespace

std::string MigratedTemplate(const ServerSettings& server, const std::string& dir) {
  // The files do not change while the tests run: each folder is read and
  // each template made (or found) once per process and server.
  static std::mutex mu;
  static std::map<std::string, TemplatePlan> plans;
  static std::map<std::string, bool> built;
  std::lock_guard lock(mu);
  auto it = plans.find(dir);
  if (it == plans.end()) it = plans.emplace(dir, PlanTemplate(dir)).first;
  const TemplatePlan& plan = it->second;
  if (plan.name.empty()) return "";
  const std::string key = server.Dsn() + "\n" + plan.name;
  if (!built[key]) {
    BuildTemplate(server, dir, plan);
    built[key] = true;
  }
  return plan.name;
}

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
}

void TempDatabase::EnsureCreated(const std::string& from_template) const {
  // Called with mu_ held from the check to the end: a second thread's first
  // use waits for the database rather than finding it half made.
  if (created_) return;
  CreateDatabase(server_, settings_.db, from_template);
  created_ = true;
  if (from_template.empty()) AddTrigrams(server_, settings_.db);
}

TempDatabase::~TempDatabase() {
  if (!created_) return;
  try {
    pqxx::connection admin(AdminDsn(server_, "postgres"));
    pqxx::nontransaction tx(admin);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(settings_.db) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    fmt::print(stderr, "drop test database {} failed: {}\n", settings_.db, e.what());
  }
}

const std::string& TempDatabase::Name() const {
  std::lock_guard lock(mu_);
  EnsureCreated();
  return settings_.db;
}

const ServerSettings& TempDatabase::Settings() const {
  std::lock_guard lock(mu_);
  EnsureCreated();
  return settings_;
}

std::shared_ptr<DB> TempDatabase::Open(std::shared_ptr<StatementLogger> logger) const {
  return DB::Open(Settings().Dsn(), std::move(logger));
}

int ServerSessions(DB& monitor) {
  return monitor
      .QueryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()")
      ->Get<int>(0);
}

void HoldConnectionsTogether(DB& db, int users, const std::function<void(Executor&)>& step) {
  std::atomic<int> inside{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < users; ++i) {
    callers.emplace_back([&] {
      db.Transaction([&](Executor& tx) {
        if (step) {
          step(tx);
        } else {
          tx.Exec("SELECT 1");
        }
        ++inside;
        while (inside.load() < users) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    });
  }
  for (auto& t : callers) t.join();
}

void DatabaseTest::SetUp() {
  auto server = RequireServer();
  if (!server) return;
  temp_ = std::make_unique<TempDatabase>(*server);
}

const std::shared_ptr<DB>& DatabaseTest::handle() {
  std::lock_guard lock(db_mu_);
  if (!db_ && temp_) db_ = temp_->Open();
  return db_;
}

void TempDatabase::Migrate(const std::string& dir, std::optional<std::uint64_t> version) const {
  {
    std::lock_guard lock(mu_);
    // A new database migrated all the way: the template's copy, which is
    // what running its files gives, then the files after it.
    if (!created_ && !version) EnsureCreated(MigratedTemplate(server_, dir));
    EnsureCreated();
  }
  RunMigrations(settings_, dir, version);
}

std::shared_ptr<postgres::Service> TempDatabase::StartService() const {
  const auto& s = Settings();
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

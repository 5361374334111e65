/*
 * Exercises the PostgreSQL service against a real server, and the connection string and
 * wrong-connection cases without one. The fixture builds services whose log lines land in a
 * capture, while db() gives the tests a handle of their own for preparing tables and checking
 * results. Failed connects are provoked with port 1, and the retry hooks record the waits instead
 * of sleeping. A service has no handle until Start, so each test decides when it connects.
 */
#include "vask/database/postgres/postgres.h"

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vask/database/migrator/migrator.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace vask::database::postgres {
namespace {

using namespace std::chrono;
using vask::logger::testing::LogCapture;
using vask::errors::Error;

struct Note {
  std::int64_t id = 0;
  std::string body;
};
// The id column carries the primary-key flag because Update and Delete need a key to find the row
// of a record.
const Table<Note> kNotes("notes", {Table<Note>::Col("id", &Note::id, kPrimaryKey), Table<Note>::Col("body", &Note::body)});

class ServiceTest : public testing::DatabaseTest {
 protected:
  std::shared_ptr<Service> Make(int port, RetryPolicy retry = {}) {
    const auto& s = settings();
    return std::make_shared<Service>(New({"postgres", s.host, port, s.user, s.password, s.db}, log_.Logger()), retry);
  }
  LogCapture log_;
};

TEST_F(ServiceTest, StartConnectsAndRecordOperationsWork) {
  db().Exec("CREATE TABLE notes (id bigint PRIMARY KEY, body text NOT NULL)");
  auto svc = Make(settings().port);
  svc->Start();
  auto conn = std::dynamic_pointer_cast<Connection>(svc->Connection());
  ASSERT_TRUE(conn && conn->Instance());
  EXPECT_TRUE(log_.Contains("info: Connected"));

  Note a{1, "first"}, b{2, "second"};
  svc->Create(kNotes, a);
  svc->Create(kNotes, b);
  // One debug line for each of the two Create calls, each reporting a single row.
  EXPECT_EQ(log_.Count("debug: Rows affected: 1"), 2);

  Note got;
  svc->First(kNotes, got, {"body = $1", {"second"}});
  EXPECT_EQ(got.id, 2);
  std::vector<Note> all;
  svc->Find(kNotes, all);
  EXPECT_EQ(all.size(), 2u);

  svc->Update(kNotes, a, {{"body", "changed"}});
  // Read through the fixture's handle, so the check does not depend on the service under test.
  EXPECT_EQ(db().QueryRow("SELECT body FROM notes WHERE id = 1")->Get<std::string>(0), "changed");
  svc->Delete(kNotes, a);
  try {
    // Row 1 was deleted just above, so this lookup finds nothing and its error goes through
    // Translated.
    svc->First(kNotes, got, {"id = $1", {1}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrResourceNotFound);
    EXPECT_STREQ(e.what(), "Resource Not Found");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
  // Other errors pass unchanged.
  try {
    svc->First(kNotes, got, {"nope = $1", {1}});
    FAIL();
  } catch (const Error& e) {
    // The table has no column nope, so the server rejects the statement and its own SQLSTATE
    // arrives as the code.
    EXPECT_EQ(e.code(), "42703");
  }

  svc->Stop();
  EXPECT_TRUE(log_.Contains("info: Disconnected"));
  // Must come before the second Stop, which is what logs this message; the capture keeps earlier
  // lines.
  EXPECT_FALSE(log_.Contains("Connection disconnected already."));
  svc->Stop();
  EXPECT_TRUE(log_.Contains("info: Connection disconnected already."));
}

// After Stop nothing reaches the database any more, neither through the
// service nor through a handle taken before; a new Start connects again.
TEST_F(ServiceTest, CallsAfterStopFailUntilStartedAgain) {
  db().Exec("CREATE TABLE notes (id bigint PRIMARY KEY, body text NOT NULL)");
  auto svc = Make(settings().port);
  svc->Start();
  // Shares the DB object with the service, so closing it in Stop also affects this pointer.
  auto held = RawDB(*svc);
  svc->Stop();

  Note n{1, "after stop"};
  std::vector<Note> all;
  // RawDB still succeeds after Stop because the closed handle is not null; the error then comes
  // from using the handle, not from a missing instance.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"create", [&] { svc->Create(kNotes, n); }},
      {"find", [&] { svc->Find(kNotes, all); }},
      {"first", [&] { svc->First(kNotes, n); }},
      {"update", [&] { svc->Update(kNotes, n, {{"body", "x"}}); }},
      {"delete", [&] { svc->Delete(kNotes, n); }},
      {"held handle", [&] { held->Exec("INSERT INTO notes VALUES (2, 'held')"); }},
      {"held handle's transaction", [&] { held->Transaction([](Executor& tx) { tx.Exec("SELECT 1"); }); }},
      {"held handle's ping", [&] { held->Ping(); }},
      {"raw handle", [&] { RawDB(*svc)->QueryRow("SELECT 1"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      // Records the failure without leaving the test, so the remaining calls are still tried; the
      // trace above names the one that failed.
      ADD_FAILURE() << "the call reached the database after stop";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
      EXPECT_STREQ(e.what(), "database stopped");
    }
  }
  // Neither the Create nor the held handle's INSERT may have left a row.
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM notes")->Get<int>(0), 0);

  svc->Start();
  svc->Create(kNotes, n);
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM notes")->Get<int>(0), 1);
}

TEST_F(ServiceTest, StartRetriesWithBackoffThenGivesUp) {
  std::vector<milliseconds> waits;
  RetryPolicy retry;
  retry.sleep = [&](milliseconds d) { waits.push_back(d); };
  retry.random = [] { return 0.999999; };  // the longest wait each time
  auto svc = Make(1, retry);
  svc->Start();
  // Five waits match the default max_retries of 5.
  ASSERT_EQ(waits.size(), 5u);
  // The first 1.5 is the upper end of the jitter, the second the growth per retry. Nominal waits
  // of 500, 750, 1125 ms and so on give about 750, 1125 and 1687 ms. The tolerance of 5 ms covers
  // rounding and a random value just below 1.
  double nominal = 500;
  for (auto w : waits) {
    EXPECT_NEAR(static_cast<double>(w.count()), nominal * 1.5, 5.0);
    nominal *= 1.5;
  }
  EXPECT_TRUE(log_.Contains("error: Connection establishing failed."));
  // The failure message contains Connection but not Connected, so this proves that Open never
  // reached its success line.
  EXPECT_FALSE(log_.Contains("Connected"));
  auto conn = std::dynamic_pointer_cast<Connection>(svc->Connection());
  EXPECT_FALSE(conn->Instance());
  Note n;
  try {
    svc->First(kNotes, n);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrMissingConnectionInstance);
  }
}

TEST_F(ServiceTest, BackoffWaitsStayWithinBounds) {
  std::vector<milliseconds> waits;
  RetryPolicy retry;
  retry.initial = 40s;
  retry.sleep = [&](milliseconds d) { waits.push_back(d); };
  retry.random = [] { return 0.0; };  // the shortest wait each time
  Make(1, retry)->Start();
  ASSERT_EQ(waits.size(), 5u);
  // With random at 0 the jitter halves the nominal wait, so 40 s becomes 20 s.
  EXPECT_EQ(waits[0], 20s);
  EXPECT_EQ(waits[1], 30s);  // half of 60 s: the cap applies before the jitter
  // Without the cap the fifth nominal wait would be 40 s times 1.5 to the fourth power, 202.5 s,
  // and half of that 101.25 s.
  EXPECT_EQ(waits[4], 30s);
}

TEST_F(ServiceTest, PasswordWithSpecialCharactersStillLogsIn) {
  // Roles belong to the whole server, not to one database, so the name is derived from the test
  // database's name to keep runs apart.
  const std::string role = "r_" + settings().db;
  // The space, quote, backslash and equals sign need quoting in the connection string; the at
  // sign, slash, question mark and ampersand have meanings of their own in a URL.
  const std::string password = "p@ss w'rd\\/?&=x";
  // CREATE ROLE takes no bound parameters, so the server's format function builds the statement,
  // quoting the role as an identifier and the password as a literal; the outer Exec then runs it.
  db().Exec(db().QueryRow("SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', $1::text, $2::text)", {role, password})
                ->Get<std::string>(0));
  db().Exec("GRANT ALL ON SCHEMA public TO " + QuoteIdentifier(role));
  struct DropRole {
    DB& db;
    std::string role;
    ~DropRole() {
      try {
        // DROP ROLE fails while the role still holds privileges, so DROP OWNED first removes the
        // grant made above. Errors are swallowed because an exception leaving a destructor would
        // end the process.
        db.Exec("DROP OWNED BY " + QuoteIdentifier(role));
        db.Exec("DROP ROLE " + QuoteIdentifier(role));
      } catch (const std::exception&) {
      }
    }
  } drop{db(), role};

  const auto& s = settings();
  auto conn = New({"postgres", s.host, s.port, role, password, s.db}, log_.Logger());
  conn->Open();
  // The server itself names the logged-in role, which shows that the password arrived intact.
  EXPECT_EQ(conn->Instance()->QueryRow("SELECT current_user")->Get<std::string>(0), role);
  // The migrator's address carries the same password.
  auto dir = std::filesystem::temp_directory_path() / ("empty-" + s.db);
  std::filesystem::create_directories(dir);
  EXPECT_NO_THROW(migrator::Runner("file://" + dir.string(), migrator::BuildUrl("postgres", s.host, s.port, role, password, s.db)));
  std::filesystem::remove_all(dir);
}

// A database service of another kind.
class OtherService : public database::Service {
 public:
  // Derives from the general connection class and not the PostgreSQL one, so the cast in
  // ConnectionInstance yields null.
  class OtherConnection : public database::Connection {
   public:
    void Open() override {}
    void Shutdown() override {}
  };
  std::shared_ptr<database::Connection> Connection() override { return std::make_shared<OtherConnection>(); }
  void Create(const Model&) override {}
  void Delete(const Model&) override {}
  void Find(const ModelList&, const Where&) override {}
  void First(const Model&, const Where&) override {}
  void Start() override {}
  void Stop() override {}
  void Update(const Model&, const Assignments&) override {}
};

TEST(RawDB, AnotherConnectionIsAnErrorNotAnAbort) {
  OtherService other;
  // Both functions have the same signature, so one loop covers them; RawDB fails inside
  // ConnectionInstance, before its own null check.
  for (auto* get : {&ConnectionInstance, &RawDB}) {
    try {
      get(other);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInternal) << e.what();
    }
  }
}

TEST_F(ServiceTest, RawDBNeedsAConnectedService) {
  auto idle = Make(settings().port);
  // Before Start the plain accessor returns null, where RawDB throws.
  EXPECT_EQ(ConnectionInstance(*idle), nullptr);
  try {
    RawDB(*idle);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
    EXPECT_EQ(e.code(), kErrMissingConnectionInstance);
  }
  idle->Start();
  auto handle = RawDB(*idle);
  ASSERT_NE(handle, nullptr);
  // Both accessors return the same shared object, not a new connection for each call.
  EXPECT_EQ(handle, ConnectionInstance(*idle));
  EXPECT_EQ(handle->QueryRow("SELECT 1")->Get<int>(0), 1);
}

TEST(Dsn, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(BuildDsn("localhost", "app", "secret", "sundrel", 5432, false),
            "host=localhost user=app password=secret dbname=sundrel port=5432 sslmode=disable");
  EXPECT_EQ(BuildDsn("h", "u", "a b' c\\", "", 1, true),
            "host=h user=u password='a b\\' c\\\\' dbname='' port=1 sslmode=require");
  // A password cannot smuggle in another setting.
  EXPECT_EQ(BuildDsn("h", "u", "x sslmode=require", "d", 1, false),
            "host=h user=u password='x sslmode=require' dbname=d port=1 sslmode=disable");
}

}  // namespace
}  // namespace vask::database::postgres

#include "vask/database/db.h"

#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace vask::database {
namespace {

using namespace std::chrono;
using vask::errors::Error;
using vask::errors::Kind;
using DBTest = testing::DatabaseTest;
using testing::ServerSessions;

struct Item {
  std::string id;
  std::string name;
  std::optional<std::int64_t> size;
  bool enabled = false;
  TimePoint created_at{};
  TimePoint updated_at{};
};

const Table<Item> kItems("items", {
                                      Table<Item>::Col("id", &Item::id, kPrimaryKey),
                                      Table<Item>::Col("name", &Item::name),
                                      Table<Item>::Col("size", &Item::size),
                                      Table<Item>::Col("enabled", &Item::enabled),
                                      Table<Item>::Col("created_at", &Item::created_at, kCreateTime),
                                      Table<Item>::Col("updated_at", &Item::updated_at, kUpdateTime),
                                  });

void CreateItems(DB& db) {
  db.Exec(
      "CREATE TABLE items (id uuid PRIMARY KEY, name text NOT NULL UNIQUE, size bigint, enabled boolean NOT NULL,"
      " created_at timestamptz NOT NULL, updated_at timestamptz NOT NULL)");
}

TEST_F(DBTest, ParametersRoundTripEveryKind) {
  const TimePoint t = sys_days{2023y / 7 / 1} + 10h + 123456us;
  const Bytes bytes{0, 1, 2, 0xfe, 0xff};
  auto row = db().QueryRow(
      "SELECT $1::text AS s, $2::bigint AS i, $3::float8 AS d, $4::boolean AS b, $5::bytea AS y,"
      " $6::timestamptz AS t, $7::uuid AS u, $8::text AS n, $9::jsonb AS j",
      {"it's; DROP TABLE x --", INT64_MIN, 0.1, true, bytes, t, "0b8c2d5e-1a6f-4e0a-9c55-6b2a8f9e4d31", nullptr,
       R"({"a": [1, 2]})"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>("s"), "it's; DROP TABLE x --");
  EXPECT_EQ(row->Get<std::int64_t>("i"), INT64_MIN);
  EXPECT_DOUBLE_EQ(row->Get<double>("d"), 0.1);
  EXPECT_TRUE(row->Get<bool>("b"));
  EXPECT_EQ(row->Get<Bytes>("y"), bytes);
  EXPECT_EQ(row->Get<TimePoint>("t"), t);
  EXPECT_EQ(row->Get<std::string>("u"), "0b8c2d5e-1a6f-4e0a-9c55-6b2a8f9e4d31");
  EXPECT_TRUE(row->IsNull("n"));
  EXPECT_EQ(row->Get<std::optional<std::string>>("n"), std::nullopt);
  EXPECT_EQ(row->Get<std::string>("j"), R"({"a": [1, 2]})");
  EXPECT_THROW(row->Get<std::string>("n"), Error);
  EXPECT_THROW(row->Get<std::string>("missing"), Error);
}

TEST_F(DBTest, TimesReadBackWhateverTheSessionZone) {
  db().Exec("CREATE TABLE t (at timestamptz)");
  const TimePoint t = sys_days{2020y / 2 / 29} + 23h + 30min;
  db().Exec("INSERT INTO t VALUES ($1)", {t});
  db().Exec("ALTER DATABASE " + QuoteIdentifier(settings().db) + " SET TimeZone TO 'Asia/Kolkata'");
  auto other = temp().Open();
  EXPECT_EQ(other->QueryRow("SELECT at FROM t")->Get<TimePoint>(0), t);
  EXPECT_EQ(other->QueryRow("SELECT current_setting('TimeZone')")->Get<std::string>(0), "Asia/Kolkata");
}

TEST_F(DBTest, ServerErrorsCarryTheirState) {
  CreateItems(db());
  Item a{"6f1e1f2c-0000-4000-8000-000000000001", "a"};
  db().Create(kItems, a);
  Item dup{"6f1e1f2c-0000-4000-8000-000000000002", "a"};
  try {
    db().Create(kItems, dup);
    FAIL() << "duplicate name accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kSqlUniqueViolation);
    EXPECT_EQ(e.kind(), Kind::kConflict);
  }
  try {
    db().Exec("SELEC 1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "42601");
    EXPECT_EQ(e.kind(), Kind::kInvalid);
  }
}

TEST_F(DBTest, RecordOperations) {
  CreateItems(db());
  auto before = system_clock::now() - 1s;
  Item a{"6f1e1f2c-0000-4000-8000-00000000000a", "alpha", 10, true};
  Item b{"6f1e1f2c-0000-4000-8000-00000000000b", "beta", std::nullopt, false};
  EXPECT_EQ(db().Create(kItems, a), 1);
  db().Create(kItems, b);
  EXPECT_GT(a.created_at, before);
  EXPECT_EQ(a.created_at, a.updated_at);

  Item got;
  db().First(kItems, got, {"name = $1", {"beta"}});
  EXPECT_EQ(got.id, b.id);
  EXPECT_EQ(got.size, std::nullopt);

  // Lowest primary key first when several match.
  db().First(kItems, got);
  EXPECT_EQ(got.id, a.id);

  std::vector<Item> all{Item{}};
  db().Find(kItems, all, {"size IS NULL OR size > $1", {5}});
  EXPECT_EQ(all.size(), 2u);
  db().Find(kItems, all, {"name = $1", {"nobody"}});
  EXPECT_TRUE(all.empty());

  auto stamp = a.updated_at;
  EXPECT_EQ(db().Update(kItems, a, {{"size", 99}, {"enabled", false}}), 1);
  EXPECT_EQ(a.size, 99);
  EXPECT_FALSE(a.enabled);
  EXPECT_GT(a.updated_at, stamp);
  EXPECT_THROW(db().Update(kItems, a, {{"size; DROP TABLE items", 1}}), Error);

  EXPECT_EQ(db().Delete(kItems, a), 1);
  EXPECT_EQ(db().Delete(kItems, a), 0);
  try {
    db().First(kItems, got, {"id = $1", {a.id}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrRecordNotFound));
    EXPECT_EQ(e.kind(), Kind::kNotFound);
  }
}

TEST_F(DBTest, TransactionCommitsOrRollsBack) {
  db().Exec("CREATE TABLE n (v int)");
  db().Transaction([](Executor& tx) {
    tx.Exec("INSERT INTO n VALUES (1)");
    tx.Exec("INSERT INTO n VALUES (2)");
  });
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  EXPECT_THROW(db().Transaction([](Executor& tx) {
    tx.Exec("INSERT INTO n VALUES (3)");
    throw Boom();
  }),
               Boom);
  EXPECT_THROW(db().Transaction([](Executor& tx) {
    tx.Exec("INSERT INTO n VALUES (4)");
    tx.Exec("INSERT INTO n VALUES ('x')");
  }),
               Error);
  EXPECT_EQ(db().QueryRow("SELECT string_agg(v::text, ',' ORDER BY v) FROM n")->Get<std::string>(0), "1,2");
  // The connections went back usable.
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM n")->Get<int>(0), 2);
}

TEST_F(DBTest, PoolLimitsHoldUnderConcurrentUse) {
  db().SetMaxOpenConns(3);
  db().SetMaxIdleConns(2);
  std::mutex mu;
  std::set<int> pids;
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto row = db().QueryRow("SELECT pg_backend_pid(), pg_sleep(0.03)");
      int open = db().Stats().open;
      int seen = peak.load();
      while (open > seen && !peak.compare_exchange_weak(seen, open)) {
      }
      std::lock_guard lock(mu);
      pids.insert(row->Get<int>(0));
    });
  }
  for (auto& t : threads) t.join();
  PoolStats s = db().Stats();
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(pids.size(), 3u);
  EXPECT_GT(s.wait_count, 0);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_LE(s.idle, 2);
  // The server agrees: no more sessions of ours than the pool keeps.
  auto other = temp().Open();
  EXPECT_EQ(ServerSessions(*other), s.idle);
}

TEST_F(DBTest, BusyPoolHandsReleasedConnectionsToWaitersInsteadOfReopening) {
  // No idle connections kept: a connection released while another caller
  // waits must go to that caller, not be closed so that it opens another.
  db().SetMaxOpenConns(1);
  db().SetMaxIdleConns(0);
  std::promise<void> release;
  std::promise<int> first_pid;
  std::thread holder([&] {
    db().Transaction([&](Executor& tx) {
      first_pid.set_value(tx.MustQueryRow("SELECT pg_backend_pid()").Get<int>(0));
      release.get_future().wait();
    });
  });
  const int held = first_pid.get_future().get();
  const auto waits_before = db().Stats().wait_count;
  std::promise<int> second_pid;
  std::thread waiter([&] { second_pid.set_value(db().MustQueryRow("SELECT pg_backend_pid()").Get<int>(0)); });
  for (int i = 0; i < 2000 && db().Stats().wait_count == waits_before; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(db().Stats().wait_count, waits_before);
  release.set_value();
  EXPECT_EQ(second_pid.get_future().get(), held);
  holder.join();
  waiter.join();
  EXPECT_EQ(db().Stats().open, 0);
}

TEST_F(DBTest, BusyPoolWaitEndsAtTheCallersDeadlineOrStop) {
  db().SetMaxOpenConns(1);
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    db().Transaction([&](Executor& tx) {
      tx.Exec("SELECT 1");
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();

  auto begin = steady_clock::now();
  try {
    db().WithContext(vask::ctx::Background().WithTimeout(150ms)).Exec("SELECT 1");
    FAIL() << "a busy pool handed out a second connection";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::kTimeout) << e.what();
  }
  EXPECT_GE(steady_clock::now() - begin, 150ms);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  try {
    db().Ping(vask::ctx::Background().WithStopToken(stop.get_token()));
    FAIL() << "a stopped caller kept waiting";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::kCanceled) << e.what();
  }
  stopper.join();

  // A caller without a deadline waits until the connection comes back.
  auto waiter = std::async(std::launch::async, [&] { return db().QueryRow("SELECT 7")->Get<int>(0); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  holder.join();
  EXPECT_EQ(waiter.get(), 7);
  PoolStats s = db().Stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_GE(s.wait_count, 3);
  auto other = temp().Open();
  EXPECT_EQ(ServerSessions(*other), 1);
}

TEST_F(DBTest, IdleConnectionsAboveTheIdleLimitAreClosed) {
  constexpr int kUsers = 8;
  db().SetMaxOpenConns(kUsers);
  db().SetMaxIdleConns(3);
  // Every user holds its connection until all of them have one.
  testing::HoldConnectionsTogether(db(), kUsers);
  auto other = temp().Open();
  auto settle = [&](int want) {
    for (int i = 0; i < 400 && ServerSessions(*other) != want; ++i) std::this_thread::sleep_for(5ms);
    return ServerSessions(*other);
  };
  EXPECT_EQ(db().Stats().open, 3);
  EXPECT_EQ(db().Stats().idle, 3);
  EXPECT_EQ(settle(3), 3);
  db().SetMaxIdleConns(1);
  EXPECT_EQ(db().Stats().open, 1);
  EXPECT_EQ(settle(1), 1);
}

// Waves of callers above the idle limit, as a busy route sends them: with
// a surplus idle time the pool keeps the sessions of the first wave for
// the next ones instead of closing and opening them wave after wave, and
// once the waves stop it closes the surplus down to the idle limit.
TEST_F(DBTest, SurplusIdleTimeKeepsSessionsAcrossWavesAndClosesThemOnceUnused) {
  constexpr int kUsers = 8, kWaves = 6, kIdle = 2;
  db().SetMaxOpenConns(kUsers);
  db().SetMaxIdleConns(kIdle);
  auto waves = [&] {
    std::set<int> pids;
    std::mutex mu;
    for (int wave = 0; wave < kWaves; ++wave) {
      testing::HoldConnectionsTogether(db(), kUsers, [&](Executor& tx) {
        const int pid = tx.MustQueryRow("SELECT pg_backend_pid()").Get<int>(0);
        std::lock_guard lock(mu);
        pids.insert(pid);
      });
      std::this_thread::sleep_for(20ms);
    }
    return pids.size();
  };
  // Without it every wave past the first opens sessions anew.
  EXPECT_GT(waves(), static_cast<std::size_t>(kUsers));

  db().SetSurplusIdleTime(2s);
  EXPECT_EQ(waves(), static_cast<std::size_t>(kUsers));
  EXPECT_EQ(db().Stats().open, kUsers);
  auto other = temp().Open();
  // A closed connection frees its place in the pool only once its session
  // has gone, so the two are waited for together.
  int sessions = -1;
  for (int i = 0; i < 1000 && ((sessions = ServerSessions(*other)) != kIdle || db().Stats().open != kIdle); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sessions, kIdle);
  EXPECT_EQ(db().Stats().open, kIdle);
  EXPECT_EQ(db().Stats().idle, kIdle);
}

TEST_F(DBTest, MultiLineServerErrorIsOneLine) {
  try {
    db().Exec("SELECT 1\nFROM nowhere_table");
    FAIL();
  } catch (const Error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_NE(text.find("\"nowhere_table\" does not exist"), std::string::npos) << text;
    EXPECT_NE(text.find("LINE 2: FROM nowhere_table"), std::string::npos) << text;
    EXPECT_EQ(e.code(), "42P01");
  }
}

// Statements with arguments run prepared on their connection: their answers
// follow the tables when these change under them (the server refuses a
// prepared form whose columns changed, and the statement runs from its text),
// and a connection keeps a bounded number of them.
TEST_F(DBTest, PreparedStatementsFollowTableChangesAndStayBounded) {
  db().SetMaxOpenConns(1);
  db().Exec("CREATE TABLE p (id int PRIMARY KEY, a text)");
  db().Exec("INSERT INTO p VALUES (1, 'one'), (2, 'two')");
  const std::string star = "SELECT * FROM p WHERE id = $1";
  // Past the runs after which the server may keep one generic plan.
  for (int i = 0; i < 8; ++i) {
    auto row = db().QueryRow(star, {1 + i % 2});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<std::string>("a"), i % 2 ? "two" : "one");
  }
  db().Exec("ALTER TABLE p ADD COLUMN b text NOT NULL DEFAULT 'bee'");
  auto row = db().QueryRow(star, {2});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>("a"), "two");
  EXPECT_EQ(row->Get<std::string>("b"), "bee");
  // The same name, another table.
  db().Exec("DROP TABLE p");
  db().Exec("CREATE TABLE p (id int PRIMARY KEY, c int)");
  db().Exec("INSERT INTO p VALUES (2, 22)");
  row = db().QueryRow(star, {2});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<int>("c"), 22);
  EXPECT_FALSE(row->Has("a"));
  EXPECT_FALSE(db().QueryRow(star, {1}));
  // Many distinct texts: each answers, and the connection keeps a bounded
  // number prepared.
  for (int i = 0; i < 600; ++i) {
    auto r = db().QueryRow(fmt::format("SELECT $1::int + {} AS v", i), {i});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Get<int>("v"), 2 * i);
  }
  const int kept = db().QueryRow("SELECT count(*) FROM pg_prepared_statements")->Get<int>(0);
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 128);
  EXPECT_EQ(db().Stats().open, 1);
}

TEST_F(DBTest, BrokenConnectionIsReplaced) {
  db().SetMaxOpenConns(1);
  int pid = db().QueryRow("SELECT pg_backend_pid()")->Get<int>(0);
  auto killer = temp().Open();
  killer->Exec("SELECT pg_terminate_backend($1)", {pid});
  for (int i = 0; i < 200; ++i) {
    if (killer->QueryRow("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid})->Get<int>(0) == 0) break;
    std::this_thread::sleep_for(5ms);
  }
  int next = db().QueryRow("SELECT pg_backend_pid()")->Get<int>(0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(db().Stats().open, 1);
}

// A server that stops answering mid-ping (its process paused) ends the
// ping at the caller's deadline or stop, by kind, and the pool drops the
// connection it hung on.
TEST_F(DBTest, PingOfAHungServerEndsWithItsContext) {
  struct Case {
    const char* name;
    bool by_deadline;
    Kind kind;
  };
  const Case cases[] = {{"deadline", true, Kind::kTimeout}, {"stop", false, Kind::kCanceled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().SetMaxOpenConns(1);
    db().SetMaxIdleConns(1);
    vask::database::testing::PausedBackend paused(db());
    std::stop_source stop;
    auto ctx = c.by_deadline ? vask::ctx::Background().WithTimeout(200ms)
                             : vask::ctx::Background().WithStopToken(stop.get_token());
    auto ping = std::async(std::launch::async, [&]() -> std::optional<Kind> {
      try {
        db().Ping(ctx);
      } catch (const Error& e) {
        return e.kind();
      }
      return std::nullopt;
    });
    if (!c.by_deadline) {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    }
    // A guard against a hang, not a speed target.
    const bool ended = ping.wait_for(20s) == std::future_status::ready;
    if (!ended) paused.Resume();
    ASSERT_TRUE(ended) << "ping still held";
    EXPECT_EQ(ping.get(), c.kind);
    paused.Resume();
    EXPECT_NE(db().QueryRow("SELECT pg_backend_pid()")->Get<int>(0), paused.pid());
    EXPECT_EQ(db().Stats().open, 1);
  }
}

// Statements of this database that are running on the server now, other
// than the asking one's.
int RunningSleeps(DB& db) {
  return db
      .QueryRow(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active'"
          " AND query LIKE '%pg_sleep%' AND pid <> pg_backend_pid()")
      ->Get<int>(0);
}

// A statement running when its context ends is cancelled on the server:
// the call answers the context's error, nothing is left running, and the
// pool stays sound (a single statement's connection serves again, a cut-off
// transaction's is replaced).
TEST_F(DBTest, RunningStatementIsCancelledWhenItsContextEnds) {
  struct Case {
    const char* name;
    bool by_deadline;
    bool in_transaction;
    Kind kind;
  };
  const Case cases[] = {
      {"deadline", true, false, Kind::kTimeout},
      {"stop", false, false, Kind::kCanceled},
      {"deadline in a transaction", true, true, Kind::kTimeout},
      {"stop in a transaction", false, true, Kind::kCanceled},
  };
  auto other = temp().Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().SetMaxOpenConns(1);
    db().SetMaxIdleConns(1);
    const int pid = db().QueryRow("SELECT pg_backend_pid()")->Get<int>(0);
    std::stop_source stop;
    auto ctx = c.by_deadline ? vask::ctx::Background().WithTimeout(100ms)
                             : vask::ctx::Background().WithStopToken(stop.get_token());
    std::thread stopper;
    if (!c.by_deadline) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
      });
    }
    auto begin = steady_clock::now();
    try {
      if (c.in_transaction) {
        db().WithContext(ctx).Transaction([](Executor& tx) {
          tx.Exec("CREATE TABLE cut (v int)");
          tx.Exec("SELECT pg_sleep(10)");
        });
      } else {
        db().WithContext(ctx).Exec("SELECT pg_sleep(10)");
      }
      ADD_FAILURE() << "the statement outlived its context";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    // A guard against waiting out the sleep, not a speed target.
    EXPECT_LT(steady_clock::now() - begin, 5s);
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(RunningSleeps(*other), 0);

    const int next = db().QueryRow("SELECT pg_backend_pid()")->Get<int>(0);
    if (c.in_transaction) {
      EXPECT_NE(next, pid);
      EXPECT_FALSE(other->QueryRow("SELECT to_regclass('cut') IS NOT NULL")->Get<bool>(0)) << "not rolled back";
    } else {
      EXPECT_EQ(next, pid);
    }
    EXPECT_EQ(db().Stats().open, 1);
    EXPECT_EQ(db().QueryRow("SELECT 5")->Get<int>(0), 5);
  }
}

// A statement whose server hangs ends with its context all the same, and
// the connection it hung on is dropped.
TEST_F(DBTest, StatementOnAHungServerEndsWithItsContext) {
  db().SetMaxOpenConns(1);
  db().SetMaxIdleConns(1);
  vask::database::testing::PausedBackend paused(db());
  auto query = std::async(std::launch::async, [&]() -> std::optional<Kind> {
    try {
      db().WithContext(vask::ctx::Background().WithTimeout(100ms)).Exec("SELECT 1");
    } catch (const Error& e) {
      return e.kind();
    }
    return std::nullopt;
  });
  // A guard against a hang, not a speed target.
  const bool ended = query.wait_for(20s) == std::future_status::ready;
  if (!ended) paused.Resume();
  ASSERT_TRUE(ended) << "query still held";
  EXPECT_EQ(query.get(), Kind::kTimeout);
  paused.Resume();
  EXPECT_NE(db().QueryRow("SELECT pg_backend_pid()")->Get<int>(0), paused.pid());
  EXPECT_EQ(db().Stats().open, 1);
}

TEST_F(DBTest, UnreachableServerIsUnavailable) {
  try {
    DB::Open("host=127.0.0.1 port=1 user=x dbname=x connect_timeout=2", nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::kUnavailable);
  }
}

// The largest number of sessions the server holds on the database of
// `monitor` (apart from the monitor's own) while it runs.
class SessionSampler {
 public:
  explicit SessionSampler(DB& monitor)
      : thread_([this, &monitor](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), ServerSessions(monitor));
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  int Peak() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<int> peak_{0};
  std::jthread thread_;
};

// Callers far above the open limit, through every way in, wait for the
// pool's sessions: the server never holds more than the limit, and none is
// replaced by a new one.
TEST_F(DBTest, SessionsStayWithinTheOpenLimitUnderConcurrentUse) {
  constexpr int kLimit = 4;
  db().SetMaxOpenConns(kLimit);
  db().SetMaxIdleConns(kLimit);
  auto other = temp().Open();
  SessionSampler sampler(*other);
  std::mutex mu;
  std::set<int> pids;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 15; ++round) {
        try {
          int pid = 0;
          switch ((i + round) % 4) {
            case 0:
              pid = db().QueryRow("SELECT pg_backend_pid(), pg_sleep(0.002)")->Get<int>(0);
              break;
            case 1:
              db().Transaction([&](Executor& tx) { pid = tx.MustQueryRow("SELECT pg_backend_pid()").Get<int>(0); });
              break;
            case 2:
              db().Probe(vask::ctx::Background().WithTimeout(30s));
              break;
            default:
              db().Ping(vask::ctx::Background().WithTimeout(30s));
          }
          if (pid != 0) {
            std::lock_guard lock(mu);
            pids.insert(pid);
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(sampler.Peak(), kLimit);
  EXPECT_LE(pids.size(), static_cast<std::size_t>(kLimit));
  EXPECT_GT(db().Stats().wait_count, 0);
  EXPECT_LE(ServerSessions(*other), kLimit);
}

// Probes far above the idle limit, as a health route under load sends
// them, open no sessions of their own: the pool the open limit would let
// grow stays at the connection it had, whether its last answer is fresh or
// the burst comes after a quiet while.
TEST_F(DBTest, ConcurrentProbesOpenNoSessions) {
  for (auto quiet : {0ms, 1200ms}) {
    SCOPED_TRACE(quiet.count());
    db().SetMaxOpenConns(60);
    db().SetMaxIdleConns(2);
    db().Exec("SELECT 1");
    auto other = temp().Open();
    ASSERT_EQ(ServerSessions(*other), 1);
    std::this_thread::sleep_for(quiet);
    SessionSampler sampler(*other);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 48; ++i) {
      threads.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
          try {
            db().Probe();
          } catch (const std::exception&) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sampler.Peak(), 1);
    EXPECT_EQ(db().Stats().open, 1);
  }
}

// Takes the test's database down as a stopped server would: every session
// on it ends and no new one is let in, until Restore.
class DatabaseDown {
 public:
  explicit DatabaseDown(const testing::ServerSettings& settings) : name_(settings.db) {
    testing::ServerSettings admin = settings;
    admin.db = "postgres";
    admin_ = DB::Open(admin.Dsn(), nullptr);
    admin_->Exec("ALTER DATABASE " + QuoteIdentifier(name_) + " ALLOW_CONNECTIONS false");
    admin_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {name_});
    for (int i = 0; i < 400 && Sessions() > 0; ++i) std::this_thread::sleep_for(5ms);
  }
  ~DatabaseDown() { Restore(); }
  void Restore() {
    if (restored_) return;
    restored_ = true;
    admin_->Exec("ALTER DATABASE " + QuoteIdentifier(name_) + " ALLOW_CONNECTIONS true");
  }
  int Sessions() {
    return admin_->QueryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {name_})->Get<int>(0);
  }

 private:
  std::string name_;
  std::shared_ptr<DB> admin_;
  bool restored_ = false;
};

// A database that goes away reads as unavailable at the next probe, whether
// the pool's connection was idle or in use at that moment; while one is in
// use and answering, the probe answers without waiting for it.
TEST_F(DBTest, ProbeReportsADatabaseThatWentDown) {
  for (bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "connection in use" : "connection idle");
    db().SetMaxOpenConns(1);
    db().SetMaxIdleConns(1);
    db().Exec("SELECT 1");
    std::future<void> sleeper;
    if (in_use) {
      auto monitor = temp().Open();
      sleeper = std::async(std::launch::async, [&] { db().Exec("SELECT pg_sleep(30)"); });
      for (int i = 0; i < 2000 && RunningSleeps(*monitor) == 0; ++i) std::this_thread::sleep_for(1ms);
      auto probe = std::async(std::launch::async, [&] { db().Probe(); });
      // A guard against waiting out the sleep, not a speed target.
      ASSERT_EQ(probe.wait_for(10s), std::future_status::ready) << "the probe waited for the busy connection";
      EXPECT_NO_THROW(probe.get());
    } else {
      EXPECT_NO_THROW(db().Probe());
    }
    DatabaseDown down(settings());
    ASSERT_EQ(down.Sessions(), 0);
    if (in_use) {
      EXPECT_THROW(sleeper.get(), Error);
    }
    for (auto probe : {&DB::Probe, &DB::Ping}) {
      try {
        (db().*probe)(vask::ctx::Background().WithTimeout(10s));
        ADD_FAILURE() << "a database that went down answered";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Kind::kUnavailable) << e.what();
      }
    }
    down.Restore();
    EXPECT_NO_THROW(db().Probe());
    EXPECT_EQ(db().Stats().open, 1);
  }
}

TEST_F(DBTest, ProbeOfAStoppedHandleFails) {
  db().Close();
  try {
    db().Probe();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::kUnavailable);
    EXPECT_STREQ(e.what(), "database stopped");
  }
}

class RecordingLogger : public StatementLogger {
 public:
  struct Call {
    std::string sql;
    std::int64_t rows;
    bool failed;
    std::string file;
  };
  std::vector<Call> calls;
  std::shared_ptr<StatementLogger> LogMode(LogLevel) const override { return nullptr; }
  void Info(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&, const std::source_location&) override {}
  void Warn(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&, const std::source_location&) override {}
  void Error(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&, const std::source_location&) override {}
  void Trace(const vask::ctx::Context&, Clock::time_point, const std::function<StatementText()>& s,
             const std::exception* err, const std::source_location& where) override {
    auto t = s();
    calls.push_back({t.sql, t.rows, err != nullptr, where.file_name()});
  }
};

TEST_F(DBTest, StatementsReachTheLoggerWithTheCallersPosition) {
  auto logger = std::make_shared<RecordingLogger>();
  db().SetLogger(logger);
  db().Exec("CREATE TABLE z (v int)");
  db().Exec("INSERT INTO z SELECT generate_series(1, $1::int)", {3});
  EXPECT_THROW(db().Exec("SELECT nope FROM z"), Error);
  ASSERT_EQ(logger->calls.size(), 3u);
  EXPECT_EQ(logger->calls[1].sql, "INSERT INTO z SELECT generate_series(1, $1::int)");
  EXPECT_EQ(logger->calls[1].rows, 3);
  EXPECT_TRUE(logger->calls[2].failed);
  EXPECT_EQ(logger->calls[2].rows, -1);
  EXPECT_NE(logger->calls[0].file.find("db_test.cpp"), std::string::npos);
}

}  // namespace
}  // namespace vask::database

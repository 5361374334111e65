/*
 * Runs LogQuery against a PostgreSQL test database and checks its order, paging, filters, keyword
 * matching, skipped rows and failures; RenderDescription is checked without a database.
 * LogQueryTest migrates the schema, adds the panel column and writes rows straight into the table
 * through Insert and InsertSmb, and the tests compare the entries that come back with the row ids
 * those inserts returned. PageCounter, hooked in by CountPages, records the page statements, so a
 * test can also assert how many reads a result took and how many rows each brought. A LogQuery may
 * be executed once, so each page and each case builds a new one through Query() or the
 * constructor.
 */
#include "internal/syseventlog/query.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sysevent/definitions.h"
#include "internal/syseventservice/service.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::syseventlog {
namespace {

namespace pb = google::protobuf;
using std::chrono::seconds;
using vask::database::Bytes;

// Gives the wire form that the data and panel_data columns hold, so a stored row decodes back into
// the same message.
Bytes Encode(const pb::Message& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

TEST(RenderDescriptionTest, FillsInOnePass) {
  // Three of the values are themselves written as placeholders. A second pass over the output
  // would turn the "{user}" brought in by admin into "Bob", and refilling "{role}" with its own
  // value would never come to an end.
  const std::map<std::string, syseventtable::FieldValue> data = {
      {"admin", std::string("{user}")}, {"user", std::string("Bob")}, {"role", std::string("{role}")},
      {"sharedDrive", std::string("{sharedDrive}")}, {"count", std::int32_t{3}}, {"on", true}};
  struct Case {
    const char* description;
    const char* want;
  };
  // In "{{user}} {user" the first brace is plain text and the inner "{user}" is filled, which
  // gives "{Bob}"; the last "{user" has no closing brace and stays as it is.
  const Case cases[] = {
      // Values that hold placeholders are shown as they stand.
      {"{admin} made {user} {role} of {sharedDrive}.", "{user} made Bob {role} of {sharedDrive}."},
      {"{missing} stays, {count} and {on}", "{missing} stays, 3 and true"},
      {"{{user}} {user", "{Bob} {user"},
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderDescription(c.description, data), c.want) << c.description;
  EXPECT_EQ(RenderDescription("{user}", {}), "{user}");
}

// Keeps the text and row count of each page query the handle runs.
class PageCounter : public vask::database::StatementLogger {
 public:
  std::shared_ptr<StatementLogger> LogMode(vask::database::LogLevel) const override { return nullptr; }
  void Info(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Warn(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Error(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
             const std::source_location&) override {}
  // The statement text comes from a callback, so it is built here for each traced statement and
  // then kept only when it is a page query.
  void Trace(const vask::ctx::Context&, Clock::time_point, const std::function<vask::database::StatementText()>& st,
             const std::exception*, const std::source_location&) override {
    auto text = st();
    // Inserts do not hold this text and are dropped. Another select with a WHERE on the table
    // would be counted as a page, so a test that runs one must do so before CountPages or use a
    // fresh counter.
    if (text.sql.find("FROM system_events WHERE") == std::string::npos) return;
    // Both lists grow under one lock, so the same index in Rows() and Statements() belongs to the
    // same statement. The row count is taken before the text is moved away.
    std::lock_guard lock(mu_);
    rows_.push_back(text.rows);
    sql_.push_back(std::move(text.sql));
  }
  // Returns a copy made under the lock, so the caller can compare it while further statements are
  // still being traced.
  std::vector<std::int64_t> Rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::vector<std::string> Statements() {
    std::lock_guard lock(mu_);
    return sql_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> rows_;
  std::vector<std::string> sql_;
};

class LogQueryTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be tested here
    // before the database is used.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The migrations alone leave the table without panel_data, which Insert writes, so this step
    // must follow MigrateUp. The callback hands over the message prototype of an event name, or
    // null for a name with no definition.
    syseventtable::MigratePanelDataColumn(db(), {}, [](std::string_view name) -> const pb::Message* {
      const auto* def = sysevent::GetEventDefinition(name);
      return def ? def->message_prototype : nullptr;
    });
    pages_ = std::make_shared<PageCounter>();
  }

  // The logger writes into log_, where tests look for the warnings about skipped rows.
  LogQuery Query() { return LogQuery(handle(), log_.Logger()); }
  // Page queries from here on.
  void CountPages() { db().SetLogger(pages_); }

  // Writes the columns as given, with no check that they fit together, so a test can store an
  // undefined event name or bytes that do not decode. The type filter works on the stored
  // event_type while an entry's type comes from the definition, so a row of another kind of event
  // must pass its own type. Returns the new row id.
  std::int64_t Insert(std::string_view name, TimePoint at, const Bytes& data, const std::optional<Bytes>& panel,
                      int type = sysevent::TYPE_FILE_SERVICES, int severity = sysevent::SEVERITY_LOW) {
    return db().MustQueryRow("INSERT INTO system_events (created_at, event_type, event_name, severity, data, "
                             "panel_data) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                             {at, type, name, severity, data, panel})
        .Get<std::int64_t>(0);
  }

  // An SMB event by `user`.
  std::int64_t InsertSmb(const std::string& user, TimePoint at, int severity = sysevent::SEVERITY_LOW) {
    sysevent::SMBConnectivityEnabledV1 e;
    e.mutable_data()->set_user(user);
    // The panel id is derived from the user name, so a test can tell that the data and the panel
    // of an entry come from the same row.
    e.mutable_panel_data()->mutable_performedby()->set_id("id-" + user);
    return Insert("SMBConnectivityEnabledV1", at, Encode(e.data()), Encode(e.panel_data()),
                  sysevent::TYPE_FILE_SERVICES, severity);
  }

  static std::vector<std::int64_t> Ids(const std::vector<LogEntry>& entries) {
    std::vector<std::int64_t> ids;
    for (const auto& e : entries) ids.push_back(e.row_id);
    return ids;
  }

  // Whole seconds come back from a timestamptz column unchanged, which lets tests compare times
  // for equality. The day of distance matters because a query reads rows created before now by
  // default: the largest offset added here is 499 seconds, so no row falls into the future.
  const TimePoint base_ = std::chrono::floor<seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24);
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<PageCounter> pages_;
};

// Before the event service's first start the table has no panel_data
// column; the log holds what the table has.
class LogQueryBeforeTheEventServiceTest : public vask::database::testing::DatabaseTest {};

TEST_F(LogQueryBeforeTheEventServiceTest, ATableWithoutPanelsIsReadWithoutThem) {
  if (IsSkipped()) return;
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  sysevent::SMBConnectivityEnabledV1 e;
  e.mutable_data()->set_user("ed");
  const TimePoint at = std::chrono::floor<seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
  // The statement does not name panel_data, because this fixture runs the migrations only and the
  // column does not exist yet.
  db().MustQueryRow("INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
                    "VALUES ($1, $2, $3, $4, $5) RETURNING id",
                    {at, int(sysevent::TYPE_FILE_SERVICES), "SMBConnectivityEnabledV1", int(sysevent::SEVERITY_LOW),
                     Encode(e.data())});
  vask::logger::testing::LogCapture log;
  auto entries = LogQuery(handle(), log.Logger()).Execute();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<std::string>(entries[0].data.at("user")), "ed");
  EXPECT_TRUE(entries[0].panel_data.empty());
}

TEST_F(LogQueryTest, NewestFirstWithTiesByDescendingId) {
  struct Stored {
    TimePoint at;
    std::int64_t id;
  };
  std::vector<Stored> rows;
  // 37 and 50 share no factor, so every run of fifty rows hits each second once: i = 1 lands on
  // second 37, i = 2 on second 24. The newest second, 49, is shared by i = 27, 77, 127, 177 and
  // 227, and the row of i = 227 must come first because its id is the highest.
  for (int i = 0; i < 250; ++i) {
    // Fifty distinct times, five rows each, not in id order.
    const TimePoint at = base_ + seconds((i * 37) % 50);
    rows.push_back({at, InsertSmb(fmt::format("user {}", i), at)});
  }
  // The expected order is worked out here from the inserted values, independently of the
  // database's own sorting.
  std::ranges::sort(rows, [](const Stored& a, const Stored& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; });

  auto entries = Query().Execute();
  ASSERT_EQ(entries.size(), 100u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const LogEntry& e = entries[i];
    ASSERT_EQ(e.row_id, rows[i].id);
    EXPECT_EQ(e.created_at, rows[i].at);
    EXPECT_EQ(e.id, syseventservice::GenerateEventUUID(rows[i].id, rows[i].at));
    EXPECT_EQ(e.name, "SMBConnectivityEnabledV1");
    EXPECT_EQ(e.category, sysevent::CATEGORY_SETTINGS);
    EXPECT_EQ(e.type, sysevent::TYPE_FILE_SERVICES);
    EXPECT_EQ(e.severity, "low");
    ASSERT_EQ(e.data.count("user"), 1u);
    const std::string user = std::get<std::string>(e.data.at("user"));
    ASSERT_EQ(e.panel_data.count("performedBy"), 1u);
    EXPECT_EQ(e.panel_data.at("performedBy").type, "user");
    // The cast to a reference throws when the panel holds another message type, so a wrong type
    // fails the test instead of reading through a null pointer.
    EXPECT_EQ(dynamic_cast<const sysevent::PanelDataUser&>(*e.panel_data.at("performedBy").data).id(), "id-" + user);
  }
  // A skipped row would leave a warning, so an empty log shows that each row read was converted.
  EXPECT_THAT(log_.Lines(), ::testing::IsEmpty());
}

TEST_F(LogQueryTest, RowsSharingOneTimeArePagedByTheirIds) {
  std::set<std::int64_t> all;
  for (int i = 0; i < 150; ++i) all.insert(InsertSmb(fmt::format("user {}", i), base_));

  auto first = Query().Execute();
  ASSERT_EQ(first.size(), 100u);
  // All 150 rows share one creation time, so a cursor made of the time alone would find nothing
  // below it and lose the last 50. The row id in the cursor is what makes the second page start at
  // the right row.
  auto second = Query().WithBeforeCursor(first.back().PageCursor()).Execute();
  ASSERT_EQ(second.size(), 50u);
  std::vector<std::int64_t> seen = Ids(first);
  for (auto id : Ids(second)) seen.push_back(id);
  // Comparing sets finds missing rows but hides repeated ones; the size check after it catches
  // those.
  EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()), all);
  EXPECT_EQ(seen.size(), all.size());  // each once
  EXPECT_TRUE(std::ranges::is_sorted(seen, std::greater<>()));
}

TEST_F(LogQueryTest, TheStreamGoesOnBelowTheLastRowOfAPage) {
  // One creation time: the 100 newest rows do not match, the 50 oldest do.
  for (int i = 0; i < 50; ++i) InsertSmb(fmt::format("wanted {}", i), base_);
  // Inserted last, these rows have the higher ids and fill the whole first page of 100 without a
  // match. The second read brings the remaining 50, fewer than it may hold, and the counter shows
  // that no third read follows.
  for (int i = 0; i < 100; ++i) InsertSmb(fmt::format("other {}", i), base_);
  CountPages();
  auto entries = Query().WithKeywords({"wanted"}).Execute();
  EXPECT_EQ(entries.size(), 50u);
  EXPECT_THAT(pages_->Rows(), ::testing::ElementsAre(100, 50));
}

// The plan of the page query as the log runs it, over enough rows that the
// choice of index shows: one backward range of the (created_at, id) index,
// already in page order, so no sort of the rows below the cursor.
TEST_F(LogQueryTest, PagesAreReadInIndexOrder) {
  // The 20000 rows fall on 500 seconds, 40 rows each. Empty data bytes are a valid message with no
  // fields set, so the rows still convert and Execute can return its 100 entries.
  db().Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
            "SELECT $1::timestamptz + (g % 500) * interval '1 second', $2, 'SMBConnectivityEnabledV1', $3, ''::bytea "
            "FROM generate_series(1, 20000) g",
            {base_, static_cast<int>(sysevent::TYPE_FILE_SERVICES), static_cast<int>(sysevent::SEVERITY_LOW)});
  // Refreshes the planner's statistics after the bulk insert, so the plan is chosen for the real
  // number of rows.
  db().Exec("ANALYZE system_events");
  const TimePoint mid = base_ + seconds(250);
  // The cursor sits on the highest id of its second, so the other 39 rows of that second still lie
  // below it and the page begins in the middle of a group of ties.
  const std::int64_t mid_id =
      db().MustQueryRow("SELECT max(id) FROM system_events WHERE created_at = $1", {mid}).Get<std::int64_t>(0);
  struct Case {
    const char* name;
    std::function<LogQuery()> query;
    // The captured statement is run again under EXPLAIN with these values, so their number and
    // order must follow its placeholders. A change to how the page query binds its arguments has
    // to be repeated here.
    std::vector<vask::database::Value> args;  // as the page query binds them
  };
  const Case cases[] = {
      {"first page", [&] { return Query(); }, {std::chrono::system_clock::now(), 100}},
      {"below a cursor", [&] { return Query().WithBeforeCursor({mid, mid_id}); }, {mid, mid_id, 100}},
      {"below a cursor, after a time",
       [&] { return Query().WithBeforeCursor({mid, mid_id}).WithAfterTime(base_ + seconds(10)); },
       {mid, mid_id, base_ + seconds(10), 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each case makes statements[0] this case's first page; a shared one would
    // still begin with the statement of the first case.
    pages_ = std::make_shared<PageCounter>();
    CountPages();
    ASSERT_EQ(c.query().Execute().size(), 100u);
    const auto statements = pages_->Statements();
    ASSERT_FALSE(statements.empty());  // the first page is the one the arguments belong to
    std::string plan;
    db().Transaction([&](vask::database::Executor& tx) {
      // SET LOCAL ends with the transaction, so the setting steers this EXPLAIN alone. It makes
      // the planner avoid a sequential scan where an index can serve.
      tx.Exec("SET LOCAL enable_seqscan = off");
      for (const auto& row : tx.Query("EXPLAIN " + statements[0], c.args)) plan += row.Get<std::string>(0) + "\n";
    });
    // The space at the end of the text keeps an index whose name merely begins the same way from
    // matching.
    EXPECT_THAT(plan, ::testing::HasSubstr("Index Scan Backward using idx_system_events_created_at_id ")) << plan;
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("Sort"))) << plan;
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("Filter"))) << plan;  // the cursor bounds the range itself
  }
}

TEST_F(LogQueryTest, KeywordPagesGrowUntilTheLimitIsMet) {
  // Newest first, rows 140 to 149 are the only matches.
  for (int i = 249; i >= 0; --i) {
    // Ids rise while i falls, but the time is base_ plus 250 - i seconds, so i = 0 is the newest
    // row and i = 249 the oldest.
    InsertSmb(i >= 140 && i < 150 ? fmt::format("Ada {}", i) : fmt::format("user {}", i), base_ + seconds(250 - i));
  }
  CountPages();
  // The keyword is trimmed and lower-cased to "ada". The first read is as large as the limit and
  // each further one twice the last: 10 + 20 + 40 + 80 = 150 rows, which ends exactly at the tenth
  // match, row 149.
  auto entries = Query().WithLimit(10).WithKeywords({"  aDA "}).Execute();
  ASSERT_EQ(entries.size(), 10u);
  for (const auto& e : entries) EXPECT_THAT(std::get<std::string>(e.data.at("user")), ::testing::StartsWith("Ada "));
  // No page is read beyond the one that met the limit.
  EXPECT_THAT(pages_->Rows(), ::testing::ElementsAre(10, 20, 40, 80));
}

// A page that the first read fills reads nothing more: under load every
// further read was one more statement, and one more connection held beside
// the request's own.
TEST_F(LogQueryTest, APageTheFirstReadFillsReadsNoOtherPage) {
  for (int i = 0; i < 300; ++i) InsertSmb(fmt::format("u{}", i), base_ + seconds(i));
  CountPages();
  for (int round = 0; round < 20; ++round) ASSERT_EQ(Query().WithLimit(50).Execute().size(), 50u);
  // The parentheses matter: this is twenty elements of value 50, one read for each round, where
  // braces would make a list of the two numbers.
  EXPECT_EQ(pages_->Rows(), std::vector<std::int64_t>(20, 50));
}

// Walks of the whole log by many callers at once, over a handle of fewer
// connections than callers, give the pages a single caller gets.
TEST_F(LogQueryTest, ConcurrentWalksGiveTheSamePages) {
  // The limit of 40 is no multiple of three, so page ends cut through ties: 39 rows make 13 full
  // groups, and the 40th is the first row of the next group.
  for (int i = 0; i < 330; ++i) InsertSmb(fmt::format("u{}", i), base_ + seconds(i / 3));  // ties of three
  auto walk = [](const std::shared_ptr<vask::database::DB>& db) {
    std::vector<std::vector<std::int64_t>> pages;
    std::optional<Cursor> cursor;
    vask::logger::Logger quiet;
    for (;;) {
      LogQuery q(db, quiet);
      q.WithLimit(40);
      if (cursor) q.WithBeforeCursor(*cursor);
      auto entries = q.Execute();
      // Only an empty page ends the walk. Each cursor lies strictly below the one before, so the
      // loop cannot read the same rows again.
      if (entries.empty()) break;
      pages.push_back(Ids(entries));
      cursor = entries.back().PageCursor();
    }
    return pages;
  };
  const auto want = walk(handle());
  // 330 rows in pages of 40 make eight full pages and a ninth of 10.
  ASSERT_EQ(want.size(), 9u);
  // A handle of its own, so the limit of four connections does not touch the one the fixture uses.
  auto shared = temp().Open();
  shared->SetMaxOpenConns(4);
  std::vector<std::vector<std::vector<std::int64_t>>> got(16);
  {
    // Leaving this block joins the threads, so got is complete before it is compared. Its size is
    // fixed beforehand and each thread writes its own element, so no lock is needed.
    std::vector<std::jthread> callers;
    for (auto& g : got) callers.emplace_back([&] { g = walk(shared); });
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_LE(shared->Stats().open, 4);
}

TEST_F(LogQueryTest, PagesStopGrowingAt2000Rows) {
  sysevent::SMBConnectivityEnabledV1::Data data;
  data.set_user("nobody");
  db().Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data) "
            "SELECT $1::timestamptz - g * interval '1 second', 12, 'SMBConnectivityEnabledV1', 1, $2 "
            "FROM generate_series(1, 5000) AS g",
            {base_, Encode(data)});
  CountPages();
  auto entries = Query().WithLimit(1000).WithKeywords({"ada"}).Execute();
  EXPECT_TRUE(entries.empty());
  // The first read takes the limit of 1000 and the next doubles to 2000, where kMaxPageSize holds
  // it. These three reads use up all 5000 rows, but the last one was full, so one more read is
  // needed to learn that nothing is left.
  EXPECT_THAT(pages_->Rows(), ::testing::ElementsAre(1000, 2000, 2000, 0));
}

TEST_F(LogQueryTest, KeywordsMatchTheRenderedDescription) {
  sysevent::SharedDrivePermissionUpdatedV1 perm;
  perm.mutable_data()->set_admin("Grace");
  perm.mutable_data()->set_user("{role}");  // a user-chosen name that looks like a placeholder
  perm.mutable_data()->set_role("Viewer");
  perm.mutable_data()->set_shareddrive("Reports");
  const auto perm_id = Insert("SharedDrivePermissionUpdatedV1", base_ + seconds(3), Encode(perm.data()), std::nullopt,
                              sysevent::TYPE_USER_AND_DRIVE_MANAGEMENT);
  const auto ada = InsertSmb("Ada Lovelace", base_ + seconds(2));
  const auto bob = InsertSmb("Bob", base_ + seconds(1));
  struct Case {
    std::vector<std::string> keywords;
    std::vector<std::int64_t> want;
  };
  // An entry must hold all keywords: "enabled by" alone fits both SMB rows, and adding "carol"
  // leaves none. Filling the description twice would turn the user's "{role}" into "Viewer", so
  // "viewer viewer" finding nothing guards the single pass.
  const Case cases[] = {
      {{"LOVELACE"}, {ada}},
      {{"enabled by", "bob"}, {bob}},
      {{"enabled by", "carol"}, {}},
      {{"smb connectivity"}, {ada, bob}},
      {{"{role} viewer of reports"}, {perm_id}},  // filled once: the user's name is shown as typed
      {{"viewer viewer"}, {}},
      {{}, {perm_id, ada, bob}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keywords));
    EXPECT_EQ(Ids(Query().WithKeywords(c.keywords).Execute()), c.want);
  }
  // The description is the only text searched: the title is not.
  EXPECT_TRUE(Query().WithKeywords({"shared drive permission updated"}).Execute().empty());
}

TEST_F(LogQueryTest, Filters) {
  const auto low = InsertSmb("a", base_ + seconds(5), sysevent::SEVERITY_LOW);
  const auto high = InsertSmb("b", base_ + seconds(4), sysevent::SEVERITY_HIGH);
  // Zero is the value that an unknown severity name stands for, so this row is the one that "Low"
  // finds, and its entry shows "unknown".
  const auto zero = InsertSmb("c", base_ + seconds(3), 0);
  sysevent::SharedDrivePermissionUpdatedV1 perm;
  perm.mutable_data()->set_admin("Grace");
  const auto perm_id = Insert("SharedDrivePermissionUpdatedV1", base_ + seconds(2), Encode(perm.data()),
                              std::nullopt, sysevent::TYPE_USER_AND_DRIVE_MANAGEMENT);

  struct Case {
    const char* name;
    std::function<void(LogQuery&)> configure;
    std::vector<std::int64_t> want;
  };
  // The rows were stored with falling times, so each expected list reads low, high, zero, perm_id
  // with the filtered rows left out. The type name "nope" also stands for 0, but no row is stored
  // with that type, so it finds nothing instead of dropping the filter.
  const Case cases[] = {
      {"no filter", [](LogQuery&) {}, {low, high, zero, perm_id}},
      {"severity", [](LogQuery& q) { q.WithSeverities({"high", "very_high"}); }, {high}},
      {"severity names are case-sensitive", [](LogQuery& q) { q.WithSeverities({"Low"}); }, {zero}},
      {"empty severity list", [](LogQuery& q) { q.WithSeverities({}); }, {low, high, zero, perm_id}},
      {"type", [](LogQuery& q) { q.WithEventTypes({"userAndDriveManagement"}); }, {perm_id}},
      {"unknown type", [](LogQuery& q) { q.WithEventTypes({"nope"}); }, {}},
      {"general name", [](LogQuery& q) { q.WithGeneralEventNames({"SharedDrivePermissionUpdated"}); }, {perm_id}},
      {"message name", [](LogQuery& q) { q.WithGeneralEventNames({"SMBConnectivityEnabledV1"}); },
       {low, high, zero}},
      {"names add up",
       [](LogQuery& q) {
         q.WithGeneralEventNames({"SharedDrivePermissionUpdated"}).WithGeneralEventNames({"SMBConnectivityEnabled"});
       },
       {low, high, zero, perm_id}},
      {"before is exclusive", [this](LogQuery& q) { q.WithBeforeTime(base_ + seconds(4)); }, {zero, perm_id}},
      {"after is inclusive", [this](LogQuery& q) { q.WithAfterTime(base_ + seconds(4)); }, {low, high}},
      {"zero times change nothing", [](LogQuery& q) { q.WithBeforeTime({}).WithAfterTime({}); },
       {low, high, zero, perm_id}},
      {"limit", [](LogQuery& q) { q.WithLimit(2); }, {low, high}},
      {"limit 0 is ignored", [](LogQuery& q) { q.WithLimit(2).WithLimit(0); }, {low, high}},
      {"limit 1001 is ignored", [](LogQuery& q) { q.WithLimit(1).WithLimit(1001); }, {low}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogQuery q = Query();
    c.configure(q);
    EXPECT_EQ(Ids(q.Execute()), c.want);
  }
  auto entries = Query().WithSeverities({"high"}).Execute();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, "high");
  EXPECT_EQ(Query().WithSeverities({"Low"}).Execute().at(0).severity, "unknown");
}

TEST_F(LogQueryTest, DefaultLimitIs100) {
  // One row more than the default, so a missing limit would show. Both 0 and 1001 lie outside 1 to
  // kMaxLimit and leave the default in place.
  for (int i = 0; i < 101; ++i) InsertSmb("u", base_ + seconds(i));
  EXPECT_EQ(Query().WithLimit(0).WithLimit(1001).Execute().size(), 100u);
}

TEST_F(LogQueryTest, RowsThatDoNotConvertAreSkippedAndDoNotCount) {
  // The data is empty and would decode, so the undefined name is the reason this row fails.
  const auto gone = Insert("RetiredEventV1", base_ + seconds(5), {}, std::nullopt);
  const auto garbled = Insert("SMBConnectivityEnabledV1", base_ + seconds(4), Bytes{0xff, 0xff, 0xff}, std::nullopt);
  // The event data is empty and valid, so the failure comes from the panel bytes alone; the
  // warning has the same wording as for broken event data.
  const auto bad_panel =
      Insert("SMBConnectivityEnabledV1", base_ + seconds(3), {}, Bytes{0x0a, 0x05, 0x01});  // cut short
  const auto a = InsertSmb("a", base_ + seconds(2));
  const auto b = InsertSmb("b", base_ + seconds(1));
  InsertSmb("c", base_);

  // The three newest rows are the broken ones, so the first read for a limit of 2 yields no entry
  // and reading must go on. The cursor has to move past skipped rows too, or they would be read
  // and warned about again, and the counts of one below would not hold.
  EXPECT_EQ(Ids(Query().WithLimit(2).Execute()), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(log_.Count(fmt::format("Convert record {} to log entry failed: event definition 'RetiredEventV1' not found",
                                   gone)),
            1);
  EXPECT_EQ(log_.Count(fmt::format("Convert record {} to log entry failed: unmarshal event data failed", garbled)), 1);
  EXPECT_EQ(log_.Count(fmt::format("Convert record {} to log entry failed: unmarshal event data failed", bad_panel)),
            1);
}

TEST_F(LogQueryTest, AFailingPageIsAnError) {
  InsertSmb("a", base_);
  // With the table gone under its name, the page query itself fails in the database, and the error
  // must carry that failure as its cause.
  db().Exec("ALTER TABLE system_events RENAME TO system_events_old");
  try {
    Query().Execute();
    // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to query system events: "));
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST_F(LogQueryTest, AnEndedCallerContextStopsTheQuery) {
  for (int i = 0; i < 30; ++i) InsertSmb("u", base_ + seconds(i));
  std::stop_source stop;
  // The stop is requested before Execute runs, so the context has already ended at the check made
  // for the first page.
  stop.request_stop();
  try {
    Query().WithContext(vask::ctx::Background().WithStopToken(stop.get_token())).WithLimit(10).Execute();
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kCanceled);
  }
  // A live context changes nothing.
  std::stop_source live;
  EXPECT_EQ(Query().WithContext(vask::ctx::Background().WithStopToken(live.get_token())).WithLimit(10).Execute().size(),
            10u);
}

}  // namespace
}  // namespace sundrel::syseventlog

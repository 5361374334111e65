// The legacy log queries over a real PostgreSQL with the shipped tables and
// pg_trgm: filters, pages, grouped counts and keyword suggestions.
#include "internal/systemlog/log_center.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::systemlog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A whole second, so a time written to PostgreSQL, which keeps microseconds, reads back equal to
// the clock value the tests compare it with.
const TimePoint kBase = Clock::from_time_t(1700000000);

// Rows go in through db() while center_ reads through handle(), so a test sees only what reached
// the tables. logs_ collects what the center logs and is also handed to the template map loader.
class LogCenterTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function. Without this
    // check the migration would run with no database behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    center_ = NewLogCenter(handle(), logs_.Logger());
  }

  // One legacy row; `data` maps parameter names to their texts.
  model::SysLog Add(const std::string& category, const std::string& type, const std::string& message, TimePoint at,
                    const std::map<std::string, std::string>& data = {}, int revision = 1) {
    // For {"platform", "Web"} the stored event is {"type": ..., "data": {"platform": {"text":
    // "Web"}}}. "data" starts as an explicit object so that a row without parameters holds {} and
    // not null.
    nlohmann::json event = {{"type", type}, {"data", nlohmann::json::object()}};
    for (const auto& [k, v] : data) event["data"][k] = {{"text", v}};
    model::SysLog log;
    log.category = category;
    log.event = event.dump();
    log.template_revision = revision;
    log.message = message;
    log.created_at = at;
    model::CreateSysLog(db(), log);
    return log;
  }

  vask::ctx::Context ctx_;
  vask::logger::testing::LogCapture logs_;
  std::shared_ptr<LogQueryEngine> center_;
};

// Even with no stored words the asked keyword comes back as a suggestion with count 0. The grouped
// result reports an absent combination through the false flag, not through the zero alone.
TEST_F(LogCenterTest, AnEmptyLogAnswersEveryQueryEmpty) {
  auto [logs, page] = center_->QuerySysLogs(ctx_, {});
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(page.total, 0);
  EXPECT_EQ(center_->QuerySysLogCount(ctx_, {}), 0);
  auto counts = center_->QuerySysLogCountsByEventDataFields(ctx_, {"platform"}, {});
  EXPECT_EQ(counts->Get({{"platform", "web"}}), std::make_pair(std::int64_t{0}, false));
  auto words = center_->RecommendKeywords(ctx_, {WithKeywords({"pool"})});
  ASSERT_EQ(words.items.size(), 1u);
  EXPECT_EQ(words.items[0].keyword, "pool");
  EXPECT_EQ(words.items[0].count, 0);
}

// Thirty rows one second apart make the page edges computable: newest first, 25 rows run from
// entry 29 down to entry 5, while the total still counts all 30.
TEST_F(LogCenterTest, DefaultPageIsTheNewest25WithTheTotal) {
  for (int i = 0; i < 30; ++i) Add("activity", "webAccessSucceeded", "entry " + std::to_string(i), kBase + i * 1s);
  auto [logs, page] = center_->QuerySysLogs(ctx_, {});
  ASSERT_EQ(logs.size(), 25u);
  EXPECT_EQ(page.offset, 0);
  EXPECT_EQ(page.limit, 25);
  EXPECT_EQ(page.total, 30);
  EXPECT_EQ(logs.front().created_at, kBase + 29s);
  EXPECT_EQ(logs.back().created_at, kBase + 5s);
  // Add stored "entry 29" here, yet the message is blank: without WithDetail a page carries
  // neither messages nor templates.
  EXPECT_TRUE(logs.front().message.empty());
  EXPECT_TRUE(logs.front().tmpl.empty());

  // A limit of 0 keeps the default; the offset applies.
  auto [rest, rest_page] = center_->QuerySysLogs(ctx_, {WithPagination(10, 0)});
  EXPECT_EQ(rest_page.limit, 25);
  EXPECT_EQ(rest_page.offset, 10);
  // Skipping the 10 newest of 30 leaves 20 rows, fewer than the limit of 25, so the page starts at
  // entry 19 and is not full.
  ASSERT_EQ(rest.size(), 20u);
  EXPECT_EQ(rest.front().created_at, kBase + 19s);
}

// Each case goes through both the count and the page query, which must agree on the filter. With
// four rows the default limit never cuts a page, so its size must equal the total.
TEST_F(LogCenterTest, FilterCombinesCategoryTypesKeywordsAndWindow) {
  Add("activity", "webAccessSucceeded", "Alice signed in from Web", kBase);
  Add("activity", "webAccessFailed", "Alice failed to sign in", kBase + 10s);
  Add("storage", "poolDegraded", "Pool 1 of Alice degraded", kBase + 20s);
  Add("activity", "webAccessSucceeded", "Bob signed in from Web", kBase + 30s);

  struct Case {
    const char* name;
    std::vector<Option> options;
    std::int64_t want;
  };
  // Event types are alternatives (two webAccessSucceeded plus one poolDegraded gives 3), while
  // keywords must all match. Both time bounds are inclusive: between +10s and +20s finds the rows
  // at exactly those times. In the last case Alice's row at kBase falls before +1s, which leaves
  // only Bob's.
  const std::vector<Case> cases = {
      {"category", {WithCategory("activity")}, 3},
      {"event types", {WithEventTypes({"webAccessSucceeded", "poolDegraded"})}, 3},
      {"one keyword, any case", {WithKeywords({"alice"})}, 3},
      {"two keywords both required", {WithKeywords({"alice", "web"})}, 1},
      {"empty keyword adds nothing", {WithKeywords({"", "signed"})}, 2},
      {"after", {WithCreatedAfter(kBase + 10s)}, 3},
      {"before", {WithCreatedBefore(kBase + 10s)}, 2},
      {"between", {WithCreatedAfter(kBase + 10s), WithCreatedBefore(kBase + 20s)}, 2},
      {"start after end", {WithCreatedAfter(kBase + 20s), WithCreatedBefore(kBase + 10s)}, 0},
      {"before at the epoch is unset", {WithCreatedBefore(TimePoint{})}, 4},
      {"before the epoch is unset", {WithCreatedBefore(TimePoint{} - 1h)}, 4},
      {"a quote in a keyword is data", {WithKeywords({"'; DROP TABLE sys_logs; --"})}, 0},
      {"everything", {WithCategory("activity"), WithEventTypes({"webAccessSucceeded"}), WithKeywords({"web"}),
                      WithCreatedAfter(kBase + 1s)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(center_->QuerySysLogCount(ctx_, c.options), c.want);
    auto [logs, page] = center_->QuerySysLogs(ctx_, c.options);
    EXPECT_EQ(page.total, c.want);
    EXPECT_EQ(static_cast<std::int64_t>(logs.size()), c.want);
  }
  // Still four rows after the quoted keyword ran, so its text was not executed as a statement.
  EXPECT_EQ(center_->QuerySysLogCount(ctx_, {}), 4);
}

TEST_F(LogCenterTest, BadPagesAreRefusedBeforeTheDatabase) {
  // The limits are written straight into Parameter because WithPagination ignores a limit of 0 or
  // less and could not produce these values. The default limit is in place before the options run,
  // so a 0 found afterwards was set by an option and is refused.
  const std::vector<std::pair<Option, std::string>> cases = {
      {[](Parameter& p) { p.offset = -1; }, "invalid offset"},
      {[](Parameter& p) { p.limit = 0; }, "invalid limit"},
      {[](Parameter& p) { p.limit = -5; }, "invalid limit"},
  };
  // Dropping the table first proves the order: a check made after the query would surface as a
  // database failure instead of these messages.
  db().Exec("DROP TABLE sys_logs");
  for (const auto& [opt, message] : cases) {
    SCOPED_TRACE(message);
    try {
      center_->QuerySysLogs(ctx_, {opt});
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
      EXPECT_STREQ(e.what(), message.c_str());
    }
  }
  try {
    center_->QuerySysLogCountsByEventDataFields(ctx_, {}, {});
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "missing eventDataFields");
  }
  // With the table gone the database's failure comes wrapped.
  try {
    center_->QuerySysLogs(ctx_, {});
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    // Only the start is compared, since the text of the database error may follow. The phrase also
    // shows that the total is counted before the page is read.
    EXPECT_EQ(std::string(e.what()).rfind("failed to get total count", 0), 0u) << e.what();
  }
}

// Revision 7 has no template row. Its log must still appear in the page and in the total, with an
// empty template, so a lookup that dropped unmatched rows would break this test.
TEST_F(LogCenterTest, DetailCarriesTheTemplateOfItsRevision) {
  model::SaveSysLogTemplate(db(), {"webAccessSucceeded", "{user} signed in", 1});
  model::SaveSysLogTemplate(db(), {"webAccessSucceeded", "{user} signed in via {platform}", 2});
  Add("activity", "webAccessSucceeded", "a", kBase, {}, 2);
  Add("activity", "webAccessSucceeded", "b", kBase + 1s, {}, 7);

  auto [logs, page] = center_->QuerySysLogs(ctx_, {WithDetail()});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].template_revision, 7);
  EXPECT_EQ(logs[0].tmpl, "");
  EXPECT_EQ(logs[1].tmpl, "{user} signed in via {platform}");
  // Parsed rather than compared as text, so key order and spacing in the stored event do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(logs[1].event)["type"], "webAccessSucceeded");
  EXPECT_EQ(page.total, 2);

  // The map is process-wide and changes only when this is called, so it has to run after the
  // templates are saved. The revision 7 named by a log row plays no part; the highest saved
  // template is 2.
  InitEventTypeToTemplateMap(logs_.Logger(), db());
  auto latest = EventTypeTemplate("webAccessSucceeded");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->revision, 2);
  EXPECT_FALSE(EventTypeTemplate("poolDegraded").has_value());

  db().Exec("DROP TABLE sys_log_templates");
  // A failed reload must also clear what the earlier load put in the map, rather than keep serving
  // the old template.
  InitEventTypeToTemplateMap(logs_.Logger(), db());
  EXPECT_FALSE(EventTypeTemplate("webAccessSucceeded").has_value());
  EXPECT_TRUE(logs_.Contains("failed to init eventType2Template mapping"));
}

TEST_F(LogCenterTest, GroupedCountsBySignInPlatform) {
  const auto in = kBase;
  Add("activity", "webAccessSucceeded", "m", in, {{"platform", "Web"}, {"preposition", "via"}});
  Add("activity", "webAccessSucceeded", "m", in, {{"platform", "Web"}, {"preposition", "via"}});
  Add("activity", "webAccessSucceeded", "m", in, {{"platform", "iOS"}, {"preposition", "from"}});
  Add("activity", "webAccessSucceeded", "m", in, {{"platform", "iOS"}});                          // missing
  Add("activity", "webAccessSucceeded", "m", in, {{"platform", ""}, {"preposition", "via"}});     // empty
  Add("activity", "webAccessFailed", "m", in, {{"platform", "Web"}, {"preposition", "via"}});     // other type
  // A parameter name is a bound JSON key, never SQL.
  Add("activity", "webAccessSucceeded", "m", in, {{"a'b\"c", "x"}, {"preposition", "via"}});

  auto counts = center_->QuerySysLogCountsByEventDataFields(ctx_, {"platform", "preposition"},
                                                            {WithEventTypes({"webAccessSucceeded"})});
  EXPECT_EQ(counts->Get({{"platform", "Web"}, {"preposition", "via"}}), std::make_pair(std::int64_t{2}, true));
  EXPECT_EQ(counts->Get({{"platform", "iOS"}, {"preposition", "from"}}), std::make_pair(std::int64_t{1}, true));
  // Both texts occur in the data, but never in the same row, so the pair has no group.
  EXPECT_EQ(counts->Get({{"platform", "iOS"}, {"preposition", "via"}}), std::make_pair(std::int64_t{0}, false));
  // The omitted "preposition" is looked up as empty. The row that lacks it was left out of the
  // grouping, so nothing matches.
  EXPECT_EQ(counts->Get({{"platform", "iOS"}}), std::make_pair(std::int64_t{0}, false));

  // No event type filter is needed: the other six rows lack this parameter and are not counted.
  auto odd = center_->QuerySysLogCountsByEventDataFields(ctx_, {"a'b\"c"}, {});
  EXPECT_EQ(odd->Get({{"a'b\"c", "x"}}), std::make_pair(std::int64_t{1}, true));
}

TEST_F(LogCenterTest, KeywordSuggestionsWithCounts) {
  // The suggestion words are stored separately from the messages; Add does not feed them. That is
  // why "degraded" below is unknown although two messages contain it.
  model::AddSysLogKeywords(db(), {"pool", "pools", "spool", "backup"});
  Add("storage", "poolDegraded", "pool 1 degraded", kBase);
  Add("storage", "poolDegraded", "pool 2 degraded, pools at risk", kBase + 1s);
  Add("activity", "webAccessSucceeded", "spool printed pool", kBase + 2s);

  // A known word comes first and is not added again; counts follow the
  // category and window, not the event types.
  auto known = center_->RecommendKeywords(ctx_, {WithKeywords({"pool"}), WithCategory("storage"),
                                                 WithEventTypes({"nothing"})});
  std::vector<std::pair<std::string, int>> got;
  for (const auto& i : known.items) got.emplace_back(i.keyword, i.count);
  // Only the two storage messages count: both hold "pool", one holds "pools", and "spool" occurs
  // only in the activity row, hence 0. Had the event type "nothing" been applied, every count
  // would be 0. "backup" is not similar enough to be listed.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"pool", 2}, {"pools", 1}, {"spool", 0}}));

  // An unknown text is still suggested, with its count.
  auto unknown = center_->RecommendKeywords(ctx_, {WithKeywords({"degraded"})});
  ASSERT_EQ(unknown.items.size(), 1u);
  EXPECT_EQ(unknown.items[0].keyword, "degraded");
  EXPECT_EQ(unknown.items[0].count, 2);

  // The limit caps the similar words; the text itself may come on top.
  auto capped = center_->RecommendKeywords(ctx_, {WithKeywords({"poo"}), WithPagination(0, 1)});
  // One similar word allowed by the limit, plus "poo" itself, which is not a stored word.
  ASSERT_EQ(capped.items.size(), 2u);
  EXPECT_TRUE(logs_.Contains("top similar words"));
}

}  // namespace
}  // namespace sundrel::systemlog

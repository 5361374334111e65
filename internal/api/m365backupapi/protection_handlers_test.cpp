/*
 * Sends HTTP requests to a test server whose routes lead to the protection lock and time line
 * handlers, and checks the answers against rows put in the database. The fixture creates one task
 * with users "a" and "b"; snapshots are inserted by SQL, while locks are mostly made through the
 * POST route. A request runs from Do through the server, the time format scope and the router into
 * the handler and the service. The zone is set to UTC before the service starts, because slot
 * borders depend on it. The last test needs no server and calls the merging and parsing functions
 * directly.
 */
#include "internal/api/m365backupapi/protection_handlers.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/service/service_testing.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
namespace store = protect::m365backup::store;

// Expected times are compared as time points, so two spellings of one instant are equal:
// 12:00:00+02:00 and 10:00:00Z match.
model::TimePoint At(const char* rfc3339) { return vask::timeutil::ParseRFC3339(rfc3339); }

// Adds an API object, a router and a listening server to the service fixture. The three are built
// in that order and torn down in reverse, since each one uses the one before it.
class ProtectionHandlersTest : public svc::testing::ServiceTest {
 protected:
  // The old TZ value is saved before anything can end the setup early. googletest runs TearDown
  // even after a skipped or failed SetUp, so the zone is put back in that case too.
  void SetUp() override {
    // Slots start at midnight of the console's zone.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Runs after the zone change, so that whatever the service reads from the zone at its start is
    // already UTC.
    ServiceTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's own SetUp. Without this check the
    // lines below would go on with a service that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    task = Create("protected");
    AddUsers({MakeUser("a", "A"), MakeUser("b", "B")});
    store::TaskDB tdb(handle(), task.id);
    tdb.EnableUsers({});
    // The ids of the two backup states are kept because a snapshot row refers to a state, not to a
    // user.
    state_a = tdb.GetUserBackupState("a", model::M365Service::kDrive).id;
    state_b = tdb.GetUserBackupState("b", model::M365Service::kDrive).id;

    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    // The deleter does nothing: the fixture's own pointer keeps ownership, and a normal shared_ptr
    // would delete the service a second time.
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base, .service = shared_svc_, .provision_state = [](const std::string&) { return 2; }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& protection = engine_->Group("/api/v2/m365-backup").Group("/tasks/:taskId").Group("/protection");
    protection.GET("/time-points", {api_->Handler(&M365BackupAPI::GetProtectionTimePoints)});
    protection.GET("/locks", {api_->Handler(&M365BackupAPI::GetProtectionLocks)});
    protection.GET("/preview", {api_->Handler(&M365BackupAPI::PreviewProtectionLock)});
    protection.POST("/locks", {api_->Handler(&M365BackupAPI::CreateProtectionLock)});
    // Both DELETE routes lead to one handler. With a lock id in the path it removes that lock,
    // without one all locks of the task.
    protection.DELETE("/locks/:lockId", {api_->Handler(&M365BackupAPI::DeleteProtectionLock)});
    protection.DELETE("/locks", {api_->Handler(&M365BackupAPI::DeleteProtectionLock)});
    // The callback captures this and uses engine_ for each request, so the engine has to outlive
    // the server.
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          // The request's time format, as the v2 engine attaches it.
          const frame::TimeFormatScope scope(r.headers.Get("X-Time-Format"));
          engine_->ServeHTTP(w, r);
        });
  }
  // The server goes first, so that no request can reach an engine or API that is already gone. The
  // base class comes after them because its service is only borrowed here.
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    ServiceTest::TearDown();
    // A TZ that was not set is removed again instead of being set to an empty string, which the C
    // library treats differently from an unset one.
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // An empty task_id stands for the fixture's task, so a test that wants an unknown task must pass
  // some text. The rest argument goes into the URL as it is, so callers do their own
  // percent-encoding.
  vask::http::server::testing::ClientResponse Do(std::string_view method, const std::string& rest,
                                                 std::string_view body = {}, const std::string& task_id = "") {
    return testing::DoJSON(server_->Port(), method,
                           "/api/v2/m365-backup/tasks/" + (task_id.empty() ? task.id : task_id) + "/protection" + rest,
                           body);
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. Parsing
  // does not throw: a body that is not JSON comes back as a discarded value and fails in the
  // caller's comparison.
  json Get(const std::string& rest) {
    auto r = Do("GET", rest);
    EXPECT_EQ(r.status, 200) << rest << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Writes the row directly, so a test picks the exact creation time without running a backup. The
  // state id must be that of an existing backup state, such as state_a.
  void Snapshot(const std::string& state, int version, const char* at) {
    db().Exec("INSERT INTO m365_snapshots (backup_state_id, version, created_at) VALUES ($1::uuid, $2, $3::timestamptz)",
              {state, version, at});
  }
  // The POST answers 204 without an id, so the new lock is found by its time in the service's
  // list. This needs one lock per instant in the task, which the handler keeps by not storing a
  // repeated time twice.
  std::string Lock(const char* at) {
    auto r = Do("POST", "/locks", json{{"time", at}}.dump());
    EXPECT_EQ(r.status, 204) << r.body;
    for (const model::ProtectionLock& l : svc->GetProtectionLocks(task.id)) {
      if (l.time == At(at)) return l.id;
    }
    // Reports the failure but lets the test go on; the empty id then shows up in the comparisons
    // that use it.
    ADD_FAILURE() << "no lock at " << at;
    return "";
  }
  // "time", "backupCount" and "lockId" (or "-") of each point.
  static std::vector<std::string> Points(const json& answer) {
    std::vector<std::string> out;
    for (const auto& p : answer["timePoints"]) {
      // Gives for example "2026-03-10T12:00:00Z 1 -" for a slot with one snapshot and no lock. The
      // dash stands for a key that is absent, so a lockId of null would not pass as "no lock".
      out.push_back(p["time"].get<std::string>() + " " + std::to_string(p["backupCount"].get<std::int64_t>()) + " " +
                    (p.contains("lockId") ? p["lockId"].get<std::string>() : "-"));
    }
    return out;
  }

  model::M365BackupTask task;
  std::string state_a, state_b;
  // Holds a value only if TZ was set before the test.
  std::optional<std::string> old_tz_;
  // Shares the service without owning it, so it must not be used after the base class has torn
  // down.
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(ProtectionHandlersTest, TheTimeLineCountsSnapshotsPerSlotAndCarriesTheLocks) {
  // Without snapshots and locks the key is still there and holds an empty array, not null.
  EXPECT_EQ(Get("/time-points")["timePoints"], json::array()) << "nothing yet";
  // With slots of 3 hours, 09:05:00 and 11:59:59 both fall into the slot of 09:00, 13:00 into that
  // of 12:00, and midnight opens the first slot of the next day.
  Snapshot(state_a, 1, "2026-03-10 09:05:00+00");
  Snapshot(state_b, 1, "2026-03-10 11:59:59+00");
  Snapshot(state_a, 2, "2026-03-10 13:00:00+00");
  Snapshot(state_a, 3, "2026-03-11 00:00:00+00");
  // The first lock lies exactly on a slot's start and joins that point. The second lies inside the
  // slot and gets a point of its own with a count of 0.
  const std::string at_slot = Lock("2026-03-10T09:00:00Z");
  const std::string inside = Lock("2026-03-10T10:17:00Z");
  const std::string other_day = Lock("2026-03-12T08:00:00Z");

  // The end is part of the range: the slot at 2026-03-11T00:00:00Z is expected in the answer.
  const std::string day = "?from=2026-03-10T00:00:00Z&to=2026-03-11T00:00:00Z";
  json answer = Get("/time-points" + day);
  EXPECT_EQ(answer["intervalDurationSeconds"], 10800);
  EXPECT_EQ(Points(answer), (std::vector<std::string>{"2026-03-10T09:00:00Z 2 " + at_slot,
                                                      "2026-03-10T10:17:00Z 0 " + inside,
                                                      "2026-03-10T12:00:00Z 1 -", "2026-03-11T00:00:00Z 1 -"}));
  // A lock outside the range stays off the line but is in the list.
  EXPECT_EQ(Get("/locks")["locks"].size(), 3u);

  // Without keys: the last 3650 days in slots of 3 hours.
  json all = Get("/time-points");
  EXPECT_EQ(all["intervalDurationSeconds"], 10800);
  // The four points of the day and the lock of March 12, which the day's range had left out.
  EXPECT_EQ(Points(all).size(), 5u);
  EXPECT_EQ(Points(all).back(), "2026-03-12T08:00:00Z 0 " + other_day);
  // Unreadable bounds fall back to their defaults.
  EXPECT_EQ(Get("/time-points?from=yesterday&to=2026-13-01")["timePoints"], all["timePoints"]);

  // With one slot per day, the three snapshots of March 10 count at midnight. The lock of 09:00 no
  // longer meets a slot's start, so it becomes a separate point with a count of 0.
  EXPECT_EQ(Points(Get("/time-points" + day + "&intervalSeconds=86400")),
            (std::vector<std::string>{"2026-03-10T00:00:00Z 3 -", "2026-03-10T09:00:00Z 0 " + at_slot,
                                      "2026-03-10T10:17:00Z 0 " + inside, "2026-03-11T00:00:00Z 1 -"}));
  // The answer repeats the interval that was used: 7200 divides 86400 into 12 slots.
  EXPECT_EQ(Get("/time-points" + day + "&intervalSeconds=7200")["intervalDurationSeconds"], 7200);

  const std::string divide = "intervalSeconds must divide evenly into 86400 (24 hours)";
  // Two kinds of refusal: a number that is no valid interval gets the message about dividing, and
  // text that is no integer or does not fit gets the general one. A key that is present but empty
  // counts as the first kind and does not fall back to the default. 7000 fails because 86400
  // leaves a remainder of 2400.
  for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
           {"7000", divide},
           {"0", divide},
           {"-3600", divide},
           {"", divide},
           {"abc", "invalid query parameters"},
           {"3600.5", "invalid query parameters"},
           {"99999999999999999999", "invalid query parameters"}}) {
    auto r = Do("GET", "/time-points?intervalSeconds=" + value);
    EXPECT_EQ(r.status, 400) << value << " " << r.body;
    EXPECT_EQ(testing::ErrMsg(r), message) << value;
  }
}

TEST_F(ProtectionHandlersTest, LocksAreListedPreviewedCreatedOnceAndDeleted) {
  Snapshot(state_a, 1, "2026-03-10 09:00:00+00");
  Snapshot(state_b, 1, "2026-03-11 09:00:00+00");
  Snapshot(state_b, 2, "2026-03-12 09:00:00+00");
  // The same lock is posted twice, and both times answer 204. The list below holds two locks, not
  // three, so the repeat added nothing.
  for (int i = 0; i < 2; ++i) {
    // Noon at +02:00 is 10:00:00Z, the form in which the list gives it back.
    auto r = Do("POST", "/locks", R"({"time":"2026-03-11T12:00:00+02:00"})");
    EXPECT_EQ(r.status, 204) << r.body;
  }
  Lock("2026-03-10T08:00:00Z");
  json locks = Get("/locks")["locks"];
  ASSERT_EQ(locks.size(), 2u);
  // The list is ordered by time, not by creation: the lock of March 10 was made last and comes
  // first.
  EXPECT_EQ(locks[0]["time"], "2026-03-10T08:00:00Z");
  // No snapshot is as old as 08:00 on March 10, so nobody is protected. At 10:00 on March 11 both
  // users have one, which gives 2.
  EXPECT_EQ(locks[0]["protectedUserCount"], 0);
  EXPECT_EQ(locks[1]["time"], "2026-03-11T10:00:00Z");
  EXPECT_EQ(locks[1]["protectedUserCount"], 2);
  // Times follow the request's format.
  vask::http::server::Headers unix;
  // The header is sent through the plain client call because the Do helper has no argument for
  // headers. With it the time becomes a JSON number of seconds.
  unix.Set("X-Time-Format", "unix");
  auto in_seconds = vask::http::server::testing::Do(
      server_->Port(), "GET", "/api/v2/m365-backup/tasks/" + task.id + "/protection/locks", unix, "");
  ASSERT_EQ(in_seconds.status, 200) << in_seconds.body;
  EXPECT_EQ(json::parse(in_seconds.body)["locks"][0]["time"], 1773129600);  // 2026-03-10T08:00:00Z

  // A snapshot taken exactly at the lock's time counts: user "a" has one at 09:00:00.
  EXPECT_EQ(Get("/preview?time=2026-03-10T09:00:00Z")["protectedUserCount"], 1);
  // The plus sign is written as %2B because a bare one in a query is read as a space. The instant
  // is 08:00:00Z on March 12, before the second snapshot of "b", so "a" and "b" count once each.
  EXPECT_EQ(Get("/preview?time=2026-03-12T09:00:00%2B01:00")["protectedUserCount"], 2);
  EXPECT_EQ(Get("/preview?time=2020-01-01T00:00:00Z")["protectedUserCount"], 0);
  for (const std::string q : {"", "?time=", "?time=tomorrow"}) {
    auto r = Do("GET", "/preview" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(testing::ErrMsg(r), "invalid parameters") << q;
  }
  // No body, a missing key, an array, a wrong type, an unreadable time and broken JSON all end in
  // one message.
  for (const std::string body : {"", "{}", "[]", R"({"time":5})", R"({"time":"soon"})", "{"}) {
    auto r = Do("POST", "/locks", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(testing::ErrMsg(r), "invalid request body") << body;
  }
  // None of the refused bodies left a lock behind.
  EXPECT_EQ(Get("/locks")["locks"].size(), 2u);

  // One by id (any spelling of it), then all; what matches nothing is no error.
  std::string upper = locks[0]["id"];
  // toupper is only defined for values of unsigned char and EOF, so a plain char, which may be
  // negative, is converted first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Do("DELETE", "/locks/" + upper).status, 204);
  locks = Get("/locks")["locks"];
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["time"], "2026-03-11T10:00:00Z");
  // Neither a text that is no UUID nor an unknown UUID is an error, and the lock that is left
  // stays.
  EXPECT_EQ(Do("DELETE", "/locks/not-a-lock").status, 204);
  EXPECT_EQ(Do("DELETE", "/locks/00000000-0000-0000-0000-000000000000").status, 204);
  EXPECT_EQ(Get("/locks")["locks"].size(), 1u);
  const model::M365BackupTask other = Create("other");
  // The other task gets a lock at the same instant as the one left in the first task, so a
  // deletion by time alone would show up here.
  svc->CreateProtectionLock(other.id, At("2026-03-11T10:00:00Z"));
  EXPECT_EQ(Do("DELETE", "/locks").status, 204);
  EXPECT_TRUE(Get("/locks")["locks"].empty());
  EXPECT_EQ(svc->GetProtectionLocks(other.id).size(), 1u) << "another task's locks stay";
  // Deleting under an unknown or malformed task id also answers 204, unlike the other routes,
  // which answer 404 for such a task.
  EXPECT_EQ(Do("DELETE", "/locks", "", "7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").status, 204);
  EXPECT_EQ(Do("DELETE", "/locks", "", "not-a-task").status, 204);
  EXPECT_EQ(svc->GetProtectionLocks(other.id).size(), 1u);
}

TEST_F(ProtectionHandlersTest, AMissingTaskIsNotFoundAndStoreFailuresAreInternal) {
  // An unknown UUID, a text that is no UUID and an encoded ".." must look the same from outside.
  for (const std::string id : {"7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "not-a-task", "%2e%2e"}) {
    // DELETE is left out because it answers 204 for an unknown task.
    for (const auto& [method, rest, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/time-points", ""},
             {"GET", "/locks", ""},
             {"GET", "/preview?time=2026-03-10T09:00:00Z", ""},
             {"POST", "/locks", R"({"time":"2026-03-10T09:00:00Z"})"}}) {
      auto r = Do(method, rest, body, id);
      EXPECT_EQ(r.status, 404) << id << " " << method << " " << rest;
      EXPECT_EQ(testing::ErrMsg(r), "Not Found") << r.body;
    }
  }
  // The POST requests above were refused before any row was written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM m365_task_protection_locks"), 0);

  // With its table renamed, each query on the locks fails in the database, which drives the
  // handlers into their error path without a fake store.
  db().Exec("ALTER TABLE m365_task_protection_locks RENAME TO locks_away");
  for (const auto& [method, rest, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/time-points", ""},
           {"GET", "/locks", ""},
           {"POST", "/locks", R"({"time":"2026-03-10T09:00:00Z"})"},
           {"DELETE", "/locks", ""},
           {"DELETE", "/locks/00000000-0000-0000-0000-000000000000", ""}}) {
    auto r = Do(method, rest, body);
    EXPECT_EQ(r.status, 500) << method << " " << rest;
    EXPECT_EQ(testing::ErrMsg(r), "Internal Server Error") << r.body;
  }
  // The client sees only the general message; the log tells which operation failed.
  EXPECT_TRUE(log.Contains("failed to get protection locks"));
  EXPECT_TRUE(log.Contains("failed to create protection lock"));
  EXPECT_TRUE(log.Contains("delete protection locks failed"));
  // The locks table is put back first, so the next failures can only come from the snapshots
  // table.
  db().Exec("ALTER TABLE locks_away RENAME TO m365_task_protection_locks");
  db().Exec("ALTER TABLE m365_snapshots RENAME TO snapshots_away");
  for (const std::string rest : {"/time-points", "/preview?time=2026-03-10T09:00:00Z"}) {
    auto r = Do("GET", rest);
    EXPECT_EQ(r.status, 500) << rest;
    EXPECT_EQ(testing::ErrMsg(r), "Internal Server Error") << r.body;
  }
  EXPECT_TRUE(log.Contains("failed to get backup statistics"));
  EXPECT_TRUE(log.Contains("failed to preview protected user count"));
  db().Exec("ALTER TABLE snapshots_away RENAME TO m365_snapshots");
}

// Tests the functions behind the handlers with fixed times, so the result depends on neither a
// database nor the clock.
TEST(ProtectionTimePoints, MergeAndRange) {
  const ProtectionRange day{At("2026-03-10T00:00:00Z"), At("2026-03-11T00:00:00Z")};
  auto lock = [](const char* id, const char* at) { return model::ProtectionLock{id, "t", At(at), {}}; };
  // Each case merges its slots and locks over the range "day" and compares the points as text.
  struct Case {
    const char* name;
    std::vector<store::BackupStatistic> slots;
    std::vector<model::ProtectionLock> locks;
    std::vector<std::string> want;  // "time count lock"
  };
  // Locks meet slots by whole second: 09:00:00.2 and 09:00:00.7 both belong to the slot of
  // 09:00:00, and the later one gives its id. The range is checked on the full time, before the
  // fraction is dropped. The lock at 00:00:00.000001 is therefore out, although its second equals
  // the end of the range.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"two locks of one second: the later wins",
       {{At("2026-03-10T09:00:00Z"), 4}},
       {lock("l1", "2026-03-10T09:00:00.2Z"), lock("l2", "2026-03-10T09:00:00.7Z")},
       {"2026-03-10T09:00:00Z 4 l2"}},
      {"both ends belong to the range",
       {},
       {lock("start", "2026-03-10T00:00:00Z"), lock("end", "2026-03-11T00:00:00Z"),
        lock("before", "2026-03-09T23:59:59Z"), lock("after", "2026-03-11T00:00:00.000001Z")},
       {"2026-03-10T00:00:00Z 0 start", "2026-03-11T00:00:00Z 0 end"}},
      {"lock points sort among the slots",
       {{At("2026-03-10T03:00:00Z"), 1}, {At("2026-03-10T12:00:00Z"), 2}},
       {lock("mid", "2026-03-10T06:30:00Z")},
       {"2026-03-10T03:00:00Z 1 -", "2026-03-10T06:30:00Z 0 mid", "2026-03-10T12:00:00Z 2 -"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const ProtectionTimePoint& p : MergeTimePoints(c.slots, c.locks, day)) {
      got.push_back(vask::timeutil::FormatRFC3339(p.time) + " " + std::to_string(p.backup_count) + " " +
                    p.lock_id.value_or("-"));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }

  // The half second shows that the default end is the given time itself, not rounded to a second.
  const model::TimePoint now = At("2026-06-15T10:30:00.5Z");
  ProtectionRange r = ProtectionTimeRange("", "", now);
  EXPECT_EQ(r.end, now);
  // 3650 local days: a change of the zone's offset moves it by at most an hour.
  EXPECT_LE(std::chrono::abs(r.end - r.start - std::chrono::hours(24 * 3650)), std::chrono::hours(1));
  // Each bound falls back on its own: the readable start is kept while the bad end becomes now.
  r = ProtectionTimeRange("2026-01-01T00:00:00Z", "bad", now);
  EXPECT_EQ(r.start, At("2026-01-01T00:00:00Z"));
  EXPECT_EQ(r.end, now);
  // The first argument tells whether the key was in the query. Only an absent key gives the
  // default.
  EXPECT_EQ(ParseIntervalSeconds(false, ""), kDefaultProtectionIntervalSeconds);
  EXPECT_EQ(ParseIntervalSeconds(true, "+60"), 60);
  EXPECT_FALSE(ParseIntervalSeconds(true, "6 0").has_value());
  // -3600 divides 86400 without a remainder, so the sign has to be checked separately.
  EXPECT_FALSE(ValidProtectionInterval(-3600));
  EXPECT_TRUE(ValidProtectionInterval(1));
}

}  // namespace
}  // namespace sundrel::api::m365backupapi

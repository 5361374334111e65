/*
 * Drives UserDefaultSettingHandler over real HTTP against a small in-process server on the
 * loopback address that holds alarm lists in memory. A test seeds the user's list or sets a
 * failure switch, calls the handler, and then compares what the server recorded, the captured log
 * lines and the exception text. The server's handlers take one mutex because preference workers
 * may send requests at the same time. The tests touch the same fields without it, so they may do
 * so only while no handler call is running.
 */
#include "internal/alarm/patcher.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "vask/http/mux/mux.h"
#include "vask/http/server/server.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::alarm {
namespace {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

const std::string kUser = "7d0c6a53-9b43-4f7e-8a5e-0a4f0e2d1c11";

// The per-user alarm API as the patcher uses it: one list of alarms per
// "X-UserId", statuses settable per alarm id.
class UserAPI {
 public:
  UserAPI() {
    router_.Path("/api/v2/alarms/drive").Methods({"GET"}).Handler([this](ResponseWriter& w, Request& r) {
      std::lock_guard lock(mu_);
      Record(r);
      // Zero means answer normally. The blanks and the newline around the body let a test see that
      // the client trims it: "  down \n" has to show up as "down".
      if (list_status_) return Reply(w, list_status_, "  down \n");
      // A user not seeded yet gets a null entry here, so the body is the text null and not an
      // empty array; the client has to read that as no alarms.
      Reply(w, 200, lists_[r.headers.Get("X-UserId")].dump());
    });
    router_.Path("/api/v2/alarms/drive").Methods({"POST"}).Handler([this](ResponseWriter& w, Request& r) {
      std::lock_guard lock(mu_);
      Record(r);
      json body = json::parse(r.body);
      // The check comes before the count, so created_ counts successes only. With a limit of 2 the
      // third request, and each one after it, gets a 500.
      if (create_fails_after_ >= 0 && created_ >= create_fails_after_) return Reply(w, 500, "full");
      ++created_;
      json alarm = {{"id", "new-" + std::to_string(created_)},
                    {"title", body["title"]},
                    {"created_at", "2026-12-28T00:00:00Z"},
                    {"trigger_categories", json::array()},
                    {"action_categories", json::array()}};
      // The request carries a list of lists. Each inner list becomes one category, which is the
      // form the listing uses, so a later GET shows a created alarm just like a seeded one.
      for (const auto& c : body["triggers_data"]) alarm["trigger_categories"].push_back({{"triggers", c}});
      for (const auto& c : body["actions_data"]) alarm["action_categories"].push_back({{"id", c[0]["id"]}, {"actions", c}});
      lists_[r.headers.Get("X-UserId")].push_back(alarm);
      Reply(w, 201, json{{"id", alarm["id"]}}.dump());
    });
    router_.Path("/api/v2/alarms/drive/{id}/notifications/preferences")
        .Methods({"PATCH"})
        .Handler([this](ResponseWriter& w, Request& r) {
          std::lock_guard lock(mu_);
          Record(r);
          preferences_[r.vars.at("id")] = json::parse(r.body);
          Reply(w, 200, r.body);
        });
    router_.Path("/api/v2/alarms/drive/{id}").Methods({"DELETE"}).Handler([this](ResponseWriter& w, Request& r) {
      std::lock_guard lock(mu_);
      Record(r);
      const std::string id = r.vars.at("id");
      // A planned failure returns before anything changes. The alarm stays in the list, and a
      // later pass finds it again once the entry is cleared.
      if (auto it = delete_status_.find(id); it != delete_status_.end()) return Reply(w, it->second, "no such alarm");
      deleted_.insert(id);
      json kept = json::array();
      for (const auto& a : lists_[r.headers.Get("X-UserId")]) {
        if (a["id"] != id) kept.push_back(a);
      }
      lists_[r.headers.Get("X-UserId")] = kept;
      Reply(w, 204, "");
    });
    vask::http::server::ServerOptions so;
    server_ = std::make_unique<vask::http::server::Server>(so, router_.AsHandler());
    server_->Start();
  }
  // Stops the server before any member is destroyed, since the handlers use the lists and the
  // mutex.
  ~UserAPI() { server_->Shutdown(std::chrono::seconds(1), std::chrono::seconds(1)); }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api"; }

  json& List(const std::string& user) { return lists_[user]; }
  std::map<std::string, json> preferences_;
  std::set<std::string> deleted_;
  std::map<std::string, int> delete_status_;
  std::vector<std::pair<std::string, std::string>> headers_;  // (X-UserId, X-UserRole) per request
  int list_status_ = 0;
  int create_fails_after_ = -1;
  int created_ = 0;
  std::mutex mu_;

 private:
  void Record(const Request& r) { headers_.emplace_back(r.headers.Get("X-UserId"), r.headers.Get("X-UserRole")); }
  static void Reply(ResponseWriter& w, int status, const std::string& body) {
    w.WriteHeader(status);
    if (!body.empty()) w.Write(body);
  }
  vask::http::mux::Router router_;
  std::unique_ptr<vask::http::server::Server> server_;
  std::map<std::string, json> lists_;
};

// Builds an alarm in the form of the listing. Outer lists are categories, inner lists their
// members: {{"a", "b"}} is one category with two triggers, {{"a"}, {"a"}} is two categories with
// one each. Receivers of {{}} give one notify action with an empty receiver list, while {} gives
// no action at all.
json Alarm(const std::string& id, const std::string& title, std::vector<std::vector<std::string>> triggers,
           std::vector<std::vector<std::string>> receivers, const std::string& created_at = "2026-01-01") {
  json a = {{"id", id}, {"title", title}, {"created_at", created_at},
            {"trigger_categories", json::array()}, {"action_categories", json::array()}};
  for (const auto& category : triggers) {
    json list = json::array();
    for (const auto& t : category) list.push_back({{"id", t}});
    a["trigger_categories"].push_back({{"triggers", list}});
  }
  for (const auto& category : receivers) {
    json actions = json::array();
    actions.push_back({{"id", "drive:notify"}, {"data", {{"receivers", category}}}});
    a["action_categories"].push_back({{"id", "drive:notify"}, {"actions", actions}});
  }
  return a;
}

class PatcherTest : public ::testing::Test {
 protected:
  UserDefaultSettingHandler Handler(HasFeature has = nullptr) {
    return UserDefaultSettingHandler(log_.Logger(), {.base_url = api_.BaseURL(), .has_feature = std::move(has)});
  }
  UserAPI api_;
  vask::logger::testing::LogCapture log_;
};

// Each rejected alarm breaks a single rule: a second trigger, a second category, another title, or
// the user named as receiver. Of the two remaining alarms for at_risk, default-late is listed
// first but created later, and default-early has to win.
TEST_F(PatcherTest, OnlyTheProgramsOneTriggerOneActionAlarmsWithTheirTitleGetTheDefaultPreferences) {
  const std::string at_risk = "storage.pool.at.risk";
  const std::string title = TriggerTitle(at_risk);
  ASSERT_FALSE(title.empty());
  auto& list = api_.List(kUser);
  list.push_back(Alarm("default-late", title, {{"drive:" + at_risk}}, {{"ALL_ITEMS"}}, "2026-02-01"));
  list.push_back(Alarm("default-early", title, {{"drive:" + at_risk}}, {{}}, "2026-01-01"));
  list.push_back(Alarm("two-triggers", title, {{"drive:" + at_risk, "drive:x"}}, {{}}));
  list.push_back(Alarm("two-categories", title, {{"drive:" + at_risk}, {"drive:" + at_risk}}, {{}}));
  list.push_back(Alarm("renamed", "My title", {{"drive:" + at_risk}}, {{}}));
  list.push_back(Alarm("own", title, {{"drive:" + at_risk}}, {{kUser}}));
  // A trigger id without the prefix is taken as it stands.
  const auto& second = Triggers()[1];
  list.push_back(Alarm("bare", std::string(second.title), {{std::string(second.id)}}, {{}}));

  auto h = Handler();
  auto map = h.TriggerIDAndAlarmIDMap({}, kUser);
  // Keys come without the "drive:" prefix whether or not the alarm's trigger id had it.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{at_risk, "default-early"}, {std::string(second.id), "bare"}}));

  h.PatchUserDefaultSetting({}, kUser);
  ASSERT_EQ(api_.preferences_.size(), 2u);
  EXPECT_EQ(api_.preferences_["default-early"],
            (json{{"push", false}, {"email", IsEmailOnByDefault(at_risk)}}));
  EXPECT_EQ(api_.preferences_["bare"]["email"], second.email_by_default);
  for (const auto& [user, role] : api_.headers_) {
    EXPECT_EQ(user, kUser);
    EXPECT_EQ(role, "admin");
  }
}

// A worker that cannot be started ends the request with an error once the
// workers that did start are done, never the process.
TEST_F(PatcherTest, AWorkerThatCannotStartFailsTheRequestAfterTheOthersEnd) {
  auto& list = api_.List(kUser);
  // Each alarm matches its table row by title and bare id, so all of them need a PATCH and the
  // handler has reason to start a second worker.
  for (std::size_t i = 0; i < Triggers().size() && i < 8; ++i) {
    const auto& t = Triggers()[i];
    list.push_back(Alarm("alarm-" + std::to_string(i), std::string(t.title), {{std::string(t.id)}}, {{}}));
  }
  int started = 0;
  UserDefaultSettingHandler h(log_.Logger(), {.base_url = api_.BaseURL(),
                                              .start_thread = [&](std::function<void()> run) {
                                                // The first worker is a real thread; the second
                                                // start throws the error std::thread itself throws
                                                // when the system has no thread to give.
                                                if (++started > 1) {
                                                  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                                                }
                                                return std::thread(std::move(run));
                                              }});
  try {
    h.PatchUserDefaultSetting({}, kUser);
    // FAIL records the failure and returns from the test, so the catch below sees only what the
    // handler threw.
    FAIL() << "a worker that could not start went unreported";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("failed to start preference workers"), std::string::npos) << e.what();
  }
  EXPECT_EQ(started, 2);
}

TEST_F(PatcherTest, NewTriggersGetOneAlarmEachExceptThoseTheUserHasAndThoseTheHardwareRulesOut) {
  // No fan, no expansion unit, ...: every hardware feature missing.
  auto has = [](features::HardwareFeature) { return false; };
  const auto filtered = FilteredTriggerIDsByHardwareFeatures(has);
  ASSERT_FALSE(filtered.empty());
  const std::string kept(Triggers()[0].id);
  // The title is not the table's: what counts as having a trigger is the trigger id, not the
  // alarm's title.
  api_.List(kUser).push_back(Alarm("mine", "whatever", {{"drive:" + kept}}, {{kUser}}));

  auto h = Handler(has);
  h.PatchNewEventsEmailSetting({}, kUser);
  auto ids = h.AllAlarmTriggerIDs({}, kUser);
  EXPECT_EQ(ids.size(), Triggers().size() - filtered.size());
  for (const auto& f : filtered) EXPECT_FALSE(ids.count(f)) << f;
  // One less than the allowed triggers, because "mine" already covers the first. If 13 of 81
  // triggers are ruled out, 68 are allowed and 67 get created.
  EXPECT_EQ(static_cast<std::size_t>(api_.created_), Triggers().size() - filtered.size() - 1);
  // Each new alarm names the user and gets the trigger's e-mail default.
  for (const auto& alarm : api_.List(kUser)) {
    if (alarm["id"] == "mine") continue;
    // Cuts the six characters of "drive:", so "drive:storage.pool.failed" becomes
    // "storage.pool.failed", the form the table lookups take.
    const std::string trigger = alarm["trigger_categories"][0]["triggers"][0]["id"].get<std::string>().substr(6);
    EXPECT_EQ(alarm["title"], TriggerTitle(trigger));
    EXPECT_EQ(alarm["action_categories"][0]["actions"][0]["data"]["receivers"], json::array({kUser}));
    EXPECT_EQ(api_.preferences_[alarm["id"].get<std::string>()]["email"], IsEmailOnByDefault(trigger));
  }

  // A user with every allowed trigger gets nothing new.
  const int before = api_.created_;
  h.PatchNewEventsEmailSetting({}, kUser);
  EXPECT_EQ(api_.created_, before);
}

TEST_F(PatcherTest, CreationStopsAtTheFirstFailureKeepingWhatWasMade) {
  api_.create_fails_after_ = 2;
  auto h = Handler();
  try {
    h.PatchNewEventsEmailSetting({}, kUser);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("failed to create alarm for triggerID " + std::string(Triggers()[2].id)), std::string::npos)
        << what;
    EXPECT_NE(what.find("create alarm request failed with status code 500: full"), std::string::npos) << what;
  }
  // The two alarms made before the failure stay; nothing is rolled back.
  EXPECT_EQ(api_.List(kUser).size(), 2u);
}

// An alarm is unsupported when it has no trigger category and names the user among its receivers,
// even next to someone else as in a3.
TEST_F(PatcherTest, UnsupportedAlarmsAreAllTriedAndTheFailuresReportedTogether) {
  auto& list = api_.List(kUser);
  list.push_back(Alarm("a1", "one", {}, {{kUser}}));
  list.push_back(Alarm("a2", "two \"quoted\"", {}, {{kUser}}));
  list.push_back(Alarm("a3", "three", {}, {{"someone-else", kUser}}));
  list.push_back(Alarm("not-mine", "four", {}, {{"someone-else"}}));
  list.push_back(Alarm("has-trigger", "five", {{"drive:x"}}, {{kUser}}));
  // The failing alarm sits in the middle, so a3 is deleted only if the handler goes on after an
  // error.
  api_.delete_status_["a2"] = 404;

  auto h = Handler();
  EXPECT_EQ(h.UnsupportedAlarmIDs({}, kUser).size(), 3u);
  try {
    h.DeleteUnsupportedEvents({}, kUser);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to delete 1 out of 3 alarm(s): alarmID=a2, title=\"two \\\"quoted\\\"\": "
              "status code 404: no such alarm");
  }
  EXPECT_EQ(api_.deleted_, (std::set<std::string>{"a1", "a3"}));
  EXPECT_EQ(log_.Count("deleted alarm: alarmID="), 2);
  EXPECT_TRUE(log_.Contains("failed to delete alarm: alarmID=a2"));
  EXPECT_TRUE(log_.Contains("deleted 2/3 alarms for userID=" + kUser + ", 1 failed"));

  // The next pass deletes the one left and reports success.
  api_.delete_status_.clear();
  h.DeleteUnsupportedEvents({}, kUser);
  EXPECT_EQ(api_.deleted_.size(), 3u);
  EXPECT_TRUE(log_.Contains("deleted 1 alarms for userID=" + kUser));
  h.DeleteUnsupportedEvents({}, kUser);
  EXPECT_EQ(api_.deleted_.size(), 3u);
}

TEST_F(PatcherTest, AListAnsweredWithAnErrorStatusNamesTheStatusAndTheTrimmedBody) {
  api_.list_status_ = 503;
  auto h = Handler();
  try {
    h.PatchUserDefaultSetting({}, kUser);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to get trigger ID and alarm ID map: request failed with status code 503: down");
  }
}

TEST_F(PatcherTest, AnUnreachableServiceFailsTheRequest) {
  // No service is expected on port 1, so the connection is refused; the timeout bounds the wait
  // where it is not.
  UserDefaultSettingHandler h(log_.Logger(), {.base_url = "http://127.0.0.1:1/api", .timeout = std::chrono::seconds(2)});
  try {
    h.DeleteUnsupportedEvents({}, kUser);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // rfind with position 0 tests for a prefix. The text after it comes from the transport and
    // differs between systems.
    EXPECT_EQ(std::string(e.what()).rfind("failed to get unsupported alarm IDs: request failed: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::alarm

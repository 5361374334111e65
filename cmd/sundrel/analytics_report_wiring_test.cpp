// The periodic analytics report as start-up wires it, over a real
// PostgreSQL and the console core stand-in's trace service: one run sends
// the "report" and "features" traces with the console's figures, removes the
// drive failures it carried, and sends nothing while the console owner does
// not allow diagnostics.
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/latest_migration.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/model/analytics.h"
#include "internal/model/policy.h"
#include "internal/model/store.h"
#include "internal/model/user.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/ncore/core_client.h"
#include "platform/ncore/standin.h"
#include "vask/database/testing/pgtest.h"
#include "vask/websocket/conn/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace standin = sundrel::platform::ncore;
using nlohmann::json;

class AnalyticsReportWiringTest : public ::testing::Test {
 protected:
  // Without a database server this returns before anything is built, and a failed ASSERT here
  // leaves only this function, not the test body. That is why the tests ask Ready() afterwards
  // instead of assuming the wiring exists.
  void Start(const std::string& send_diagnostics) {
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    // The random suffix keeps the directories of test processes running side by side apart.
    dir_ = fs::temp_directory_path() / ("analytics-report-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");
    core_.Start();
    json info = standin::DefaultInfo();
    info["sendDiagnostics"] = send_diagnostics;
    core_.SetInfo(info);
    const auto& s = temp_->Settings();
    const std::string sink = "http://" + core_.Host();
    json config = {
        {"log", {{"level", "debug"}, {"folder", (dir_ / "log").string()}}},
        {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                      {"password", s.password}, {"db", s.db}}},
        {"migration", {{"path", SUNDREL_MIGRATIONS_DIR}, {"version", testing::LatestMigration(SUNDREL_MIGRATIONS_DIR)}}},
        {"manifest", {{"name", "sundrel"}, {"version", "0.0.0-test"}}},
        {"zdc", {{"socket", (dir_ / "zdcd.sock").string()}}},
        {"ncore", {{"host", core_.Host()}, {"grpcAddress", core_.GrpcAddress()}, {"retryInterval", "100ms"}}},
        {"analytics", {{"traceURL", sink}, {"crashReportURL", sink}, {"retryLimit", 1}, {"reportSchedule", "@daily"}}},
        {"adoption", {{"enable", false}, {"maxInterfaces", 4}}},
    };
    app_ = std::make_unique<orvane::application::Application>(orvane::core::New(config));
    app_->NCore().Connect();
    // The console's information arrives some time after Connect. Waiting until the snapshot holds
    // the requested setting keeps a later run from deciding on an older value.
    ASSERT_TRUE(vask::websocket::conn::testing::WaitFor(
        [&] { return app_->NCore().SysInfoSnapshot().send_diagnostics == send_diagnostics; }));
    s_ = std::make_unique<Sundrel>();
    // Goes first because it fills s_->cron, which the events family and the report wiring below
    // dereference.
    WireSchedulerAndDaemon(*app_, s_->console, s_->late_cloud_api, s_->StartupPhases(), s_->cron, s_->system_handler,
                           s_->system_manager, s_->zdc);
    // The events family's first step (the system event service and the
    // file activity journal), without the drives' managers around it.
    s_->events = std::make_unique<EventsFamily>(*app_, EventsFamily::Peers{.cron = *s_->cron, .service_paths = &s_->console.service_paths}, s_->teardowns);
    WireEvents(*app_, *s_->events, s_->encryption, *s_->cron, s_->StartupPhases());
    s_->http_api = std::make_unique<HTTPAPIFamily>();
    // Leaves the job as a callable in the HTTP API family, where the tests fetch it with
    // AnalyticsReport().
    WireAnalyticsReport(*app_, *s_->http_api, *s_->events, *s_->cron);
  }
  void TearDown() override {
    if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
    s_.reset();
    if (app_) app_->Disconnect();
    app_.reset();
    core_.Stop();
    temp_.reset();
    // The path is still empty when Start returned early, and then there is no directory to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Both are checked because a failed wait for the console's information leaves app_ set and s_
  // null.
  bool Ready() const { return app_ != nullptr && s_ != nullptr; }

  // The traces the stand-in accepted: namespace, kind and payload.
  struct Sent {
    std::string name, kind;
    json payload;
  };
  // Returns everything accepted since Start, not just the last run: after two runs of two traces
  // each, the second report is at index 2.
  std::vector<Sent> Traces() {
    std::vector<Sent> out;
    for (const auto& c : core_.HttpCalls()) {
      if (c.path != "/traces") continue;
      json body = json::parse(c.body);
      // The payload's data is a JSON document stored as a string inside the JSON body, so it is
      // parsed a second time. Only the first trace of each request is read.
      out.push_back({body["meta"]["namespace"], body["meta"]["type"],
                     json::parse(body["traces"][0]["payload"]["data"].get<std::string>())});
    }
    return out;
  }
  // Creates a personal policy and an active user of the same name it applies to. The policy goes
  // in first because the user row carries its id. A quota of 0 also disables the policy; -1 and 50
  // leave it enabled.
  void AddUserWithProfile(const std::string& name, std::int64_t quota) {
    model::Policy p;
    p.basic.id = model::Uuid::NewRandom();
    p.name = name;
    p.quota = quota;
    p.enable = quota != 0;
    p.type = std::string(model::kPolicyTypePersonal);
    model::CreatePolicy(*app_->RawDB(), p);
    model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = p.basic.id;
    model::CreateUser(*app_->RawDB(), u);
  }
  void AddDriveFailure(const std::string& disk_model) {
    model::AnalyticsDriveRecord r;
    // The cast is explicit because chrono does not implicitly convert a time point to a coarser
    // duration, and the system clock may be finer than the model's time.
    r.SetRecordInfo({.model = disk_model, .firmware_version = "FW1", .status = "failed",
                     .created_at = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now())});
    model::CreateAnalyticsDriveRecord(*app_->RawDB(), r);
  }
  std::int64_t StoredFailures() {
    return app_->RawDB()->MustQueryRow("SELECT count(*) FROM analytics_drive_records").Get<std::int64_t>(0);
  }

  standin::StandIn core_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_;
};

TEST_F(AnalyticsReportWiringTest, ARunSendsTheReportAndTheFeaturesAndClearsTheFailuresItCarried) {
  Start("anonymous");
  if (!Ready()) return;
  // Calling an empty std::function would throw, so the job's presence is checked first.
  ASSERT_TRUE(s_->http_api && s_->http_api->AnalyticsReport());
  // One user for each storage type: -1 is counted as unlimited, 50 as limited and 0 as
  // no_personal_drive, which gives three users but 1 + 1 = 2 personal drives.
  AddUserWithProfile("olga", -1);
  AddUserWithProfile("ed", 50);
  AddUserWithProfile("nina", 0);
  AddDriveFailure("HD-4000");

  s_->http_api->AnalyticsReport()();

  // The indexes below rely on the order of sending: the report first, the features second.
  const auto traces = Traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].name, "sundrel:application:report");
  EXPECT_EQ(traces[0].kind, "report");
  const json& report = traces[0].payload;
  EXPECT_EQ(report["user_count"], 3);
  EXPECT_EQ(report["personal_drive_count"], 2) << "a profile of quota 0 is no drive";
  EXPECT_EQ(report["personal_drive_storage"],
            json::parse(R"([{"type":"unlimited","count":1},{"type":"limited","count":1},
                            {"type":"no_personal_drive","count":1}])"));
  ASSERT_EQ(report["drive_failures"].size(), 1u);
  EXPECT_EQ(report["drive_failures"][0]["model"], "HD-4000");
  EXPECT_EQ(report["drive_failures"][0]["status"], "failed");
  EXPECT_TRUE(report.contains("connections"));
  EXPECT_TRUE(report.contains("shared_link_count"));
  EXPECT_EQ(traces[1].name, "sundrel:application:features");
  EXPECT_EQ(traces[1].kind, "report");
  EXPECT_TRUE(traces[1].payload["features"].is_array());
  EXPECT_EQ(StoredFailures(), 0) << "a failure is reported once";

  // The next report carries only what happened since.
  AddDriveFailure("HD-5000");
  s_->http_api->AnalyticsReport()();
  const auto again = Traces();
  // Two traces from the first run plus two from this one.
  ASSERT_EQ(again.size(), 4u);
  ASSERT_EQ(again[2].payload["drive_failures"].size(), 1u);
  EXPECT_EQ(again[2].payload["drive_failures"][0]["model"], "HD-5000");
}

TEST_F(AnalyticsReportWiringTest, TheReportCountsEncryptedDrivesByStateAndOnlyLinksThatStillOpen) {
  Start("anonymous");
  if (!Ready()) return;
  auto& db = *app_->RawDB();
  // Shared drives: an encrypted active one, an encrypted deactivated one,
  // a plain one.
  for (const auto& [name, status, encryption] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", "active", "encrypted"}, {"b", "deactivated", "encrypted"}, {"c", "active", "unencrypted"}}) {
    const std::string id = model::Uuid::NewRandom().String();
    db.Exec("INSERT INTO shared_drives (id, name, status) VALUES ($1, $2, $3)", {id, name, status});
    // The plain drive gets a row here too, with status "unencrypted", so counting rows instead of
    // looking at their status would give a wrong figure.
    db.Exec("INSERT INTO shared_drive_encryptions (id, status, shared_drive_id) VALUES (gen_random_uuid(), $1, $2)",
            {encryption, id});
  }
  // Encrypted personal drives of an active user, of a deactivated user and
  // of a user who is gone.
  for (const auto& [name, status] : std::vector<std::pair<std::string, std::string>>{
           {"olga", "active"}, {"dora", "deactivated"}, {"", ""}}) {
    const std::string policy = model::Uuid::NewRandom().String();
    db.Exec("INSERT INTO policies (id, name, quota, enable, type) VALUES ($1, $2, -1, true, 'personal')",
            {policy, name.empty() ? "gone" : name});
    // The empty name stands for the user who is gone: the policy and its encryption row exist, but
    // no user refers to the policy.
    if (!name.empty()) {
      db.Exec("INSERT INTO users (id, username, applied_policy_id, status) VALUES (gen_random_uuid(), $1, $2, $3)",
              {name, policy, status});
    }
    db.Exec("INSERT INTO personal_drive_encryptions (id, status, policy_id) VALUES (gen_random_uuid(), 'encrypted', $1)",
            {policy});
  }
  // Links: one that opens, one expired, one revoked.
  db.Exec("INSERT INTO file_sharings (token, type) VALUES ('t1', 'file')");
  db.Exec("INSERT INTO file_sharings (token, type, expires_at) VALUES ('t2', 'file', now() - interval '1 hour')");
  db.Exec("INSERT INTO file_sharings (token, type, revoked_at) VALUES ('t3', 'file', now())");

  s_->http_api->AnalyticsReport()();

  const auto traces = Traces();
  ASSERT_FALSE(traces.empty());
  const json& r = traces[0].payload;
  // The total includes the deactivated drive, while the encrypted count below covers active drives
  // only: "a" falls there and "b" in the deactivated figure.
  EXPECT_EQ(r["shared_drive_count"], 3);
  EXPECT_EQ(r["shared_drive_encrypted_count"], 1);
  EXPECT_EQ(r["deactivated_shared_drive_encrypted_count"], 1);
  EXPECT_EQ(r["personal_drive_encrypted_count"], 1);
  EXPECT_EQ(r["deactivated_personal_drive_encrypted_count"], 1);
  EXPECT_EQ(r["deleted_user_personal_drive_encrypted_count"], 1);
  EXPECT_EQ(r["shared_link_count"], 1);
  // olga and dora: a deactivated user still counts, and the third policy has no user row.
  EXPECT_EQ(r["user_count"], 2);
}

TEST_F(AnalyticsReportWiringTest, ARejectedReportKeepsTheFailuresForTheNext) {
  Start("anonymous");
  if (!Ready()) return;
  AddDriveFailure("HD-4000");
  core_.SetHttpReply(standin::kTraces, {500, ""});
  s_->http_api->AnalyticsReport()();
  EXPECT_EQ(StoredFailures(), 1);
}

TEST_F(AnalyticsReportWiringTest, WithDiagnosticsOffNothingIsSentAndNothingIsLost) {
  Start("none");
  if (!Ready()) return;
  AddDriveFailure("HD-4000");
  // The job is still wired and callable with diagnostics off; the setting takes effect inside the
  // run, which must leave the stored failure in place as well as send nothing.
  s_->http_api->AnalyticsReport()();
  EXPECT_TRUE(Traces().empty());
  EXPECT_EQ(StoredFailures(), 1);
}

}  // namespace
}  // namespace sundrel::cmd

// The analytics statistics over a real PostgreSQL and real HTTP servers: the
// client connections counted by the middleware, stored by kind and bounded,
// carried by the report and removed once it was accepted; the routes'
// latency counts sent with the report to the console core stand-in.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/analytics/connections.h"
#include "internal/analytics/manager.h"
#include "internal/analytics/operations.h"
#include "internal/analytics/report.h"
#include "internal/analytics/trace_sink_testing.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::analytics {
namespace {

using nlohmann::json;
namespace http = vask::http::server;

// This text names both Chrome and Safari; the tests expect it to count under chrome_times.
constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

// The header is matched without regard to case, and an empty or unlisted value becomes "unknown".
// A drop puts "drop_" in front of the kind, except for "local", which stays the same either way.
TEST(ConnectionKind, FollowsTheProxysHeaderAndMarksDrops) {
  struct Case {
    const char* header;
    bool dropped;
    const char* kind;
  } cases[] = {{"rtc_relay", false, "rtc_relay"}, {"RTC_NAT", false, "rtc_nat"},   {"rtc_direct", true, "drop_rtc_direct"},
               {"direct", true, "drop_direct"},   {"local", false, "local"},       {"local", true, "local"},
               {"", false, "unknown"},            {"wormhole", true, "drop_unknown"}};
  for (const auto& c : cases) EXPECT_EQ(ConnectionKind(c.header, c.dropped), c.kind) << c.header << c.dropped;
}

// A server answering "hello" (or failing to, as a client gone would make it)
// through the middleware, and the recorder over a migrated database.
class ConnectionsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
  }
  // Called by each test with its own settings. The recorder comes first because the middleware
  // holds it, and the client last because it needs the server's port.
  void Serve(ConnectionSettings settings) {
    recorder_ = std::make_shared<ConnectionRecorder>(log_.Logger(), handle(), settings);
    auto handler = ConnectionTrace(recorder_).middleware([](http::ResponseWriter& w, http::Request& r) {
      if (r.path != "/gone") return w.Write("hello");
      // A long answer to a client that has closed: a write fails, and the
      // handler gives up on it as handlers do.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // 4096 pieces of 64 KiB make 256 MiB, far more than socket buffers usually take in, so the
      // writes cannot all succeed once the client has closed.
      const std::string piece(64 << 10, 'x');
      try {
        for (int i = 0; i < 4096; ++i) w.Write(piece);
      } catch (const vask::errors::Error&) {
      }
    });
    server_ = std::make_unique<http::testing::TestServer>(handler);
    client_ = std::make_unique<http::testing::Client>(server_->Port());
  }
  // An empty type sends no header at all, and a body turns the request into a POST.
  void Send(const std::string& type, const std::string& agent, const std::string& body = {}) {
    http::Headers h;
    if (!type.empty()) h.Set(std::string(kConnectionTypeHeader), type);
    h.Set("User-Agent", agent);
    client_->Do(body.empty() ? "GET" : "POST", "/api/v1/x", h, body);
  }
  // The stored rows by kind.
  std::map<std::string, json> Rows() {
    std::map<std::string, json> out;
    for (const auto& row : handle()->Query("SELECT record::text FROM connections")) {
      json j = json::parse(row.Get<std::string>(0));
      // Rows of the same kind from different periods overwrite each other here, so tests that
      // store several periods use RowCount or their own query.
      out[j["type"]] = j;
    }
    return out;
  }
  std::int64_t RowCount() {
    return handle()->MustQueryRow("SELECT count(*) FROM connections").Get<std::int64_t>(0);
  }

  // Members are destroyed in reverse order: the client and the server go before the recorder they
  // feed, and the log goes last.
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<ConnectionRecorder> recorder_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::unique_ptr<http::testing::Client> client_;
};

TEST_F(ConnectionsTest, RequestsAreStoredByKindWithTheirBrowsersAndBytesLeavingOutTheConsolesServices) {
  // Both "direct" requests end up in one row. Its request size is the 8 bytes of the single body,
  // and its response size is twice the 5 bytes of "hello". The last two requests are left out
  // because of their User-Agent, although their connection types are known ones.
  Serve({});
  Send("direct", kChrome);
  Send("direct", kFirefox, "12345678");
  Send("rtc_relay", kChrome);
  Send("", "curl/8.0");
  Send("direct", "NLP-GO/1.0");
  Send("local", "Norvi-OS/5.1 Norvi-Core");
  EXPECT_EQ(RowCount(), 0) << "nothing is written on the request path";
  recorder_->Store();

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u) << "direct, rtc_relay, unknown: the console's own services are not counted";
  const json& direct = rows["direct"];
  EXPECT_EQ(direct["times"], 2);
  EXPECT_EQ(direct["chrome_times"], 1);
  EXPECT_EQ(direct["firefox_times"], 1);
  EXPECT_EQ(direct["request_size"], 8);
  EXPECT_EQ(direct["response_size"], 10);
  EXPECT_EQ(rows["rtc_relay"]["times"], 1);
  EXPECT_EQ(rows["unknown"]["other_browser_times"], 1);
  EXPECT_TRUE(direct["created_at"].is_string());

  // The next period adds rows of its own; an empty one adds none.
  Send("direct", kChrome);
  recorder_->Store();
  recorder_->Store();
  // Three rows from the first period and one from the second; the Store with nothing counted added
  // none.
  EXPECT_EQ(RowCount(), 4);
}

TEST_F(ConnectionsTest, AClientGoneBeforeItsAnswerCountsAsADroppedConnection) {
  Serve({});
  {
    // The inner block closes the connection as soon as the request is sent, while the handler is
    // still in its 200 ms sleep.
    http::testing::RawConn conn(server_->Port());
    conn.Send(std::string("GET /gone HTTP/1.1\r\nHost: 127.0.0.1\r\n") + std::string(kConnectionTypeHeader) +
              ": rtc_nat\r\nUser-Agent: " + kChrome + "\r\n\r\n");
  }
  std::map<std::string, json> rows;
  // The drop is known only after the handler has given up, and no answer tells the test when that
  // is. So it stores and looks again for up to about 5 seconds; a Store with no counts writes no
  // row, so the early rounds do no harm.
  for (int i = 0; i < 100 && rows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder_->Store();
    rows = Rows();
  }
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows.count("drop_rtc_nat"), 1u) << rows.begin()->first;
  EXPECT_EQ(rows["drop_rtc_nat"]["times"], 1);
  // 4096 shifted left by 16 is 4096 times 64 KiB, the size of the whole answer.
  EXPECT_LT(rows["drop_rtc_nat"]["response_size"].get<std::uint64_t>(), 4096ull << 16) << "the answer never went out whole";
}

TEST_F(ConnectionsTest, TheTableKeepsOnlyTheNewestRecordsUpToItsLimit) {
  Serve({.flush_interval = std::chrono::seconds(60), .record_limit = 3});
  for (int period = 0; period < 5; ++period) {
    // Period 0 sends one request and period 4 sends five, so the times value of a row tells which
    // period it came from. With a limit of 3, the rows with 1 and 2 have to go.
    for (int i = 0; i <= period; ++i) Send("direct", kChrome);
    recorder_->Store();
  }
  EXPECT_EQ(RowCount(), 3);
  std::vector<std::int64_t> times;
  for (const auto& row : handle()->Query("SELECT (record->>'times')::bigint FROM connections ORDER BY 1")) {
    times.push_back(row.Get<std::int64_t>(0));
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{3, 4, 5})) << "the three newest periods";
}

TEST_F(ConnectionsTest, TheTaskStoresEveryIntervalAndAtStop) {
  Serve({.flush_interval = std::chrono::seconds(1), .record_limit = 100});
  recorder_->Start();
  Send("direct", kChrome);
  // Waits up to about 5 seconds for a one-second interval, which leaves room for a slow machine.
  for (int i = 0; i < 50 && RowCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(RowCount(), 1) << "stored within the interval";
  Send("local", kChrome);
  // Once Stop has returned the row must be there, so the check that follows needs no waiting loop.
  recorder_->Stop();
  EXPECT_EQ(Rows().count("local"), 1u) << "the last counts are written at stop";
}

// The report over the same database, sent through the framework's manager to
// the stand-in's trace sink.
class StatisticsReportTest : public AnalyticsSinkTest {
 protected:
  // The base class brings the trace sink but no database, so one is created and migrated here.
  // GTEST_SKIP returns at once, so without a server the lines below do not run.
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    if (!server) GTEST_SKIP() << "no PostgreSQL";
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
  }
  json Payload(const sundrel::platform::ncore::HttpCall& c) {
    json body = json::parse(c.body);
    // The payload is JSON kept as a string inside the JSON body, so it has to be parsed a second
    // time.
    return json::parse(body["traces"][0]["payload"]["data"].get<std::string>());
  }
  std::string Namespace(const sundrel::platform::ncore::HttpCall& c) {
    return json::parse(c.body)["meta"]["namespace"];
  }

  // Declared before db_ and so destroyed after it: the handle is released before the temporary
  // database goes.
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
};

TEST_F(StatisticsReportTest, TheReportCarriesTheConnectionsAndTheOperationsAndClearsWhatWasAccepted) {
  Start("anonymous");
  // Two periods of direct connections and one drop.
  ConnectionRecorder recorder(log_.Logger(), db_);
  // The two counts are summed into one row by the Store that follows; the third direct connection
  // gets a row in the next period. The report has to add the rows up by kind: 2 and 1 give 3
  // times, and 5 + 5 + 0 gives a response size of 10.
  for (int i = 0; i < 2; ++i) recorder.Count({.connection_type = "direct", .client = "chrome", .response_size = 5});
  recorder.Store();
  recorder.Count({.connection_type = "direct", .client = "safari"});
  recorder.Count({.connection_type = "rtc_relay", .client = "edge", .dropped = true});
  recorder.Store();

  // Two routes served by a real server through "analytics.operations".
  auto operations = std::make_shared<OperationsCollector>();
  auto routed = OperationTrace(operations, {"/v2/drives/{id}"}, "/api").middleware(
      [](http::ResponseWriter& w, http::Request& r) {
        // The handler fills in the route as an inner router would, so the middleware has to read
        // it after the handler has run.
        r.route = "/api/v2/drives/:driveId";
        w.WriteHeader(r.method == "GET" ? 200 : 404);
      });
  http::testing::TestServer server(routed);
  http::testing::Client client(server.Port());
  client.Do("GET", "/api/v2/drives/1");
  client.Do("GET", "/api/v2/drives/2");
  client.Do("DELETE", "/api/v2/drives/3");

  Reporter reporter(log_.Logger(), manager_, db_);
  reporter.SetOperations(operations);
  reporter.Run();

  std::map<std::string, json> sent;
  // Keyed by namespace, so that the checks do not depend on the order in which the traces arrive.
  for (const auto& c : Traces()) sent[Namespace(c)] = Payload(c);
  ASSERT_EQ(sent.count("sundrel:application:report"), 1u);
  const json& conns = sent["sundrel:application:report"]["connections"];
  EXPECT_EQ(conns["conns"]["direct"]["times"], 3);
  EXPECT_EQ(conns["conns"]["direct"]["chrome_times"], 2);
  EXPECT_EQ(conns["conns"]["direct"]["safari_times"], 1);
  EXPECT_EQ(conns["conns"]["direct"]["response_size"], 10);
  // The drop is filed under its plain kind in drop_conns, while the record's type keeps the
  // "drop_" prefix.
  EXPECT_EQ(conns["drop_conns"]["rtc_relay"]["type"], "drop_rtc_relay");
  EXPECT_EQ(conns["drop_conns"]["rtc_relay"]["edge_times"], 1);
  EXPECT_FALSE(conns["conns"].contains("local"));

  ASSERT_EQ(sent.count("sundrel:application:operations"), 1u) << "the operations go with the report";
  const json& ops = sent["sundrel:application:operations"]["operations"];
  ASSERT_EQ(ops.size(), 2u) << ops.dump();
  // DELETE was sent last but is listed first, so the entries do not follow the order of the
  // requests.
  EXPECT_EQ(ops[0]["api_id"], "/v2/drives/{id}");
  EXPECT_EQ(ops[0]["method"], "DELETE");
  EXPECT_EQ(ops[0]["status_code"], 404);
  EXPECT_EQ(ops[1]["method"], "GET");
  EXPECT_EQ(ops[1]["request_count"], 2);
  EXPECT_EQ(ops[1]["latency"]["50"], 2);

  EXPECT_EQ(db_->MustQueryRow("SELECT count(*) FROM connections").Get<std::int64_t>(0), 0)
      << "the accepted report's connections are removed";

  // Nothing new: the next report has no connections and sends no operations.
  const std::size_t before = Traces().size();
  reporter.Run();
  const auto traces = Traces();
  // The first run emptied the collector, so there is no operations trace this time, while the
  // report and the features are sent again.
  ASSERT_EQ(traces.size(), before + 2) << "report and features only";
  // Both groups are present as empty objects when there are no records.
  EXPECT_EQ(Payload(traces[before])["connections"], json::parse(R"({"conns":{},"drop_conns":{}})"));
}

TEST_F(StatisticsReportTest, AReportNotAcceptedKeepsTheConnectionsForTheNext) {
  Start("anonymous");
  // Set before the run, so that the upload of the report is answered with a 500.
  stand_in_.SetHttpReply(sundrel::platform::ncore::kTraces, {500, ""});
  ConnectionRecorder recorder(log_.Logger(), db_);
  recorder.Count({.connection_type = "local", .client = "firefox"});
  recorder.Store();
  Reporter(log_.Logger(), manager_, db_).Run();
  // Run returns normally even though the upload failed, and the row is still in the table because
  // removal waits for an accepted report.
  EXPECT_EQ(db_->MustQueryRow("SELECT count(*) FROM connections").Get<std::int64_t>(0), 1);
}

}  // namespace
}  // namespace sundrel::analytics

#pragma once

// The client connections of the analytics report: every request a client
// makes (the console's own services aside) counted by the kind of its
// connection and its browser, with the bytes it sent and received, kept in
// memory and written to the table `connections` as one record per kind and
// collection period by a task of its own, so that the request path never
// waits for the database.
//
//   auto rec = std::make_shared<analytics::ConnectionRecorder>(logger, db, settings);
//   router.Use(analytics::ConnectionTrace(rec).middleware);
//   rec->Start();
//   ...
//   rec->Stop();  // writes what was counted since the last period
//
// The table keeps at most `record_limit` rows, the newest; the report
// carries them and removes those it carried once it was accepted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/analytics/operations.h"
#include "internal/model/analytics.h"
#include "internal/model/setting.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::analytics {

inline constexpr std::string_view kConnectionMiddleware = "analytics.connection";
// The header the console's proxy names the connection kind in.
inline constexpr std::string_view kConnectionTypeHeader = "X-QX-Connection-Type";

// Section "analytics": "connectionFlushSeconds" (how often the counts are
// written, 60 when absent or not positive) and "connectionRecordLimit" (rows
// the table keeps, 2000 when absent or not positive).
struct ConnectionSettings {
  std::chrono::seconds flush_interval{60};
  std::int64_t record_limit = 2000;
};
ConnectionSettings ReadConnectionSettings(const nlohmann::json& section);

// One request as the connection count sees it.
struct ConnectionSample {
  std::string_view connection_type;  // the header's value, as sent
  std::string_view client;           // httpext's client name
  std::uint64_t request_size = 0;    // body bytes received
  std::uint64_t response_size = 0;   // body bytes sent
  bool dropped = false;              // the client went before the answer was out
};

// The kind a sample counts under: one of "rtc_relay", "rtc_nat",
// "rtc_direct", "direct", "local" (any case), else "unknown"; a dropped
// request "drop_" and that kind. The kinds have no dropped local connection:
// a local request whose client went counts as a local connection.
std::string ConnectionKind(std::string_view connection_type, bool dropped);

class ConnectionRecorder {
 public:
  ConnectionRecorder(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                     ConnectionSettings settings = {});
  // Stops the task and writes what is left.
  ~ConnectionRecorder();
  ConnectionRecorder(const ConnectionRecorder&) = delete;
  ConnectionRecorder& operator=(const ConnectionRecorder&) = delete;

  // Counts one request; never blocks on the database.
  void Count(const ConnectionSample& sample);
  // Writes the counts of the period now ending (one row per kind seen) and
  // trims the table to its limit. A failed write is logged and its counts
  // are lost. Called by the task; callable directly.
  void Store();
  // The task that stores every flush interval; Stop ends it after a last
  // Store. Both run once.
  void Start();
  void Stop();

  const ConnectionSettings& Settings() const { return settings_; }

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  ConnectionSettings settings_;
  std::mutex mu_;
  std::map<std::string, model::ConnectionRecord, std::less<>> counts_;
  std::mutex store_mu_;  // one Store at a time
  bool stopped_ = false;
  vask::workers::TaskGroup task_;  // last: joined first
};

// The middleware "analytics.connection": counts each request it serves in
// `recorder`, except those of the console's own services (the identity
// directory client and the console core, by their user agents). The request
// and the answer pass unchanged.
NamedMiddleware ConnectionTrace(std::shared_ptr<ConnectionRecorder> recorder);

// The stored records summed by kind for the report: the connection kinds in
// `conns`, the "drop_" kinds in `drop_conns` under their kind, each with the
// newest record's time. `newest` is that of the newest record (none when
// the table is empty). Rows that do not decode are left out.
struct StoredConnections {
  model::ReportConnections report;
  std::optional<std::string> newest;  // as PostgreSQL writes a timestamptz
};
StoredConnections ReadStoredConnections(vask::database::Executor& ex);
// Removes the records up to and including `newest`, those a report carried.
void DeleteStoredConnections(vask::database::Executor& ex, const std::string& newest);

}  // namespace sundrel::analytics

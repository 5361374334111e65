#pragma once

// The cloud storage adoption routes and the answers of cloud storage access
// failures.
//
// A local process on the console tells the program that the family's cloud
// storage adopted the console, dropped it, or how far the migration of the
// console's data has come; the front end and the public server read the
// state back:
//
//   auto ncs = std::make_shared<ncsapi::NCSAPIHandler>(ncsapi::Deps{.log = log, .db = db});
//   router.GET("/v1/ncs/status", [ncs](Context& c) { ncs->GetStatus(c); });
//
// The adoption flag lives in table ncs_state; the migration status lives in
// memory and reads "none" after every start.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::ncsapi {

using Clock = std::chrono::system_clock;

// What an access failure of the cloud storage answers.
struct AccessState {
  int status = 0;
  std::string code;
  std::map<std::string, std::string> metadata;  // extra keys beside "code"
};

// The subscription-expired failure of the cloud storage with the dates the
// cloud sent (each may be absent). It is also the plain subscription-expired
// value and stays recognisable with its dates through any wrapping.
vask::errors::Error SubscriptionExpiredError(std::optional<std::string> expired_at,
                                             std::optional<std::string> data_will_be_deleted_at);

// The answer of a cloud storage access failure (no subscription, expired
// subscription, quota exceeded, suspended device) anywhere in e's chain;
// none for any other error.
std::optional<AccessState> NCSAccessStateRender(const std::exception& e);

// The in-memory migration status. While the hold lasts it reads "started".
class MigrationStore {
 public:
  std::string Effective(Clock::time_point now) const;
  // Replaces status and hold unless the status is the stored one; returns
  // the previous status and whether anything changed.
  std::pair<std::string, bool> Set(const std::string& status, std::optional<Clock::time_point> hold_until);
  void Reset(const std::string& status, std::optional<Clock::time_point> hold_until);

 private:
  mutable std::shared_mutex mu_;
  std::string status_ = "none";
  std::optional<Clock::time_point> hold_until_;
};

// How long after "migrated" or an unadoption the status still reads
// "started".
inline constexpr std::chrono::seconds kMigrationHold{60};

struct Deps {
  vask::logger::Logger log;
  std::shared_ptr<vask::database::DB> db;
  // The current time; none: the system clock.
  std::function<Clock::time_point()> now;
};

// The adoption flag; a read failure is logged and counts as not adopted.
bool IsNCSAdopted(vask::database::Executor& db, const vask::logger::Logger& log);

class NCSAPIHandler {
 public:
  explicit NCSAPIHandler(Deps deps);

  void GetStatus(vask::http::router::Context& c);
  void Adopt(vask::http::router::Context& c);
  void Unadopt(vask::http::router::Context& c);
  void SetMigration(vask::http::router::Context& c);

  MigrationStore& Migration() { return migration_; }

 private:
  Clock::time_point Now() const;
  // Only a process on the console that connects directly without a console
  // user passes; everyone else gets 403 and false.
  bool CheckLocalCaller(vask::http::router::Context& c) const;
  void SetAdopted(vask::http::router::Context& c, bool adopted);

  Deps d_;
  MigrationStore migration_;
};

}  // namespace sundrel::api::ncsapi

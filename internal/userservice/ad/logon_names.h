#pragma once

// The AD logon names (sAMAccountName) of the console's users, kept in the
// users table's `ad_logon_name`.
//
//   auto r = SyncADAndDBUser(ctx, logger, *db, names_from_ad);
//   if (!r.updated.empty() || !r.removed.empty()) username_map->Update();

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/model/uuid/uuid.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace sundrel::userservice::ad {

// The wait before each retry of the name writes (vask/retry): the first
// wait about a second, each next one 1.5 times the previous with a random
// spread of +/- 50 %, at most a minute, at most `retries` retries; the wait
// that would end later than `budget` after the first attempt is cut short
// at that point.
struct Backoff : vask::retry::Policy {
  Backoff() : Backoff(3) {}
  explicit Backoff(int retries)
      : vask::retry::Policy{.initial = std::chrono::seconds(1), .max_retries = retries, .cap_pause = true} {}
  std::chrono::milliseconds budget{15000};
};

// Runs attempt until it returns true, waiting by `backoff` between two
// attempts; false when every attempt failed or the context ended.
bool RetryWithBackoff(const vask::ctx::Context& ctx, const Backoff& backoff, const std::function<bool()>& attempt);

struct SyncResult {
  std::map<model::Uuid, std::string> updated;  // user id -> the logon name written
  std::set<model::Uuid> removed;               // users whose logon name was cleared
  std::optional<vask::errors::Error> error;    // every failure, one per line
};

// Brings the table in line with `names` (user id -> logon name from AD):
// each name that differs is written (retried while its user's row is
// missing), each stored name that AD no longer gives is cleared. A failed
// read of the stored names is the whole result's error.
SyncResult SyncADAndDBUser(const vask::ctx::Context& ctx, const vask::logger::Logger& logger,
                           vask::database::Executor& db, const std::map<model::Uuid, std::string>& names,
                           const Backoff& backoff = {});

}  // namespace sundrel::userservice::ad

/*
 * Brings the AD logon names stored in the users table in line with a given map. It reads the
 * stored names, works out which to write and which to clear, writes with retries while user rows
 * are still absent, then clears the stale ones. Failures for single users are gathered into one
 * error, so the result can hold both an error and the changes that did succeed.
 */
#include "internal/userservice/ad/logon_names.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace sundrel::userservice::ad {

namespace {

// Waits d or until the context ends; false when it ended.
bool Wait(const vask::ctx::Context& ctx, std::chrono::milliseconds d) {
  // Nobody else shares this mutex or notifies; they exist only because the wait needs them, and it
  // ends by timeout or stop request.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = ctx.StopToken();
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// The first attempt is made even if the context has already ended. It gives up when the delays run
// out, the budget is spent or the context ends.
bool RetryWithBackoff(const vask::ctx::Context& ctx, const Backoff& backoff, const std::function<bool()>& attempt) {
  vask::retry::Backoff waits(backoff);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (attempt()) return true;
    const auto d = waits.Next();
    if (!d) return false;
    const auto left = backoff.budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started);
    if (left <= std::chrono::milliseconds(0)) return false;
    // The delay is cut to the budget left: with 10 s of budget, 9 s gone and a delay of 4 s, it
    // waits 1 s and tries one last time.
    if (!Wait(ctx, std::min(*d, left))) return false;
  }
}

SyncResult SyncADAndDBUser(const vask::ctx::Context& ctx, const vask::logger::Logger& logger,
                           vask::database::Executor& db, const std::map<model::Uuid, std::string>& names,
                           const Backoff& backoff) {
  SyncResult result;
  std::map<model::Uuid, std::string> stored;
  try {
    for (const auto& row :
         db.Query("SELECT id, ad_logon_name FROM users WHERE ad_logon_name IS NOT NULL AND ad_logon_name <> ''")) {
      stored[row.Get<model::Uuid>(0)] = row.Get<std::string>(1);
    }
  } catch (const std::exception& e) {
    result.error = vask::errors::Error("get users from db", e);
    return result;
  }

  // Starts from all wanted names and strikes those already stored with the same value, so
  // unchanged users cause no write.
  auto to_add = names;
  std::set<model::Uuid> to_remove;
  for (const auto& [id, name] : stored) {
    const auto it = to_add.find(id);
    if (it == to_add.end()) {
      to_remove.insert(id);
    } else if (it->second == name) {
      to_add.erase(it);
    }
  }

  std::vector<std::string> errors;
  // to_add is the work list shared by the attempts. A written user leaves it, and so does one
  // whose update threw, which is reported and not retried. Users whose update matched no row stay
  // for the next round.
  RetryWithBackoff(ctx, backoff, [&] {
    for (auto it = to_add.begin(); it != to_add.end();) {
      try {
        if (db.Exec("UPDATE users SET ad_logon_name = $1 WHERE id = $2", {it->second, it->first.String()}) == 0) {
          ++it;  // the row may be there on the next attempt
          continue;
        }
        result.updated[it->first] = it->second;
      } catch (const std::exception& e) {
        errors.push_back(fmt::format("update AD logon name for user id {}: {}", it->first.String(), e.what()));
      }
      it = to_add.erase(it);
    }
    return to_add.empty();
  });

  for (const auto& id : to_remove) {
    try {
      // The load query skips empty names, so a cleared user is not picked up again on the next
      // run.
      db.Exec("UPDATE users SET ad_logon_name = '' WHERE id = $1", {id.String()});
      result.removed.insert(id);
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("remove AD logon name for user id {}: {}", id.String(), e.what()));
    }
  }
  // What is still in to_add matched no row in any attempt.
  for (const auto& [id, name] : to_add) errors.push_back(fmt::format("update logon name: user id {} not found", id.String()));

  if (!result.updated.empty()) logger.Infof("added/updated {} user logon names", result.updated.size());
  if (!result.removed.empty()) logger.Infof("removed {} user logon names", result.removed.size());
  if (!errors.empty()) {
    std::string text;
    for (const auto& e : errors) text += (text.empty() ? "" : "\n") + e;
    result.error = vask::errors::Error(vask::errors::Kind::kInternal, text);
  }
  return result;
}

}  // namespace sundrel::userservice::ad

#pragma once

// Support data collected on request: one zip per request under a key, in the
// program's own support folder, for the console's managers to hand to
// support.
//
//   instantsupport::Manager support(ReadSettings(section), {.log = log, .log_folder = "/var/log/sundrel",
//                                   .config = whole_config, .sources = {{"status", status_json}}});
//   std::string key = support.Collect();   // runs in the background
//   support.List();                        // key, creation time, size, state
//   support.Delete(key);
//
// A collection holds the program's newest logs (each line redacted by key as
// the logger redacts what it logs, and every secret value of the
// configuration taken out wherever it appears), the configuration with the
// values of its sensitive keys replaced at any depth, and one JSON document
// per source (versions, console status, pools, services).
//
// One collection runs at a time: a request while one runs gets the running
// key and starts nothing. Past the bounds on count and total size the oldest
// issues are removed once a collection is done (the newest always stays).
//
// The folder is opened for each operation, created 0700 when missing, and
// refused when it is a symbolic link or belongs to another user; every entry
// is opened beneath that folder's handle. Names in the folder: "<key>.zip"
// (ready) and "<key>.failed" (the error's text); the running collection is
// written under the archive jobs' temporary name and renamed when complete.
//
// Errors are vask::errors::Error: a malformed key is kind invalid, a key
// naming no issue kind not found, deleting the running collection kind
// conflict, a refused folder kind forbidden.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::instantsupport {

// Section "instantSupport". A section left out runs on these.
struct Settings {
  std::string dir = "/volume1/.srv/.sundrel/support";
  // Issues kept, and their total size in bytes, before the oldest go.
  std::int64_t max_issues = 5;
  std::int64_t max_total_bytes = std::int64_t{512} << 20;
  // How much of the newest logs one collection takes.
  std::int64_t max_log_bytes = std::int64_t{32} << 20;
};
// Keys "dir", "maxIssues", "maxTotalBytes", "maxLogBytes"; throws
// vask::errors::Error (kind invalid) for a value of the wrong type or out of
// range.
Settings ReadSettings(const nlohmann::json& section);

inline constexpr std::string_view kStateCollecting = "collecting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateFailed = "failed";

struct Issue {
  std::string key;
  std::chrono::system_clock::time_point created_at;
  std::int64_t size = 0;  // bytes of the archive (so far, while collecting)
  std::string state;      // kStateCollecting, kStateReady or kStateFailed
  std::string error;      // why it failed
};

// {"key", "createdAt" (RFC 3339 in UTC, to the millisecond), "size", "state"}, plus "error" for a
// failed one.
nlohmann::json ToJSON(const Issue& issue);

// One document of a collection, written as "<name>.json". A throw is
// written in its place as {"error": "<text>"}.
struct Source {
  std::string name;
  std::function<nlohmann::json()> read;
};

struct Deps {
  vask::logger::Logger log;
  // The program's log folder (section "log", key "folder"); empty: no logs.
  std::string log_folder;
  // The whole configuration, read when a collection starts; empty: none.
  std::function<nlohmann::json()> config;
  std::vector<Source> sources;
  // Told of each collection that became ready, after the bounds were
  // applied; a throw is logged.
  std::function<void(const Issue&)> on_ready;
  // Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class Manager {
 public:
  Manager(Settings settings, Deps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a collection and returns its key, or the key of the one running.
  std::string Collect();
  // Every issue of the folder, newest first.
  std::vector<Issue> List() const;
  void Delete(std::string_view key);
  // Stops a running collection (it ends failed) and waits for it; later
  // requests are refused (kind unavailable).
  void Stop();

  const Settings& Config() const { return settings_; }

 private:
  struct Work;
  void Run(std::stop_token stop, std::string key, Work& work);
  // Removes the oldest issues past the bounds, never `keep`; a failure is
  // logged.
  void Prune(int folder, const std::string& keep) const;
  void PruneOrThrow(int folder, const std::string& keep) const;
  std::chrono::system_clock::time_point Now() const;

  const Settings settings_;
  const Deps deps_;
  mutable std::mutex mu_;
  std::string running_;  // the key being collected, or empty
  std::atomic<std::int64_t> written_{0};  // of the running one
  bool stopped_ = false;
  // One collection runs at a time (running_); the one before may still be
  // telling the administrators.
  vask::workers::TaskGroup tasks_;  // last: joined first
};

}  // namespace sundrel::instantsupport

/*
 * Asks the daemon how much snapshot space drives take, and builds and reads the names used for
 * deferred deletion. Both the single and the bulk lookups go through one retry loop. The bulk ones
 * first group the drives by pool, send one request for each pool, and match the replies back to
 * names by position. The name functions are a pair: the parser relies on the underscore layout
 * that the builder writes.
 */
#include "internal/zdc/snapshot/snapshot.h"

#include <thread>

#include "client/daemon.h"
#include "internal/model/drivepath/path.h"
#include "internal/zdpath/drive_path.h"
#include "vask/errors/error.h"

namespace sundrel::zdc::snapshot {

namespace {

std::vector<client::SnapshotCoverage> CoverageWithRetry(client::Daemon& zdc, const std::vector<std::string>& paths,
                                                           const RetryPolicy& retry) {
  // The backoff is created anew for each call, so every pool gets its full number of retries.
  vask::retry::Backoff backoff(retry);
  for (;;) {
    try {
      return zdc.DriveSnapshotCoverageGet(paths);
    } catch (const std::exception&) {
      auto pause = backoff.Next();
      // An empty pause means the retries are used up. The bare throw passes on the last attempt's
      // exception with its type intact.
      if (!pause) throw;
      std::this_thread::sleep_for(*pause);
    }
  }
}

model::SnapshotStorageInfo Single(client::Daemon& zdc, const std::string& path, const RetryPolicy& retry) {
  auto reply = CoverageWithRetry(zdc, {path}, retry);
  if (reply.empty()) throw vask::errors::NotFound("missing target coverage info");
  return {reply[0].protected_space_bytes, reply[0].unprotected_space_bytes};
}

// `path_of` maps a name to its drive path, and may throw or return null for a name without one. A
// name given twice is asked for twice but fills a single entry in the result.
template <class PathOf>
std::map<std::string, model::SnapshotStorageInfo> ByPool(client::Daemon& zdc, const std::vector<std::string>& names,
                                                        PathOf path_of, const RetryPolicy& retry) {
  struct Pool {
    std::vector<std::string> paths, names;
  };
  std::map<std::string, Pool> pools;
  for (const auto& name : names) {
    zdpath::DrivePathPtr dp;
    try {
      dp = path_of(name);
    } catch (const std::exception&) {
      continue;  // no drive path: left out
    }
    if (!dp) continue;
    // One service folder per pool: its path stands for the pool.
    auto& pool = pools[dp->ServicePath()->String()];
    // Both lists grow together, so index i means the same drive in each. The reply is matched to
    // names by that index.
    pool.paths.push_back(dp->String());
    pool.names.push_back(name);
  }
  std::map<std::string, model::SnapshotStorageInfo> out;
  for (const auto& [pool_id, pool] : pools) {
    // An exception here leaves the function, so results already gathered from other pools are
    // dropped.
    auto reply = CoverageWithRetry(zdc, pool.paths, retry);
    // Bounded by both sizes: a short reply leaves the last names out, and surplus entries are
    // ignored.
    for (std::size_t i = 0; i < reply.size() && i < pool.names.size(); ++i) {
      out[pool.names[i]] = {reply[i].protected_space_bytes, reply[i].unprotected_space_bytes};
    }
  }
  return out;
}

}  // namespace

model::SnapshotStorageInfo GetDriveSingleSnapshotStorageInfo(client::Daemon& zdc, const std::string& snapshot_path,
                                                            const RetryPolicy& retry) {
  return Single(zdc, snapshot_path, retry);
}

model::SnapshotStorageInfo GetPersonalDriveStorageInfo(client::Daemon& zdc, const zdpath::ServicePaths& paths,
                                                      const std::string& username, const RetryPolicy& retry) {
  return Single(zdc, model::drivepath::GetMyDriveDir(paths, username), retry);
}

std::map<std::string, model::SnapshotStorageInfo> GetPersonalDrivesStorageInfo(
    client::Daemon& zdc, const zdpath::ServicePaths& paths, const std::vector<std::string>& usernames,
    const RetryPolicy& retry) {
  return ByPool(
      zdc, usernames, [&paths](const std::string& n) { return zdpath::NewPersonalDrivePathByName(paths, n); }, retry);
}

std::map<std::string, model::SnapshotStorageInfo> GetSharedDrivesStorageInfo(
    client::Daemon& zdc, const zdpath::ServicePaths& paths, const std::vector<std::string>& drive_names,
    const RetryPolicy& retry) {
  return ByPool(
      zdc, drive_names, [&paths](const std::string& n) { return zdpath::NewSharedDrivePathByName(paths, n); }, retry);
}

std::string DeferredDeletionName(bool prioritized, bool personal, const model::Uuid& drive_id) {
  if (drive_id.IsNil()) return "";
  std::string kind = prioritized ? "p_" : "";
  kind += personal ? "user" : "sd";
  // The fresh random id gives the same drive a different name each time, so repeated deletions do
  // not collide.
  return kind + "_" + drive_id.String() + "_" + model::Uuid::NewRandom().String();
}

// Splits at the first three underscores at most, so the last part keeps any further ones:
// "p_sd_<id>_a_b" becomes "p", "sd", the id and "a_b".
std::optional<ParsedDeferredDeletionName> ParseDeferredDeletionName(std::string_view name) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    auto at = name.find('_');
    if (at == std::string_view::npos) break;
    parts.push_back(name.substr(0, at));
    name.remove_prefix(at + 1);
  }
  parts.push_back(name);
  ParsedDeferredDeletionName out;
  // The number of parts alone marks a prioritized name. Dropping the first part brings both forms
  // to the same layout, with the kind at 0 and the drive id at 1.
  if (parts.size() == 4) {
    out.prioritized = true;
    parts.erase(parts.begin());
  } else if (parts.size() != 3) {
    return std::nullopt;
  }
  auto id = model::Uuid::Parse(parts[1]);
  if (!id) return std::nullopt;
  out.drive_id = *id;
  // Any kind other than "user" is read as not personal.
  out.personal = parts[0] == "user";
  return out;
}

}  // namespace sundrel::zdc::snapshot

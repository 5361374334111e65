/*
 * Removes what remote backups leave behind: rclone configs, old run records and export log
 * folders. CleanManager sorts configs by their name alone and checks those of tasks against the
 * task table, then thins out the run records in SQL. Export logs go through a housekeeper instead,
 * which first collects items to keep and to remove and deletes them through a separate function.
 * Both sides spare the newest run of a task, so its record and its log stay available. Cleaning
 * errors in CleanManager are logged and not thrown.
 */
#include "internal/remotebackup/cleanup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/combined_error.h"
#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace fs = std::filesystem;
namespace hk = cleanup::housekeeper;

namespace {

constexpr std::string_view kTaskPrefix = "task-";
constexpr std::string_view kTempPrefix = "tmp-";
constexpr std::string_view kRsyncTempPrefix = "rsync-tmp-";

// Anchored at both ends, with the seconds and the nonce as groups. It is compiled once, on first
// use, and shared by the classifier and the parser so that they agree on the format.
const std::regex& TempExpression() {
  static const std::regex re(fmt::format("^{}([0-9]+)-([0-9a-f]+)$", kTempPrefix));
  return re;
}

// A zero or negative setting means no deadline; the context is then passed on as it came.
Ctx Bounded(const Ctx& ctx, std::chrono::nanoseconds t) {
  return t.count() > 0 ? ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(t)) : ctx;
}

}  // namespace

// The result decides what CleanRcloneConfigs does, and Other means removal. "task-" followed by a
// valid UUID is static, while "task-abc" is Other; "tmp-1700000000-0a1b2c3d" is temporary, while
// "tmp-abc" is Other. A new kind of config name must be added here, or its configs are deleted at
// the next cleanup.
int GetConfigLifetime(std::string_view name) {
  if (name.starts_with(kTaskPrefix)) {
    return model::Uuid::Parse(name.substr(kTaskPrefix.size())) ? kConfigLifetimeStatic : kConfigLifetimeOther;
  }
  const std::string text(name);
  if (std::regex_match(text, TempExpression()) || name.starts_with(kRsyncTempPrefix)) return kConfigLifetimeTemp;
  return kConfigLifetimeOther;
}

// Seconds 1700000000 with the nonce bytes 0a 1b 2c 3d give "tmp-1700000000-0a1b2c3d". Two digits
// per byte keep the leading zeros, without which the parser could not split the text into bytes.
std::string TempConfigName::String() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return fmt::format("{}{}-{:02x}{:02x}{:02x}{:02x}", kTempPrefix, secs, nonce[0], nonce[1], nonce[2], nonce[3]);
}

TempConfigName GenTempConfigName() {
  TempConfigName n;
  // Cut to whole seconds because the name stores no more, so parsing the name gives this same time
  // back.
  n.time = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // A short read counts as a failure too, so a nonce is never partly filled.
  if (::getrandom(n.nonce.data(), n.nonce.size(), 0) != static_cast<ssize_t>(n.nonce.size())) {
    throw errs::Internal("read random err");
  }
  return n;
}

std::pair<std::chrono::system_clock::time_point, std::vector<std::uint8_t>> ParseTempConfigName(std::string_view name) {
  const std::string text(name);
  std::smatch m;
  if (!std::regex_match(text, m, TempExpression()) || m.size() != 3) throw errs::Invalid("not a temp config name");
  const std::string secs_text = m[1].str(), hex = m[2].str();
  std::int64_t secs = 0;
  const auto r = std::from_chars(secs_text.data(), secs_text.data() + secs_text.size(), secs);
  // The expression admits digits only but not how many, so a number too large for 64 bits is
  // caught here.
  if (r.ec != std::errc() || r.ptr != secs_text.data() + secs_text.size()) {
    throw errs::Invalid(fmt::format("parse time: {} out of range", secs_text));
  }
  // Seconds the clock cannot hold are out of range too.
  if (secs > std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count()) {
    throw errs::Invalid(fmt::format("parse time: {} out of range", secs_text));
  }
  // The expression accepts any number of hex digits, so pairs have to be checked separately.
  if (hex.size() % 2 != 0) throw errs::Invalid("parse nonce: odd length hex string");
  std::vector<std::uint8_t> nonce;
  // At most four bytes are kept: "0a1b2c3d4e" gives 0a 1b 2c 3d, and "0a" gives a single byte.
  for (std::size_t i = 0; i < hex.size() && nonce.size() < 4; i += 2) {
    nonce.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return {std::chrono::system_clock::time_point(std::chrono::seconds(secs)), nonce};
}

// A key that is absent or null keeps the default of CleanSettings. A plain number is refused
// because it has no unit, and the error names the key so the setting can be found.
CleanSettings CleanSettingsFrom(const nlohmann::json& clean) {
  CleanSettings s;
  auto read = [&](const char* key, std::chrono::nanoseconds& out) {
    const auto it = clean.find(key);
    if (it == clean.end() || it->is_null()) return;
    if (!it->is_string()) {
      throw errs::Invalid(fmt::format("remoteBackup.clean.{}: a duration text such as \"2160h\" is required, not {}",
                                      key, it->dump()));
    }
    try {
      out = vask::timeutil::ParseDuration(it->get<std::string>());
    } catch (const std::exception& e) {
      throw errs::Invalid(fmt::format("remoteBackup.clean.{}: {}", key, e.what()));
    }
  };
  read("rcloneOperationTimeout", s.rclone_op_timeout);
  read("tempConfigLifetime", s.temp_config_lifetime);
  read("taskRunMaxHistory", s.task_run_max_history);
  return s;
}

CleanManager::CleanManager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db,
                           std::shared_ptr<rclone::RcloneClient> rclone, CleanSettings settings)
    : log_(std::move(log)), db_(std::move(db)), rclone_(std::move(rclone)), settings_(settings) {}

// Each step catches its own errors, so a failure with the configs does not keep the run records
// from being cleaned.
void CleanManager::Cleanup() {
  log_.Infof("cleaning up remote backup artifacts");
  CleanRcloneConfigs(vask::ctx::Background());
  CleanTaskRuns(vask::ctx::Background());
}

// Gathers all names to delete before deleting any. If the tasks or the configs cannot be read, it
// stops with nothing removed.
void CleanManager::CleanRcloneConfigs(const Ctx& ctx) {
  std::set<std::string> task_remotes;
  try {
    for (const auto& row : db_->Query("SELECT id::text FROM remote_backup_tasks")) {
      task_remotes.insert(std::string(kTaskPrefix) + row.Get<std::string>(0));
    }
  } catch (const std::exception& e) {
    log_.Errorf("failed to get remote backup tasks: {}", e.what());
    // Going on with an incomplete set would make the remotes of live tasks look like orphans.
    return;
  }
  std::map<std::string, rclone::RawConfig> all;
  try {
    try {
      all = rclone_->GetAllConfigs(Bounded(ctx, settings_.rclone_op_timeout));
    } catch (const std::exception& e) {
      // Converted in an inner block so that the outer handler logs the parsed error, whichever way
      // the call failed.
      throw ParseRcloneError(e);
    }
  } catch (const std::exception& e) {
    log_.Errorf("failed to get rclone configs: {}", e.what());
    return;
  }
  std::vector<std::string> unknown, temp, stale_static;
  // now_ replaces the clock when it is set. One reading serves the whole pass, so all names are
  // judged against the same moment.
  const auto now = now_ ? now_() : Clock::now();
  for (const auto& [name, cfg] : all) {
    switch (GetConfigLifetime(name)) {
      case kConfigLifetimeStatic:
        // Without any task record nothing tells an orphan from a live remote.
        if (!task_remotes.empty()) {
          // Any textual form of the id names the task.
          const std::string id = model::Uuid::Parse(name.substr(kTaskPrefix.size()))->String();
          if (!task_remotes.contains(std::string(kTaskPrefix) + id)) stale_static.push_back(name);
        }
        break;
      case kConfigLifetimeTemp:
        try {
          const auto created = ParseTempConfigName(name).first;
          // Strictly older: a config exactly as old as the lifetime stays, and so does one whose
          // time lies in the future.
          if (now - created > settings_.temp_config_lifetime) temp.push_back(name);
        } catch (const std::exception& e) {
          log_.Warnf("bad temp config name: {}", e.what());
          // A name whose time cannot be read has no age to compare, so it goes with the expired
          // ones.
          temp.push_back(name);
        }
        break;
      default: unknown.push_back(name);
    }
  }
  // Failures are collected so that one config that cannot be deleted does not hold up the others.
  // They are logged together at the end.
  model::ErrorList failures;
  for (const auto* group : {&unknown, &temp, &stale_static}) {
    for (const auto& name : *group) {
      try {
        // The deadline is made anew for each call, so a long list does not use up the time of its
        // last entries.
        rclone_->DeleteConfig(Bounded(ctx, settings_.rclone_op_timeout), name);
      } catch (const std::exception& e) {
        failures.Add(ParseRcloneError(e));
      }
    }
  }
  if (!failures.Empty()) {
    log_.Errorf("failed to delete rclone configs: {}", model::CombinedError(failures.Errors()).what());
    return;
  }
  log_.Infof("finished cleaning rclone configs");
}

void CleanManager::CleanTaskRuns(const Ctx& ctx) {
  try {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(settings_.task_run_max_history).count();
    // A run goes when it is past the limit and its task has a newer one, so the latest run
    // survives at any age. With a limit of 90 days and runs 100 and 120 days old, only the older
    // is deleted. Age is measured by the database clock.
    db_->Query(ctx,
               "DELETE FROM remote_backup_task_runs r WHERE r.created_at <= now() - $1::bigint * interval '1 microsecond' "
               "AND EXISTS (SELECT 1 FROM remote_backup_task_runs n WHERE n.task_id = r.task_id AND n.created_at > r.created_at)",
               {static_cast<std::int64_t>(micros)});
  } catch (const std::exception& e) {
    log_.Errorf("failed to delete task runs: {}", e.what());
    return;
  }
  log_.Infof("finished cleaning task runs");
}

// Gives the size of a file, or the sum of the regular files below a folder. Links and other kinds
// of entries count as 0, and errors are not thrown, so a size may be too low but does not stop the
// collection.
std::int64_t ExportLogEntrySize(const std::string& path, const vask::logger::Logger& log) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) {
    log.Errorf("failed to stat file {}: {}", path, ec.message());
    return 0;
  }
  if (fs::is_regular_file(st)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
  }
  if (!fs::is_directory(st)) return 0;
  std::int64_t total = 0;
  // Not following links: a link below is counted as nothing.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code for each entry, so one unreadable file is passed over without ending
    // the walk.
    std::error_code e2;
    const auto s = it->symlink_status(e2);
    if (!e2 && fs::is_regular_file(s)) {
      const auto size = it->file_size(e2);
      if (!e2) total += static_cast<std::int64_t>(size);
    }
  }
  if (ec) log.Errorf("failed to calculate size of dir {}: {}", path, ec.message());
  // After a failed walk this is the sum up to that point.
  return total;
}

namespace {

// One collection of the export log folder.
class Collector {
 public:
  // Keeps a reference, so the dependencies must outlive the collector.
  explicit Collector(const ExportLogKeeperDeps& d) : d_(d) {}

  // Sorts the entries of the folder into kept and removed ones. Any failure to list the folder or
  // to query the runs throws, because a partial picture could put a needed log among those to
  // remove.
  void Collect(const std::set<std::string>& leave_alone) {
    d_.log.Infof("collecting retention data");
    std::error_code ec;
    // Links are resolved first, so the pool is found from the real location and the item paths are
    // real ones.
    const fs::path resolved = fs::canonical(d_.export_log_dir, ec);
    if (ec) throw errs::Newf(errs::Kind::kInternal, "eval remotebackup export log dir: {}", ec.message());
    try {
      pool_id_ = d_.pool_of(resolved.string());
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "parse service path");
    }
    std::vector<std::string> names;
    for (fs::directory_iterator it(resolved, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      // A name left alone lands in neither list, so the housekeeper does not see it at all.
      if (!leave_alone.contains(n)) names.push_back(std::move(n));
    }
    if (ec) throw errs::Newf(errs::Kind::kInternal, "read dir {}: {}", resolved.string(), ec.message());

    d_.log.Infof("validating remote backup export log files");
    std::vector<model::Uuid> newest;
    try {
      for (const auto& row : d_.db->Query(
               "SELECT l.id::text FROM (SELECT DISTINCT task_id FROM remote_backup_task_runs) t "
               "CROSS JOIN LATERAL (SELECT id FROM remote_backup_task_runs r WHERE r.task_id = t.task_id "
               "ORDER BY r.created_at DESC LIMIT 1) l")) {
        if (auto id = model::Uuid::Parse(row.Get<std::string>(0))) newest.push_back(*id);
      }
    } catch (const std::exception& e) {
      throw errs::Wrapf(e, "get latest task run");
    }
    // binary_search below needs the ids in order.
    std::sort(newest.begin(), newest.end());
    for (const auto& n : names) {
      const auto id = model::Uuid::Parse(n);
      hk::Item item{(resolved / n).string(), ExportLogEntrySize((resolved / n).string(), d_.log)};
      // Only the log of a task's newest run is kept. A name that is not a UUID belongs to no run
      // and is removed, as is the log of a run whose record is gone.
      if (id && std::binary_search(newest.begin(), newest.end(), *id)) keep_.push_back(std::move(item));
      else remove_.push_back(std::move(item));
    }
    d_.log.Infof("collected retention data successfully");
  }

  // Call it after Collect, which fills the pool id and both lists.
  std::map<std::string, hk::ItemMap> ItemMaps() const {
    d_.log.Infof("found {} records to be removed", remove_.size());
    return {{pool_id_, {{hk::kKept, keep_}, {hk::kRemove, remove_}}}};
  }

 private:
  const ExportLogKeeperDeps& d_;
  std::string pool_id_;
  std::vector<hk::Item> keep_, remove_;
};

}  // namespace

std::unique_ptr<hk::HouseKeeper> NewExportLogHouseKeeper(ExportLogKeeperDeps deps, std::vector<std::string> pool_ids) {
  // Shared with the collect function, which stays in use after this function has returned.
  auto d = std::make_shared<ExportLogKeeperDeps>(std::move(deps));
  auto collect = [d](const std::vector<std::string>&) {
    Collector c(*d);
    // The executor stays still for the whole collection: no run starts or
    // ends while its folder is judged.
    const std::set<std::string> running = d->freeze ? d->freeze() : std::set<std::string>{};
    // Unfreezes in its destructor, so the executor goes on even when Collect throws.
    struct Release {
      const ExportLogKeeperDeps& d;
      ~Release() {
        if (d.unfreeze) d.unfreeze();
      }
    } release{*d};
    c.Collect(running);
    return c.ItemMaps();
  };
  auto remove = [](const hk::Item& item) {
    std::error_code ec;
    // The item name is the full path from Collect. A path that no longer exists is not an error,
    // and a link is removed without touching its target.
    fs::remove_all(item.name, ec);
    if (ec) throw errs::Newf(errs::Kind::kInternal, "remove {}: {}", item.name, ec.message());
  };
  return hk::NewHouseKeeper("remote backup", std::move(pool_ids), collect, remove);
}

}  // namespace sundrel::remotebackup

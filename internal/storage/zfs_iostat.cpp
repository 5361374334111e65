/*
 * Keeps one reader thread per pool on a long-running iostat command and turns its report lines
 * into read and write rates for a callback. Start launches the readers and then a health loop,
 * which starts again those whose command has ended. mu_ guards the monitor map and the started
 * flag, while each reader reports its end through the atomic running flag without taking mu_.
 * Stopping therefore takes monitors out of the map under the lock and joins their threads outside
 * it.
 */
#include "internal/storage/zfs_iostat.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "internal/storage/firmware_tools.h"
#include "vask/ctx/sleep.h"

namespace sundrel::storage {

namespace {

// Accepts a field only if all of it is a number: "12.5" passes, "12K" fails because parsing stops
// at the "K". The copy gives strtod the terminating zero that a view lacks, and errno is cleared
// first because strtod doesn't reset it on success.
std::optional<double> Number(std::string_view field) {
  std::string text(field);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The empty check is needed on its own: for empty text the end pointer equals the end of the
  // text and would look like a full parse.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// The white-space separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into the line and are valid only as long as its text.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // False only after trailing white space, so no empty field is added at the end of a line.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::optional<std::pair<double, double>> ParseZfsIOStatLine(std::string_view line) {
  const auto fields = Fields(line);
  if (fields.size() < 7) return std::nullopt;
  // Counted from the end, so extra columns in front do no harm. A line "P1 10 20 3 4 2048 1024"
  // has 7 fields and gives 2.0 read and 1.0 write.
  auto read = Number(fields[fields.size() - 2]);
  auto write = Number(fields.back());
  if (!read || !write) return std::nullopt;
  return std::pair{*read / 1024, *write / 1024};
}

ZfsIOStatMonitor::ZfsIOStatMonitor(vask::logger::Logger logger, ZfsIOStatUpdate update,
                                   std::function<std::vector<std::string>()> pool_ids,
                                   std::chrono::nanoseconds health_interval)
    : logger_(logger.WithFields({{"component", "iostat"}})),
      update_(std::move(update)),
      pool_ids_(std::move(pool_ids)),
      health_interval_(health_interval) {}

ZfsIOStatMonitor::~ZfsIOStatMonitor() { Close(); }

void ZfsIOStatMonitor::Start() {
  logger_.Infof("starting ZFS iostat monitor manager");
  {
    std::unique_lock l(mu_);
    if (started_) return;
    // Set before the pools are started, because StartPoolMonitor refuses to work while it is
    // false. The lock is released first, as that method takes mu_ itself and the mutex isn't
    // recursive.
    started_ = true;
    cancel_.emplace();
  }
  if (pool_ids_) {
    for (const auto& id : pool_ids_()) {
      try {
        // One pool that can't be started is logged and the others still get their monitors.
        StartPoolMonitor(id);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to start monitor for pool {}: {}", id, e.what());
      }
    }
  }
  std::unique_lock l(mu_);
  health_ = std::jthread([this](std::stop_token s) { HealthLoop(std::move(s)); });
}

void ZfsIOStatMonitor::Close() {
  std::map<std::string, std::unique_ptr<Monitor>> monitors;
  std::jthread health;
  {
    std::unique_lock l(mu_);
    if (!started_) return;
    logger_.Infof("stopping ZFS iostat monitor manager");
    started_ = false;
    if (cancel_) cancel_->request_stop();
    // Emptying the map under the lock leaves the health loop nothing to restart while the manager
    // closes.
    monitors = std::move(monitors_);
    monitors_.clear();
    health = std::move(health_);
    for (auto& [id, m] : monitors) {
      logger_.Debugf("stopping monitor for pool {}", id);
      // All commands are told to stop before any is waited for, so they end side by side instead
      // of one after another.
      if (m->cancel) m->cancel->request_stop();
    }
  }
  // Joined without mu_, since HealthLoop may be waiting for that lock to finish its round.
  if (health.joinable()) {
    health.request_stop();
    health.join();
  }
  for (auto& [id, m] : monitors) Finish(*m);
}

// Must run before a Monitor is destroyed: the reader uses it by reference, and destroying a
// joinable std::thread ends the program. Asking for a stop twice, as Close does, has no effect.
void ZfsIOStatMonitor::Finish(Monitor& m) {
  if (m.cancel) m.cancel->request_stop();
  if (m.reader.joinable()) m.reader.join();
}

void ZfsIOStatMonitor::StartPoolMonitor(const std::string& pool_id) {
  std::unique_lock l(mu_);
  if (!started_) throw vask::errors::Unavailable("iostat monitor manager is not running");
  if (monitors_.count(pool_id)) {
    logger_.Debugf("pool {} already being monitored", pool_id);
    return;
  }
  // Held by pointer so that its address stays the same when it moves into the map; the reader
  // thread already refers to it by then.
  auto m = std::make_unique<Monitor>();
  m->pool_id = pool_id;
  StartMonitor(*m);
  monitors_[pool_id] = std::move(m);
  logger_.Infof("started iostat monitoring for ZFS pool {}", pool_id);
}

void ZfsIOStatMonitor::StopPoolMonitor(const std::string& pool_id) {
  std::unique_ptr<Monitor> m;
  {
    std::unique_lock l(mu_);
    auto it = monitors_.find(pool_id);
    if (it == monitors_.end()) return;
    m = std::move(it->second);
    // Once erased, the health loop can't restart this pool. The join follows outside the lock, so
    // a slow command end doesn't block the other pools.
    monitors_.erase(it);
    logger_.Infof("stopped iostat monitoring for pool {}", pool_id);
  }
  Finish(*m);
}

std::vector<std::string> ZfsIOStatMonitor::Monitored() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [id, m] : monitors_) out.push_back(id);
  return out;
}

int ZfsIOStatMonitor::Running() const {
  std::shared_lock l(mu_);
  int n = 0;
  // Can be lower than the number of monitored pools, as a monitor whose command ended stays in the
  // map until the health loop restarts it.
  for (const auto& [id, m] : monitors_) n += m->running.load() ? 1 : 0;
  return n;
}

// The caller holds mu_ for writing; the monitor's earlier reader has ended.
void ZfsIOStatMonitor::StartMonitor(Monitor& m) {
  if (m.running.exchange(true)) return;
  // A reader that has ended is still joinable, and assigning a new thread over it would end the
  // program. The wait is short, since clearing the running flag is the reader's last step.
  if (m.reader.joinable()) m.reader.join();
  // A new stop source for each start gives the command a context that no earlier stop request has
  // touched.
  m.cancel.emplace();
  const vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(m.cancel->get_token());
  m.reader = std::thread([this, &m, ctx] {
    const std::string pool = m.pool_id;
    // Lines are handled on the reader's thread, so update_ can be called for several pools at
    // once. It must not stop its own pool or close the manager, as the thread would then join
    // itself.
    CommandResult r = firmware::ZFSPoolIOStat(ctx, pool).Lines([&](std::string_view line) { ProcessLine(pool, line); });
    // After a requested stop the end is expected and nothing is logged; otherwise a command that
    // never started is told apart from one that ended.
    if (!ctx.Done()) {
      if (!r.started) {
        logger_.Errorf("failed to start monitor for pool {}: {}", pool, r.error ? r.error->what() : "");
      } else {
        logger_.Warnf("pool {} monitoring stopped unexpectedly", pool);
        if (r.error) logger_.Debugf("iostat command for pool {} exited with error: {}", pool, r.error->what());
      }
    }
    // Comes last because it hands the monitor back: from here on StartMonitor may join this thread
    // and replace it.
    m.running = false;
  });
}

void ZfsIOStatMonitor::HealthLoop(std::stop_token stop) {
  logger_.Debugf("starting iostat health check mechanism, interval={}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(health_interval_).count());
  // Rounding up keeps an interval below a millisecond from becoming 0 and the loop from spinning.
  // The first check comes one interval after the start.
  while (!vask::ctx::SleepOrStop(stop, std::chrono::ceil<std::chrono::milliseconds>(health_interval_))) {
    std::unique_lock l(mu_);
    int healthy = 0, down = 0;
    for (auto& [id, m] : monitors_) {
      if (m->running.load()) {
        ++healthy;
        continue;
      }
      ++down;
      logger_.Debugf("pool {} monitor is down, attempting restart", id);
      // Called with mu_ held for writing, so the monitor can't be removed from the map during the
      // restart.
      StartMonitor(*m);
      logger_.Infof("successfully restarted monitoring for pool {}", id);
    }
    if (down > 0) logger_.Infof("iostat health check completed: {} healthy, {} down", healthy, down);
  }
}

void ZfsIOStatMonitor::ProcessLine(const std::string& pool_id, std::string_view line) {
  auto rates = ParseZfsIOStatLine(line);
  if (!rates) {
    // Short lines, such as blank ones, are dropped silently; only a line with enough fields but no
    // readable rates is worth a log entry.
    if (Fields(line).size() >= 7) {
      logger_.Debugf("failed to parse iostat line for pool {}: {}", pool_id, line);
    }
    return;
  }
  if (update_) update_(pool_id, rates->first, rates->second);
  logger_.Debugf("updated iostat for pool {}: read={:.2f} KB/s, write={:.2f} KB/s", pool_id, rates->first,
                 rates->second);
}

}  // namespace sundrel::storage

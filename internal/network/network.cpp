/*
 * Turns the kernel's byte counters into a current throughput, tests addresses against the
 * console's IPv4 networks and passes network changes on to callbacks. A request to the monitor
 * notes its time, starts a sampler thread if none runs and polls until a sample is stored. The
 * sampler compares consecutive snapshots and stores the rates, until it is stopped, a read fails
 * or requests stay away too long. The two sides share the running flag, the last access time and
 * the latest sample, where a zero timestamp means there is none.
 */
#include "internal/network/network.h"

#include "internal/network/address.h"

#include "vask/files/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::network {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
using SteadyClock = std::chrono::steady_clock;

// Rates are divided by the elapsed time, so a tiny or zero span would inflate them without limit.
constexpr auto kMinElapsed = std::chrono::milliseconds(10);
// /proc/net/dev is a few lines per interface; the bound only guards against
// a wrong path.
constexpr std::size_t kMaxCounterFile = 4u << 20;

using vask::strings::ToLowerAscii;
using vask::timeutil::FormatDuration;

std::string FormatTime(std::chrono::system_clock::time_point t) {
  return vask::timeutil::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t), true);
}

std::string ReadSmallFile(const std::string& path) {
  return vask::files::ReadFileLimited(path, kMaxCounterFile);
}

}  // namespace

void to_json(nlohmann::json& j, const NetworkIOStat& s) {
  j = nlohmann::json{{"receiveKBPS", s.receive_kbps}, {"transmitKBPS", s.transmit_kbps}, {"timestamp", FormatTime(s.timestamp)}};
}

// Walks the text line by line, and a last line without a newline still counts. Lines without a
// colon are skipped, but a counter that does not parse, or exceeds 64 bits, fails the whole read:
// "eth0: 1 2 x" throws at the x.
Snapshot ReadProcNetDev(const std::string& path) {
  std::string data = ReadSmallFile(path);
  Snapshot snap;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + start, end - start);
    start = end + 1;
    if (++line_no <= 2) continue;  // two header lines
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    std::string_view rest = line.substr(colon + 1);
    std::vector<std::uint64_t> fields;
    while (!rest.empty()) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec != std::errc()) throw Error(Kind::kInternal, fmt::format("parse {}: bad counter line \"{}\"", path, line));
      fields.push_back(v);
      rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    }
    // Eight receive columns come before the transmit ones, so receive bytes are field 0 and
    // transmit bytes field 8; a shorter line has no transmit count to read.
    if (fields.size() < 9) throw Error(Kind::kInternal, fmt::format("parse {}: short counter line \"{}\"", path, line));
    snap[std::string(name)] = InterfaceStats{fields[0], fields[8]};
  }
  return snap;
}

// Matches prefixes of the lower-cased name, so "Docker_gwbridge" is excluded while "xlo" is not.
bool IsExcludedInterface(std::string_view name) {
  std::string lower = ToLowerAscii(name);
  for (std::string_view prefix : {"lo", "docker", "veth", "lag", "bond"}) {
    if (lower.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::pair<double, double> CalculateRates(const Snapshot& previous, const Snapshot& current,
                                         std::chrono::nanoseconds elapsed, const vask::logger::Logger& logger) {
  if (elapsed < kMinElapsed) {
    logger.Warnf("elapsed time {} too small, skipping entire sample", FormatDuration(elapsed));
    return {0, 0};
  }
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rx = 0, tx = 0;
  // Walks the earlier snapshot, so an interface that appears only in the later one adds nothing
  // until it has a baseline. Example: 0 to 4096 bytes in 2 s is 4096 / 2 / 1024 = 2 KiB per
  // second.
  for (const auto& [name, before] : previous) {
    auto it = current.find(name);
    if (it == current.end()) {
      logger.Warnf("interface {}: not found in current snapshot, skipping", name);
      continue;
    }
    const InterfaceStats& now = it->second;
    // The counters are unsigned, so subtracting after a reset would wrap to a huge number. If
    // either direction went down, both are left out for this interface.
    if (now.receive_bytes < before.receive_bytes || now.transmit_bytes < before.transmit_bytes) {
      logger.Warnf("interface {}: counter reset detected, skipping", name);
      continue;
    }
    rx += static_cast<double>(now.receive_bytes - before.receive_bytes) / seconds / 1024;
    tx += static_cast<double>(now.transmit_bytes - before.transmit_bytes) / seconds / 1024;
  }
  return {rx, tx};
}

Monitor::Monitor(vask::logger::Logger logger, MonitorOptions options)
    : logger_(logger.WithField("component", std::string("network-monitor"))), options_(std::move(options)) {
  // Sample calls the reader without checking it, so it has to be set here.
  if (!options_.reader) options_.reader = [] { return ReadProcNetDev(); };
}

Monitor::~Monitor() {
  std::lock_guard lock(sampler_mu_);
  // The stop request ends the sampler's timed wait at once. The join keeps the mutexes and options
  // alive until the thread has finished with them.
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
}

std::int64_t Monitor::NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

NetworkIOStat Monitor::GetLatestStats() {
  // Noted before the sampler may start; otherwise a fresh sampler could find the old access time
  // and end as idle.
  last_access_.store(NowTicks());
  auto deadline = SteadyClock::now() + options_.wait_timeout;
  for (;;) {
    // Checked on each pass, so a sampler that fails during the wait is started again until the
    // deadline.
    if (!running_.load()) StartSampler();
    {
      std::shared_lock lock(stats_mu_);
      if (latest_stat_.timestamp != std::chrono::system_clock::time_point{}) return latest_stat_;
    }
    auto now = SteadyClock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(options_.poll_interval, deadline - now));
  }
  throw Error(Kind::kTimeout, std::string(kErrStatsTimeout), std::string(kErrStatsTimeout));
}

void Monitor::StartSampler() {
  bool expected = false;
  // Of several callers arriving together, one flips the flag and starts the thread; the others go
  // back to polling.
  if (!running_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(sampler_mu_);
  // A finished sampler has already given up `running_`; joining it is quick.
  if (sampler_.joinable()) sampler_.join();
  sampler_ = std::jthread([this](std::stop_token stop) { Sample(stop); });
}

void Monitor::StoreStat(const NetworkIOStat& stat) {
  std::unique_lock lock(stats_mu_);
  latest_stat_ = stat;
}

void Monitor::Sample(std::stop_token stop) {
  auto snapshot = [this] {
    Snapshot raw;
    try {
      raw = options_.reader();
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "failed to get network io counters");
    }
    Snapshot kept;
    for (auto& [name, stats] : raw) {
      if (!IsExcludedInterface(name)) kept.emplace(name, stats);
    }
    return kept;
  };

  Snapshot previous;
  bool ok = true;
  try {
    previous = snapshot();
  } catch (const std::exception& e) {
    // A failed first read skips the loop but still reaches the clean-up at the end, which lets a
    // later request start anew.
    logger_.Errorf("failed to read initial network stats: {}", e.what());
    ok = false;
  }
  auto previous_time = SteadyClock::now();
  auto next_tick = previous_time + options_.sample_interval;
  while (ok) {
    {
      std::unique_lock lock(wake_mu_);
      // The predicate is always false, so the wait ends only at the tick or on a stop request, not
      // on a spurious wake-up.
      wake_.wait_until(lock, stop, next_tick, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // Counted from the planned tick, not from now, so the time spent reading does not add up as
    // drift. The rates use the measured time instead.
    next_tick += options_.sample_interval;
    auto idle = std::chrono::nanoseconds(NowTicks() - last_access_.load());
    if (idle > options_.idle_timeout) break;
    Snapshot current;
    try {
      current = snapshot();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to read network stats: {}", e.what());
      break;
    }
    auto now = SteadyClock::now();
    auto [rx, tx] = CalculateRates(previous, current, now - previous_time, logger_);
    StoreStat(NetworkIOStat{rx, tx, std::chrono::system_clock::now()});
    previous = std::move(current);
    previous_time = now;
  }
  // Cleared before the flag is given up: a request that finds no sampler running must not be
  // handed the old sample.
  StoreStat(NetworkIOStat{});
  running_.store(false);
}

bool Detector::IsFromLocal(std::string_view address) const {
  std::optional<Address> ip = ParseAddress(address);
  std::optional<network::Network> info = mgr_.Network();
  // Comes before the check of the address, so missing network information throws even when the
  // text is no address.
  if (!info) throw Error(Kind::kUnavailable, std::string(kErrMissingNetworkInfo), std::string(kErrMissingNetworkInfo));
  if (!ip) return false;
  for (const auto& [name, entries] : info->interfaces) {
    for (const Interface& entry : entries) {
      // An exact comparison: "ipv4" does not count. An entry whose CIDR does not parse is passed
      // over below, and the search goes on.
      if (entry.family != "IPv4") continue;
      auto net = ParseCIDR(entry.cidr);
      if (net && InNetwork(net->first, net->second, *ip)) return true;
    }
  }
  return false;
}

Handler::Handler(vask::logger::Logger logger) : logger_(std::move(logger)) {
  // The hook captures this, so the handler must stay in place for as long as a copy of the hook
  // can be called.
  hook_.on_changed = [this](const network::Network& n) { OnChangedHandler(n); };
}

void Handler::OnChangedHandler(const network::Network& network) {
  logger_.Debug("onChangedHandler is invoked.");
  on_changed_callbacks_.Call(network);
}

}  // namespace sundrel::network

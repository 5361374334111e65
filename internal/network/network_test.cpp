/*
 * Checks the rate arithmetic, the counter parsing, the sampler's life cycle, the local-address
 * test and the callback handler. Most monitor tests replace the kernel's counters with a scripted
 * reader and shorten the intervals, so expected rates and numbers of reads can be worked out in
 * advance. Log output is captured in memory and compared as text. Timing checks use wide bounds or
 * wait for a condition, since the sampler runs on its own thread.
 */
#include "internal/network/network.h"
#include "internal/network/source_testing.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::network {
namespace {

using namespace std::chrono_literals;

// Serves as both formatter and writer of a logger and keeps each record as one string. The sampler
// thread may log while the test reads, so the list is locked and Lines returns a copy.
struct Captured : vask::logger::Writer, vask::logger::Formatter {
  std::mutex mu;
  std::vector<std::string> lines;
  std::string Format(vask::logger::Entry& e) override {
    std::string component;
    if (auto it = e.fields.find("component"); it != e.fields.end()) component = std::get<std::string>(it->second);
    // Gives "error [network-monitor] message" when a component field is set and "warning message"
    // without one; the expected strings below rely on this form.
    return std::string(vask::logger::PrintedName(e.level)) + (component.empty() ? "" : " [" + component + "]") + " " +
           e.message;
  }
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    lines.emplace_back(bytes);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// One object is passed in both roles, and the trace level lets debug lines through as well, which
// the handler test needs.
struct LogFixture {
  std::shared_ptr<Captured> cap = std::make_shared<Captured>();
  vask::logger::Logger logger{vask::logger::Level::kTrace, cap, cap};
};

TEST(NetworkRatesTest, Table) {
  struct Case {
    std::string name;
    Snapshot previous, current;
    std::chrono::nanoseconds elapsed;
    double rx, tx;
    std::vector<std::string> warnings;
  };
  // In the reset case eth0's receive counter falls from 5000 to 10, so its transmit growth of 1000
  // bytes is dropped too and only eth1's 1024 bytes in 1 s remain. In the last case 1024 bytes in
  // 0.01 s make 100 KiB per second, which shows that the 10 ms limit itself is accepted.
  const std::vector<Case> cases = {
      {"one interface over two seconds", {{"eth0", {0, 0}}}, {{"eth0", {4096, 2048}}}, 2s, 2, 1, {}},
      {"sums interfaces", {{"eth0", {0, 0}}, {"wlan0", {1024, 0}}}, {{"eth0", {1024, 1024}}, {"wlan0", {3072, 1024}}},
       1s, 3, 2, {}},
      {"half a second", {{"eth0", {0, 0}}}, {{"eth0", {512, 0}}}, 500ms, 1, 0, {}},
      {"counter reset drops only that interface",
       {{"eth0", {5000, 5000}}, {"eth1", {0, 0}}},
       {{"eth0", {10, 6000}}, {"eth1", {1024, 1024}}},
       1s, 1, 1, {"warning interface eth0: counter reset detected, skipping"}},
      {"missing interface is skipped",
       {{"eth0", {0, 0}}, {"usb0", {0, 0}}},
       {{"eth0", {1024, 0}}},
       1s, 1, 0, {"warning interface usb0: not found in current snapshot, skipping"}},
      {"new interface is ignored", {{"eth0", {0, 0}}}, {{"eth0", {1024, 0}}, {"eth9", {1 << 30, 1 << 30}}}, 1s, 1, 0, {}},
      {"too short", {{"eth0", {0, 0}}}, {{"eth0", {1024, 0}}}, 9ms, 0, 0,
       {"warning elapsed time 9ms too small, skipping entire sample"}},
      {"too short, fraction", {{"eth0", {0, 0}}}, {{"eth0", {1024, 0}}}, 1500us, 0, 0,
       {"warning elapsed time 1.5ms too small, skipping entire sample"}},
      {"exactly ten milliseconds", {{"eth0", {0, 0}}}, {{"eth0", {1024, 0}}}, 10ms, 100, 0, {}},
  };
  for (const auto& c : cases) {
    LogFixture log;
    auto [rx, tx] = CalculateRates(c.previous, c.current, c.elapsed, log.logger);
    EXPECT_DOUBLE_EQ(rx, c.rx) << c.name;
    EXPECT_DOUBLE_EQ(tx, c.tx) << c.name;
    EXPECT_EQ(log.cap->Lines(), c.warnings) << c.name;
  }
}

TEST(NetworkInterfacesTest, ExcludedNames) {
  struct Case {
    std::string name;
    bool excluded;
  };
  // Covers letter case and the rule that only the start of a name counts: "xlo" contains "lo" but
  // stays in. The bridge "br0" is not excluded either.
  for (const auto& c : std::vector<Case>{{"lo", true},
                                         {"LO", true},
                                         {"docker0", true},
                                         {"Docker_gwbridge", true},
                                         {"veth12ab", true},
                                         {"lag0", true},
                                         {"bond0", true},
                                         {"BOND1", true},
                                         {"eth0", false},
                                         {"enp3s0", false},
                                         {"wlan0", false},
                                         {"wlp2s0", false},
                                         {"br0", false},
                                         {"xlo", false}}) {
    EXPECT_EQ(IsExcludedInterface(c.name), c.excluded) << c.name;
  }
}

// A directory of its own for one test, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "network-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and the returned name
    // is copied into the path.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }

 private:
  std::filesystem::path path_;
};

TEST(NetworkCountersTest, ReadsProcNetDevFormat) {
  TempDir dir;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // it is read. The eth0 line holds the largest 64-bit value, which must come through without
  // overflow, and 42 as its ninth number, the transmit bytes.
  std::ofstream(dir / "dev") << "Inter-|   Receive                                                |  Transmit\n"
                                " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                                "errs drop fifo colls carrier compressed\n"
                                "    lo: 1234567      100    0    0    0     0          0         0  1234567     100    0 "
                                "   0    0     0       0          0\n"
                                "  eth0: 18446744073709551615 2 0 0 0 0 0 0 42 3 0 0 0 0 0 0\n";
  Snapshot snap = ReadProcNetDev((dir / "dev").string());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap["lo"].receive_bytes, 1234567u);
  EXPECT_EQ(snap["lo"].transmit_bytes, 1234567u);
  EXPECT_EQ(snap["eth0"].receive_bytes, 18446744073709551615u);
  EXPECT_EQ(snap["eth0"].transmit_bytes, 42u);

  // Two header lines are needed here, or the bad line would be skipped as a header and nothing
  // would throw.
  std::ofstream(dir / "bad") << "h\nh\n  eth0: 1 2 x\n";
  EXPECT_THROW(ReadProcNetDev((dir / "bad").string()), vask::errors::Error);
  EXPECT_THROW(ReadProcNetDev((dir / "missing").string()), vask::errors::Error);
}

// Reads the real file, so it needs a Linux system with a loopback interface.
TEST(NetworkCountersTest, ReadsThisMachine) {
  Snapshot snap = ReadProcNetDev();
  EXPECT_TRUE(snap.count("lo")) << "no loopback in /proc/net/dev";
}

// Counters that grow by fixed steps on every read.
struct ScriptedCounters {
  std::mutex mu;
  int calls = 0;
  int fail_from = -1;  // calls from this one on throw
  // Call n returns n times a fixed step, so neighbouring snapshots differ by 10240 and 5120 bytes
  // on eth0 whenever they are taken. The other names grow by up to a billion bytes a call, so one
  // that slipped past the filter would be obvious in the rates.
  Snapshot operator()() {
    std::lock_guard lock(mu);
    int n = calls++;
    // The call is counted before it throws, so Calls includes failed reads.
    if (fail_from >= 0 && n >= fail_from) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "boom");
    auto k = static_cast<std::uint64_t>(n);
    return {{"eth0", {k * 10240, k * 5120}},
            {"lo", {k * 1000000000, k * 1000000000}},
            {"Docker0", {k * 1000000000, 0}},
            {"veth0", {k * 1000000000, 0}}};
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

MonitorOptions FastOptions(std::shared_ptr<ScriptedCounters> counters) {
  MonitorOptions o;
  // The reader shares ownership of the counters, so the test and the monitor see the same call
  // count.
  o.reader = [counters] { return (*counters)(); };
  o.sample_interval = 50ms;
  o.idle_timeout = 60s;
  o.wait_timeout = 3s;
  o.poll_interval = 5ms;
  return o;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

TEST(NetworkMonitorTest, FirstRequestWaitsForFirstSampleOfPhysicalInterfaces) {
  auto counters = std::make_shared<ScriptedCounters>();
  LogFixture log;
  Monitor monitor(log.logger, FastOptions(counters));
  EXPECT_FALSE(monitor.Running());
  auto before = std::chrono::system_clock::now();
  auto started = std::chrono::steady_clock::now();
  NetworkIOStat stat = monitor.GetLatestStats();
  // The first sample needs a second snapshot one 50 ms tick after the first; 40 ms leaves some
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);  // one sampler tick
  EXPECT_TRUE(monitor.Running());
  EXPECT_GE(stat.timestamp, before);
  // eth0 only: 10240 and 5120 bytes per tick of about 50 ms. Loopback and
  // virtual interfaces would add millions.
  EXPECT_GT(stat.receive_kbps, 50);
  // 10240 bytes in 50 ms are 200 KiB per second. The bounds allow for ticks that come late or
  // close together.
  EXPECT_LT(stat.receive_kbps, 400);
  // Both rates come from the same pair of snapshots, so their ratio of two holds however long the
  // tick really was.
  EXPECT_NEAR(stat.transmit_kbps * 2, stat.receive_kbps, stat.receive_kbps * 0.01);
  EXPECT_TRUE(log.cap->Lines().empty());
}

TEST(NetworkMonitorTest, ConcurrentRequestsStartOneSampler) {
  auto counters = std::make_shared<ScriptedCounters>();
  auto options = FastOptions(counters);
  // A long tick keeps the number of reads low while all the callers wait for the same first
  // sample.
  options.sample_interval = 200ms;
  Monitor monitor(vask::logger::Logger(), options);
  {
    // The threads are joined at the end of this block, so the count below is taken after every
    // caller has its answer.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { EXPECT_NE(monitor.GetLatestStats().timestamp, std::chrono::system_clock::time_point{}); });
  }
  // The initial snapshot and one tick; a sampler per caller would read 32 times.
  EXPECT_LE(counters->Calls(), 3);
}

TEST(NetworkMonitorTest, SamplerEndsWhenIdleAndRestartsOnNextRequest) {
  auto counters = std::make_shared<ScriptedCounters>();
  auto options = FastOptions(counters);
  options.idle_timeout = 150ms;
  options.sample_interval = 20ms;
  Monitor monitor(vask::logger::Logger(), options);
  auto first = monitor.GetLatestStats();
  // With no further request, the sampler finds at a tick that more than 150 ms have passed since
  // the last one and gives up its flag.
  ASSERT_TRUE(WaitFor([&] { return !monitor.Running(); }));
  int calls_when_stopped = counters->Calls();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counters->Calls(), calls_when_stopped);  // no sampling while nobody asks
  auto second = monitor.GetLatestStats();
  // The old sample was cleared when the sampler ended, so this one must come from a new run and
  // carry a later time.
  EXPECT_GT(second.timestamp, first.timestamp);
  EXPECT_TRUE(monitor.Running());
}

TEST(NetworkMonitorTest, FailingCountersTimeOut) {
  auto counters = std::make_shared<ScriptedCounters>();
  // Even the initial snapshot throws, so no sampler gets as far as a sample. The request keeps
  // starting new ones at each 50 ms poll until its 200 ms are up.
  counters->fail_from = 0;
  auto options = FastOptions(counters);
  options.wait_timeout = 200ms;
  options.poll_interval = 50ms;
  LogFixture log;
  Monitor monitor(log.logger, options);
  try {
    monitor.GetLatestStats();
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrStatsTimeout));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
    EXPECT_STREQ(e.what(), "timeout waiting for network stats");
  }
  auto lines = log.cap->Lines();
  // The number of lines depends on how many restarts fit into the wait, so only the first is
  // compared.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "error [network-monitor] failed to read initial network stats: failed to get network io counters: boom");
}

TEST(NetworkMonitorTest, FailureAfterStartClearsTheStat) {
  auto counters = std::make_shared<ScriptedCounters>();
  // Calls 0, 1 and 2 succeed, giving the initial snapshot and two samples; the fourth call fails
  // and ends the sampler.
  counters->fail_from = 3;
  auto options = FastOptions(counters);
  options.sample_interval = 20ms;
  // Room for the first sample on a loaded machine; the last request waits
  // this long for its time-out.
  options.wait_timeout = 1500ms;
  LogFixture log;
  Monitor monitor(log.logger, options);
  EXPECT_NE(monitor.GetLatestStats().timestamp, std::chrono::system_clock::time_point{});
  // The stat is cleared before the running flag drops, so from here on the old sample is gone.
  ASSERT_TRUE(WaitFor([&] { return !monitor.Running(); }));
  auto lines = log.cap->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error [network-monitor] failed to read network stats: failed to get network io counters: boom");
  // The next request starts again and fails with a time-out, not a stale value.
  EXPECT_THROW(monitor.GetLatestStats(), vask::errors::Error);
}

TEST(NetworkMonitorTest, RealCountersGiveASample) {
  MonitorOptions options;
  // No reader is set, so the constructor's default one reads the machine's own counters. Their
  // traffic is unknown, hence the loose check on the rate.
  options.sample_interval = 50ms;
  Monitor monitor(vask::logger::Logger(), options);
  NetworkIOStat stat = monitor.GetLatestStats();
  EXPECT_NE(stat.timestamp, std::chrono::system_clock::time_point{});
  EXPECT_GE(stat.receive_kbps, 0);
}

TEST(NetworkStatTest, Json) {
  nlohmann::json zero = NetworkIOStat{};
  // The keys come out in alphabetical order because nlohmann::json keeps its objects sorted.
  EXPECT_EQ(zero.dump(), R"({"receiveKBPS":0.0,"timestamp":"0001-01-01T00:00:00Z","transmitKBPS":0.0})");
  NetworkIOStat s{1.5, 2.25, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 120ms)};
  nlohmann::json j = s;
  EXPECT_EQ(j["receiveKBPS"], 1.5);
  EXPECT_EQ(j["transmitKBPS"], 2.25);
  // The 120 ms fraction is written as .12, without its trailing zero.
  EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20.12Z");
}

Interface V4(std::string cidr) { return Interface{.family = "IPv4", .cidr = std::move(cidr)}; }
Interface V6(std::string cidr) { return Interface{.family = "IPv6", .cidr = std::move(cidr)}; }

TEST(NetworkDetectorTest, IsFromLocal) {
  FakeSource mgr;
  mgr.network = network::Network{{{"eth0", {V4("192.168.1.10/24"), V6("fe80::1/64")}},
                               {"eth1", {V4("10.20.0.5/16"), V4("garbage")}},
                               {"lo", {V4("127.0.0.1/8")}}}};
  Detector detector(mgr);
  struct Case {
    std::string address;
    bool local;
  };
  // The IPv4-mapped form of a local address counts as local. An address with a port does not parse
  // as an address, so it matches nothing.
  for (const auto& c : std::vector<Case>{{"192.168.1.77", true},
                                         {"192.168.1.255", true},
                                         {"192.168.2.1", false},
                                         {"10.20.255.1", true},
                                         {"10.21.0.1", false},
                                         {"127.0.0.1", true},
                                         {"::ffff:192.168.1.5", true},
                                         {"fe80::2", false},
                                         {"not an address", false},
                                         {"", false},
                                         {"192.168.1.77:8080", false}}) {
    EXPECT_EQ(detector.IsFromLocal(c.address), c.local) << c.address;
  }
}

TEST(NetworkDetectorTest, OnlyIPv6NetworksNeverMatch) {
  FakeSource mgr;
  mgr.network = network::Network{{{"eth0", {V6("fe80::1/64"), V6("2001:db8::1/64"), Interface{.family = "ipv4", .cidr = "192.168.1.1/24"}}}}};
  Detector detector(mgr);
  EXPECT_FALSE(detector.IsFromLocal("192.168.1.77"));
  EXPECT_FALSE(detector.IsFromLocal("2001:db8::5"));
  // An empty network is still a report, so the answer is false and not the missing-information
  // error.
  mgr.network = network::Network{};
  EXPECT_FALSE(detector.IsFromLocal("192.168.1.77"));
}

TEST(NetworkDetectorTest, MissingNetworkInfo) {
  FakeSource mgr;
  Detector detector(mgr);
  // Text that is no address throws as well: the missing report is noticed before the address is
  // looked at.
  for (std::string addr : {"192.168.1.77", "not an address"}) {
    try {
      detector.IsFromLocal(addr);
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(kErrMissingNetworkInfo));
      EXPECT_STREQ(e.what(), "missing network info");
    }
  }
}

TEST(NetworkHandlerTest, CallsCallbacksInOrder) {
  LogFixture log;
  Handler handler(log.logger);
  std::vector<std::string> calls;
  // The returned handles are kept in a and b, because a callback stays registered only as long as
  // its handle lives.
  auto a = handler.AddOnChangedCallback(
      [&](const network::Network& n) { calls.push_back("a:" + n.interfaces.begin()->first); });
  auto b = handler.AddOnChangedCallback(
      [&](const network::Network& n) { calls.push_back("b:" + n.interfaces.begin()->first); });
  network::Network n{{{"eth0", {V4("192.168.1.10/24")}}}};
  // Called through the hook, as the framework would, so the link from the hook to the handler is
  // tested too.
  handler.GetHook().on_changed(n);
  EXPECT_EQ(calls, (std::vector<std::string>{"a:eth0", "b:eth0"}));
  EXPECT_EQ(log.cap->Lines(), (std::vector<std::string>{"debug onChangedHandler is invoked."}));
  // With no callbacks registered, a notification must simply pass.
  Handler empty(vask::logger::Logger{});
  EXPECT_NO_THROW(empty.GetHook().on_changed(n));
}

}  // namespace
}  // namespace sundrel::network

// A keep-alive HTTP/1.1 load client for side-by-side runs: CONNECTIONS
// connections to a loopback port send GET requests back to back, for a time
// or a number of requests each, cycling through the targets given (each
// connection starts at its own place in the list). While it runs it samples
// the watched processes (a server, or nginx's master and workers): their
// threads and resident memory, and their CPU time and context switches
// before and after. Context switches count every thread of the watched
// processes, those that start and end during the run included: by kernel
// counters that the threads started later inherit ("cs_counted=perf"), or,
// where those cannot be opened, from the threads' own counts sampled every
// few milliseconds, an ended thread keeping the count it was last seen with
// ("cs_counted=sampled", which misses a thread's last few milliseconds).
// Prints one line of "key=value" figures:
//   requests rps p50_ms p99_ms max_ms timeouts failed non200 bytes
//   peak_threads peak_rss_mb cpu_us_per_req cs_per_req cs_counted
//
//   http_load [options] PORT TARGET...
//     -c N    connections (default 64)
//     -t N    client threads (default 4)
//     -d S    seconds to run (default 10)
//     -n N    requests per connection instead of a time
//     -T MS   time-out of one request (default 10000); a request that takes
//             longer is counted, and its connection opened again
//     -w PID  a process to watch (repeatable)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::uint16_t port = 0;
  int connections = 64;
  int threads = 4;
  double seconds = 10;
  long per_connection = 0;
  long timeout_ms = 10000;
  std::vector<pid_t> watch;
  std::vector<std::string> requests;  // whole request texts, one per target
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long long StatusField(const std::string& status, std::string_view key) {
  auto at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::atoll(status.c_str() + at + key.size());
}

// The thread ids of a process now.
std::vector<pid_t> TasksOf(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return tids;
}

// CPU ticks of the whole processes, their ended threads included.
long long CpuTicksOf(const std::vector<pid_t>& pids) {
  long long ticks = 0;
  for (pid_t pid : pids) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::atoll(f.c_str());
    }
  }
  return ticks;
}

// Context switches of every thread of the watched processes from Start to
// Total. One software counter is opened on each thread that lives at the
// start, inherited by the threads it starts afterwards; the kernel folds an
// ended thread's count into its parent's counter, so none drops out.
class PerfSwitches {
 public:
  bool Start(const std::vector<pid_t>& pids) {
    // A thread started while the list was read is caught by the second pass.
    for (int pass = 0; pass < 2; ++pass) {
      for (pid_t pid : pids) {
        for (pid_t tid : TasksOf(pid)) {
          if (std::find(tids_.begin(), tids_.end(), tid) != tids_.end()) continue;
          perf_event_attr a{};
          a.size = sizeof a;
          a.type = PERF_TYPE_SOFTWARE;
          a.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
          a.inherit = 1;
          const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &a, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
          if (fd < 0) {
            if (errno == ESRCH) continue;  // ended meanwhile
            Close();
            return false;
          }
          tids_.push_back(tid);
          fds_.push_back(fd);
        }
      }
    }
    return !fds_.empty();
  }
  long long Total() const {
    long long sum = 0;
    for (int fd : fds_) {
      std::uint64_t v = 0;
      if (::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) sum += static_cast<long long>(v);
    }
    return sum;
  }
  ~PerfSwitches() { Close(); }

 private:
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    tids_.clear();
  }
  std::vector<pid_t> tids_;
  std::vector<int> fds_;
};

// The fallback: every thread's own count, read at the start and at every
// sample; a thread seen first after the start counts from zero, and one that
// has ended keeps the count it was last seen with.
class SampledSwitches {
 public:
  void Start(const std::vector<pid_t>& pids) {
    Sample(pids);
    std::lock_guard l(mu_);
    for (auto& [tid, t] : threads_) t.first = t.last;
  }
  void Sample(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      for (pid_t tid : TasksOf(pid)) {
        const std::string status =
            ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
        if (status.empty()) continue;
        const long long n = StatusField(status, "\nvoluntary_ctxt_switches:") +
                            StatusField(status, "\nnonvoluntary_ctxt_switches:");
        std::lock_guard l(mu_);
        threads_[tid].last = n;
      }
    }
  }
  long long Total() {
    std::lock_guard l(mu_);
    long long sum = 0;
    for (const auto& [tid, t] : threads_) sum += t.last - t.first;
    return sum;
  }

 private:
  struct Seen {
    long long first = 0, last = 0;
  };
  std::mutex mu_;
  std::map<pid_t, Seen> threads_;
};

// Threads and resident kB of the watched processes together.
void Sample(const std::vector<pid_t>& pids, long long& threads, long long& rss_kb) {
  threads = 0;
  rss_kb = 0;
  for (pid_t pid : pids) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    threads += StatusField(status, "\nThreads:");
    rss_kb += StatusField(status, "\nVmRSS:");
  }
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Conn {
  int fd = -1;
  std::size_t next_target = 0;
  long sent = 0;
  Clock::time_point started;
  bool in_flight = false;
  std::string out;
  std::size_t out_at = 0;
  // Answer parsing.
  enum State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer } state = kHead;
  std::string in;
  std::size_t at = 0;
  std::uint64_t remaining = 0;
  int status = 0;
  bool close_after = false;
};

struct Totals {
  long requests = 0, timeouts = 0, failed = 0, non200 = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint32_t> latencies_us;
};

// Consumes what the buffer holds; true once an answer is complete.
bool Parse(Conn& c) {
  for (;;) {
    switch (c.state) {
      case Conn::kHead: {
        auto end = c.in.find("\r\n\r\n", c.at);
        if (end == std::string::npos) return false;
        std::string_view head(c.in.data() + c.at, end - c.at);
        c.status = head.size() > 12 ? std::atoi(head.data() + 9) : 0;
        c.remaining = 0;
        c.close_after = false;
        bool chunked = false;
        std::size_t line = head.find("\r\n");
        while (line != std::string_view::npos) {
          std::size_t next = head.find("\r\n", line + 2);
          std::string_view h = head.substr(line + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                  : next - line - 2);
          auto colon = h.find(':');
          if (colon != std::string_view::npos) {
            std::string_view name = h.substr(0, colon), value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (IEquals(name, "content-length")) c.remaining = std::strtoull(std::string(value).c_str(), nullptr, 10);
            if (IEquals(name, "transfer-encoding") && value.find("chunked") != std::string_view::npos) chunked = true;
            if (IEquals(name, "connection") && IEquals(value, "close")) c.close_after = true;
          }
          line = next;
        }
        c.at = end + 4;
        c.state = chunked ? Conn::kChunkSize : Conn::kBody;
        break;
      }
      case Conn::kBody:
      case Conn::kChunkData: {
        std::uint64_t take = std::min<std::uint64_t>(c.remaining, c.in.size() - c.at);
        c.at += take;
        c.remaining -= take;
        if (c.remaining > 0) return false;
        if (c.state == Conn::kBody) {
          c.state = Conn::kHead;
          return true;
        }
        c.state = Conn::kChunkEnd;
        break;
      }
      case Conn::kChunkEnd:
        if (c.in.size() - c.at < 2) return false;
        c.at += 2;
        c.state = Conn::kChunkSize;
        break;
      case Conn::kChunkSize: {
        auto end = c.in.find("\r\n", c.at);
        if (end == std::string::npos) return false;
        c.remaining = std::strtoull(c.in.c_str() + c.at, nullptr, 16);
        c.at = end + 2;
        c.state = c.remaining == 0 ? Conn::kTrailer : Conn::kChunkData;
        break;
      }
      case Conn::kTrailer: {
        auto end = c.in.find("\r\n", c.at);
        if (end == std::string::npos) return false;
        bool last = end == c.at;
        c.at = end + 2;
        if (last) {
          c.state = Conn::kHead;
          return true;
        }
        break;
      }
    }
  }
}

class Worker {
 public:
  Worker(const Settings& s, int first, int count, const std::atomic<bool>& stop)
      : s_(s), stop_(stop), conns_(static_cast<std::size_t>(count)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) conns_[static_cast<std::size_t>(i)].next_target =
        static_cast<std::size_t>(first + i) % s_.requests.size();
  }
  ~Worker() {
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep_);
  }

  void Run() {
    for (std::size_t i = 0; i < conns_.size(); ++i) Open(i);
    std::vector<epoll_event> events(256);
    while (!stop_.load(std::memory_order_relaxed) && active_ > 0) {
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      for (int k = 0; k < n; ++k) Ready(events[static_cast<std::size_t>(k)].data.u64, events[static_cast<std::size_t>(k)].events);
      CheckTimeouts();
    }
  }

  Totals totals;

 private:
  void Open(std::size_t i) {
    Conn& c = conns_[i];
    Done(c);
    c.fd = Connect(s_.port);
    c.in.clear();
    c.at = 0;
    c.state = Conn::kHead;
    c.in_flight = false;
    if (c.fd < 0) {
      ++totals.failed;
      Done(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    ++active_;
    Send(i);
  }

  // A connection that sends no more.
  void Done(Conn& c) {
    if (c.fd >= 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
      --active_;
    }
  }

  void Send(std::size_t i) {
    Conn& c = conns_[i];
    if (s_.per_connection > 0 && c.sent >= s_.per_connection) {
      Done(c);
      return;
    }
    c.out = s_.requests[c.next_target];
    c.next_target = (c.next_target + 1) % s_.requests.size();
    c.out_at = 0;
    c.started = Clock::now();
    c.in_flight = true;
    ++c.sent;
    Flush(i);
  }

  void Flush(std::size_t i) {
    Conn& c = conns_[i];
    while (c.out_at < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        ++totals.failed;
        Open(i);
        return;
      }
      c.out_at += static_cast<std::size_t>(n);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (c.out_at < c.out.size() ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Ready(std::uint64_t i, std::uint32_t events) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    if (events & EPOLLOUT) Flush(i);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        if (c.in_flight) ++totals.failed;
        Open(i);
        return;
      }
      totals.bytes += static_cast<std::uint64_t>(n);
      c.in.append(buf, static_cast<std::size_t>(n));
      while (c.in_flight && Parse(c)) {
        c.in_flight = false;
        ++totals.requests;
        if (c.status != 200) ++totals.non200;
        totals.latencies_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.started).count()));
        c.in.erase(0, c.at);
        c.at = 0;
        if (c.close_after) {
          Open(i);
          return;
        }
        Send(i);
        if (c.fd < 0) return;
      }
      // Large answers: drop what was parsed rather than keep the whole body.
      if (c.at > (1u << 20)) {
        c.in.erase(0, c.at);
        c.at = 0;
      }
    }
  }

  void CheckTimeouts() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      if (c.fd >= 0 && c.in_flight && now - c.started > std::chrono::milliseconds(s_.timeout_ms)) {
        ++totals.timeouts;
        --c.sent;  // asked again on the new connection
        Open(i);
      }
    }
  }

  const Settings& s_;
  const std::atomic<bool>& stop_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  int active_ = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: http_load [-c N] [-t N] [-d S] [-n N] [-T MS] [-w PID]... PORT TARGET...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int opt;
  while ((opt = ::getopt(argc, argv, "c:t:d:n:T:w:")) != -1) {
    switch (opt) {
      case 'c': s.connections = std::atoi(optarg); break;
      case 't': s.threads = std::atoi(optarg); break;
      case 'd': s.seconds = std::atof(optarg); break;
      case 'n': s.per_connection = std::atol(optarg); break;
      case 'T': s.timeout_ms = std::atol(optarg); break;
      case 'w': s.watch.push_back(static_cast<pid_t>(std::atoi(optarg))); break;
      default: return Usage();
    }
  }
  if (argc - optind < 2 || s.connections < 1 || s.threads < 1) return Usage();
  s.port = static_cast<std::uint16_t>(std::atoi(argv[optind]));
  for (int i = optind + 1; i < argc; ++i) {
    s.requests.push_back(std::string("GET ") + argv[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  s.threads = std::min(s.threads, s.connections);

  std::atomic<bool> stop{false};
  std::atomic<bool> sampling{true};
  PerfSwitches perf;
  SampledSwitches sampled;
  const bool by_perf = s.watch.empty() || perf.Start(s.watch);
  if (!by_perf) sampled.Start(s.watch);
  long long peak_threads = 0, peak_rss = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      long long t, r;
      Sample(s.watch, t, r);
      peak_threads = std::max(peak_threads, t);
      peak_rss = std::max(peak_rss, r);
      if (!by_perf) sampled.Sample(s.watch);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const long long cpu_before = CpuTicksOf(s.watch);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  int first = 0;
  for (int t = 0; t < s.threads; ++t) {
    int count = s.connections / s.threads + (t < s.connections % s.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(s, first, count, stop));
    first += count;
  }
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
  if (s.per_connection == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    stop = true;
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long long cpu_after = CpuTicksOf(s.watch);
  sampling = false;
  sampler.join();
  if (!by_perf) sampled.Sample(s.watch);
  const long long switches = by_perf ? perf.Total() : sampled.Total();

  Totals all;
  for (auto& w : workers) {
    all.requests += w->totals.requests;
    all.timeouts += w->totals.timeouts;
    all.failed += w->totals.failed;
    all.non200 += w->totals.non200;
    all.bytes += w->totals.bytes;
    all.latencies_us.insert(all.latencies_us.end(), w->totals.latencies_us.begin(), w->totals.latencies_us.end());
  }
  auto percentile = [&](double p) {
    if (all.latencies_us.empty()) return 0.0;
    auto k = static_cast<std::size_t>(p * static_cast<double>(all.latencies_us.size() - 1));
    std::nth_element(all.latencies_us.begin(), all.latencies_us.begin() + static_cast<long>(k), all.latencies_us.end());
    return all.latencies_us[k] / 1000.0;
  };
  const double p50 = percentile(0.50), p99 = percentile(0.99), max = percentile(1.0);
  const double per_req = all.requests > 0 ? static_cast<double>(all.requests) : 1.0;
  const double us_per_tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf(
      "requests=%ld rps=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f timeouts=%ld failed=%ld non200=%ld bytes=%llu "
      "peak_threads=%lld peak_rss_mb=%.1f cpu_us_per_req=%.2f cs_per_req=%.3f cs_counted=%s\n",
      all.requests, static_cast<double>(all.requests) / elapsed, p50, p99, max, all.timeouts, all.failed, all.non200,
      static_cast<unsigned long long>(all.bytes), peak_threads, static_cast<double>(peak_rss) / 1024.0,
      static_cast<double>(cpu_after - cpu_before) * us_per_tick / per_req, static_cast<double>(switches) / per_req,
      by_perf ? "perf" : "sampled");
  return all.requests > 0 ? 0 : 1;
}

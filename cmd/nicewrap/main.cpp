// nicewrap [--cpus LIST] [--nice N] [--io-class idle|best-effort] -- PROGRAM [ARG...]
//
// Starts the media transcoder at low priority: raises its own nice value to
// N (default 19; a value it already exceeds is kept), moves itself to the
// idle I/O class (or the lowest best-effort level), pins itself to the
// processors of LIST ("3", "2,3", "0-1,6"), then executes PROGRAM with its
// arguments in its own place. The process stays the same, so signals sent
// to it reach the program and its exit status is the program's.
//
// A wrong command line exits 2 without starting anything. A priority or
// processor setting the kernel refuses is reported on standard error and
// the program runs all the same. A program that cannot be executed exits
// 127 (not found) or 126.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The I/O priority encoding of the kernel's ioprio_set.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kLowestBestEffortLevel = 7;

constexpr int kUsage = 2;

struct Options {
  std::optional<cpu_set_t> cpus;
  int nice = 19;
  bool idle_io = true;
  std::vector<char*> program;  // null-terminated
};

void Say(const std::string& text) { std::fprintf(stderr, "nicewrap: %s\n", text.c_str()); }

std::optional<int> Number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0-1,6": processor numbers and ranges.
std::optional<cpu_set_t> CpuList(std::string_view text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;
    const auto dash = item.find('-');
    auto first = Number(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : Number(item.substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first || *last >= CPU_SETSIZE) return std::nullopt;
    for (int c = *first; c <= *last; ++c) CPU_SET(c, &set);
  }
  return set;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      Say("option " + std::string(a) + " needs a value, or \"--\" is missing before the program");
      return std::nullopt;
    }
    const std::string_view v = argv[++i];
    if (a == "--cpus") {
      o.cpus = CpuList(v);
      if (!o.cpus) {
        Say("--cpus: not a processor list: " + std::string(v));
        return std::nullopt;
      }
    } else if (a == "--nice") {
      auto n = Number(v);
      if (!n || *n < 0 || *n > 19) {
        Say("--nice: not a value from 0 to 19: " + std::string(v));
        return std::nullopt;
      }
      o.nice = *n;
    } else if (a == "--io-class") {
      if (v != "idle" && v != "best-effort") {
        Say("--io-class: idle or best-effort, not " + std::string(v));
        return std::nullopt;
      }
      o.idle_io = v == "idle";
    } else {
      Say("unknown option " + std::string(a));
      return std::nullopt;
    }
  }
  if (i >= argc) {
    Say("no program to run");
    return std::nullopt;
  }
  o.program.assign(argv + i, argv + argc);
  o.program.push_back(nullptr);
  return o;
}

// helpers-check: allow lowers the process's CPU and I/O priority; no text
void LowerPriority(const Options& o) {
  // Only ever lower: a nice value above the one asked for stays.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && now < o.nice && ::setpriority(PRIO_PROCESS, 0, o.nice) != 0) {
    Say(std::string("setpriority: ") + std::strerror(errno));
  }
  const int io = o.idle_io ? (kIoprioClassIdle << kIoprioClassShift)
                           : (kIoprioClassBestEffort << kIoprioClassShift) | kLowestBestEffortLevel;
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, io) != 0) {
    Say(std::string("ioprio_set: ") + std::strerror(errno));
  }
  if (o.cpus && ::sched_setaffinity(0, sizeof(cpu_set_t), &*o.cpus) != 0) {
    Say(std::string("sched_setaffinity: ") + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = Parse(argc, argv);
  if (!options) {
    std::fputs("usage: nicewrap [--cpus LIST] [--nice N] [--io-class idle|best-effort] -- PROGRAM [ARG...]\n", stderr);
    return kUsage;
  }
  LowerPriority(*options);
  ::execvp(options->program[0], options->program.data());
  const int err = errno;
  Say(std::string("exec ") + options->program[0] + ": " + std::strerror(err));
  return err == ENOENT ? 127 : 126;
}

// nicewrap [--cpus LIST] [--nice N] [--io-class idle|best-effort] -- PROGRAM [ARG...]
// nicewrap TRANSCODER-ARG...
//
// Starts the media transcoder at low priority: raises its own nice value to
// N (default 19; a value it already exceeds is kept), moves itself to the
// idle I/O class (or the lowest best-effort level), pins itself to the
// processors of LIST ("3", "2,3", "0-1,6"), then executes PROGRAM with its
// arguments in its own place. The process stays the same, so signals sent
// to it reach the program and its exit status is the program's.
//
// The second form stands in for the transcoder: where the transcoder's
// path names nicewrap, it is started with the transcoder's own arguments,
// which begin with a single-dash option ("-i", "-protocol_whitelist"). It
// then executes the transcoder NICEWRAP_TRANSCODER names (a path, or a name
// looked up on PATH), by default the "ffmpeg" in nicewrap's own folder or
// else the one on PATH, never nicewrap itself; at nice 19 and the idle I/O
// class, on the processors of NICEWRAP_CPUS (a LIST), by default the last
// one it may run on.
//
// A wrong command line or setting exits 2 without starting anything. A
// priority or processor setting the kernel refuses is reported on standard
// error and the program runs all the same. A program that cannot be
// executed exits 127 (not found) or 126.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ffmpeg/ffmpeg.h"

namespace {

// The I/O priority encoding of the kernel's ioprio_set.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kLowestBestEffortLevel = 7;

constexpr int kUsage = 2;

constexpr int kNotFound = 127;
constexpr int kNotExecutable = 126;

struct Options {
  std::optional<cpu_set_t> cpus;
  int nice = 19;
  bool idle_io = true;
  std::vector<std::string> program;
};

// Why the command line or the settings start nothing, and the exit status.
struct Refusal {
  std::string text;
  int status = kUsage;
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

// The first form: options, "--", the program and its arguments.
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
  return o;
}

// The transcoder's own command lines begin with a single-dash option; ours
// with a double-dash one or "--".
bool TranscoderForm(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first = argv[1];
  return first.starts_with('-') && !first.starts_with("--");
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool IsSelf(const std::string& path) {
  struct stat st {}, self {};
  return ::stat(path.c_str(), &st) == 0 && ::stat("/proc/self/exe", &self) == 0 && st.st_dev == self.st_dev &&
         st.st_ino == self.st_ino;
}

// An executable regular file that is not this program (which would start
// itself again, for ever).
bool Runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0 && !IsSelf(path);
}

std::optional<std::string> OnPath(const std::string& name) {
  std::string path = Env("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;  // never the working folder
    const std::string candidate = std::string(dir) + "/" + name;
    if (Runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string OwnFolder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  const std::string self(buf, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// The transcoder the second form starts, or why there is none.
std::string Transcoder(std::optional<Refusal>& refusal) {
  if (const std::string named = Env("NICEWRAP_TRANSCODER"); !named.empty()) {
    if (named.find('/') == std::string::npos) {
      if (auto found = OnPath(named)) return *found;
      refusal = Refusal{"NICEWRAP_TRANSCODER: " + named + " is not on PATH", kNotFound};
      return {};
    }
    // What cannot be executed is reported by the exec.
    if (IsSelf(named)) refusal = Refusal{"NICEWRAP_TRANSCODER names nicewrap itself: " + named};
    return named;
  }
  const std::string folder = OwnFolder();
  if (!folder.empty() && Runnable(folder + "/ffmpeg")) return folder + "/ffmpeg";
  if (auto found = OnPath("ffmpeg")) return *found;
  refusal = Refusal{"no transcoder: no ffmpeg in " + folder + " nor on PATH, and NICEWRAP_TRANSCODER is not set",
                    kNotFound};
  return {};
}

// The second form: the transcoder's arguments.
std::optional<Options> ParseTranscoderForm(int argc, char** argv, std::optional<Refusal>& refusal) {
  Options o;
  if (const std::string cpus = Env("NICEWRAP_CPUS"); !cpus.empty()) {
    o.cpus = CpuList(cpus);
    if (!o.cpus) {
      refusal = Refusal{"NICEWRAP_CPUS: not a processor list: " + cpus};
      return std::nullopt;
    }
  } else {
    o.cpus = CpuList(sundrel::ffmpeg::LowPriorityCpus());
  }
  const std::string transcoder = Transcoder(refusal);
  if (refusal) return std::nullopt;
  o.program.push_back(transcoder);
  o.program.insert(o.program.end(), argv + 1, argv + argc);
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
  std::optional<Options> options;
  if (TranscoderForm(argc, argv)) {
    std::optional<Refusal> refusal;
    options = ParseTranscoderForm(argc, argv, refusal);
    if (!options) {
      Say(refusal->text);
      return refusal->status;
    }
  } else {
    options = Parse(argc, argv);
    if (!options) {
      std::fputs("usage: nicewrap [--cpus LIST] [--nice N] [--io-class idle|best-effort] -- PROGRAM [ARG...]\n"
                 "       nicewrap TRANSCODER-ARG...   (the first one a single-dash option)\n",
                 stderr);
      return kUsage;
    }
  }
  LowerPriority(*options);
  std::vector<char*> argv_out;
  for (auto& a : options->program) argv_out.push_back(a.data());
  argv_out.push_back(nullptr);
  // The first form looks its program up on PATH; the second has its path.
  ::execvp(argv_out[0], argv_out.data());
  const int err = errno;
  Say("exec " + options->program[0] + ": " + std::strerror(err));
  return err == ENOENT ? kNotFound : kNotExecutable;
}

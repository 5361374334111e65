#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/shared/services.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"

namespace sundrel::api::shared {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

constexpr std::string_view kFDDir = "/proc/self/fd";
constexpr std::string_view kMaps = "/proc/self/maps";

std::string Bracketed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

SelfRefs SelfRefsUnderPath(const std::string& prefix) {
  SelfRefs out;
  DIR* dir = ::opendir(std::string(kFDDir).c_str());
  if (dir == nullptr) {
    throw Error(Kind::kInternal, fmt::format("open {}: {}", kFDDir, std::strerror(errno)));
  }
  const int own = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::to_string(own) == name) continue;  // the listing itself
    char buf[4096];
    const ssize_t n = ::readlinkat(own, e->d_name, buf, sizeof buf);
    if (n < 0) continue;  // closed meanwhile
    std::string target(buf, static_cast<std::size_t>(n));
    if (target.starts_with(prefix)) out.fds.push_back(std::move(target));
  }
  ::closedir(dir);

  std::ifstream maps{std::string(kMaps)};
  if (!maps) throw Error(Kind::kInternal, fmt::format("open {}: {}", kMaps, std::strerror(errno)));
  std::string line;
  while (std::getline(maps, line)) {
    if (!line.empty() && line.find(prefix) != std::string::npos) out.maps.push_back(line);
  }
  if (maps.bad()) throw Error(Kind::kInternal, fmt::format("read {}", kMaps));
  return out;
}

void WaitForFDsReleased(const vask::ctx::Context& ctx, const std::string& prefix) {
  using Clock = std::chrono::steady_clock;
  // Looks 5 ms apart at first, doubling up to a second.
  vask::retry::Backoff delays({.initial = std::chrono::milliseconds(5),
                               .multiplier = 2,
                               .randomization = 0,
                               .max_interval = std::chrono::seconds(1)});
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    SelfRefs refs;
    try {
      refs = SelfRefsUnderPath(prefix);
    } catch (const std::exception& e) {
      throw Error(fmt::format("scan /proc/self for {}", prefix), e);
    }
    if (refs.fds.empty() && refs.maps.empty()) return;

    Clock::time_point until = Clock::now() + delays.Next().value_or(std::chrono::seconds(1));
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
    }
    if (ctx.Done()) {
      const bool stopped = ctx.StopToken().stop_requested();
      const std::string_view cause = stopped ? vask::errors::codes::kContextCanceled : vask::errors::codes::kDeadlineExceeded;
      throw Error(stopped ? Kind::kCanceled : Kind::kTimeout,
                  fmt::format("fds still held under {}: {} (fds={} maps={})", prefix, cause, Bracketed(refs.fds),
                              Bracketed(refs.maps)),
                  std::string(cause));
    }
  }
}

}  // namespace sundrel::api::shared

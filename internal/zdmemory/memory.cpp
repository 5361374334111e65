/*
 * Decides at start-up whether the process gets a soft memory limit, and answers later questions
 * about it. SetMemoryLimit works only through the functions in Platform: it asks for an existing
 * limit, then the machine's total, and applies the decision. The default apply function stores the
 * limit in one atomic and tunes malloc; MemoryLimit reads that atomic before it falls back to the
 * environment.
 */
#include "internal/zdmemory/memory.h"

#include <malloc.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::zdmemory {

namespace errors = vask::errors;

namespace {
// 0: none applied.
std::atomic<std::int64_t> g_applied{0};

// A malformed value counts as no limit, so SetMemoryLimit then goes by total memory as if the
// variable were absent.
std::optional<std::int64_t> EnvLimit() {
  const char* v = std::getenv(kLimitEnv);
  if (v == nullptr) return std::nullopt;
  try {
    return ParseLimit(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

Decision DecideLimit(std::int64_t total) {
  // The comparison is strict: exactly 4096 MiB gets no limit, one byte less gets 1536 MiB.
  if (total < kThreshold) return {kLimit, true};
  return {0, false};
}

std::int64_t DefaultReadTotalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) throw errors::Internal(fmt::format("sysinfo: {}", std::strerror(errno)));
  // The kernel reports totalram in units of mem_unit bytes, so the product is needed to get bytes.
  return static_cast<std::int64_t>(info.totalram) * static_cast<std::int64_t>(info.mem_unit);
}

std::optional<std::int64_t> ParseLimit(std::string_view text) {
  if (text.empty() || text == "off") return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars accepts a leading minus and reports overflow through ec, so both cases are turned
  // away here.
  if (ec != std::errc() || n < 0 || p == text.data()) {
    throw errors::Invalid(fmt::format("invalid memory limit {:?}", text));
  }
  // Whatever follows the digits must match a unit exactly: "1536MiB" leaves "MiB", while "12 MiB"
  // leaves a leading space and is refused.
  std::string_view unit(p, static_cast<std::size_t>(text.data() + text.size() - p));
  int shift = 0;
  if (unit.empty() || unit == "B") {
    shift = 0;
  } else if (unit == "KiB") {
    shift = 10;
  } else if (unit == "MiB") {
    shift = 20;
  } else if (unit == "GiB") {
    shift = 30;
  } else if (unit == "TiB") {
    shift = 40;
  } else {
    throw errors::Invalid(fmt::format("invalid memory limit {:?}", text));
  }
  // Checked before the shift, which could otherwise overflow: for TiB the largest n that passes is
  // 8388607.
  if (shift > 0 && n > (INT64_MAX >> shift)) throw errors::Invalid(fmt::format("memory limit {:?} too large", text));
  return n << shift;
}

std::optional<std::int64_t> MemoryLimit() {
  std::int64_t applied = g_applied.load();
  if (applied > 0) return applied;
  return EnvLimit();
}

Platform DefaultPlatform() {
  Platform p;
  p.current_limit = [] { return MemoryLimit(); };
  p.read_total = DefaultReadTotalMemory;
  p.apply = [](std::int64_t limit) {
    g_applied.store(limit);
    // With a limit, keep the allocator lean: few arenas, and freed memory
    // handed back to the system soon instead of being kept for reuse.
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  };
  return p;
}

void SetMemoryLimit(const vask::logger::Logger& log, const Platform& platform) {
  try {
    // Asked first, so that an existing limit is kept whatever the total is; the total is not even
    // read then.
    if (std::optional<std::int64_t> current = platform.current_limit()) {
      log.Infof("memory limit already set via environment: {} MiB", *current >> 20);
      return;
    }
    std::int64_t total = 0;
    // A failed read gets its own message and returns before apply, rather than deciding on a total
    // of 0, which would set the limit.
    try {
      total = platform.read_total();
    } catch (const std::exception& e) {
      log.Errorf("read system memory failed, memory limit stays unset: {}", e.what());
      return;
    }
    Decision d = DecideLimit(total);
    if (d.set) {
      platform.apply(d.limit);
      log.Infof("memory limit set to {} MiB (total memory {} MiB, below the {} MiB threshold)", d.limit >> 20,
                total / 1048576, kThreshold >> 20);
    } else {
      log.Infof("total memory {} MiB is at or above the {} MiB threshold, memory limit stays unset", total / 1048576,
                kThreshold >> 20);
    }
  } catch (const std::exception& e) {
    // Exceptions from the other platform functions end here, so start-up carries on.
    log.Errorf("set memory limit failed: {}", e.what());
  }
}

}  // namespace sundrel::zdmemory
